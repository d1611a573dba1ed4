// Raw partitions patched from the package: the boot loader and kloader. The
// patch's old input is the whole device node; the new image is built in RAM,
// then the partition is erased and written in padded 128 KiB blocks.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fota/agent.h"
#include "fota/dua.h"
#include "fota/flag_store.h"
#include "fota/flash.h"
#include "fota/log.h"
#include "fota/mtd_abi.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "image_plan.h"

int write_image_to_partition(const char* image_path, int dev_fd, const char* dev_path, const char* tag) {
    int img = open(image_path, O_RDONLY);
    if (img < 0) {
        printf("open %s failed <err %s>\n", image_path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(img, &st) != 0 || st.st_size > 0x7FFFFFFF) {
        printf("open %s failed <err %s>\n", image_path, strerror(errno));
        close(img);
        return -1;
    }
    int32_t length = static_cast<int32_t>(st.st_size);
    printf("new file size:%d\n", length);
    // Refuse before the erase what could only be written in part.
    mtd_info_user info;
    memset(&info, 0, sizeof info);
    uint64_t padded = (static_cast<uint64_t>(length) + FOTA_MTD_BLOCK_SIZE - 1) / FOTA_MTD_BLOCK_SIZE *
                      FOTA_MTD_BLOCK_SIZE;
    if (ioctl(dev_fd, FOTA_MEMGETINFO, &info) != 0) {
        printf("get device %s meminfo failed <err %s>\n", dev_path, strerror(errno));
        close(img);
        return -1;
    }
    if (padded > info.size) {
        printf("%s image %s does not fit device %s\n", tag, image_path, dev_path);
        close(img);
        return -1;
    }
    int r = mtd_erase_all(dev_fd, dev_path);
    if (r == 0 && lseek(dev_fd, 0, SEEK_SET) != 0) r = -1;
    if (r == 0) r = mtd_write_padded(img, image_path, dev_fd, dev_path, length, tag);
    fsync(img);
    close(img);
    fsync(dev_fd);
    return r < 0 ? -1 : 0;
}

// Reads the member and stores it as the RAM patch file of the image.
static int store_patch(const char* name, const char* package_path, int32_t offset, int32_t size,
                       const char* tag, char* patch_path) {
    int fd = open(package_path, O_RDONLY);
    if (fd < 0) {
        log_message(tag, "open delta file error: %s\n", strerror(errno));
        return -1;
    }
    log_message(tag, "open delta file success! fd_src = %d\n", fd);
    if (lseek(fd, offset, SEEK_SET) < 0) {
        log_message(tag, "offset delta file error!\n");
        close(fd);
        return -1;
    }
    log_message(tag, "lseek delta file success!\n");
    if (size < 0) {
        log_message(tag, "read patch len from delta file error!\n");
        close(fd);
        return -1;
    }
    // The size comes from the package: a failed allocation is a failed read,
    // not an abort.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1]);
    if (!buf || read(fd, buf.get(), static_cast<size_t>(size)) != size) {
        log_message(tag, "read patch len from delta file error!\n");
        close(fd);
        return -1;
    }
    log_message(tag, "read patch %d bytes from delta file success!\n", size);
    fsync(fd);
    close(fd);

    create_shm_file(name, FOTA_SHM_KIND_PATCH, patch_path);
    if (patch_path[0] == '\0') {
        log_message(tag, "get patch file error!\n");
        return -1;
    }
    log_message(tag, "get patch file success!\n");
    int pf = open(patch_path, O_RDWR);
    if (pf < 0 || write(pf, buf.get(), static_cast<size_t>(size)) != size) {
        log_message(tag, "write patch file error!\n");
        if (pf >= 0) close(pf);
        return -1;
    }
    log_message(tag, "write patch file success!\n");
    fsync(pf);
    close(pf);
    return 0;
}

int wep_fota_patch_raw_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                 const char* tag) {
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

    int dev = open(dev_path, O_RDWR);
    if (dev < 0) {
        printf("open device %s failed <err %s>\n", dev_path, strerror(errno));
        return -1;
    }
    int r = write_image_to_partition(new_path, dev, dev_path, tag);
    close(dev);
    if (r < 0) return -1;
    for (int i = 0; i < 3; i++) printf("****************update %s success!****************\n", name);
    run_shell("rm -fr /dev/shm/*");
    return 0;
}

int wep_fota_update_uboot(const char* name, const char* package_path, int32_t offset, int32_t size, int mode) {
    (void)mode;
    int r = wep_fota_patch_raw_partition(name, package_path, offset, size, "wep_fota_update_uboot");
    // Written whatever the outcome; a failed write fails the image too.
    int w = wep_set_flag_to_flash(FOTA_FLAG_STORE_NAME, FOTA_UBOOT_NAME_OFFSET,
                                  reinterpret_cast<const unsigned char*>(name),
                                  static_cast<unsigned>(strlen(name)));
    return r + w;
}

int wep_fota_update_kloader(const char* name, const char* package_path, int32_t offset, int32_t size,
                            int mode) {
    (void)mode;
    int r = wep_fota_patch_raw_partition(name, package_path, offset, size, "wep_fota_update_kloader");
    if (r == 0) unlink(FOTA_KLOADER_BACKUP_PATH);
    return r;
}
