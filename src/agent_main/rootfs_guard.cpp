// Boot-time rootfs guard: takes the mirror copy of the root filesystem that
// the rootfs handler asked for, or puts it back after an interrupted delta.
// The log is not open yet, so every line goes to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/agent.h"
#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "fota/status.h"

#define ROOTFS_INFO_READ_SIZE 32
#define ROOTFS_MTD_NUMBER 5

static bool marker_is(const char* text, const char* word) {
    return strncmp(text, word, strlen(word)) == 0;
}

// text is the marker's read buffer (33 bytes, the last always zero); the flag
// file is read back into it, so a failed read shows what it held before.
static void on_rootfs(char* text) {
    if (marker_is(text, "backup rootfs")) {
        puts("copy rootfs to rootfs-mirror");
        // A failed copy must not be recorded as a backup: the marker then stays
        // "backup rootfs" and the rootfs handler refuses to patch.
        if (copy_partition_data(FOTA_PART_ROOTFS, FOTA_PART_ROOTFS_MIRROR, get_mtd_size(ROOTFS_MTD_NUMBER)) != 0) {
            puts("copy rootfs to rootfs-mirror failed");
            return;
        }
        run_shell("echo \"backup success\" > " FOTA_ROOTFS_INFO_PATH);
        run_shell("sync");
        return;
    }
    if (marker_is(text, "recovery rootfs")) {
        puts("write FOTA_BOOT_RECOVERY_FAIL");
        kvo_set_fota_update_flag(FOTA_BOOT_RECOVERY_FAIL);
        kvo_get_fota_update_flag(text, ROOTFS_INFO_READ_SIZE);
        printf("fota flag is %s\n", text);
        reboot_and_wait();
    }
    printf("mtd5 rootfs-info is %s\n", text);
}

static void on_mirror(const char* text) {
    if (!marker_is(text, "recovery rootfs")) {
        printf("mtd7 rootfs-info is %s\n", text);
        return;
    }
    puts("copy rootfs-mirror to rootfs");
    // Booting "rootfs" after a failed copy would start a half-written system:
    // stay on the mirror and leave marker and flag file for the next start.
    if (copy_partition_data(FOTA_PART_ROOTFS_MIRROR, FOTA_PART_ROOTFS, get_mtd_size(ROOTFS_MTD_NUMBER)) != 0) {
        puts("copy rootfs-mirror to rootfs failed");
        exit(1);
    }
    run_shell("echo \"recovery success\" > " FOTA_ROOTFS_INFO_PATH);
    run_shell("sync");
    kvo_set_fota_update_flag(FOTA_FLAG_RECOVERY);
    reboot_and_wait();
}

void check_rootfs_info() {
    if (access(FOTA_ROOTFS_INFO_PATH, F_OK) != 0) {
        printf("%s not exist!\n", FOTA_ROOTFS_INFO_PATH);
        return;
    }

    int fd = open(FOTA_UBI_MTD_NUM_PATH, O_RDONLY);
    if (fd < 0) {
        printf("Open mtd_num file fail. err:<%s>\n", strerror(errno));
        exit(1);
    }
    unsigned char mtd_num = 0;
    errno = 0;
    if (read(fd, &mtd_num, 1) != 1) {
        printf("Read mtd_num file error. err:<%s>\n", strerror(errno));
        close(fd);
        exit(1);
    }
    close(fd);
    printf("Read mtd_num is %d\n", mtd_num);

    fd = open(FOTA_ROOTFS_INFO_PATH, O_RDWR);
    if (fd < 0) {
        printf("Open file fail. err:<%s>\n", strerror(errno));
        exit(1);
    }
    char text[ROOTFS_INFO_READ_SIZE + 1] = {0};
    errno = 0;
    if (read(fd, text, ROOTFS_INFO_READ_SIZE) <= 0) {
        printf("Read file %s error. err:<%s>\n", FOTA_ROOTFS_INFO_PATH, strerror(errno));
        close(fd);
        exit(1);
    }
    close(fd);
    printf("Read:%s\n", text);

    if (mtd_num == '5') {
        on_rootfs(text);
    } else if (mtd_num == '7') {
        on_mirror(text);
    } else {
        puts("mtd_num is error");
        exit(1);
    }
}
