// Image files on the image filesystem patched from a BSDIFF40 member.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/flash.h"
#include "fota/image_registry.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"

static const char* const TAG = "wep_fota_update_partition";

// Copies the member out of the package into the working patch file.
static int write_patch_file(const char* i_package_path, int32_t i_data_offset, int32_t i_data_len) {
    member_read member;
    read_package_member(i_package_path, i_data_offset, i_data_len, &member);
    if (member.failed_at == MEMBER_OPEN_FAILED) {
        log_message(TAG, "open delta file error: %s\n", strerror(member.error));
        return -1;
    }
    log_message(TAG, "open delta file success!\n");
    if (member.failed_at == MEMBER_SEEK_FAILED) {
        log_message(TAG, "offset delta file error!\n");
        return -1;
    }
    log_message(TAG, "seek delta file success!\n");
    // A negative length cannot be had, like a failed allocation.
    if (member.failed_at == MEMBER_SIZE_FAILED || member.failed_at == MEMBER_ALLOC_FAILED) {
        puts("malloc patch buff failed");
        return -1;
    }
    // An empty member is no patch: it fails like a read that never completes.
    if (member.failed_at == MEMBER_READ_FAILED || i_data_len == 0) {
        log_message(TAG, "read patch len from delta file error!\n");
        puts("read patch len from delta file error!");
        free(member.data);
        return -1;
    }

    FILE* patch = fopen(FOTA_PATCH_WORK_PATH, "wb+");
    if (patch == nullptr) {
        log_message(TAG, "open patch file failed\n");
        puts("open patch file failed");
        free(member.data);
        return -1;
    }
    if (fwrite(member.data, static_cast<size_t>(i_data_len), 1, patch) != 1) {
        log_message(TAG, "write patch error!\n");
        puts("write patch error!");
        fclose(patch);
        free(member.data);
        return -1;
    }
    fsync_close_file(patch);
    free(member.data);
    return 0;
}

int wep_fota_update_partition(const char* name, const char* i_package_path, int32_t i_data_offset,
                              int32_t i_data_len, int mode) {
    (void)mode;
    return update_image_file(name, i_package_path, i_data_offset, i_data_len, nullptr);
}

int update_image_file(const char* name, const char* i_package_path, int32_t i_data_offset, int32_t i_data_len,
                      const fota_manifest_image* expect) {
    if (i_package_path == nullptr) {
        log_message(TAG, "wep_fota_update_partition input error!\n");
        return -1;
    }
    if (write_patch_file(i_package_path, i_data_offset, i_data_len) != 0) return -1;

    // Empty paths for an image that is no image file; the applier then refuses it.
    char image_file[FOTA_PATH_BUF_SIZE] = "";
    char new_file[FOTA_PATH_BUF_SIZE] = "";
    char backup_file[FOTA_PATH_BUF_SIZE] = "";
    const image_kind* image = find_image_kind(name);
    if (image != nullptr && image->handler == HANDLER_IMAGE_FILE) {
        snprintf(image_file, sizeof(image_file), "%s", image->image_file);
        snprintf(backup_file, sizeof(backup_file), "%s", image->backup_file);
        const char* new_path = image->new_file;
        // A small image filesystem has no room for the new image; it is built in RAM.
        if (image->ram_new_file != nullptr && get_mtd_size(FOTA_IMAGEFS_SIZE_MTD) <= FOTA_IMAGEFS_SMALL_SIZE) {
            new_path = image->ram_new_file;
            // Built where others may write: made afresh, never through a planted link.
            int fd = create_private_file(new_path);
            if (fd >= 0) close(fd);
        }
        snprintf(new_file, sizeof(new_file), "%s", new_path);
    }

    printf("old file=%s\n", image_file);
    printf("new file=%s\n", new_file);
    if (wep_fota_applypatch(image_file, new_file, FOTA_PATCH_WORK_PATH) < 0) {
        log_message(TAG, "wep_fota_applypatch error\n");
        puts("wep_fota_applypatch error");
        return -1;
    }
    puts("wep_fota_applypatch success");
    log_message(TAG, "wep_fota_applypatch success\n");
    if (check_new_image(TAG, name, new_file, expect) != 0) {
        unlink(new_file);
        return -1;
    }

    if (replace_file(new_file, image_file) < 0) {
        printf("copy %s to %s failed\n", new_file, image_file);
        log_message(TAG, "copy %s to %s failed\n", new_file, image_file);
        return -1;
    }
    unlink(new_file);
    unlink(FOTA_PATCH_WORK_PATH);
    unlink(backup_file);

    log_message(TAG, "update %s success!n", name);
    printf("****************update %s success!**************\n", name);
    printf("****************update %s success!**************\n", name);
    printf("****************update %s success!**************\n\n", name);
    return 0;
}
