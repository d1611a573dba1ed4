// MTD partitions by name, whole-partition erase, padded raw writes, copies.
#pragma once

#include <cstdint>

#define FOTA_MTD_BLOCK_SIZE 131072
#define FOTA_MTD_DEV_CHAR 0
#define FOTA_MTD_DEV_BLOCK 1
#define FOTA_MTD_DEV_KFTL 2

int kvo_dua_mtd_find(const char* i_part_name, char* o_mtd_path, int i_dev_type, unsigned o_mtd_path_len);
int mtd_erase_all(int dev_fd, const char* dev_path);
int mtd_write_padded(int src_fd, const char* src_path, int dev_fd, const char* dev_path, int32_t length,
                     const char* tag);
int copy_partition_data(const char* i_src_part, const char* i_dst_part, int32_t i_total_size);
