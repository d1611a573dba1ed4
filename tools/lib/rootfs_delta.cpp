/*
 * Turns two directory trees into one run of records, with matching record and manifest lists. Both
 * trees are first scanned into maps sorted by path, and links or special files that differ stop
 * the work before a record is written. Deletions and directories are then written directly from
 * the maps. Regular files are compared and patched on worker threads, each job filling its own
 * slot, and a single thread afterwards writes the results in path order. The record order
 * therefore does not depend on which job ends first.
 */
#include "rootfs_delta.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "bsdiff_gen.h"
#include "file_bytes.h"
#include "fota/package.h"
#include "fota/patch.h"
#include "fota/records.h"
#include "parallel.h"

namespace pack {

namespace {

enum class Kind { File, Dir, Link, Other };

// What the comparison needs to know of a path. File contents are not held here; the jobs read them
// later.
struct Entry {
    Kind kind;
    uint32_t mode;  // permission bits, 07777
    uint32_t type;  // S_IFMT bits
    std::string link;
    uint64_t rdev;
};

// Relative paths without a leading '/'; std::string orders them bytewise.
using Tree = std::map<std::string, Entry>;

// Reads errno, so no other call that may change it can come between the failure and this one.
[[noreturn]] void fail_sys(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Adds the entries below rel to the tree, depth first. The names are gathered and the directory
// closed before descending, so deep trees do not hold one open descriptor per level.
void scan_dir(const std::string& root, const std::string& rel, Tree& tree) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) fail_sys("cannot read directory", dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) {
        errno = read_errno;
        fail_sys("cannot read directory", dir);
    }
    for (const std::string& name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + child;
        struct stat st {};
        // lstat, not stat: a link is recorded as a link, and one that points to a directory is not
        // descended into.
        if (::lstat(full.c_str(), &st) != 0) fail_sys("cannot stat", full);
        Entry entry{Kind::Other, static_cast<uint32_t>(st.st_mode & 07777), static_cast<uint32_t>(st.st_mode & S_IFMT),
                    "", static_cast<uint64_t>(st.st_rdev)};
        if (S_ISREG(st.st_mode)) {
            entry.kind = Kind::File;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Kind::Dir;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = Kind::Link;
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
            ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
            if (n < 0) fail_sys("cannot read link", full);
            // readlink adds no terminating zero, so the length comes from its return value.
            entry.link.assign(target.data(), static_cast<size_t>(n));
            entry.mode = 0;  // a link's own bits mean nothing
        }
        tree.emplace(child, entry);
        if (entry.kind == Kind::Dir) scan_dir(root, child, tree);
    }
}

// The root itself may be a symbolic link, as stat follows it; it gets no entry of its own in the
// tree.
Tree scan_tree(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) fail_sys("cannot open rootfs tree", root);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("rootfs tree " + root + " is not a directory");
    Tree tree;
    scan_dir(root, "", tree);
    return tree;
}

// rdev is left out for links, where it says nothing about the link. A changed mode alone makes two
// special files differ.
bool same_special(const Entry& a, const Entry& b) {
    return a.kind == b.kind && a.type == b.type && a.link == b.link && a.mode == b.mode &&
           (a.kind == Kind::Link || a.rdev == b.rdev);
}

// Applies the agent's own path rule while packing, so a path it would refuse fails the build
// instead of the update.
void check_path(const std::string& name) {
    const char* reason = nullptr;
    if (fota_rootfs_path_check(name.data(), name.size(), &reason) != 0)
        throw std::runtime_error("rootfs path " + name + " " + reason + "; the agent refuses such records");
}

// One record head plus its data, appended to the member.
struct Writer {
    RootfsDelta& out;

    // Takes rel without a leading slash and adds it. The checks come before the buffer grows, so a
    // refused record leaves the member as it was.
    void add(const std::string& rel, uint32_t operate, const std::string& mode, uint32_t old_size,
             uint32_t old_checksum, uint32_t new_checksum, const std::vector<unsigned char>& data, uint64_t new_size) {
        std::string name = "/" + rel;
        // The name must be shorter than its field: the head starts zeroed, so at least one zero
        // byte remains after the name.
        if (name.size() >= FOTA_FILE_HEAD_NAME_SIZE)
            throw std::runtime_error("rootfs path longer than 255 bytes: " + name);
        check_path(name);
        if (data.size() > 0x7fffffffu) throw std::runtime_error("rootfs file too large: " + name);
        file_head head{};
        std::memcpy(head.name, name.data(), name.size());
        std::memcpy(head.mode, mode.data(), mode.size());
        head.data_len = static_cast<uint32_t>(data.size());
        head.old_size = old_size;
        head.operate = operate;
        head.old_checksum = old_checksum;
        head.new_checksum = new_checksum;
        // Offset of the new record. The pointer is taken after the resize, which may move the
        // buffer.
        size_t at = out.data.size();
        out.data.resize(at + FOTA_FILE_HEAD_SIZE + data.size());
        encode_file_head(head, out.data.data() + at);
        if (!data.empty()) std::memcpy(out.data.data() + at + FOTA_FILE_HEAD_SIZE, data.data(), data.size());
        out.records.push_back({name, operate, mode, data.size(), new_size});
    }

    // The manifest entry of the regular file the last record changes.
    void hashes(uint32_t operate, const SizedHash& old_content, const SizedHash& new_content) {
        // Takes the name from the last record, so it has to be called right after the add it
        // belongs to.
        out.files.push_back({out.records.back().name, operate, old_content, new_content});
    }
};

// What a regular file of the new tree needs; made on a worker thread.
struct FileJob {
    std::string rel;
    bool in_old = false;  // the old tree has a regular file there
    // results
    bool unchanged = false;
    uint32_t operate = FILE_OP_ADD;
    uint32_t old_size = 0, old_checksum = 0, new_checksum = 0;
    uint64_t new_size = 0;
    SizedHash old_content, new_content;
    std::vector<unsigned char> data;
};

// Decides between no change, a patch and a whole file. It runs on several threads at once and
// writes only to its own job; the new file's size, checksum and hash are taken first because the
// contents may be moved away at the end.
void run_file_job(FileJob& job, const std::string& old_root, const std::string& new_root) {
    std::vector<unsigned char> now = read_bytes(new_root + "/" + job.rel);
    job.new_size = now.size();
    job.new_checksum = calc_checksum(now.data(), now.size());
    job.new_content = sized_hash(now);
    if (job.in_old) {
        std::vector<unsigned char> before = read_bytes(old_root + "/" + job.rel);
        // Only the contents are compared here; a changed mode of an unchanged file is dealt with
        // when the records are written.
        if (before == now) {
            job.unchanged = true;
            return;
        }
        // An empty old file cannot be patched (the applier refuses empty
        // inputs) and a modify of it would read as an add anyway.
        if (!before.empty()) {
            if (before.size() > 0xffffffffu) throw std::runtime_error("rootfs file too large: /" + job.rel);
            std::vector<unsigned char> patch = bsdiff_make(before.data(), before.size(), now.data(), now.size());
            // A patch is used only when it is strictly smaller. If a 1000-byte file needs a patch
            // of 1000 bytes or more, the file goes whole as an add.
            if (patch.size() < now.size()) {
                job.operate = FILE_OP_MODIFY;
                job.old_size = static_cast<uint32_t>(before.size());
                job.old_checksum = calc_checksum(before.data(), before.size());
                job.old_content = sized_hash(before);
                job.data = std::move(patch);
                return;
            }
        }
    }
    // Reached for a new file, an empty old one or a patch that saves nothing. The old size and
    // checksum stay 0 even if an old file exists.
    job.operate = FILE_OP_ADD;
    job.data = std::move(now);
}

}  // namespace

std::string mode_text(uint32_t st_mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st_mode & 07777));
    return text;
}

RootfsDelta make_rootfs_delta(const std::string& old_root, const std::string& new_root, unsigned threads,
                              const PatchProgress& progress) {
    Tree old_tree = scan_tree(old_root);
    Tree new_tree = scan_tree(new_root);

    // An unchanged link or special file passes and gets no record, so the device's own stays in
    // place.
    for (const auto& [rel, e] : new_tree) {
        if (e.kind != Kind::Link && e.kind != Kind::Other) continue;
        auto it = old_tree.find(rel);
        if (it == old_tree.end() || !same_special(it->second, e))
            throw std::runtime_error("rootfs: /" + rel +
                                     " is a new or changed symlink or special file; the file-level delta cannot carry it");
    }

    RootfsDelta delta;
    Writer w{delta};
    const std::vector<unsigned char> none;

    // Deletions: reverse bytewise order puts every path before its parent.
    for (auto it = old_tree.rbegin(); it != old_tree.rend(); ++it) {
        auto now = new_tree.find(it->first);
        // A path whose kind changed is deleted too. When a directory becomes a file, its contents
        // go first, then the directory, and the file follows later as an add.
        bool kind_kept = now != new_tree.end() && now->second.kind == it->second.kind;
        if (kind_kept) continue;
        w.add(it->first, it->second.kind == Kind::Dir ? FILE_OP_DELETE_DIR : FILE_OP_DELETE, "", 0, 0, 0, none, 0);
        // Links and special files have no content to check.
        if (it->second.kind == Kind::File)
            w.hashes(FILE_OP_DELETE, sized_hash(read_bytes(old_root + "/" + it->first)), SizedHash{});
    }

    // Forward order puts "etc" before "etc/init", so a parent exists before its child is added.
    for (const auto& [rel, e] : new_tree) {
        if (e.kind != Kind::Dir) continue;
        auto was = old_tree.find(rel);
        if (was == old_tree.end() || was->second.kind != Kind::Dir)
            w.add(rel, FILE_OP_ADD_DIR, mode_text(e.mode), 0, 0, 0, none, 0);
        else if (was->second.mode != e.mode)
            w.add(rel, FILE_OP_MODIFY_DIR, mode_text(e.mode), 0, 0, 0, none, 0);
    }

    std::vector<FileJob> jobs;
    for (const auto& [rel, e] : new_tree) {
        if (e.kind != Kind::File) continue;
        auto was = old_tree.find(rel);
        FileJob job;
        job.rel = rel;
        // True only for a regular file, as what stood there under another kind has been deleted
        // and cannot be patched.
        job.in_old = was != old_tree.end() && was->second.kind == Kind::File;
        jobs.push_back(std::move(job));
    }
    std::mutex progress_mutex;
    size_t done = 0;
    // The jobs vector must not grow from here on, since the threads hold references into it. The
    // callback runs under the lock, so its calls do not overlap and done rises by one each time,
    // unchanged files included.
    run_parallel(jobs.size(), threads, [&](size_t i) {
        run_file_job(jobs[i], old_root, new_root);
        std::lock_guard<std::mutex> lock(progress_mutex);
        ++done;
        if (progress) progress(done, jobs.size());
    });

    for (FileJob& job : jobs) {
        // Counts unchanged files as well, so this is the size of the new tree's files, not of
        // those sent.
        delta.new_bytes += job.new_size;
        const Entry& e = new_tree.at(job.rel);
        std::string mode = mode_text(e.mode);
        if (job.unchanged) {
            // The agent's "modify dir" is a plain chmod; it serves files too.
            if (old_tree.at(job.rel).mode != e.mode) w.add(job.rel, FILE_OP_MODIFY_DIR, mode, 0, 0, 0, none, 0);
            continue;
        }
        w.add(job.rel, job.operate, mode, job.old_size, job.old_checksum, job.new_checksum, job.data, job.new_size);
        // For an add the old hash stays empty, even where an old file is being replaced.
        w.hashes(job.operate, job.operate == FILE_OP_MODIFY ? job.old_content : SizedHash{}, job.new_content);
        // The data has been copied into the member; dropping it here keeps both copies from piling
        // up over the loop.
        job.data = {};
    }
    return delta;
}

}  // namespace pack
