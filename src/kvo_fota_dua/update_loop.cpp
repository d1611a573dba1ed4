// The update loop: walks an image table, skipping finished images, backing
// each one up (or restoring it after a cut-off attempt) and handing it to its
// handler.
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/paths.h"
#include "image_handlers.h"
#include "package_manifest.h"

#define TAG "kvo_dua_update"

static bool record_names(const backup_info* rec, const char* name) {
    return strncmp(rec->name, name, FOTA_BACKUP_NAME_SIZE) == 0;
}

static int image_failed(const char* name, int mode) {
    log_message(TAG, "image %s update error, mode is %d\n", name, mode);
    printf("image %s update error, mode is %d\n", name, mode);
    return -1;
}

// Before anything is written: the image is the one the package applies to
// (IMAGE_AT_SOURCE) or already the one it makes (IMAGE_AT_RESULT: recorded as
// done, nothing written); anything else fails the image, since a patch applied
// to it would make garbage.
static int check_source(const image_kind* image, const fota_manifest_image* entry) {
    unsigned char found[FOTA_SHA256_SIZE];
    image_state state = current_image_state(image, entry, found);
    if (state == IMAGE_AT_RESULT) {
        log_message(TAG, "%s already holds the new image\n", image->name);
        printf("%s already holds the new image\n", image->name);
    }
    if (state != IMAGE_ELSE) return state;
    report_foreign_image(TAG, image->name, entry, found);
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

// The member is the one "verify" checked: the package may have changed since,
// across reboots.
static int member_unchanged(const char* name, const file_info* info, const package_manifest* pm) {
    const fota_manifest_member* listed = fota_manifest_find_member(&pm->m, name);
    unsigned char sha[FOTA_SHA256_SIZE];
    if (listed != nullptr && static_cast<uint64_t>(info->size) == listed->size &&
        hash_package_member(FOTA_PACKAGE_PATH, info->offset, info->size, sha) == 0 &&
        memcmp(sha, listed->sha256, FOTA_SHA256_SIZE) == 0)
        return 1;
    log_message(TAG, "member %s is not the one the manifest names\n", name);
    printf("member %s is not the one the manifest names\n", name);
    return 0;
}

// 0 when the image is done (or has no member), -1 when the walk must stop.
static int update_one(const image_kind* image, int mode, const package_manifest* pm) {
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
    if (pm != nullptr && !member_unchanged(name, &info, pm)) return image_failed(name, mode);
    const fota_manifest_image* entry = pm != nullptr ? fota_manifest_find_image(&pm->m, name) : nullptr;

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
        if (entry != nullptr && check_source(image, entry) < 0) return image_failed(name, mode);
    } else {
        printf("partition name:%s,%d\n", name, static_cast<int>(strlen(name)));
        if (entry != nullptr) {
            int source = check_source(image, entry);
            if (source < 0) return image_failed(name, mode);
            if (source == IMAGE_AT_RESULT) return image_done(name, mode, &rec);
        }
        if (back_up_image(image, &info, raw) < 0) return image_failed(name, mode);
        wep_set_backup_status(raw);
        decode_backup_info(raw, &rec);
    }

    log_message(TAG, "start update %s, mode is %d\n", name, mode);
    int updated = update_image(image, &info, mode, found, pm != nullptr ? &pm->m : nullptr);
    // A partition erased and then not written whole holds neither image: its
    // backup goes back before the failure is told, so no boot finds it torn.
    if (updated == WRITE_FAILED_AFTER_ERASE) {
        printf("%s was erased but not written: restoring it from its backup\n", name);
        if (restore_image(image, &rec) < 0) printf("restore of %s failed: the next start tries again\n", name);
    }
    if (updated < 0) return image_failed(name, mode);
    return image_done(name, mode, &rec);
}

static int walk_table(const image_table* table, int mode, const package_manifest* pm) {
    for (const image_table* e = table; e->image != nullptr; e++) {
        if (kvo_dua_check_updated(e->image->name) >= 1) {
            log_message(TAG, "the partition: %s was updated! continue!!!\n", e->image->name);
            continue;
        }
        if (update_one(e->image, mode, pm) < 0) {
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

int kvo_dua_update(const image_table* table, int mode) {
    log_message(TAG, "kvo_dua_update start\n");
    // A package without a manifest is carried out as before; one whose
    // manifest cannot be read now is not the package that was verified.
    package_manifest manifest;
    int loaded = load_package_manifest(FOTA_PACKAGE_PATH, &manifest);
    if (loaded < 0) {
        log_message(TAG, "kvo_dua_update error\n");
        return -1;
    }
    const package_manifest* pm = loaded == 1 ? &manifest : nullptr;
    int result = walk_table(table, mode, pm);
    release_package_manifest(&manifest);
    return result;
}
