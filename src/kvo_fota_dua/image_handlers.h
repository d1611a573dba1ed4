// The handlers of the update loop, by handler kind of the image registry. Each
// kind's file holds its three steps: the backup taken before the first attempt
// at an image, the restore after an attempt that was cut off, and the update
// itself (declared in fota/dua.h or fota/patch.h). Internal to the loop.
#pragma once

#include "fota/image_registry.h"
#include "fota/package.h"
#include "fota/records.h"

// ---- Dispatch over the registry's handler kinds ---------------------------------------

// Fills the raw backup record for a fresh attempt (0xFF bytes, name, status,
// length). -1 when the image must not be touched because its fallback copy
// could not be made. Images without a handler leave the record as it is.
int back_up_image(const image_kind* image, const file_info* member, unsigned char* record);

// Puts the old image back after an attempt that was cut off: 0 when restored,
// RESTORE_ALREADY_DONE when the backup file is gone (the handler removes it only
// once the new image is in place), -1 when it could not be restored (patching
// what the cut left would write garbage).
#define RESTORE_ALREADY_DONE 1
int restore_image(const image_kind* image, const backup_info* record);

// Announces the image and runs its handler: the handler's result, or found
// (the lookup's positive result) for an image without a handler. manifest is
// the package's (null: none).
int update_image(const image_kind* image, const file_info* member, int mode, int found,
                 const fota_manifest* manifest);

// ---- Steps of each handler kind ---------------------------------------------------------
// A backup step fills rec's status and length; 0, or -1 to leave the image alone.

int uboot_back_up(const image_kind* image, const file_info* member, backup_info* rec);
int uboot_restore(const image_kind* image, const backup_info* rec);

int rootfs_back_up(const image_kind* image, const file_info* member, backup_info* rec);

int kloader_back_up(const image_kind* image, const file_info* member, backup_info* rec);
int kloader_restore(const image_kind* image, const backup_info* rec);

int image_file_back_up(const image_kind* image, const file_info* member, backup_info* rec);
int image_file_restore(const image_kind* image, const backup_info* rec);

// The update steps with the manifest's entry of the image (null: a package
// without a manifest): the produced image is checked against the release
// before it replaces the old one. The handlers of fota/dua.h call them with
// null.
int update_uboot(const char* name, const char* package_path, int32_t offset, int32_t size,
                 const fota_manifest_image* expect);
int update_kloader(const char* name, const char* package_path, int32_t offset, int32_t size,
                   const fota_manifest_image* expect);
int override_image(const char* name, const char* package_path, int32_t offset, int32_t size,
                   const fota_manifest_image* expect);
int update_recovery_program(const char* name, const char* package_path, int32_t offset, uint32_t size,
                            const fota_manifest_image* expect);
int rootfs_update(const char* name, const char* package_path, int32_t offset, int32_t size, uint32_t file_count,
                  const fota_manifest* manifest);

// Patches a raw partition from a package member through RAM and writes it
// back; the update step of uboot and kloader. WRITE_FAILED_AFTER_ERASE when
// the partition was erased and holds neither image.
int wep_fota_patch_raw_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                 const char* tag, const fota_manifest_image* expect);

// ---- Lines shared by the handlers ----------------------------------------------------------

void print_mirror_banner();
void print_backup_done(const char* name);
// The cut came after the handler had put the new image in place and removed
// its backup, but before the image was recorded as done.
int backup_already_removed(const char* name);
