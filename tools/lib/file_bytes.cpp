/*
 * Reads and writes files whole and reports failures as IoError with the path and, for failed
 * system calls, the errno text. The readers loop until the requested count has arrived, since one
 * call may return less. Writing goes to a sibling file that is then renamed over the target, and
 * check_writable tests beforehand for what that needs.
 */
#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace pack {

namespace {

IoError sys_error(const std::string& what, const std::string& path) {
    return IoError(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::vector<unsigned char> read_bytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sys_error("cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw sys_error("cannot stat", path);
    }
    // The size is settled here: bytes appended later are not read, a file that shrinks is an
    // error, and an empty one skips the loop.
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the call before any byte arrived, so the same span is asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n == 0) throw IoError("cannot read " + path + ": file shrank while reading");
            throw sys_error("cannot read", path);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return bytes;
}

std::vector<unsigned char> read_range(int fd, const std::string& path, uint64_t offset, size_t size) {
    std::vector<unsigned char> bytes(size);
    size_t done = 0;
    while (done < size) {
        // pread takes its own offset and leaves the descriptor's position alone, so the ranges can
        // be read in any order.
        ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw sys_error("cannot read", path);
        if (n == 0) throw IoError("cannot read " + path + ": file shrank while reading");
        done += static_cast<size_t>(n);
    }
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw sys_error("cannot create", tmp);
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Flush and close run even after a short write: buffered bytes may fail only here, and the
    // stream must be closed in either case.
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Removing the temporary file may change errno, and the message should give the cause of
        // the first failure.
        int saved = errno;
        std::remove(tmp.c_str());
        errno = saved;
        throw sys_error("cannot write", path);
    }
}

void check_writable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw IoError("cannot write " + path + ": it is a directory");
    size_t slash = path.rfind('/');
    // "out.bin" gives ".", "/out.bin" gives "/", and "a/b/out.bin" gives "a/b".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) throw sys_error("cannot write into", dir);
    if (!S_ISDIR(st.st_mode)) throw IoError("cannot write into " + dir + ": not a directory");
    // The temporary file beside it is created, then renamed over it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw sys_error("cannot write into", dir);
}

}  // namespace pack
