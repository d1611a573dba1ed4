// Flash access: the only code that opens or sizes an MTD device. Partitions by
// name, sizes, whole-partition erase, padded raw writes, whole-image writes,
// copies and comparisons.
#pragma once

#include <cstdint>

#define FOTA_MTD_BLOCK_SIZE 131072
#define FOTA_MTD_DEV_CHAR 0
#define FOTA_MTD_DEV_BLOCK 1
#define FOTA_MTD_DEV_KFTL 2

// The device node of the named partition, from "/proc/mtd".
int kvo_dua_mtd_find(const char* i_part_name, char* o_mtd_path, int i_dev_type, unsigned o_mtd_path_len);

// The sysfs size of partition mtd_number; 0 when it cannot be read.
int get_mtd_size(int mtd_number);

// Size of the named partition's character device node, -1 when the partition
// is not listed or the node cannot be opened. Its path goes to o_dev_path
// (FOTA_PATH_BUF_SIZE bytes; empty when not listed).
int mtd_node_size(const char* part_name, char* o_dev_path);

int mtd_erase_all(int dev_fd, const char* dev_path);
int mtd_write_padded(int src_fd, const char* src_path, int dev_fd, const char* dev_path, int32_t length,
                     const char* tag);

// Erases the partition behind dev_fd and writes image_path to it in padded
// 128 KiB blocks, then reads it back. The image is checked against the
// partition before the erase: -1 leaves the partition untouched,
// WRITE_FAILED_AFTER_ERASE means it holds neither image.
#define WRITE_FAILED_AFTER_ERASE (-2)
int write_image_to_partition(const char* image_path, int dev_fd, const char* dev_path, const char* tag);

// The same on the device node at dev_path, opened here; -1 also when it cannot
// be opened.
int write_image_to_device(const char* image_path, const char* dev_path, const char* tag);

int copy_partition_data(const char* i_src_part, const char* i_dst_part, int32_t i_total_size);

// Writes a whole-partition backup file back onto the named partition; -1 when
// the file is not length bytes long (it was never complete) or the write fails.
int restore_partition_from_file(const char* part, const char* file, uint32_t length, const char* tag);

// 1 when the first len bytes of the two nodes are equal, 0 when they differ or
// cannot be read.
int mtd_partitions_equal(const char* a_path, const char* b_path, uint32_t len);
