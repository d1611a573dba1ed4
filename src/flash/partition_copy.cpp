// Partition copies by name: one partition onto another, a file back onto a
// partition, and the comparison of two partitions.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fota/flash.h"
#include "fota/io.h"
#include "fota/paths.h"

// Copies one MTD partition onto another, writes a backup file back onto a partition, and compares
// two device nodes. Copy and restore first turn partition names into character device paths, then
// erase the destination before writing, so a failure from the erase onward can cost its old
// contents. Arguments, lookups and opening the destination therefore come before the erase.
// Restore gets its erase, write and read-back from write_image_to_partition, while the copy runs
// its own sequence.
#define COPY_TAG "copy_partition_data"

namespace {

// The guard points at a descriptor variable on the stack, so it closes the descriptor and frees no
// memory. That variable must outlive the guard; a negative value from a failed open is skipped.
struct fd_closer {
    void operator()(int* fd) const {
        if (*fd >= 0) close(*fd);
    }
};
using fd_guard = std::unique_ptr<int, fd_closer>;

void close_synced(int fd) {
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Erases the open destination (the descriptor is closed here), then writes
// from its start. -1 after printing the cause.
int erase_and_write(int dst_fd, const char* src_path, const char* dst_path, int32_t i_total_size) {
    if (mtd_erase_all(dst_fd, dst_path) != 0) {
        close(dst_fd);
        return -1;
    }
    // A fresh open so the write starts at offset 0.
    close(dst_fd);
    dst_fd = open(dst_path, O_RDWR);
    if (dst_fd < 0) {
        printf("open device %s failed <err %s>\n", dst_path, strerror(errno));
        return -1;
    }
    int src_fd = open(src_path, O_RDONLY);
    if (src_fd < 0) {
        printf("open device %s failed <err %s>\n", src_path, strerror(errno));
        close(dst_fd);
        return -1;
    }
    // Data goes out in whole FOTA_MTD_BLOCK_SIZE blocks with the last one filled up with 0xFF, so
    // the destination may receive more than i_total_size bytes.
    if (mtd_write_padded(src_fd, src_path, dst_fd, dst_path, i_total_size, COPY_TAG) != 0) {
        close(src_fd);
        close(dst_fd);
        return -1;
    }
    close_synced(src_fd);
    close_synced(dst_fd);
    return 0;
}

}  // namespace

int copy_partition_data(const char* i_src_part, const char* i_dst_part, int32_t i_total_size) {
    if (i_src_part == nullptr || i_src_part[0] == '\0' || i_dst_part == nullptr || i_dst_part[0] == '\0' ||
        i_total_size == 0) {
        printf("%s invalid paramter\n", COPY_TAG);
        return -1;
    }
    printf("start to copy partition %s to partition %s, total data size:%d...\n", i_src_part, i_dst_part,
           i_total_size);

    char src_path[FOTA_PATH_BUF_SIZE];
    char dst_path[FOTA_PATH_BUF_SIZE];
    // Two statements: the source's lookup (and its console line) comes first.
    const int src_found = kvo_dua_mtd_find(i_src_part, src_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE);
    const int dst_found = kvo_dua_mtd_find(i_dst_part, dst_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE);
    // Each lookup gives 0 or -1, so the sum is 0 only when both names were found; one miss returns
    // -1, two return -2.
    const int found = src_found + dst_found;
    if (found < 0) {
        printf("get mtd device by partition name failed\n");
        return found;
    }
    printf("%s the partition %s match the mtd device %s\n", COPY_TAG, i_src_part, src_path);
    printf("%s the partition %s match the mtd device %s\n", COPY_TAG, i_dst_part, dst_path);

    // Must stay ahead of the erase: the write loop runs while written < length, so a negative size
    // would erase the destination, write nothing and report success.
    if (i_total_size < 0) {
        printf("%s partition size:%d, write size:%d\n", COPY_TAG, i_total_size, 0);
        printf("backup partition %s to partition %s failed.\n", i_src_part, i_dst_part);
        return -1;
    }
    // Nothing is touched yet, so this failure has its own line only.
    const int dst_fd = open(dst_path, O_RDWR);
    if (dst_fd < 0) {
        printf("open device %s failed <err %s>\n", dst_path, strerror(errno));
        return -1;
    }
    if (erase_and_write(dst_fd, src_path, dst_path, i_total_size) != 0) {
        printf("backup partition %s to partition %s failed.\n", i_src_part, i_dst_part);
        return -1;
    }
    printf("back partition %s to partition %s successfully.\n", i_src_part, i_dst_part);
    return 0;
}

// Returns 1 when the first len bytes match. 0 means a difference, a failed open or a short read,
// so it does not prove that the contents differ.
int mtd_partitions_equal(const char* a_path, const char* b_path, uint32_t len) {
    int a = open(a_path, O_RDONLY);
    fd_guard a_guard(&a);
    int b = open(b_path, O_RDONLY);
    fd_guard b_guard(&b);
    if (a < 0 || b < 0) return 0;
    std::unique_ptr<unsigned char[]> buf_a(new unsigned char[FOTA_MTD_BLOCK_SIZE]);
    std::unique_ptr<unsigned char[]> buf_b(new unsigned char[FOTA_MTD_BLOCK_SIZE]);
    while (len > 0) {
        // The last chunk shrinks to what is left, so bytes past len are not compared and the
        // unsigned subtraction below cannot wrap.
        size_t chunk = len < FOTA_MTD_BLOCK_SIZE ? len : FOTA_MTD_BLOCK_SIZE;
        ssize_t chunk_len = static_cast<ssize_t>(chunk);
        if (read_full(a, buf_a.get(), chunk) != chunk_len || read_full(b, buf_b.get(), chunk) != chunk_len) return 0;
        if (memcmp(buf_a.get(), buf_b.get(), chunk) != 0) return 0;
        len -= static_cast<uint32_t>(chunk);
    }
    return 1;
}

int restore_partition_from_file(const char* part, const char* file, uint32_t length, const char* tag) {
    char dev_path[FOTA_PATH_BUF_SIZE] = {0};
    if (kvo_dua_mtd_find(part, dev_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) < 0) return -1;
    printf("src file:%s\n", file);
    printf("dst file:%s\n", dev_path);
    int dev = open(dev_path, O_RDWR);
    if (dev < 0) {
        printf("open device %s failed <err %s>\n", dev_path, strerror(errno));
        return -1;
    }
    // The backup is the whole node; a shorter file means it was never complete.
    int r = -1;
    // get_file_size gives -1 for a file it cannot open, so a missing or short backup leaves r at
    // -1 with the partition not yet erased.
    if (get_file_size(file) == static_cast<int>(length)) r = write_image_to_partition(file, dev, dev_path, tag);
    close(dev);
    return r;
}
