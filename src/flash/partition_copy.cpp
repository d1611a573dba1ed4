// Copy of the first bytes of one MTD partition onto another, by name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fota/flash.h"

#define COPY_TAG "copy_partition_data"

namespace {

const unsigned kPathSize = 128;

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

    char src_path[kPathSize];
    char dst_path[kPathSize];
    // Two statements: the source's lookup (and its console line) comes first.
    const int src_found = kvo_dua_mtd_find(i_src_part, src_path, FOTA_MTD_DEV_CHAR, kPathSize);
    const int dst_found = kvo_dua_mtd_find(i_dst_part, dst_path, FOTA_MTD_DEV_CHAR, kPathSize);
    const int found = src_found + dst_found;
    if (found < 0) {
        printf("get mtd device by partition name failed\n");
        return found;
    }
    printf("%s the partition %s match the mtd device %s\n", COPY_TAG, i_src_part, src_path);
    printf("%s the partition %s match the mtd device %s\n", COPY_TAG, i_dst_part, dst_path);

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
