/*
 * Puts a release directory onto a new device and reports how a device differs from a release.
 * install_release first reads and checks the version, raw images, image files, root tree and
 * recovery program, then writes them, so a refused release changes nothing. compare_release goes
 * over the same tables and paths and collects one ImageDiff row per item in a ReleaseDiff, with
 * the root tree's single differences listed as lines. An optional part that the release lacks is
 * skipped in both directions; the version file is required. Refusals are thrown as Error, while
 * differences are returned as data.
 */
#include "boot_release.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "boot_images.h"
#include "boot_model.h"
#include "capacity.h"
#include "fota/paths.h"
#include "rootfs_image.h"

namespace sim {
namespace {

// Raw images of the release and the partitions they go to.
struct RawImage {
    // Path relative to the release directory; a release may lack the file.
    const char* file;
    // Name looked up in the device's profile. Install throws when it is not there, compare reports
    // a differing row.
    const char* partition;
};
const RawImage kRawImages[] = {
    {"uboot.bin", "uboot"}, {"kloader.bin", "kloader"}, {"userdata.bin", "userdata"}, {"nvro.bin", "nvro"}};

// Looked for under "imagefs/" in the release and under "/mnt/imagefs/" on the device. Install and
// compare both walk this table, so a name added here is covered by both.
const char* const kImageFiles[] = {"evb_cpuphy.bin", "ap_cpuap.bin",  "ap_recovery.bin",
                                   "nvrwall.bin",    "nvrwoall.bin", "evb_cpurpm.img"};

constexpr const char* kRecoveryProgram = "recovery/wep_fota_reco";
// Relative to the tree's root and without a leading slash, because it also serves as a key in the
// maps that compare_rootfs fills from read_tree.
constexpr const char* kVersionFileInTree = "etc_ro/wep_version";

// Uses lstat, so a symlink counts as present even when its target is missing; host_read then
// throws instead of the item being skipped.
bool host_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string host_read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The value of "wep_version=" up to the first blank, as the agent reads it.
std::string device_version(const Device& dev) {
    // A missing file or key line gives a text in parentheses instead of an error, so
    // compare_release can show it as the device's version.
    if (!dev.exists(FOTA_VERSION_FILE_PATH)) return "(no " FOTA_VERSION_FILE_PATH ")";
    std::istringstream s(dev.read_file(FOTA_VERSION_FILE_PATH));
    std::string line;
    // The "=" belongs to the key, so a longer name that merely starts with the same letters does
    // not match.
    const std::string key = std::string(FOTA_VERSION_KEY) + "=";
    while (std::getline(s, line))
        if (line.compare(0, key.size(), key) == 0) {
            std::string v = line.substr(key.size());
            // Without a blank, find_first_of gives npos and substr keeps the whole value.
            return v.substr(0, v.find_first_of(" \t\r"));
        }
    return "(no " FOTA_VERSION_KEY "= line)";
}

// Empty means equal, and compare_bytes relies on that. Sizes are compared first, so the loop can
// index b by a's length. Example: "abc" and "abd" give "first difference at byte 2".
std::string first_difference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return std::to_string(a.size()) + " bytes against " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
    return "";
}

std::string octal(uint32_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

const char* kind_name(RootfsEntry::Kind k) {
    switch (k) {
    case RootfsEntry::file: return "file";
    case RootfsEntry::dir: return "directory";
    case RootfsEntry::symlink: return "symlink";
    }
    return "?";
}

// The device's bytes go first into first_difference, so "10 bytes against 12" means 10 on the
// device and 12 in the release.
ImageDiff compare_bytes(const std::string& image, const std::string& device, const std::string& release) {
    ImageDiff d;
    d.image = image;
    std::string diff = first_difference(device, release);
    d.equal = diff.empty();
    d.detail = d.equal ? std::to_string(release.size()) + " bytes, equal" : diff;
    return d;
}

// Indexes both trees by path, then makes two passes: release entries that are missing or different
// on the device, then entries found only on the device. The mounted filesystems are left out of
// both trees.
void compare_rootfs(const Device& dev, const std::string& rel, ReleaseDiff& out) {
    std::map<std::string, RootfsEntry> want, have;
    // The release's mount point directories are the device's own filesystems.
    for (auto& e : read_tree(rel + "/rootfs", non_rootfs_names())) want[e.path] = std::move(e);
    for (auto& e : read_tree(dev.dir(), non_rootfs_names())) have[e.path] = std::move(e);
    // A release without its own version file got one at install.
    if (!want.count(kVersionFileInTree)) have.erase(kVersionFileInTree);
    out.rootfs_entries = want.size();
    for (const auto& [path, w] : want) {
        auto it = have.find(path);
        if (it == have.end()) {
            out.rootfs_lines.push_back("/" + path + ": missing on the device");
            continue;
        }
        const RootfsEntry& h = it->second;
        // Each path gets at most one line, for the first of kind, content and mode that differs; a
        // mode difference is therefore not shown while the content differs too.
        if (h.kind != w.kind)
            out.rootfs_lines.push_back("/" + path + ": " + kind_name(h.kind) + " on the device, " + kind_name(w.kind) +
                                       " in the release");
        else if (h.data != w.data)
            out.rootfs_lines.push_back("/" + path + ": content differs (" + first_difference(h.data, w.data) + ")");
        else if (h.mode != w.mode)
            out.rootfs_lines.push_back("/" + path + ": mode " + octal(h.mode) + " on the device, " + octal(w.mode) +
                                       " in the release");
    }
    for (const auto& [path, h] : have)
        if (!want.count(path)) out.rootfs_lines.push_back("/" + path + ": only on the device");
    ImageDiff d;
    d.image = "rootfs";
    d.equal = out.rootfs_lines.empty();
    // The total counts the release's entries, while the differing number counts lines, including
    // entries found only on the device. With 120 entries, one missing and one extra file, it reads
    // "120 entries, 2 differ".
    d.detail = std::to_string(out.rootfs_entries) + " entries" +
               (d.equal ? ", all equal" : ", " + std::to_string(out.rootfs_lines.size()) + " differ");
    // This row carries the tree's result into ReleaseDiff::equal, which looks at the images and
    // not at rootfs_lines.
    out.images.push_back(d);
}

}  // namespace

// Strips trailing line ends only; other blanks stay part of the version. A file holding nothing
// but line ends is refused like an empty one.
std::string release_version(const std::string& rel) {
    std::string v = host_read(rel + "/version");
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (v.empty()) throw Error(rel + "/version is empty");
    return v;
}

bool ReleaseDiff::equal() const {
    for (const auto& d : images)
        if (!d.equal) return false;
    return true;
}

void install_release(const Device& dev, const std::string& rel) {
    // The boot model's control file marks a device that has already been in use.
    if (host_exists(boot_output_dir(dev) + "/state"))
        throw Error(dev.dir() + ": already booted; a factory release goes onto a new device (fota-sim init)");
    std::string version = release_version(rel);
    // Everything is read and checked before the device is touched: a release
    // that does not fit leaves it new.
    std::vector<std::pair<const Partition*, std::vector<unsigned char>>> raws;
    for (const auto& raw : kRawImages) {
        std::string path = rel + "/" + raw.file;
        if (!host_exists(path)) continue;
        const Partition* p = dev.profile().find(std::string(raw.partition));
        if (!p) throw Error(std::string(raw.file) + ": the device has no partition " + raw.partition);
        std::string bytes = host_read(path);
        if (bytes.size() > p->size)
            throw Error(std::string(raw.file) + " (" + std::to_string(bytes.size()) + " bytes) does not fit into " +
                        raw.partition + " (" + std::to_string(p->size) + " bytes)");
        raws.emplace_back(p, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    std::vector<std::pair<std::string, std::string>> images;
    // Sums the space of each file separately, since rounding applies per file and the plain byte
    // total would come out too low.
    uint64_t image_space = 0;
    for (const char* name : kImageFiles) {
        std::string path = rel + "/imagefs/" + name;
        if (!host_exists(path)) continue;
        images.emplace_back(name, host_read(path));
        image_space += space_of(images.back().second.size());
    }
    for (const auto& fs : sized_filesystems(dev.profile()))
        if (fs.path == "/mnt/imagefs" && image_space > fs.bytes)
            throw Error(rel + "/imagefs: its images take " + std::to_string(image_space) + " bytes; partition " +
                        fs.partition + " holds " + std::to_string(fs.bytes));
    // The device mounts its own filesystems at these names: a release's tree
    // holds their mount point directories, never content there.
    const std::set<std::string>& mounted = non_rootfs_names();
    bool has_tree = host_exists(rel + "/rootfs");
    std::vector<unsigned char> packed;
    if (has_tree) {
        std::vector<RootfsEntry> tree;
        // Read with nothing excluded, unlike in compare_rootfs, so that content below a mount
        // point is seen and refused rather than silently dropped.
        for (auto& e : read_tree(rel + "/rootfs", {})) {
            // The first path component: "mnt/imagefs/x" gives "mnt", and a name without a slash
            // gives itself.
            std::string top = e.path.substr(0, e.path.find('/'));
            if (!mounted.count(top)) tree.push_back(std::move(e));
            else if (e.kind != RootfsEntry::dir)
                throw Error(rel + "/rootfs/" + e.path + ": the device mounts its own filesystem at /" + top +
                            ", so the root filesystem holds only the mount point directory there");
        }
        packed = encode_rootfs(tree);
        // Partition 5 is the root partition BootChoice starts from. Two limits apply: the packed
        // image must fit the partition here, and the files in whole pages must fit the root
        // filesystem below.
        const Partition* p = dev.profile().find(5);
        if (p && packed.size() > p->size)
            throw Error(rel + "/rootfs packs into " + std::to_string(packed.size()) + " bytes; partition " + p->name +
                        " holds " + std::to_string(p->size));
        // The tree in the root filesystem's whole pages, with the version file it may get at install.
        uint64_t tree_space = host_exists(rel + "/rootfs/" + kVersionFileInTree) ? 0 : space_of(1);
        for (const auto& e : tree)
            if (e.kind == RootfsEntry::file) tree_space += space_of(e.data.size());
        for (const auto& fs : sized_filesystems(dev.profile()))
            if (fs.path == "/" && tree_space > fs.bytes)
                throw Error(rel + "/rootfs: its files take " + std::to_string(tree_space) +
                            " bytes in whole pages; the root filesystem on partition " + fs.partition +
                            " holds " + std::to_string(fs.bytes));
    }
    bool has_program = host_exists(rel + "/" + kRecoveryProgram);
    std::string program = has_program ? host_read(rel + "/" + kRecoveryProgram) : "";

    // Writing begins here, so any new check that can refuse a release belongs above this line.
    for (const auto& [p, data] : raws) {
        dev.write_partition(p->number, data);
        // The boot loader also goes to its mirror partition where the profile has one.
        if (p->name == FOTA_PART_UBOOT)
            if (const Partition* mirror = dev.profile().find(std::string(FOTA_PART_UBOOT_MIRROR)))
                dev.write_partition(mirror->number, data);
    }
    for (const auto& [name, bytes] : images) dev.write_file("/mnt/imagefs/" + name, bytes);
    if (has_program) {
        dev.write_file(FOTA_RECOVERY_PROGRAM_PATH, program);
        ::chmod(dev.host_path(FOTA_RECOVERY_PROGRAM_PATH).c_str(), 0755);
    }
    if (has_tree) unpack_tree(packed, dev.dir(), mounted);
    // Has to follow the unpacking, which may bring the release's own version file. That file is
    // kept; without one in the release, the file is written from the release's version, replacing
    // any already there.
    if (!dev.exists(FOTA_VERSION_FILE_PATH) || !host_exists(rel + "/rootfs/" + kVersionFileInTree))
        dev.write_file(FOTA_VERSION_FILE_PATH, std::string(FOTA_VERSION_KEY) + "=" + version + "\n");
    remember_release_images(dev, rel);
}

ReleaseDiff compare_release(const Device& dev, const std::string& rel) {
    ReleaseDiff out;
    std::string want = release_version(rel), have = device_version(dev);
    // The version row is always added, so the result is never an empty list that would pass as
    // equal.
    out.images.push_back({"version", want == have, have == want ? have : have + " on the device, " + want + " in the release"});
    for (const auto& raw : kRawImages) {
        std::string path = rel + "/" + raw.file;
        if (!host_exists(path)) continue;
        const Partition* p = dev.profile().find(std::string(raw.partition));
        if (!p) {
            out.images.push_back({raw.partition, false, "no such partition on the device"});
            continue;
        }
        // The partition holds the image, the rest erased.
        std::string image = host_read(path);
        std::string expected = image;
        // Pads with 0xff so leftover data behind the image counts as a difference. A 100000-byte
        // image in a 131072-byte partition gets 31072 such bytes. An image larger than the
        // partition is not cut and shows up as a size difference.
        if (expected.size() < p->size) expected.resize(static_cast<size_t>(p->size), '\xff');
        std::vector<unsigned char> part = dev.read_partition(p->number);
        ImageDiff d = compare_bytes(raw.partition, std::string(part.begin(), part.end()), expected);
        // Gives the image's own size; compare_bytes counted the padded partition.
        if (d.equal) d.detail = std::to_string(image.size()) + " bytes, equal (rest of the partition erased)";
        out.images.push_back(d);
    }
    for (const char* name : kImageFiles) {
        std::string path = rel + "/imagefs/" + name;
        if (!host_exists(path)) continue;
        std::string dpath = std::string("/mnt/imagefs/") + name;
        if (!dev.exists(dpath)) out.images.push_back({std::string("imagefs/") + name, false, "missing on the device"});
        else out.images.push_back(compare_bytes(std::string("imagefs/") + name, dev.read_file(dpath), host_read(path)));
    }
    // Compares the program's bytes, not its mode.
    if (host_exists(rel + "/" + kRecoveryProgram)) {
        if (!dev.exists(FOTA_RECOVERY_PROGRAM_PATH)) out.images.push_back({kRecoveryProgram, false, "missing on the device"});
        else
            out.images.push_back(
                compare_bytes(kRecoveryProgram, dev.read_file(FOTA_RECOVERY_PROGRAM_PATH), host_read(rel + "/" + kRecoveryProgram)));
    }
    if (host_exists(rel + "/rootfs")) compare_rootfs(dev, rel, out);
    return out;
}

}  // namespace sim
