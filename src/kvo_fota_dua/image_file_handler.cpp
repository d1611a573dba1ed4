// Image files patched as files (the update step is wep_fota_update_partition):
// a copy of the image file in the work area until the new one is in place.
#include <unistd.h>

#include <cstdio>

#include "fota/io.h"
#include "fota/log.h"
#include "image_handlers.h"

int image_file_back_up(const image_kind* image, const file_info* member, backup_info* rec) {
    printf("src file:%s\n", image->image_file);
    printf("dst file:%s\n", image->backup_file);
    // A missing backup file later means "already updated"; it must not
    // also mean "the copy failed".
    if (copy_file(image->image_file, image->backup_file) != 0) {
        log_message("kvo_dua_update", "backup %s to %s failed\n", image->name, image->backup_file);
        return -1;
    }
    print_backup_done(image->name);
    rec->status = FOTA_BACKUP_STATUS_TAKEN;
    rec->length = member->image_size;
    return 0;
}

int image_file_restore(const image_kind* image, const backup_info* rec) {
    (void)rec;
    printf("src file:%s\n", image->backup_file);
    printf("dst file:%s\n", image->image_file);
    if (access(image->backup_file, F_OK) != 0) return backup_already_removed(image->name);
    return copy_file(image->backup_file, image->image_file);
}
