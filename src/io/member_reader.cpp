// Package members read whole, their bounds checked against the file at the
// moment they are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "fota/crypto.h"
#include "fota/io.h"

static int member_failed(member_read* out, member_step step, int fd, unsigned char* data) {
    int saved = errno;
    free(data);
    if (fd >= 0) close(fd);
    out->failed_at = step;
    out->error = saved;
    errno = saved;
    return -1;
}

// Opens the package and checks the member against the file as it is now; the
// descriptor, or -1 with out filled in.
static int open_member(const char* package_path, int64_t offset, int64_t size, member_read* out) {
    out->data = nullptr;
    out->package_fd = -1;
    out->failed_at = MEMBER_READ_OK;
    out->error = 0;
    int fd = open(package_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return member_failed(out, MEMBER_OPEN_FAILED, -1, nullptr);
    out->package_fd = fd;

    if (offset < 0 || static_cast<uint64_t>(offset) > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return member_failed(out, MEMBER_SEEK_FAILED, fd, nullptr);
    }
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return member_failed(out, MEMBER_SEEK_FAILED, fd, nullptr);
    if (size < 0) {
        errno = EINVAL;
        return member_failed(out, MEMBER_SIZE_FAILED, fd, nullptr);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return member_failed(out, MEMBER_READ_FAILED, fd, nullptr);
    const int64_t file_size = static_cast<int64_t>(st.st_size);
    if (offset > file_size || size > file_size - offset) {
        errno = ENODATA;
        return member_failed(out, MEMBER_READ_FAILED, fd, nullptr);
    }
    return fd;
}

int read_package_member(const char* package_path, int64_t offset, int64_t size, member_read* out) {
    int fd = open_member(package_path, offset, size, out);
    if (fd < 0) return -1;
    // One spare byte: an empty member still gets a buffer of its own.
    if (static_cast<uint64_t>(size) >= std::numeric_limits<size_t>::max()) {
        errno = ENOMEM;
        return member_failed(out, MEMBER_ALLOC_FAILED, fd, nullptr);
    }
    const size_t len = static_cast<size_t>(size);
    unsigned char* data = static_cast<unsigned char*>(malloc(len + 1));
    if (data == nullptr) return member_failed(out, MEMBER_ALLOC_FAILED, fd, nullptr);
    ssize_t got = read_full(fd, data, len);
    if (got < 0 || static_cast<size_t>(got) != len) {
        if (got >= 0) errno = ENODATA;  // the file shrank since the check
        return member_failed(out, MEMBER_READ_FAILED, fd, data);
    }
    close(fd);
    out->data = data;
    return 0;
}

int hash_package_member(const char* package_path, int64_t offset, int64_t size,
                        unsigned char out[FOTA_SHA256_SIZE]) {
    member_read m;
    int fd = open_member(package_path, offset, size, &m);
    if (fd < 0) return -1;
    int r = fota_sha256_fd(fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(size), out);
    close(fd);
    return r;
}
