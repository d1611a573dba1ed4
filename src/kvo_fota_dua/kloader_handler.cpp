// kloader: a copy of the whole partition in the work area is kept until the
// patched image is in place.
#include <unistd.h>

#include <cstdio>

#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "image_handlers.h"

// Keeps a file copy of the kloader partition so that a patch cut off halfway can be undone. The
// backup stores the partition's size in rec->length, and the restore passes that length on when it
// writes the copy back. The update removes the copy after the patch has returned 0, so a copy
// missing at restore means the new image is in place; this holds because a failed copy makes the
// backup return -1.
int kloader_back_up(const image_kind* image, const file_info* member, backup_info* rec) {
    (void)member;
    char dev_path[FOTA_PATH_BUF_SIZE];
    rec->status = FOTA_BACKUP_STATUS_TAKEN;
    // Has to run before the lines below, which print and test the dev_path it fills.
    rec->length = static_cast<uint32_t>(mtd_node_size(image->name, dev_path));
    printf("src file:%s\n", dev_path);
    printf("dst file:%s\n", image->backup_file);
    // Without a complete copy an interrupted write could not be undone.
    if (dev_path[0] == '\0' || copy_file(dev_path, image->backup_file) != 0) {
        log_message("kvo_dua_update", "backup %s to %s failed\n", image->name, image->backup_file);
        return -1;
    }
    print_backup_done(image->name);
    return 0;
}

int kloader_restore(const image_kind* image, const backup_info* rec) {
    if (access(image->backup_file, F_OK) != 0) return backup_already_removed(image->name);
    return restore_partition_from_file(image->name, image->backup_file, rec->length, "kvo_dua_update");
}

int wep_fota_update_kloader(const char* name, const char* package_path, int32_t offset, int32_t size,
                            int mode) {
    (void)mode;
    return update_kloader(name, package_path, offset, size, nullptr);
}

int update_kloader(const char* name, const char* package_path, int32_t offset, int32_t size,
                   const fota_manifest_image* expect) {
    int r = wep_fota_patch_raw_partition(name, package_path, offset, size, "wep_fota_update_kloader", expect);
    const image_kind* image = find_image_kind(name);
    // After a failed patch the copy stays, as the restore still needs it.
    if (r == 0 && image != nullptr && image->backup_file != nullptr) unlink(image->backup_file);
    return r;
}
