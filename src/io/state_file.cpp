// The one writer of the agent's small state files.
//
// A state file is replaced whole: the new bytes go to "NAME.tmp" beside it,
// are synced, renamed over NAME and the directory synced, so a cut leaves the
// old file or the new one, never an empty or half-written one. A path that is
// not a regular file (a device node, a link someone set up) is written in
// place: a rename would replace what it stands for. Where the file system has
// no room for the second file the bytes are written in place as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fota/io.h"
#include "fota/paths.h"

// Largest state file read back to change a few of its bytes; the agent's are
// a few hundred bytes, the flag store's bytes lie below 1 MiB.
#define STATE_FILE_MAX (2u * 1024 * 1024)

// fsync and close, both checked; errno is the first failure's. EINVAL is a
// special file with nothing to sync.
static int sync_and_close(int fd) {
    int r = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
    int saved = errno;
    if (close(fd) != 0 && r == 0) return -1;
    errno = saved;
    return r;
}

static state_write_step write_in_place(const char* path, bool truncate, off_t offset, const void* data,
                                       size_t len) {
    int fd = open(path, O_WRONLY | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0), 0666);
    if (fd < 0) return STATE_OPEN_FAILED;
    if (lseek(fd, offset, SEEK_SET) != offset) {
        int saved = errno;
        close(fd);
        errno = saved;
        return STATE_SEEK_FAILED;
    }
    if (write_full(fd, data, len) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return STATE_WRITE_FAILED;
    }
    return sync_and_close(fd) == 0 ? STATE_WRITE_OK : STATE_WRITE_FAILED;
}

static bool no_room(int error) { return error == ENOSPC || error == EDQUOT; }

// The replacement beside path; STATE_OPEN_FAILED with errno ENOSPC or EDQUOT
// tells the caller to write in place instead.
static state_write_step replace_whole(const char* path, const struct stat* old, const void* data, size_t len) {
    char tmp[FOTA_PATH_BUF_SIZE];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return STATE_OPEN_FAILED;
    }
    unlink(tmp);  // a leftover of a cut run
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return STATE_OPEN_FAILED;
    // The new file keeps the old one's mode, as a write in place would.
    bool ok = (old == nullptr || fchmod(fd, old->st_mode & 07777) == 0) && write_full(fd, data, len) == 0;
    if (ok) {
        ok = sync_and_close(fd) == 0;
    } else {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    if (!ok) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return no_room(saved) ? STATE_OPEN_FAILED : STATE_WRITE_FAILED;
    }
    if (rename(tmp, path) != 0) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return STATE_WRITE_FAILED;
    }
    return sync_parent_dir(path) == 0 ? STATE_WRITE_OK : STATE_WRITE_FAILED;
}

state_write_step write_state_file(const char* path, const void* data, size_t len) {
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(path, true, 0, data, len);
    state_write_step step = replace_whole(path, exists ? &st : nullptr, data, len);
    if (step == STATE_OPEN_FAILED && no_room(errno)) return write_in_place(path, true, 0, data, len);
    return step;
}

state_write_step write_state_bytes(const char* path, long offset, const void* data, size_t len) {
    struct stat st;
    if (offset < 0 || static_cast<unsigned long>(offset) > STATE_FILE_MAX - len) {
        errno = EINVAL;
        return STATE_SEEK_FAILED;
    }
    // The file must exist; nothing is created here.
    if (lstat(path, &st) != 0) return STATE_OPEN_FAILED;
    if (!S_ISREG(st.st_mode)) return write_in_place(path, false, offset, data, len);
    if (static_cast<unsigned long>(st.st_size) > STATE_FILE_MAX) {
        errno = EFBIG;
        return STATE_OPEN_FAILED;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return STATE_OPEN_FAILED;
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    ssize_t got = read_full(fd, bytes.data(), bytes.size());
    int saved = errno;
    close(fd);
    if (got != static_cast<ssize_t>(bytes.size())) {
        errno = got < 0 ? saved : EIO;
        return STATE_OPEN_FAILED;
    }
    // As a write past the end would: the gap reads as zeros.
    size_t end = static_cast<size_t>(offset) + len;
    if (bytes.size() < end) bytes.resize(end, 0);
    memcpy(bytes.data() + offset, data, len);
    state_write_step step = replace_whole(path, &st, bytes.data(), bytes.size());
    if (step == STATE_OPEN_FAILED && no_room(errno)) return write_in_place(path, false, offset, data, len);
    return step;
}
