// The root filesystem handler: asks the boot-time guard for the mirror copy
// by marker and reboot, then applies the file-level delta.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "image_handlers.h"

// The guard copies "rootfs" to "rootfs-mirror" when the marker asks for it.
int rootfs_back_up(const image_kind* image, const file_info* member, backup_info* rec) {
    (void)image;
    (void)member;
    print_mirror_banner();
    char dev_path[FOTA_PATH_BUF_SIZE];
    rec->status = FOTA_BACKUP_STATUS_TAKEN;
    rec->length = static_cast<uint32_t>(mtd_node_size(FOTA_PART_ROOTFS, dev_path));
    return 0;
}

// The marker is tiny; a missing or unreadable one says nothing.
bool rootfs_marker_says(const char* word) {
    char text[32] = {0};
    int fd = open(FOTA_ROOTFS_INFO_PATH, O_RDONLY);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && strncmp(text, word, strlen(word)) == 0;
}

int wep_fota_rootfs_handler(const char* name, const char* package_path, int32_t offset, int32_t size,
                            uint32_t file_count, int mode) {
    (void)mode;
    return rootfs_update(name, package_path, offset, size, file_count, nullptr);
}

int rootfs_update(const char* name, const char* package_path, int32_t offset, int32_t size, uint32_t file_count,
                  const fota_manifest* manifest) {
    if (access(FOTA_ROOTFS_INFO_PATH, F_OK) != 0) {
        run_shell("echo \"backup rootfs\" > " FOTA_ROOTFS_INFO_PATH);
        // Lost in a cut, the request would be made again at every boot.
        run_shell("sync");
        puts("ready to reboot system and backup rootfs");
        reboot_and_wait();
    }
    // The marker still asks for the backup: the guard could not take it, and
    // patching now would leave nothing to restore after a cut.
    if (rootfs_marker_says("backup rootfs")) {
        log_message("wep_fota_rootfs_handler", "rootfs backup was not taken, not patching rootfs\n");
        puts("rootfs backup was not taken, not patching rootfs");
        return -1;
    }
    run_shell("echo \"recovery rootfs\" > " FOTA_ROOTFS_INFO_PATH);
    puts("echo recovert rootfs to rootfs-info");
    // After a cut inside the delta only this marker makes the guard put the
    // mirror back: it must be on the cache before the tree changes.
    if (!rootfs_marker_says("recovery rootfs")) {
        log_message("wep_fota_rootfs_handler", "rootfs marker not written, not patching rootfs\n");
        puts("rootfs marker not written, not patching rootfs");
        return -1;
    }
    run_shell("sync");
    return update_rootfs_files(name, package_path, offset, size, file_count, manifest);
}
