// BSDIFF40 applier, image-file patching, file-level delta and file helpers.
#pragma once

#include <cstdint>
#include <cstdio>

#define FOTA_PATH_BUF_SIZE 128

int32_t decode_patch_int(const unsigned char* bytes);
long get_stream_size(FILE* stream);
int wep_fota_applypatch(const char* old_path, const char* new_path, const char* patch_path);

int wep_fota_update_partition(const char* name, const char* i_package_path, int32_t i_data_offset,
                              int32_t i_data_len, int mode);
int copy_file(const char* src_path, const char* dst_path);
int get_mtd_size(int mtd_number);

// 0 when count records, each head with its data, lie inside the member and
// their name and mode texts are terminated; else -1 after a line saying why.
int check_delta_records(const unsigned char* member, uint64_t len, uint32_t count);
int wep_fota_update_rootfs(const char* name, const char* i_package_path, int32_t i_data_offset,
                           int32_t i_data_len, uint32_t count, int mode);

// Working file kinds of create_shm_file.
#define FOTA_SHM_KIND_NEW 1
#define FOTA_SHM_KIND_OLD 0
#define FOTA_SHM_KIND_PATCH (-1)
// Creates (truncates) the RAM working file and copies its path into o_path
// (FOTA_PATH_BUF_SIZE bytes); the path is given even when creation failed.
void create_shm_file(const char* image_name, int kind, char* o_path);
