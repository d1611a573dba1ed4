// Private working files, file and stream sizes, whole-file copies and
// replacements.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fota/io.h"
#include "fota/log.h"
#include "fota/paths.h"

#define COPY_BLOCK_SIZE 10240

int get_file_size(const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) return -1;
    long size = -1;
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    fclose(fp);
    if (size < 0 || size > 0x7FFFFFFFL) return -1;
    return static_cast<int>(size);
}

int create_private_file(const char* path) {
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A size past 2^31 - 1 is refused (-1, EOVERFLOW) on every build, as ftell
// refuses it on the device's 32-bit long, so a 64-bit build never goes on
// where the device stops.
long get_stream_size(FILE* stream) {
    const off_t pos = ftello(stream);
    off_t size = fseeko(stream, 0, SEEK_END) == 0 ? ftello(stream) : -1;
    fseeko(stream, pos, SEEK_SET);
    if (size > INT32_MAX) {
        errno = EOVERFLOW;
        size = -1;
    }
    return static_cast<long>(size);
}

// Flushes and syncs the destination and its directory, so a copy reported
// done is on storage under its name (a backup the record calls TAKEN must be
// there after a cut).
static int finish_destination(FILE* dst, const char* dst_path) {
    int failed = fflush(dst) != 0 || fsync(fileno(dst)) != 0;
    int saved = errno;
    if (fclose(dst) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    if (failed) {
        printf("write %s failed: %s\n", dst_path, strerror(saved));
        return -1;
    }
    if (sync_parent_dir(dst_path) != 0) {
        printf("sync of the directory of %s failed: %s\n", dst_path, strerror(errno));
        return -1;
    }
    return 0;
}

int copy_file(const char* src_path, const char* dst_path) {
    if (src_path == nullptr || dst_path == nullptr) {
        puts("NULL file name find. Abort.");
        return -1;
    }
    FILE* src = fopen(src_path, "rb");
    if (src == nullptr) {
        printf(" Open %s errno=%d\n", src_path, errno);
        return -1;
    }
    FILE* dst = fopen(dst_path, "wb");
    if (dst == nullptr) {
        printf("open %s error\n", dst_path);
        fclose(src);
        return -1;
    }
    unsigned char block[COPY_BLOCK_SIZE];
    int result = 0;
    for (;;) {
        size_t got = fread(block, 1, sizeof(block), src);
        if (got == 0) {
            // A read error is not the end of the file: the copy is short.
            if (ferror(src)) {
                printf("read %s failed: %s\n", src_path, strerror(errno));
                result = -1;
            }
            break;
        }
        size_t put = fwrite(block, 1, got, dst);
        if (put < got) {
            printf(" read %d, but write %d, abort.\n", static_cast<int>(got), static_cast<int>(put));
            result = -1;
            break;
        }
    }
    fsync_close_file(src);
    if (finish_destination(dst, dst_path) != 0) result = -1;
    return result;
}

// The directory part of path in dir (FOTA_PATH_BUF_SIZE bytes); false when
// path names no directory.
static bool parent_of(const char* path, char* dir) {
    snprintf(dir, FOTA_PATH_BUF_SIZE, "%s", path);
    char* slash = strrchr(dir, '/');
    if (slash == nullptr) return false;
    slash[slash == dir ? 1 : 0] = '\0';
    return true;
}

// Free bytes on the file system of path's directory; 0 when unknown.
static uint64_t free_beside(const char* path) {
    char dir[FOTA_PATH_BUF_SIZE];
    struct statvfs fs;
    if (!parent_of(path, dir) || statvfs(dir, &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Bytes a file of len bytes takes, in whole 4 KiB blocks and one more for
// its metadata.
static uint64_t space_for(uint64_t len) { return (len + 4095) / 4096 * 4096 + 4096; }

int sync_parent_dir(const char* path) {
    char dir[FOTA_PATH_BUF_SIZE];
    if (!parent_of(path, dir)) return -1;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

int replace_file(const char* src_path, const char* dst_path) {
    struct stat src, dst;
    if (src_path == nullptr || dst_path == nullptr || stat(src_path, &src) != 0) return copy_file(src_path, dst_path);
    uint64_t need = space_for(static_cast<uint64_t>(src.st_size));
    uint64_t free_bytes = free_beside(dst_path);
    if (free_bytes < need) {
        // In place the old file's blocks are reused; a copy that cannot fit
        // even so would leave neither file whole.
        uint64_t old_blocks = stat(dst_path, &dst) == 0 ? static_cast<uint64_t>(dst.st_blocks) * 512 : 0;
        if (free_bytes + old_blocks < need) {
            printf("no room for the new image %s (%lld bytes): the old one is kept\n", dst_path,
                   static_cast<long long>(src.st_size));
            return -1;
        }
        printf("no room beside %s for the new image, copied in place\n", dst_path);
        return copy_file(src_path, dst_path);
    }
    char tmp[FOTA_PATH_BUF_SIZE];
    if (snprintf(tmp, sizeof tmp, "%s.new", dst_path) >= static_cast<int>(sizeof tmp)) return copy_file(src_path, dst_path);
    if (copy_file(src_path, tmp) != 0) {
        unlink(tmp);
        return -1;
    }
    // The new file takes the old one's mode, as a copy in place would keep it.
    if (stat(dst_path, &dst) == 0) chmod(tmp, dst.st_mode & 07777);
    if (rename(tmp, dst_path) != 0) {
        printf("rename %s to %s failed: %s\n", tmp, dst_path, strerror(errno));
        unlink(tmp);
        return -1;
    }
    if (sync_parent_dir(dst_path) != 0) {
        printf("sync of the directory of %s failed: %s\n", dst_path, strerror(errno));
        return -1;
    }
    return 0;
}
