// The update loop: walks an image table, skipping finished images, backing
// each one up (or restoring it after a cut-off attempt) and handing it to its
// handler.
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/paths.h"
#include "image_handlers.h"

#define TAG "kvo_dua_update"

static bool record_names(const backup_info* rec, const char* name) {
    return strncmp(rec->name, name, FOTA_BACKUP_NAME_SIZE) == 0;
}

static int image_failed(const char* name, int mode) {
    log_message(TAG, "image %s update error, mode is %d\n", name, mode);
    printf("image %s update error, mode is %d\n", name, mode);
    return -1;
}

static int image_done(const char* name, int mode, backup_info* rec) {
    kvo_dua_set_partition_updated(name);
    // Only this image's own record may say "finished": an image without a
    // backup must not mark another image's pending restore as done.
    if (record_names(rec, name)) {
        unsigned char raw[FOTA_BACKUP_INFO_SIZE];
        rec->status = FOTA_BACKUP_STATUS_DONE;
        encode_backup_info(*rec, raw);
        wep_set_backup_status(raw);
    }
    printf("end update %s, mode is %d\n", name, mode);
    return 0;
}

// 0 when the image is done (or has no member), -1 when the walk must stop.
static int update_one(const image_kind* image, int mode) {
    const char* name = image->name;
    file_info info;
    memset(&info, 0, sizeof info);
    int found = wep_get_partfile_info(FOTA_PACKAGE_PATH, name, &info);
    if (found < 0) {
        log_message(TAG, "get infile offset error\n");
        puts("get infile offset error");
        return -1;
    }
    if (found == 0) return 0;

    unsigned char raw[FOTA_BACKUP_INFO_SIZE];
    wep_get_backup_status(raw);
    backup_info rec;
    decode_backup_info(raw, &rec);
    printf("backup info-->name:%.*s\n", FOTA_BACKUP_NAME_SIZE, rec.name);
    printf("backup info-->status:%d\n", rec.status);

    if (record_names(&rec, name) && rec.status == FOTA_BACKUP_STATUS_TAKEN) {
        printf("Maybe upgrade %s failed and needs to recovery it\n", name);
        int restored = restore_image(image, &rec);
        if (restored < 0) return image_failed(name, mode);
        if (restored == RESTORE_ALREADY_DONE) return image_done(name, mode, &rec);
    } else {
        printf("partition name:%s,%d\n", name, static_cast<int>(strlen(name)));
        if (back_up_image(image, &info, raw) < 0) return image_failed(name, mode);
        wep_set_backup_status(raw);
        decode_backup_info(raw, &rec);
    }

    log_message(TAG, "start update %s, mode is %d\n", name, mode);
    if (update_image(image, &info, mode, found) < 0) return image_failed(name, mode);
    return image_done(name, mode, &rec);
}

int kvo_dua_update(const image_table* table, int mode) {
    log_message(TAG, "kvo_dua_update start\n");
    for (const image_table* e = table; e->image != nullptr; e++) {
        if (kvo_dua_check_updated(e->image->name) >= 1) {
            log_message(TAG, "the partition: %s was updated! continue!!!\n", e->image->name);
            continue;
        }
        if (update_one(e->image, mode) < 0) {
            kvo_dua_clear_updated_status();
            log_message(TAG, "kvo_dua_update error\n");
            return -1;
        }
    }
    // The finished bits stay until the flow has stored its outcome: a power
    // cut before that must not apply any patch a second time.
    log_message(TAG, "kvo_dua_update end\n");
    puts("kvo_dua_update end");
    return 0;
}
