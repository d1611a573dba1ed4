/*
 * Builds a directory tree that stands in for a device's filesystem, reopens it, edits it and
 * deletes it. Creation writes the profile file last, and opening accepts a directory only if that
 * file is there, then rebuilds the object from it. The object holds just the resolved directory
 * and the parsed profile; contents live in host files, so two objects on one directory see each
 * other's changes. A partition is a plain file of raw bytes named by its number, with its size
 * taken from the profile.
 */
#include "device.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

[[noreturn]] void sys_fail(const std::string& what) {
    throw Error(what + ": " + std::strerror(errno));
}

// Creates `path` and its missing parents; a relative path is taken from the
// working directory.
void make_dirs(const std::string& path) {
    // An absolute path starts from "", so "/a/b" makes "/a" and then "/a/b"; a relative "a/b"
    // makes "./a" and then "./a/b".
    std::string cur = !path.empty() && path[0] == '/' ? "" : ".";
    std::stringstream s(path);
    std::string part;
    while (std::getline(s, part, '/')) {
        // Leading, doubled and trailing slashes yield empty parts.
        if (part.empty()) continue;
        cur += "/" + part;
        // EEXIST is accepted so that the call can be repeated and can share parents with earlier
        // calls.
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) sys_fail("mkdir " + cur);
    }
}

void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The explicit flush brings out a late write error here; the stream's destructor would drop it
    // silently.
    if (!f || !f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !f.flush())
        throw Error("cannot write " + path);
}

std::string get_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Fills a file with 0xFF, the value of erased flash, in chunks of up to 131072 bytes: a size of
// 300000 takes 131072, 131072 and a last 37856.
void fill_erased(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) sys_fail("create " + path);
    std::vector<unsigned char> block(1 << 17, 0xFF);
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        ssize_t w = ::write(fd, block.data(), n);
        if (w <= 0) {
            ::close(fd);
            sys_fail("write " + path);
        }
        // Advances by what was really written, so a short write is continued and not counted as a
        // full block.
        done += static_cast<uint64_t>(w);
    }
    ::close(fd);
}

// Follows the layout of the kernel's /proc/mtd: sizes are hex without a prefix, so a size of
// 0x100000 with 0x20000 erase blocks prints as 00100000 00020000.
std::string proc_mtd_text(const Profile& p) {
    std::string out = "dev:    size   erasesize  name\n";
    char line[160];
    for (const auto& part : p.partitions) {
        std::snprintf(line, sizeof line, "mtd%d: %08llx %08x \"%s\"\n", part.number,
                      static_cast<unsigned long long>(part.size), p.erase_size, part.name.c_str());
        out += line;
    }
    return out;
}

}  // namespace

Device Device::create(const std::string& dir, const Profile& profile) {
    make_dirs(dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) sys_fail("open " + dir);
    int entries = 0;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
    ::closedir(d);
    // Refusing a directory with content keeps an existing device from being overwritten.
    if (entries) throw Error(dir + ": not empty; a device needs a new or empty directory");

    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) sys_fail("realpath " + dir);
    // The resolved path is absolute, so the object still works after a change of working
    // directory. realpath needs the directory to exist, hence its place after make_dirs.
    Device dev(real, profile);
    // These must come before the files below, because put_file does not create directories.
    // Parents are made on the way: "dev/shm" also provides the "dev" that holds the partition
    // files.
    for (const char* sub : {"cache", "mnt/imagefs", "etc_ro", "recovery/bin", "dev/shm", "tmp", "proc",
                            "sys/devices/virtual/ubi/ubi0", ".sim"})
        make_dirs(dev.dir_ + "/" + sub);
    ::chmod((dev.dir_ + "/tmp").c_str(), 01777);
    put_file(dev.dir_ + "/etc_ro/wep_version", "wep_version=" + profile.version + "\n");
    put_file(dev.dir_ + "/proc/mtd", proc_mtd_text(profile));
    for (const auto& part : profile.partitions) {
        std::string n = std::to_string(part.number);
        fill_erased(dev.dir_ + "/dev/mtd" + n, part.size);
        std::string sysdir = dev.dir_ + "/sys/devices/platform/spi-nand-dt/mtd/mtd" + n;
        make_dirs(sysdir);
        // The size reported through sysfs is its own profile value and need not equal the length
        // of the partition file.
        put_file(sysdir + "/size", std::to_string(part.sysfs_size) + "\n");
    }
    dev.set_ubi_mtd_num(profile.ubi_mtd_num);
    put_file(dev.dir_ + "/" + kTraceFile, "");
    // Written last, since this file is what makes open() accept the directory: a creation that
    // failed earlier is not taken for a device.
    put_file(dev.dir_ + "/" + kProfileFile, format_profile(profile));
    return dev;
}

Device Device::open(const std::string& dir) {
    char real[PATH_MAX];
    struct stat st;
    if (!::realpath(dir.c_str(), real) || ::stat((std::string(real) + "/" + kProfileFile).c_str(), &st) != 0)
        throw Error(dir + ": not a simulated device (no " + kProfileFile + "); create one with `fota-sim init`");
    std::string path = std::string(real) + "/" + kProfileFile;
    // Parses the copy saved in the device, so the device keeps the layout it was created with.
    return Device(real, parse_profile(get_file(path), path));
}

std::string Device::host_path(const std::string& device_path) const {
    if (device_path.empty() || device_path[0] != '/') throw Error("device path must be absolute: " + device_path);
    return dir_ + device_path;
}

std::string Device::read_file(const std::string& device_path) const { return get_file(host_path(device_path)); }

void Device::write_file(const std::string& device_path, const std::string& bytes) const {
    std::string path = host_path(device_path);
    // host_path has already insisted on a leading slash, so rfind always finds one here.
    make_dirs(path.substr(0, path.rfind('/')));
    put_file(path, bytes);
}

bool Device::exists(const std::string& device_path) const {
    struct stat st;
    // lstat looks at the link itself, so a symlink counts as existing even when its target does
    // not resolve on the host.
    return ::lstat(host_path(device_path).c_str(), &st) == 0;
}

const Partition& Device::partition(int number) const {
    const Partition* p = profile_.find(number);
    if (!p) throw Error("no partition mtd" + std::to_string(number));
    return *p;
}

std::vector<unsigned char> Device::read_partition(int number) const {
    // Called only for its check: an unknown number is reported as a missing partition, not as an
    // unreadable file.
    partition(number);
    std::string bytes = read_file("/dev/mtd" + std::to_string(number));
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::vector<unsigned char> Device::read_partition(const std::string& name) const {
    const Partition* p = profile_.find(name);
    if (!p) throw Error("no partition named " + name);
    return read_partition(p->number);
}

void Device::write_partition(int number, const std::vector<unsigned char>& data) const {
    const Partition& p = partition(number);
    if (data.size() > p.size) throw Error("data larger than mtd" + std::to_string(number));
    std::string bytes(data.begin(), data.end());
    // Keeps the file at the full partition size. Three bytes written to a 131072-byte partition
    // are followed by 131069 bytes of 0xFF, and empty data leaves it wholly erased.
    bytes.resize(static_cast<size_t>(p.size), '\xff');
    write_file("/dev/mtd" + std::to_string(number), bytes);
}

void Device::set_ubi_mtd_num(int number) const {
    put_file(dir_ + "/sys/devices/virtual/ubi/ubi0/mtd_num", std::to_string(number) + "\n");
}

namespace {

// True when something is mounted at or below `dir` in this mount namespace.
bool has_mounts_below(const std::string& dir) {
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string id, parent, devno, root, point;
        // The mount point is the fifth field of a mountinfo line; the four before it are read only
        // to get past them.
        s >> id >> parent >> devno >> root >> point;
        // The added slash keeps "/d/ab" from matching "/d/a", while "/d/a/x" still does.
        if (point == dir || point.compare(0, dir.size() + 1, dir + "/") == 0) return true;
    }
    return false;
}

void remove_tree(const std::string& dir) {
    struct stat top;
    if (::lstat(dir.c_str(), &top) != 0) return;
    if (!S_ISDIR(top.st_mode)) {
        ::unlink(dir.c_str());
        return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Names are gathered first, so the directory is neither changed while being read nor held open
    // during the recursion.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (st.st_dev != top.st_dev) continue;  // a mount point: never descend
        if (S_ISDIR(st.st_mode)) remove_tree(p);
        else ::unlink(p.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace

void remove_device_dir(const std::string& dir) {
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return;
    // Checked before anything is deleted, because a bind mount from the same filesystem has the
    // same device number and remove_tree could not tell it apart.
    if (has_mounts_below(real)) throw Error(std::string(real) + ": something is still mounted inside; not removed");
    remove_tree(real);
}

}  // namespace sim
