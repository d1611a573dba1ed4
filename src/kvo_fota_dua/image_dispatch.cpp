// The update loop's dispatch over the registry's handler kinds: backup,
// restore and update of one image.
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "image_handlers.h"

// Chooses by image->handler the function that backs up, restores or updates one image, and brings
// the backup and restore results to one form for the caller. back_up_image fills a backup_info in
// memory and encodes it into the caller's raw record once the step has succeeded. restore_image
// hands such a record back to the handler after a cut, and update_image passes on where the member
// lies in the package. No state is kept here between calls, so the order of backup, restore and
// update is the caller's to keep.
#define TAG "kvo_dua_update"

// Rewritten whole from the package: nothing to keep.
static int back_up_not_needed(backup_info* rec) {
    puts("No need to backup");
    rec->status = FOTA_BACKUP_STATUS_NONE;
    return 0;
}

int back_up_image(const image_kind* image, const file_info* member, unsigned char* record) {
    backup_info rec;
    // Fields that no step sets keep these bytes in the encoded record: back_up_not_needed sets the
    // status alone, so the length is stored as all ones.
    memset(&rec, 0xFF, sizeof rec);
    int r = 0;
    switch (image->handler) {
        case HANDLER_UBOOT:
            r = uboot_back_up(image, member, &rec);
            break;
        case HANDLER_ROOTFS:
            r = rootfs_back_up(image, member, &rec);
            break;
        case HANDLER_KLOADER:
            r = kloader_back_up(image, member, &rec);
            break;
        case HANDLER_IMAGE_FILE:
            r = image_file_back_up(image, member, &rec);
            break;
        case HANDLER_OVERRIDE:
        case HANDLER_RECOVERYFS:
            r = back_up_not_needed(&rec);
            break;
        case HANDLER_NONE:
            // Returns instead of breaking, because a break would go on to encode a record with
            // this image's name and an unset status of 0xFF bytes.
            return 0;
    }
    // Encoding comes after this test, so a failed backup leaves the caller's record bytes as they
    // were.
    if (r < 0) return -1;
    // The name is followed by one NUL; the rest of the field stays 0xFF.
    size_t len = strlen(image->name);
    memcpy(rec.name, image->name, len + 1);
    encode_backup_info(rec, record);
    return 0;
}

// Kinds with nothing to put back keep r at 0 and count as restored.
int restore_image(const image_kind* image, const backup_info* record) {
    int r = 0;
    switch (image->handler) {
        case HANDLER_UBOOT:
            r = uboot_restore(image, record);
            break;
        case HANDLER_KLOADER:
            r = kloader_restore(image, record);
            break;
        case HANDLER_IMAGE_FILE:
            r = image_file_restore(image, record);
            break;
        case HANDLER_ROOTFS:  // the rootfs guard has restored it at start-up
        case HANDLER_OVERRIDE:
        case HANDLER_RECOVERYFS:
        case HANDLER_NONE:
            break;
    }
    // Must come before the next test: RESTORE_ALREADY_DONE is 1, and r != 0 would log it as a
    // failure and turn it into -1.
    if (r == RESTORE_ALREADY_DONE) return r;
    if (r != 0) {
        log_message(TAG, "restore %s failed\n", image->name);
        return -1;
    }
    return 0;
}

static void announce(const image_kind* image) {
    if (image->handler == HANDLER_RECOVERYFS) {
        log_message(TAG, "update recoveryfs!!!!!!\n");
        for (int i = 0; i < 3; i++) fprintf(stderr, "->>>>>>>>>>>>>>>>>update recoveryfs!!!!!!\n");
        return;
    }
    log_message(TAG, "update %s!!!!!!\n", image->name);
    printf("\n->>>>>>>>>>>>>>>>>update %s!!!!!!\n", image->name);
    printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", image->name);
    printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", image->name);
}

// The handler's result goes back unchanged. Without a manifest expect is null, which tells the
// handler that there is no release entry to check the new image against.
int update_image(const image_kind* image, const file_info* member, int mode, int found,
                 const fota_manifest* manifest) {
    (void)mode;  // 0 in every flow; the handlers of fota/dua.h take it and ignore it
    const char* name = image->name;
    const fota_manifest_image* expect = manifest != nullptr ? fota_manifest_find_image(manifest, name) : nullptr;
    if (image->handler != HANDLER_NONE) announce(image);
    switch (image->handler) {
        case HANDLER_UBOOT:
            return update_uboot(name, FOTA_PACKAGE_PATH, member->offset, member->size, expect);
        case HANDLER_ROOTFS:
            // The rootfs step gets the whole manifest and the member's file count, not one image
            // entry, as its content is described file by file.
            return rootfs_update(name, FOTA_PACKAGE_PATH, member->offset, member->size, member->file_count,
                                 manifest);
        case HANDLER_KLOADER:
            return update_kloader(name, FOTA_PACKAGE_PATH, member->offset, member->size, expect);
        case HANDLER_IMAGE_FILE:
            return update_image_file(name, FOTA_PACKAGE_PATH, member->offset, member->size, expect);
        case HANDLER_OVERRIDE:
            return override_image(name, FOTA_PACKAGE_PATH, member->offset, member->size, expect);
        case HANDLER_RECOVERYFS:
            return update_recovery_program(name, FOTA_PACKAGE_PATH, member->offset,
                                           static_cast<uint32_t>(member->size), expect);
        case HANDLER_NONE:
            break;
    }
    return found;
}
