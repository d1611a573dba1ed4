// The update loop: walks an image table, skipping finished images, backing
// each one up (or restoring it after a cut-off attempt) and handing it to its
// handler.
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/update_state.h"
#include "image_plan.h"

#define TAG "kvo_dua_update"

int get_file_size(const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) return -1;
    long size = -1;
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    fclose(fp);
    if (size < 0 || size > 0x7FFFFFFFL) return -1;
    return static_cast<int>(size);
}

static void announce(const char* name, image_handler handler) {
    if (handler == HANDLER_RECOVERYFS) {
        log_message(TAG, "update recoveryfs!!!!!!\n");
        for (int i = 0; i < 3; i++) fprintf(stderr, "->>>>>>>>>>>>>>>>>update recoveryfs!!!!!!\n");
        return;
    }
    log_message(TAG, "update %s!!!!!!\n", name);
    printf("\n->>>>>>>>>>>>>>>>>update %s!!!!!!\n", name);
    printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", name);
    printf("->>>>>>>>>>>>>>>>>update %s!!!!!!\n", name);
}

// The handler's result, or found (the lookup's positive result) for an image
// that has no handler.
static int run_handler(const image_plan* plan, const char* name, const file_info* info, int mode, int found) {
    if (plan->handler != HANDLER_NONE) announce(name, plan->handler);
    switch (plan->handler) {
    case HANDLER_ROOTFS:
        return wep_fota_rootfs_handler(name, FOTA_PACKAGE_PATH, info->offset, info->size, info->file_count, mode);
    case HANDLER_RECOVERYFS:
        return wep_fota_update_recoveryfs(name, FOTA_PACKAGE_PATH, info->offset,
                                          static_cast<uint32_t>(info->size), mode);
    case HANDLER_OVERRIDE:
        return wep_fota_override_partition(name, FOTA_PACKAGE_PATH, info->offset, info->size, mode);
    case HANDLER_IMAGE_FILE:
        return wep_fota_update_partition(name, FOTA_PACKAGE_PATH, info->offset, info->size, mode);
    case HANDLER_RAW_PARTITION:
        return wep_fota_update_kloader(name, FOTA_PACKAGE_PATH, info->offset, info->size, mode);
    case HANDLER_UBOOT:
        return wep_fota_update_uboot(name, FOTA_PACKAGE_PATH, info->offset, info->size, mode);
    case HANDLER_NONE:
        break;
    }
    return found;
}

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
static int update_one(const char* name, int mode) {
    file_info info;
    memset(&info, 0, sizeof info);
    int found = wep_get_partfile_info(FOTA_PACKAGE_PATH, name, &info);
    if (found < 0) {
        log_message(TAG, "get infile offset error\n");
        puts("get infile offset error");
        return -1;
    }
    if (found == 0) return 0;

    const image_plan* plan = find_image_plan(name);
    unsigned char raw[FOTA_BACKUP_INFO_SIZE];
    wep_get_backup_status(raw);
    backup_info rec;
    decode_backup_info(raw, &rec);
    printf("backup info-->name:%.*s\n", FOTA_BACKUP_NAME_SIZE, rec.name);
    printf("backup info-->status:%d\n", rec.status);

    if (record_names(&rec, name) && rec.status == FOTA_BACKUP_STATUS_TAKEN) {
        printf("Maybe upgrade %s failed and needs to recovery it\n", name);
        int restored = restore_image(plan, &rec);
        if (restored < 0) return image_failed(name, mode);
        if (restored == RESTORE_ALREADY_DONE) return image_done(name, mode, &rec);
    } else {
        printf("partition name:%s,%d\n", name, static_cast<int>(strlen(name)));
        if (back_up_image(plan, &info, raw) < 0) return image_failed(name, mode);
        wep_set_backup_status(raw);
        decode_backup_info(raw, &rec);
    }

    log_message(TAG, "start update %s, mode is %d\n", name, mode);
    if (run_handler(plan, name, &info, mode, found) < 0) return image_failed(name, mode);
    return image_done(name, mode, &rec);
}

int kvo_dua_update(const image_table* table, int mode) {
    log_message(TAG, "kvo_dua_update start\n");
    for (const image_table* e = table; e->name != nullptr && e->name[0] != '\0'; e++) {
        if (kvo_dua_check_updated(e->name) >= 1) {
            log_message(TAG, "the partition: %s was updated! continue!!!\n", e->name);
            continue;
        }
        if (update_one(e->name, mode) < 0) {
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
