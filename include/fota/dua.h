// Image tables, the update loop, its handlers and the update flows.
#pragma once

#include <cstdint>

struct image_table {
    const char* name;  // empty (or null) ends a table
    const char* mld_name;
    int kind;  // 1 raw image, 2 filesystem
};

extern const image_table system_image_table[];
extern const image_table recovery_image_table[];
extern const image_table recovery_kernel_image_table[];

int kvo_dua_update(const image_table* table, int mode);
int get_file_size(const char* path);

// Handlers.
int wep_fota_update_recoveryfs(const char* name, const char* package_path, int32_t offset, uint32_t size,
                               int mode);
int wep_fota_override_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                int mode);
int wep_fota_update_uboot(const char* name, const char* package_path, int32_t offset, int32_t size,
                          int mode);
int wep_fota_rootfs_handler(const char* name, const char* package_path, int32_t offset, int32_t size,
                            uint32_t file_count, int mode);

// Flows.
int kvo_dua_system_update();
int wep_dua_recoveryfs_update();
int wep_dua_recovery_kernel_update();
