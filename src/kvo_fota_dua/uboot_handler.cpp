// The boot loader: "uboot-mirr" holds the old boot loader while the patched
// one is written; the name of the image goes to the flag store whatever the
// outcome.
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/flag_store.h"
#include "fota/flash.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "image_handlers.h"

// The restore of uboot copies the mirror back, so the mirror must hold the
// boot loader being replaced, not the one of an earlier release.
static int refresh_uboot_mirror(const char* uboot_dev, uint32_t length) {
    char mirror_dev[FOTA_PATH_BUF_SIZE] = {0};
    if (kvo_dua_mtd_find(FOTA_PART_UBOOT_MIRROR, mirror_dev, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) < 0 ||
        uboot_dev[0] == '\0' || length == FOTA_BACKUP_LENGTH_UNSET) {
        log_message("kvo_dua_update", "backup uboot to uboot-mirr failed\n");
        return -1;
    }
    if (mtd_partitions_equal(uboot_dev, mirror_dev, length)) return 0;
    if (copy_partition_data(FOTA_PART_UBOOT, FOTA_PART_UBOOT_MIRROR, static_cast<int32_t>(length)) != 0) {
        log_message("kvo_dua_update", "backup uboot to uboot-mirr failed\n");
        return -1;
    }
    log_message("kvo_dua_update", "backup uboot to uboot-mirr success\n");
    return 0;
}

int uboot_back_up(const image_kind* image, const file_info* member, backup_info* rec) {
    (void)image;
    (void)member;
    print_mirror_banner();
    char dev_path[FOTA_PATH_BUF_SIZE];
    rec->status = FOTA_BACKUP_STATUS_TAKEN;
    rec->length = static_cast<uint32_t>(mtd_node_size(FOTA_PART_UBOOT, dev_path));
    return refresh_uboot_mirror(dev_path, rec->length);
}

int uboot_restore(const image_kind* image, const backup_info* rec) {
    (void)image;
    return copy_partition_data(FOTA_PART_UBOOT_MIRROR, FOTA_PART_UBOOT, static_cast<int32_t>(rec->length));
}

int wep_fota_update_uboot(const char* name, const char* package_path, int32_t offset, int32_t size,
                          int mode) {
    (void)mode;
    return update_uboot(name, package_path, offset, size, nullptr);
}

int update_uboot(const char* name, const char* package_path, int32_t offset, int32_t size,
                 const fota_manifest_image* expect) {
    int r = wep_fota_patch_raw_partition(name, package_path, offset, size, "wep_fota_update_uboot", expect);
    // Written whatever the outcome; a failed write fails the image too. The
    // patch's own failure comes first: the loop restores a torn partition.
    int w = wep_set_flag_to_flash(FOTA_FLAG_STORE_NAME, FOTA_UBOOT_NAME_OFFSET,
                                  reinterpret_cast<const unsigned char*>(name),
                                  static_cast<unsigned>(strlen(name)));
    return r != 0 ? r : w;
}
