// How the update loop backs up, restores and writes each image. Internal to
// the loop and its handlers.
#pragma once

#include <cstdint>

#include "fota/records.h"

enum image_backup {
    BACKUP_UBOOT_MIRROR,   // "uboot-mirr" holds the old boot loader
    BACKUP_ROOTFS_MIRROR,  // the rootfs guard keeps "rootfs-mirror"
    BACKUP_IMAGE_FILE,     // copy of the image file in the work area
    BACKUP_PARTITION_FILE, // copy of the whole partition in the work area
    BACKUP_NOT_NEEDED,     // rewritten whole from the package
    BACKUP_NONE,           // never written: the record stays as read
};

enum image_handler {
    HANDLER_ROOTFS,
    HANDLER_RECOVERYFS,
    HANDLER_OVERRIDE,
    HANDLER_IMAGE_FILE,
    HANDLER_RAW_PARTITION,
    HANDLER_UBOOT,
    HANDLER_NONE,
};

struct image_plan {
    const char* name;
    image_backup backup;
    image_handler handler;
};

#define FOTA_KLOADER_BACKUP_PATH "/cache/wep_fota/kloader_back.bin"

// The plan of an image name; names outside the tables have neither backup nor
// handler.
const image_plan* find_image_plan(const char* name);

// Fills the record for a fresh attempt (0xFF bytes, name, status, length).
// -1 when the image must not be touched because its fallback copy could not
// be made.
int back_up_image(const image_plan* plan, const file_info* info, unsigned char* record);

// Puts the old image back after an attempt that was cut off: 0 when restored,
// RESTORE_ALREADY_DONE when the backup file is gone (the handler removes it
// only once the new image is in place), -1 when it could not be restored
// (patching what the cut left would write garbage).
#define RESTORE_ALREADY_DONE 1
int restore_image(const image_plan* plan, const backup_info* record);

// Erases the partition behind dev_fd and writes image_path to it in padded
// 128 KiB blocks. The image is checked against the partition before the erase.
int write_image_to_partition(const char* image_path, int dev_fd, const char* dev_path, const char* tag);

// Patches a raw partition from a package member through RAM and writes it
// back; used for uboot and kloader.
int wep_fota_patch_raw_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                 const char* tag);

int wep_fota_update_kloader(const char* name, const char* package_path, int32_t offset, int32_t size,
                            int mode);
