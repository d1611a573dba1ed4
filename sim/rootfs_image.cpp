/*
 * Packs a directory tree into one checksummed image and rebuilds the tree from it. Packing walks
 * the tree into a list of entries and encodes that list behind a header; unpacking checks the
 * header and both checksums, decodes the entries again and only then replaces files. The list
 * order is part of the format: a directory comes before what it contains, which the walk produces,
 * the decoder demands and the unpacker relies on. Names in skip_top are left out when packing,
 * refused in an image when unpacking, and left alone in the target tree.
 */
#include "rootfs_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "fota/bytes.h"

namespace sim {
namespace {

constexpr char kMagic[8] = {'F', 'O', 'T', 'A', 'R', 'O', 'O', 'T'};
constexpr uint32_t kFormatVersion = 1;

uint16_t get_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put_le16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Reads errno, so a caller that must close a descriptor first saves errno and puts it back.
[[noreturn]] void sys_fail(const std::string& what) { throw Error(what + ": " + std::strerror(errno)); }

std::string read_all(const std::string& path) {
    // O_NOFOLLOW makes the open fail if the name has become a symlink since walk() looked at it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) sys_fail("open " + path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            sys_fail("read " + path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> sorted_names(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) sys_fail("open directory " + dir);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    // readdir gives no fixed order; sorting makes equal trees pack to equal bytes, and so to equal
    // checksums.
    std::sort(names.begin(), names.end());
    return names;
}

// Appends entries depth first, with paths relative to root; rel is empty at the top level.
// Symlinks are recorded and not followed, so the walk cannot leave the tree through one.
void walk(const std::string& root, const std::string& rel, std::vector<RootfsEntry>& out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const auto& name : sorted_names(dir)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        std::string host = root + "/" + path;
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) sys_fail("stat " + host);
        // The image stores the path length in 16 bits, so 65535 bytes is the limit.
        if (path.size() > std::numeric_limits<uint16_t>::max()) throw Error("path too long: " + path);
        RootfsEntry e;
        e.path = path;
        e.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            e.kind = RootfsEntry::dir;
            // The directory goes in before the recursion, so that it precedes its children in the
            // image.
            out.push_back(e);
            walk(root, path, out);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            e.kind = RootfsEntry::file;
            e.data = read_all(host);
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = RootfsEntry::symlink;
            // For a symlink st_size is the length of the target. readlink adds no terminator, so
            // the count it returns sets the length of the data.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
            ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
            if (n < 0) sys_fail("readlink " + host);
            e.data.assign(target.data(), static_cast<size_t>(n));
        } else {
            throw Error(host + ": only files, directories and symlinks can be packed");
        }
        // The data length is a 32-bit field in the image.
        if (e.data.size() > std::numeric_limits<uint32_t>::max()) throw Error(host + ": too large");
        out.push_back(std::move(e));
    }
}

// Top-level component of a relative path.
std::string top_name(const std::string& path) { return path.substr(0, path.find('/')); }

// Accepts only relative paths that stay below the root they are joined to: "a/../b" fails at its
// second part and "a//b" at an empty one. A NUL is refused because the system calls would see the
// path end there.
bool valid_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // Steps over the slash. For "a/b" the parts start at 0 and 2, then start becomes 4, past
        // the size of 3, and the loop ends.
        start = end + 1;
    }
    return true;
}

// Removes a tree without following symlinks or crossing into another
// filesystem (a bind mount inside is left alone).
void remove_tree(const std::string& path, dev_t top_dev) {
    struct stat st;
    // A path that is already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0) return;
    // Stops with an error, so the caller does not go on to build a new tree around a mount.
    if (st.st_dev != top_dev) throw Error(path + ": a mount point; not removed");
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) sys_fail("remove " + path);
        return;
    }
    ::chmod(path.c_str(), 0700);
    for (const auto& n : sorted_names(path)) remove_tree(path + "/" + n, top_dev);
    if (::rmdir(path.c_str()) != 0) sys_fail("remove " + path);
}

void write_new_file(const std::string& host, const RootfsEntry& e) {
    // O_EXCL insists that the name is new. The file stays private to its owner until its content
    // is complete.
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) sys_fail("create " + host);
    size_t done = 0;
    while (done < e.data.size()) {
        ssize_t n = ::write(fd, e.data.data() + done, e.data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is also a failure; retrying it could loop forever.
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            sys_fail("write " + host);
        }
        done += static_cast<size_t>(n);
    }
    // Set through the descriptor after writing: the umask does not cut the bits, and a read-only
    // mode cannot hinder the writing.
    if (::fchmod(fd, static_cast<mode_t>(e.mode)) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        sys_fail("chmod " + host);
    }
    ::close(fd);
}

}  // namespace

const std::set<std::string>& non_rootfs_names() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::set<std::string> names = {".sim", "cache", "mnt", "dev", "proc", "sys", "tmp", "recovery"};
    return names;
}

// The common reflected CRC-32, as in zlib: the text "123456789" gives cbf43926 and empty input
// gives 0. The table is filled on the first call.
uint32_t crc32_bytes(const unsigned char* data, size_t len) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    // Consumes one byte per step: the low byte of the running value, mixed with the input byte,
    // picks the table entry.
    for (size_t i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::vector<RootfsEntry> read_tree(const std::string& root, const std::set<std::string>& skip_top) {
    std::vector<RootfsEntry> all;
    walk(root, "", all);
    std::vector<RootfsEntry> out;
    // Filters by the top component only: with "cache" in skip_top, "cache" and "cache/x" are
    // dropped but "etc/cache" stays.
    for (auto& e : all)
        if (!skip_top.count(top_name(e.path))) out.push_back(std::move(e));
    return out;
}

// Each record is a kind byte, a 2-byte mode, a 2-byte path length, the path, a 4-byte data length
// and the data. A directory "etc" has no data and takes 5 + 3 + 4 = 12 bytes. Header space is
// reserved first and filled in at the end, when the length and checksums are known.
std::vector<unsigned char> encode_rootfs(const std::vector<RootfsEntry>& entries) {
    if (entries.size() > std::numeric_limits<uint32_t>::max()) throw Error("too many entries");
    std::vector<unsigned char> out(kRootfsHeaderSize, 0);
    for (const auto& e : entries) {
        unsigned char head[5];
        head[0] = e.kind;
        put_le16(head + 1, static_cast<uint16_t>(e.mode & 07777));
        put_le16(head + 3, static_cast<uint16_t>(e.path.size()));
        out.insert(out.end(), head, head + 5);
        out.insert(out.end(), e.path.begin(), e.path.end());
        unsigned char len[4];
        fota::put_le32(len, static_cast<uint32_t>(e.data.size()));
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // Taken only after the last insert, since growing the vector may move its buffer.
    unsigned char* h = out.data();
    std::memcpy(h, kMagic, sizeof kMagic);
    fota::put_le32(h + 8, kFormatVersion);
    fota::put_le32(h + 12, static_cast<uint32_t>(entries.size()));
    uint64_t payload = out.size() - kRootfsHeaderSize;
    // The 64-bit length is stored as two 32-bit halves, low half first.
    fota::put_le32(h + 16, static_cast<uint32_t>(payload));
    fota::put_le32(h + 20, static_cast<uint32_t>(payload >> 32));
    fota::put_le32(h + 24, crc32_bytes(h + kRootfsHeaderSize, out.size() - kRootfsHeaderSize));
    // Must come last: it covers bytes 0 to 27, which include the payload checksum just stored.
    fota::put_le32(h + 28, crc32_bytes(h, 28));
    return out;
}

std::vector<unsigned char> pack_tree(const std::string& root, const std::set<std::string>& skip_top) {
    return encode_rootfs(read_tree(root, skip_top));
}

// Tells an erased partition, a damaged image and a valid one apart without throwing. Each test
// relies on those before it, so their order matters.
RootfsCheck check_rootfs(const std::vector<unsigned char>& part) {
    RootfsCheck c;
    if (part.size() < kRootfsHeaderSize) {
        c.reason = "partition smaller than an image header";
        return c;
    }
    const unsigned char* h = part.data();
    // Looks only at the header bytes, which is enough to tell an erased start from a wrong magic.
    if (std::all_of(h, h + kRootfsHeaderSize, [](unsigned char b) { return b == 0xFF; })) {
        c.state = RootfsCheck::State::erased;
        c.reason = "erased, no image";
        return c;
    }
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0) {
        c.reason = "no image header";
        return c;
    }
    // Comes before the version, length and entry count are used, so these are taken only from an
    // intact header.
    if (fota::get_le32(h + 28) != crc32_bytes(h, 28)) {
        c.reason = "header checksum mismatch";
        return c;
    }
    if (fota::get_le32(h + 8) != kFormatVersion) {
        c.reason = "unknown image format version";
        return c;
    }
    uint64_t payload = fota::get_le32(h + 16) | (static_cast<uint64_t>(fota::get_le32(h + 20)) << 32);
    // The size test at the top keeps this subtraction from wrapping. Adding the header size to
    // payload instead could overflow on a huge stored length.
    if (payload > part.size() - kRootfsHeaderSize) {
        c.reason = "image length " + std::to_string(payload) + " runs past the partition";
        return c;
    }
    // Covers only the stored length, so the padding behind an image smaller than its partition
    // does not matter.
    if (fota::get_le32(h + 24) != crc32_bytes(h + kRootfsHeaderSize, static_cast<size_t>(payload))) {
        c.reason = "payload checksum mismatch (half-written copy?)";
        return c;
    }
    c.state = RootfsCheck::State::valid;
    c.entries = fota::get_le32(h + 12);
    c.image_size = kRootfsHeaderSize + payload;
    return c;
}

std::vector<RootfsEntry> decode_rootfs(const std::vector<unsigned char>& part) {
    RootfsCheck c = check_rootfs(part);
    if (c.state != RootfsCheck::State::valid) throw Error("rootfs image: " + c.reason);
    std::vector<RootfsEntry> out;
    std::set<std::string> dirs, seen;
    uint64_t pos = kRootfsHeaderSize;
    const uint64_t end = c.image_size;
    // Must be called before each read or advance; that keeps pos at or below end, so end - pos
    // cannot wrap. With 10 bytes left, a stored length of 4294967295 is refused here instead of
    // overflowing a sum.
    auto need = [&](uint64_t n) {
        if (n > end - pos) throw Error("rootfs image: entry " + std::to_string(out.size() + 1) + " runs past the image");
    };
    for (uint32_t i = 0; i < c.entries; ++i) {
        need(5);
        RootfsEntry e;
        const unsigned char* p = part.data() + pos;
        uint8_t kind = p[0];
        e.mode = get_le16(p + 1);
        uint16_t path_len = get_le16(p + 3);
        pos += 5;
        need(path_len);
        e.path.assign(reinterpret_cast<const char*>(part.data() + pos), path_len);
        pos += path_len;
        need(4);
        uint32_t data_len = fota::get_le32(part.data() + pos);
        pos += 4;
        need(data_len);
        e.data.assign(reinterpret_cast<const char*>(part.data() + pos), data_len);
        pos += data_len;
        // The raw byte is tested before the cast, so e.kind only ever holds one of the three known
        // kinds.
        if (kind != RootfsEntry::file && kind != RootfsEntry::dir && kind != RootfsEntry::symlink)
            throw Error("rootfs image: unknown entry kind " + std::to_string(kind));
        e.kind = static_cast<RootfsEntry::Kind>(kind);
        if (e.mode > 07777) throw Error("rootfs image: bad mode for " + e.path);
        if (!valid_path(e.path)) throw Error("rootfs image: bad path \"" + e.path + "\"");
        if (!seen.insert(e.path).second) throw Error("rootfs image: duplicate path " + e.path);
        size_t slash = e.path.rfind('/');
        // The parent must be an earlier directory entry: "a/b" needs "a". A parent that is a file
        // or a symlink is refused too, so unpacking does not write through a link that the image
        // itself created.
        if (slash != std::string::npos && !dirs.count(e.path.substr(0, slash)))
            throw Error("rootfs image: " + e.path + " comes before its directory");
        if (e.kind == RootfsEntry::dir) dirs.insert(e.path);
        out.push_back(std::move(e));
    }
    // The entry count and the payload length must agree; leftover bytes mean that they do not.
    if (pos != end) throw Error("rootfs image: trailing bytes after the last entry");
    return out;
}

void unpack_tree(const std::vector<unsigned char>& part, const std::string& root,
                 const std::set<std::string>& skip_top) {
    // The image is decoded and its paths are checked in full before the first deletion, so a bad
    // image leaves the existing tree untouched.
    std::vector<RootfsEntry> entries = decode_rootfs(part);
    for (const auto& e : entries)
        if (skip_top.count(top_name(e.path)))
            throw Error("rootfs image: " + e.path + " lies where the root filesystem may not reach");
    struct stat top;
    if (::lstat(root.c_str(), &top) != 0) sys_fail("stat " + root);
    // Clears old content except the skipped names. The device number of root lets remove_tree
    // notice a mount on the way.
    for (const auto& name : sorted_names(root))
        if (!skip_top.count(name)) remove_tree(root + "/" + name, top.st_dev);
    for (const auto& e : entries) {
        std::string host = root + "/" + e.path;
        switch (e.kind) {
        case RootfsEntry::dir:
            // Owner access is needed to create the children; the stored mode follows once they
            // exist. An existing name is an error, as the old tree has been cleared.
            if (::mkdir(host.c_str(), 0700) != 0) sys_fail("mkdir " + host);
            break;
        case RootfsEntry::file:
            write_new_file(host, e);
            break;
        case RootfsEntry::symlink:
            // The entry's data is the link target. The stored mode is not applied to a link.
            if (::symlink(e.data.c_str(), host.c_str()) != 0) sys_fail("symlink " + host);
            break;
        }
    }
    // Directory modes last, deepest first, so a read-only directory still got its children.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->kind == RootfsEntry::dir && ::chmod((root + "/" + it->path).c_str(), static_cast<mode_t>(it->mode)) != 0)
            sys_fail("chmod " + root + "/" + it->path);
}

void pack_device_rootfs(const Device& dev, int mtd, const std::set<std::string>& skip_top) {
    const Partition* p = dev.profile().find(mtd);
    if (!p) throw Error("no partition mtd" + std::to_string(mtd));
    std::vector<unsigned char> image = pack_tree(dev.dir(), skip_top);
    // Tested before writing, so a tree that is too large leaves the partition as it was.
    if (image.size() > p->size)
        throw Error("the root filesystem tree (" + std::to_string(image.size()) + " bytes packed) does not fit into mtd" +
                    std::to_string(mtd) + " (" + std::to_string(p->size) + " bytes)");
    // The rest of the partition is padded with 0xFF, which check_rootfs ignores because it stops
    // at the stored length.
    dev.write_partition(mtd, image);
}

}  // namespace sim
