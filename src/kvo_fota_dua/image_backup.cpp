// Backups taken before an image is handed to its handler, and the restores
// after an attempt that was cut off.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/image_files.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "image_plan.h"

static const image_plan image_plans[] = {
    {"uboot", BACKUP_UBOOT_MIRROR, HANDLER_UBOOT},
    {"rootfs", BACKUP_ROOTFS_MIRROR, HANDLER_ROOTFS},
    {"cpuap", BACKUP_IMAGE_FILE, HANDLER_IMAGE_FILE},
    {"cpuphy", BACKUP_IMAGE_FILE, HANDLER_IMAGE_FILE},
    {"recovery-kernel", BACKUP_IMAGE_FILE, HANDLER_IMAGE_FILE},
    {"kloader", BACKUP_PARTITION_FILE, HANDLER_RAW_PARTITION},
    {"nvrw", BACKUP_NOT_NEEDED, HANDLER_OVERRIDE},
    {"nvrwo", BACKUP_NOT_NEEDED, HANDLER_OVERRIDE},
    {"cpurpm", BACKUP_NOT_NEEDED, HANDLER_OVERRIDE},
    {"recovery", BACKUP_NOT_NEEDED, HANDLER_RECOVERYFS},
};

static const image_plan untouched_plan = {"", BACKUP_NONE, HANDLER_NONE};

const image_plan* find_image_plan(const char* name) {
    for (const image_plan& p : image_plans)
        if (strcmp(p.name, name) == 0) return &p;
    return &untouched_plan;
}

struct fd_closer {
    void operator()(int* fd) const {
        if (*fd >= 0) close(*fd);
    }
};
using fd_guard = std::unique_ptr<int, fd_closer>;

static bool read_full(int fd, unsigned char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = read(fd, buf, len);
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// 1 when the first len bytes of the two nodes are equal, 0 when they differ
// or cannot be read (a copy then follows, which reports its own failure).
static int partitions_equal(const char* a_path, const char* b_path, uint32_t len) {
    int a = open(a_path, O_RDONLY);
    fd_guard a_guard(&a);
    int b = open(b_path, O_RDONLY);
    fd_guard b_guard(&b);
    if (a < 0 || b < 0) return 0;
    std::unique_ptr<unsigned char[]> buf_a(new unsigned char[FOTA_MTD_BLOCK_SIZE]);
    std::unique_ptr<unsigned char[]> buf_b(new unsigned char[FOTA_MTD_BLOCK_SIZE]);
    while (len > 0) {
        size_t chunk = len < FOTA_MTD_BLOCK_SIZE ? len : FOTA_MTD_BLOCK_SIZE;
        if (!read_full(a, buf_a.get(), chunk) || !read_full(b, buf_b.get(), chunk)) return 0;
        if (memcmp(buf_a.get(), buf_b.get(), chunk) != 0) return 0;
        len -= static_cast<uint32_t>(chunk);
    }
    return 1;
}

// Size of the partition's device node, or FOTA_BACKUP_LENGTH_UNSET when it is
// not listed; the node's path goes to dev_path (empty when not listed).
static uint32_t partition_length(const char* part, char* dev_path) {
    memset(dev_path, 0, FOTA_PATH_BUF_SIZE);
    if (kvo_dua_mtd_find(part, dev_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) < 0) dev_path[0] = '\0';
    return static_cast<uint32_t>(get_file_size(dev_path));
}

static void print_mirror_banner() {
    puts("\n********************Backup partition already exist");
    puts("********************Backup partition already exist");
    puts("********************Backup partition already exist");
}

// The restore of uboot copies the mirror back, so the mirror must hold the
// boot loader being replaced, not the one of an earlier release.
static int refresh_uboot_mirror(const char* uboot_dev, uint32_t length) {
    char mirror_dev[FOTA_PATH_BUF_SIZE] = {0};
    if (kvo_dua_mtd_find(FOTA_PART_UBOOT_MIRROR, mirror_dev, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) < 0 ||
        uboot_dev[0] == '\0' || length == FOTA_BACKUP_LENGTH_UNSET) {
        log_message("kvo_dua_update", "backup uboot to uboot-mirr failed\n");
        return -1;
    }
    if (partitions_equal(uboot_dev, mirror_dev, length)) return 0;
    if (copy_partition_data(FOTA_PART_UBOOT, FOTA_PART_UBOOT_MIRROR, static_cast<int32_t>(length)) != 0) {
        log_message("kvo_dua_update", "backup uboot to uboot-mirr failed\n");
        return -1;
    }
    log_message("kvo_dua_update", "backup uboot to uboot-mirr success\n");
    return 0;
}

static void print_backup_done(const char* name) {
    printf("\n*******************Back up %s success\n", name);
    printf("*******************Back up %s success\n", name);
    printf("*******************Back up %s success\n", name);
}

int back_up_image(const image_plan* plan, const file_info* info, unsigned char* record) {
    backup_info rec;
    memset(&rec, 0xFF, sizeof rec);
    char dev_path[FOTA_PATH_BUF_SIZE];
    switch (plan->backup) {
    case BACKUP_UBOOT_MIRROR:
        print_mirror_banner();
        rec.status = FOTA_BACKUP_STATUS_TAKEN;
        rec.length = partition_length(FOTA_PART_UBOOT, dev_path);
        if (refresh_uboot_mirror(dev_path, rec.length) < 0) return -1;
        break;
    case BACKUP_ROOTFS_MIRROR:
        print_mirror_banner();
        rec.status = FOTA_BACKUP_STATUS_TAKEN;
        rec.length = partition_length(FOTA_PART_ROOTFS, dev_path);
        break;
    case BACKUP_IMAGE_FILE: {
        const image_file_paths* paths = find_image_file(plan->name);
        printf("src file:%s\n", paths->image_file);
        printf("dst file:%s\n", paths->backup_file);
        // A missing backup file later means "already updated"; it must not
        // also mean "the copy failed".
        if (copy_file(paths->image_file, paths->backup_file) != 0) {
            log_message("kvo_dua_update", "backup %s to %s failed\n", plan->name, paths->backup_file);
            return -1;
        }
        print_backup_done(plan->name);
        rec.status = FOTA_BACKUP_STATUS_TAKEN;
        rec.length = info->image_size;
        break;
    }
    case BACKUP_PARTITION_FILE:
        rec.status = FOTA_BACKUP_STATUS_TAKEN;
        rec.length = partition_length(plan->name, dev_path);
        printf("src file:%s\n", dev_path);
        printf("dst file:%s\n", FOTA_KLOADER_BACKUP_PATH);
        // Without a complete copy an interrupted write could not be undone.
        if (dev_path[0] == '\0' || copy_file(dev_path, FOTA_KLOADER_BACKUP_PATH) != 0) {
            log_message("kvo_dua_update", "backup %s to %s failed\n", plan->name, FOTA_KLOADER_BACKUP_PATH);
            return -1;
        }
        print_backup_done(plan->name);
        break;
    case BACKUP_NOT_NEEDED:
        puts("No need to backup");
        rec.status = FOTA_BACKUP_STATUS_NONE;
        break;
    case BACKUP_NONE:
        return 0;
    }
    // The name is followed by one NUL; the rest of the field stays 0xFF.
    size_t len = strlen(plan->name);
    memcpy(rec.name, plan->name, len + 1);
    encode_backup_info(rec, record);
    return 0;
}

static int restore_partition_from_file(const char* part, const char* file, uint32_t length) {
    char dev_path[FOTA_PATH_BUF_SIZE] = {0};
    if (kvo_dua_mtd_find(part, dev_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) < 0) return -1;
    printf("src file:%s\n", file);
    printf("dst file:%s\n", dev_path);
    int dev = open(dev_path, O_RDWR);
    if (dev < 0) {
        printf("open device %s failed <err %s>\n", dev_path, strerror(errno));
        return -1;
    }
    // The backup is the whole node; a shorter file means it was never complete.
    int r = -1;
    if (get_file_size(file) == static_cast<int>(length))
        r = write_image_to_partition(file, dev, dev_path, "kvo_dua_update");
    close(dev);
    return r;
}

// The cut came after the handler had put the new image in place and removed
// the backup, but before the image was recorded as done.
static int already_done(const char* name) {
    log_message("kvo_dua_update", "%s backup already removed, the new image is in place\n", name);
    return RESTORE_ALREADY_DONE;
}

int restore_image(const image_plan* plan, const backup_info* record) {
    int r = 0;
    switch (plan->backup) {
    case BACKUP_UBOOT_MIRROR:
        r = copy_partition_data(FOTA_PART_UBOOT_MIRROR, FOTA_PART_UBOOT, static_cast<int32_t>(record->length));
        break;
    case BACKUP_IMAGE_FILE: {
        const image_file_paths* paths = find_image_file(plan->name);
        printf("src file:%s\n", paths->backup_file);
        printf("dst file:%s\n", paths->image_file);
        if (access(paths->backup_file, F_OK) != 0) return already_done(plan->name);
        r = copy_file(paths->backup_file, paths->image_file);
        break;
    }
    case BACKUP_PARTITION_FILE:
        if (access(FOTA_KLOADER_BACKUP_PATH, F_OK) != 0) return already_done(plan->name);
        r = restore_partition_from_file(plan->name, FOTA_KLOADER_BACKUP_PATH, record->length);
        break;
    case BACKUP_ROOTFS_MIRROR:  // the rootfs guard has restored it at start-up
    case BACKUP_NOT_NEEDED:
    case BACKUP_NONE:
        break;
    }
    if (r != 0) log_message("kvo_dua_update", "restore %s failed\n", plan->name);
    return r == 0 ? 0 : -1;
}
