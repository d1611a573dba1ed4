// Whole reads and writes on descriptors.
#include <unistd.h>

#include <cerrno>

#include "fota/io.h"

// Loops over read and write until the full length is moved, retrying calls interrupted by a
// signal. read_full returns the bytes it got, fewer than len at end of file: 60 when 100 are asked
// for and 60 remain. Callers must therefore compare the result with len.
ssize_t read_full(int fd, void* buf, size_t len) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int write_full(int fd, const void* buf, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A write that takes nothing would loop for ever.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        // A short write only advances done; the next pass sends the remainder.
        done += static_cast<size_t>(n);
    }
    return 0;
}
