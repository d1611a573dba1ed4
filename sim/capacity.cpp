/*
 * Moves a device's content into size-limited tmpfs mounts for a run and back out afterwards, and
 * measures how much room files take. A mount hides the directory it covers, so cover() opens that
 * directory first; the descriptor kept in mounted_ is the way back to it. fill() copies from that
 * descriptor into the tmpfs with mirror(), and persist() runs mirror() the other way. The calls go
 * cover_root, mount_all, persist; with a root filesystem in the list, mount_all relies on
 * cover_root having put it at mounted_[0].
 */
#include "capacity.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <map>

#include "unsynced_dirs.h"

namespace sim {
namespace {

constexpr uint64_t kPage = 4096;

struct Entry {
    std::string name;
    struct stat st;
};

// Lists through a second descriptor opened on ".", because closedir closes the one given to
// fdopendir; dirfd stays open for the caller. The whole list is read before it is returned, so
// callers may delete names while they walk it.
std::vector<Entry> entries(int dirfd) {
    std::vector<Entry> out;
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        Entry en{e->d_name, {}};
        // Describes a link itself and not its target, so the recursive walks do not descend
        // through links. A name that vanished since readdir is dropped.
        if (::fstatat(dirfd, e->d_name, &en.st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(en);
    }
    ::closedir(d);
    return out;
}

// Works depth first, since unlinkat removes a directory only once it is empty. A link to a
// directory is unlinked as a link; its target stays.
void remove_at(int dirfd, const Entry& e) {
    if (S_ISDIR(e.st.st_mode)) {
        int sub = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            for (const auto& c : entries(sub)) remove_at(sub, c);
            ::close(sub);
        }
        ::unlinkat(dirfd, e.name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(dirfd, e.name.c_str(), 0);
    }
}

// Reads no content. This works because copy_file stamps the source's modification time on the
// copy, so a file the run did not touch still matches at write-back and is not copied again.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool copy_stream(int in, int out) {
    bool ok = true;
    char buf[1 << 16];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than offered, so the loop goes on from `done`: when 40000 of
        // 65536 bytes are taken, the next call offers the other 25536.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A result of 0 counts as a failure too; otherwise the loop could turn forever without
            // progress.
            ok = w > 0;
            done += w;
        }
    }
    return ok;
}

namespace {

bool copy_file(int src_dir, int dst_dir, const Entry& e) {
    int in = ::openat(src_dir, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::openat(dst_dir, e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0 && copy_stream(in, out);
    // close may change errno, so the value of the failed step is kept and put back for the caller.
    int saved = errno;
    if (ok) {
        // Mode and times come after the data: writing changes the modification time and can clear
        // a set-user-ID bit. Unlike the mode given to openat, fchmod is not cut by the umask.
        const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
        ok = ::fchmod(out, e.st.st_mode & 07777) == 0 && ::futimens(out, times) == 0;
        saved = errno;
    }
    if (out >= 0) ::close(out);
    ::close(in);
    errno = saved;
    return ok;
}

// Makes the tree in dst the same as the one in src; false (errno set) at the
// first failure. Unchanged files (size, mode, modification time) stay as they
// are. Names in `skip` are left alone on both sides, at the top level only.
bool mirror(int src, int dst, const std::set<std::string>& skip = {}) {
    struct stat here;
    if (::fstat(src, &here) != 0) return false;
    std::set<std::string> left = skip;
    std::vector<Entry> want;
    for (auto& e : entries(src)) {
        // Another mount inside (the host's directories of a host view) is not
        // part of the file system: its mount point is left alone too.
        if (e.st.st_dev != here.st_dev) left.insert(e.name);
        if (!left.count(e.name)) want.push_back(e);
    }
    std::map<std::string, struct stat> wanted, have;
    for (const auto& e : want) wanted[e.name] = e.st;
    // First pass: deletes from dst what src lacks or holds as another type. Doing this before any
    // copy frees space and clears the way where, say, a directory has become a file.
    for (const auto& e : entries(dst)) {
        if (left.count(e.name)) continue;
        auto w = wanted.find(e.name);
        if (w != wanted.end() && (w->second.st_mode & S_IFMT) == (e.st.st_mode & S_IFMT)) have[e.name] = e.st;
        else remove_at(dst, e);
    }
    for (const auto& e : want) {
        auto h = have.find(e.name);
        bool present = h != have.end();
        const char* n = e.name.c_str();
        if (S_ISDIR(e.st.st_mode)) {
            // With 0700 the new directory can be filled even when its final mode is read-only;
            // that mode is set by the fchmod after the nested mirror().
            if (!present && ::mkdirat(dst, n, 0700) != 0) return false;
            int from = ::openat(src, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int to = ::openat(dst, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool ok = from >= 0 && to >= 0 && mirror(from, to) && ::fchmod(to, e.st.st_mode & 07777) == 0;
            int saved = errno;
            if (from >= 0) ::close(from);
            if (to >= 0) ::close(to);
            errno = saved;
            if (!ok) return false;
        } else if (S_ISREG(e.st.st_mode)) {
            if (present && same_file(h->second, e.st)) continue;
            if (!copy_file(src, dst, e)) return false;
        } else if (S_ISLNK(e.st.st_mode)) {
            char target[PATH_MAX], old[PATH_MAX];
            // readlinkat writes no terminating zero, so one byte of the buffer is held back for
            // it.
            ssize_t t = ::readlinkat(src, n, target, sizeof target - 1);
            if (t < 0) return false;
            target[t] = 0;
            // Without a link in dst this is -1, which cannot equal t (at least 0 here), so the
            // link gets made.
            ssize_t o = present ? ::readlinkat(dst, n, old, sizeof old - 1) : -1;
            if (o == t && std::memcmp(old, target, static_cast<size_t>(t)) == 0) continue;
            // symlinkat does not replace an existing name, so a link with another target has to go
            // first.
            if (present) ::unlinkat(dst, n, 0);
            if (::symlinkat(target, dst, n) != 0) return false;
        } else if (!present && ::mknodat(dst, n, e.st.st_mode, e.st.st_rdev) != 0) {
            return false;
        }
    }
    return true;
}

// Puts each regular file below `dir` that the shim recorded in `records`
// back: to the content it kept ("DEV-INO", hex), or to nothing when it was
// created since its last sync ("DEV-INO-new"; whether its name stays is the
// directory journal's). Names in `skip` and other mounts are left alone.
// False (errno set) at the first failure.
bool roll_back(int dir, int records, const std::set<std::string>& skip = {}) {
    struct stat here;
    if (::fstat(dir, &here) != 0) return false;
    for (const auto& e : entries(dir)) {
        if (skip.count(e.name) || e.st.st_dev != here.st_dev) continue;
        const char* n = e.name.c_str();
        if (S_ISDIR(e.st.st_mode)) {
            int sub = ::openat(dir, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool ok = sub >= 0 && roll_back(sub, records);
            int saved = errno;
            if (sub >= 0) ::close(sub);
            errno = saved;
            if (!ok) return false;
            continue;
        }
        if (!S_ISREG(e.st.st_mode)) continue;
        char key[64];
        // Device 0x2a with inode 300 gives the key "2a-12c", and "2a-12c-new" for a created file.
        std::snprintf(key, sizeof key, "%llx-%llx", static_cast<unsigned long long>(e.st.st_dev),
                      static_cast<unsigned long long>(e.st.st_ino));
        bool created = ::faccessat(records, (std::string(key) + "-new").c_str(), F_OK, 0) == 0;
        int kept = created ? -1 : ::openat(records, key, O_RDONLY | O_CLOEXEC);
        if (!created && kept < 0) continue;
        // O_TRUNC is the whole undo for a created file; a recorded one then gets its kept bytes.
        // Truncating in place keeps the inode, so the record still matches if another hard link to
        // the file comes up later.
        int out = ::openat(dir, n, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        // A new modification time, so the write-back sees the file changed.
        bool ok = out >= 0 && (created || copy_stream(kept, out)) && ::futimens(out, nullptr) == 0;
        int saved = errno;
        if (out >= 0) ::close(out);
        if (kept >= 0) ::close(kept);
        errno = saved;
        if (!ok) return false;
    }
    return true;
}

void space_below(int dirfd, const struct stat* except, uint64_t& total) {
    for (const auto& e : entries(dirfd)) {
        // Compares device and inode, not names, so `except` matches however its path is spelled.
        // If it is a directory, everything below it is left out too.
        if (except && e.st.st_dev == except->st_dev && e.st.st_ino == except->st_ino) continue;
        // Rounds each file on its own: three files of 100 bytes count as 12288, not 4096.
        if (S_ISREG(e.st.st_mode)) total += space_of(static_cast<uint64_t>(e.st.st_size));
        if (!S_ISDIR(e.st.st_mode)) continue;
        int sub = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        space_below(sub, except, total);
        ::close(sub);
    }
}

}  // namespace

// A partition the profile does not have gives no entry. A rootfs partition of 32 MiB gives a limit
// of 33554432 - 1048576 = 32505856 bytes.
std::vector<SizedFilesystem> sized_filesystems(const Profile& p) {
    std::vector<SizedFilesystem> out;
    // A thirty-second of the root filesystem's partition stands for what its
    // image keeps besides file data (entry headers, paths, directories, links),
    // so a full tree still packs into the partition.
    if (const Partition* r = p.find(std::string("rootfs")))
        out.push_back({"/", r->name, r->size - r->size / 32});
    if (const Partition* c = p.find(std::string("cache"))) out.push_back({"/cache", c->name, c->size});
    if (const Partition* i = p.find(std::string("imagefs"))) out.push_back({"/mnt/imagefs", i->name, i->sysfs_size});
    return out;
}

// Fails when the last part of the path is a link, so a link's target is not emptied by mistake.
bool empty_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    for (const auto& e : entries(fd)) remove_at(fd, e);
    ::close(fd);
    return true;
}

// Rounds up to whole pages: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
uint64_t space_of(uint64_t file_size) { return (file_size + kPage - 1) / kPage * kPage; }

uint64_t space_used(const std::string& host_dir, const std::string& except) {
    uint64_t total = 0;
    int fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat ex;
    bool have_except = !except.empty() && ::lstat(except.c_str(), &ex) == 0;
    space_below(fd, have_except ? &ex : nullptr, total);
    ::close(fd);
    return total;
}

std::string SizedMounts::cover(const std::string& at, const SizedFilesystem& f) {
    Mounted m;
    m.path = f.path;
    m.under = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (m.under < 0 || ::fstat(m.under, &st) != 0) return "open " + at;
    // Recorded before the mount with `top` still -1; persist() passes over such an entry until
    // fill() has opened the tmpfs.
    mounted_.push_back(m);
    // Owned by the namespace's root whoever mounts it: the init may still
    // have the host's id, which the namespace does not map.
    char opts[80];
    // The tmpfs takes its top directory's mode from here, since mirror() sets modes only on what
    // is inside.
    std::snprintf(opts, sizeof opts, "size=%llu,mode=%04o,uid=0,gid=0",
                  static_cast<unsigned long long>(f.bytes), static_cast<unsigned>(st.st_mode & 07777));
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts) != 0) return "mount a tmpfs at " + at;
    return "";
}

std::string SizedMounts::fill(Mounted& m, const std::string& at, const SizedFilesystem& f) {
    // Opened after the mount, so the path leads to the tmpfs. For the root, "." does so only if
    // the working directory was entered after cover_root.
    int top = m.top = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return "open " + at;
    if (!mirror(m.under, top, m.kept_out))
        return f.path + " holds more than the " + std::to_string(f.bytes) + " bytes of partition " + f.partition;
    // What is kept out stays the device directory's own, bound into the tmpfs.
    for (const auto& e : entries(m.under)) {
        if (!m.kept_out.count(e.name)) continue;
        const char* n = e.name.c_str();
        // A bind mount would follow the link to its target, so a kept-out link is made anew
        // instead.
        if (S_ISLNK(e.st.st_mode)) {
            char target[PATH_MAX];
            ssize_t t = ::readlinkat(m.under, n, target, sizeof target - 1);
            if (t < 0) return "read link " + e.name;
            target[t] = 0;
            if (::symlinkat(target, top, n) != 0) return "link " + e.name;
            continue;
        }
        if (S_ISDIR(e.st.st_mode) ? ::mkdirat(top, n, 0755) != 0 : ::mknodat(top, n, S_IFREG | 0644, 0) != 0)
            return "mount point " + e.name;
        // By name the original is now hidden under the tmpfs; the /proc path reaches it through
        // the descriptor. The mount point made above must be of the same kind, directory or file,
        // for the bind to work.
        std::string from = "/proc/self/fd/" + std::to_string(m.under) + "/" + e.name;
        if (::mount(from.c_str(), (at + "/" + e.name).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "bind " + e.name;
    }
    return "";
}

std::string SizedMounts::cover_root(const std::string& device_dir, const std::vector<SizedFilesystem>& fs) {
    for (const auto& f : fs)
        if (f.path == "/") return cover(device_dir, f);
    return "";
}

std::string SizedMounts::mount_all(const std::vector<SizedFilesystem>& fs,
                                   const std::set<std::string>& kept_out) {
    // The root first: the others are mounted inside it.
    for (const auto& f : fs) {
        if (f.path != "/") continue;
        if (mounted_.empty() || mounted_[0].path != "/") return "the root filesystem's tmpfs is not mounted";
        mounted_[0].kept_out = kept_out;
        if (std::string why = fill(mounted_[0], ".", f); !why.empty()) return why;
    }
    for (const auto& f : fs) {
        if (f.path == "/") continue;
        // "/cache" becomes "./cache", relative to the working directory. If its top-level name is
        // kept out, the bind already leads to the device directory's own, and that is what cover()
        // opens.
        std::string at = "." + f.path;
        if (std::string why = cover(at, f); !why.empty()) return why;
        if (std::string why = fill(mounted_.back(), at, f); !why.empty()) return why;
    }
    return "";
}

std::string SizedMounts::persist(const std::string& unsynced_dir) {
    ::kill(-1, SIGKILL);  // from the namespace's init: every other process of the run
    // Orphans in a pid namespace become children of its init, so once waitpid reports no child
    // left, no process of the run can still write during the copy.
    for (;;) {
        pid_t p = ::waitpid(-1, nullptr, 0);
        if (p > 0 || (p < 0 && errno == EINTR)) continue;
        break;
    }
    int records = unsynced_dir.empty() ? -1 : ::open(unsynced_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!unsynced_dir.empty() && records < 0) return "open " + unsynced_dir;
    // Names come back before roll_back() walks the tree, so files under restored names are found
    // as well.
    std::string failed = records >= 0 ? undo_directory_changes(unsynced_dir) : "";
    for (const auto& m : mounted_) {
        if (!failed.empty()) break;
        if (m.top < 0) continue;
        // roll_back() changes the tmpfs, and mirror() then carries the result out. Both get the
        // kept_out set fill() used, so names bound into the root stay out of the write-back.
        if (records >= 0 && !roll_back(m.top, records, m.kept_out)) failed = "roll back unsynced files of " + m.path;
        else if (!mirror(m.top, m.under, m.kept_out)) failed = "write back " + m.path;
        if (!failed.empty()) break;
    }
    int saved = errno;
    if (records >= 0) ::close(records);
    errno = saved;
    return failed;
}

}  // namespace sim
