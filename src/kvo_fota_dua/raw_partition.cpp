// Raw partitions patched from the package: the boot loader and kloader. The
// patch's old input is the whole device node; the new image is built in RAM,
// then the partition is erased and written in padded 128 KiB blocks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/flash.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "image_handlers.h"

// Reads the member and stores it as the RAM patch file of the image.
static int store_patch(const char* name, const char* package_path, int32_t offset, int32_t size,
                       const char* tag, char* patch_path) {
    member_read member;
    read_package_member(package_path, offset, size, &member);
    if (member.failed_at == MEMBER_OPEN_FAILED) {
        log_message(tag, "open delta file error: %s\n", strerror(member.error));
        return -1;
    }
    log_message(tag, "open delta file success! fd_src = %d\n", member.package_fd);
    if (member.failed_at == MEMBER_SEEK_FAILED) {
        log_message(tag, "offset delta file error!\n");
        return -1;
    }
    log_message(tag, "lseek delta file success!\n");
    if (member.failed_at != MEMBER_READ_OK) {
        log_message(tag, "read patch len from delta file error!\n");
        return -1;
    }
    log_message(tag, "read patch %d bytes from delta file success!\n", size);

    create_shm_file(name, FOTA_SHM_KIND_PATCH, patch_path);
    if (patch_path[0] == '\0') {
        log_message(tag, "get patch file error!\n");
        free(member.data);
        return -1;
    }
    log_message(tag, "get patch file success!\n");
    int pf = open(patch_path, O_RDWR);
    if (pf < 0 || write_full(pf, member.data, static_cast<size_t>(size)) != 0) {
        log_message(tag, "write patch file error!\n");
        if (pf >= 0) close(pf);
        free(member.data);
        return -1;
    }
    free(member.data);
    log_message(tag, "write patch file success!\n");
    fsync(pf);
    close(pf);
    return 0;
}

int wep_fota_patch_raw_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                 const char* tag, const fota_manifest_image* expect) {
    char patch_path[FOTA_PATH_BUF_SIZE] = {0};
    if (store_patch(name, package_path, offset, size, tag, patch_path) < 0) return -1;
    char new_path[FOTA_PATH_BUF_SIZE] = {0};
    create_shm_file(name, FOTA_SHM_KIND_NEW, new_path);

    char dev_path[FOTA_PATH_BUF_SIZE] = {0};
    int found = kvo_dua_mtd_find(name, dev_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE);
    if (found < 0) return found;
    printf("old file=%s\n", dev_path);

    // A failed patch leaves no image worth erasing the old one for.
    if (wep_fota_applypatch(dev_path, new_path, patch_path) < 0) {
        log_message(tag, "wep_fota_applypatch error\n");
        return -1;
    }
    log_message(tag, "wep_fota_applypatch success\n");
    // A boot partition is never erased for an empty image.
    if (get_file_size(new_path) <= 0) {
        log_message(tag, "new image of %s is empty, not written\n", name);
        printf("new image of %s is empty, not written\n", name);
        return -1;
    }
    if (check_new_image(tag, name, new_path, expect) != 0) return -1;

    int written = write_image_to_device(new_path, dev_path, tag);
    if (written < 0) return written;
    for (int i = 0; i < 3; i++) printf("****************update %s success!****************\n", name);
    run_shell("rm -fr " FOTA_SHM_DIR "*");
    return 0;
}
