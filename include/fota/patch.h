// The patch engine: the BSDIFF40 applier, image files patched from the
// package, the file-level root filesystem delta and its RAM working files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fota/package.h"

// ---- BSDIFF40 applier ---------------------------------------------------------------

int32_t decode_patch_int(const unsigned char* bytes);
int wep_fota_applypatch(const char* old_path, const char* new_path, const char* patch_path);

// ---- The produced image against the release -----------------------------------------

// 0 when expect is null (a package without a manifest) or the file (or bytes)
// is the image the manifest names as the result; else -1 after lines naming
// both hashes under tag.
int check_new_image(const char* tag, const char* name, const char* path, const fota_manifest_image* expect);
int check_new_image_bytes(const char* tag, const char* name, const unsigned char* data, size_t len,
                          const fota_manifest_image* expect);

// ---- Image files patched from the package -------------------------------------------

int wep_fota_update_partition(const char* name, const char* i_package_path, int32_t i_data_offset,
                              int32_t i_data_len, int mode);
// The same, with the new image checked against expect before it replaces the
// image file.
int update_image_file(const char* name, const char* i_package_path, int32_t i_data_offset, int32_t i_data_len,
                      const fota_manifest_image* expect);

// ---- File-level root filesystem delta ---------------------------------------------------

// 0 when count records, each head with its data, lie inside the member and
// their name and mode texts are terminated; else -1 after a line saying why.
int check_delta_records(const unsigned char* member, uint64_t len, uint32_t count);
// 0 when a record may name the path (absolute, every component a real name,
// nothing on the device's own mounts), -1 otherwise; o_reason (may be null)
// receives a fixed text saying why not. The builder applies the same rule.
int fota_rootfs_path_check(const char* name, size_t length, const char** o_reason);
int wep_fota_update_rootfs(const char* name, const char* i_package_path, int32_t i_data_offset,
                           int32_t i_data_len, uint32_t count, int mode);
// The same, with the manifest's hashes of the files (null: none): every
// source checked before the first record, every written file read back.
int update_rootfs_files(const char* name, const char* i_package_path, int32_t i_data_offset, int32_t i_data_len,
                        uint32_t count, const fota_manifest* manifest);

// ---- RAM working files ------------------------------------------------------------------

#define FOTA_SHM_KIND_NEW 1
#define FOTA_SHM_KIND_OLD 0
#define FOTA_SHM_KIND_PATCH (-1)
// Creates (truncates) the RAM working file and copies its path into o_path
// (FOTA_PATH_BUF_SIZE bytes); the path is given even when creation failed.
void create_shm_file(const char* image_name, int kind, char* o_path);
