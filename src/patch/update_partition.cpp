// Image files on the image filesystem patched from a BSDIFF40 member, and the
// file helpers the update loop shares: copy_file and get_mtd_size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/image_files.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"

static const char* const TAG = "wep_fota_update_partition";

#define COPY_BLOCK_SIZE 10240
#define MTD_SIZE_PATH_BUF 64
#define MTD_SIZE_TEXT_MAX 32

// Copies the member out of the package into the working patch file.
static int write_patch_file(FILE* package, int32_t i_data_offset, int32_t i_data_len) {
    if (fseek(package, i_data_offset, SEEK_SET) != 0) {
        log_message(TAG, "offset delta file error!\n");
        fclose(package);
        return -1;
    }
    log_message(TAG, "seek delta file success!\n");

    // A negative length cannot be had, like a failed allocation. One spare
    // byte: an empty member must fail at the read, whatever malloc(0) gives.
    unsigned char* buf =
        i_data_len >= 0 ? static_cast<unsigned char*>(malloc(static_cast<size_t>(i_data_len) + 1)) : nullptr;
    if (buf == nullptr) {
        puts("malloc patch buff failed");
        fclose(package);
        return -1;
    }
    size_t len = static_cast<size_t>(i_data_len);
    // One item of the whole length: a member of length 0 never completes.
    if (fread(buf, len, 1, package) != 1) {
        log_message(TAG, "read patch len from delta file error!\n");
        puts("read patch len from delta file error!");
        fclose(package);
        free(buf);
        return -1;
    }
    fsync_close_file(package);

    FILE* patch = fopen(FOTA_PATCH_WORK_PATH, "wb+");
    if (patch == nullptr) {
        log_message(TAG, "open patch file failed\n");
        puts("open patch file failed");
        free(buf);
        return -1;
    }
    if (fwrite(buf, len, 1, patch) != 1) {
        log_message(TAG, "write patch error!\n");
        puts("write patch error!");
        fclose(patch);
        free(buf);
        return -1;
    }
    fsync_close_file(patch);
    free(buf);
    return 0;
}

int wep_fota_update_partition(const char* name, const char* i_package_path, int32_t i_data_offset,
                              int32_t i_data_len, int mode) {
    (void)mode;
    if (i_package_path == nullptr) {
        log_message(TAG, "wep_fota_update_partition input error!\n");
        return -1;
    }
    FILE* package = fopen(i_package_path, "rb");
    if (package == nullptr) {
        log_message(TAG, "open delta file error: %s\n", strerror(errno));
        return -1;
    }
    log_message(TAG, "open delta file success!\n");
    if (write_patch_file(package, i_data_offset, i_data_len) != 0) return -1;

    // Empty paths for a name outside the table; the applier then refuses it.
    char image_file[FOTA_PATH_BUF_SIZE] = "";
    char new_file[FOTA_PATH_BUF_SIZE] = "";
    char backup_file[FOTA_PATH_BUF_SIZE] = "";
    const image_file_paths* paths = name != nullptr ? find_image_file(name) : nullptr;
    if (paths != nullptr) {
        snprintf(image_file, sizeof(image_file), "%s", paths->image_file);
        snprintf(backup_file, sizeof(backup_file), "%s", paths->backup_file);
        const char* new_path = paths->new_file;
        // A small partition 6 has no room for the new image; it is built in RAM.
        if (strcmp(name, "cpuap") == 0 && get_mtd_size(FOTA_CPUAP_SIZE_MTD) <= FOTA_CPUAP_LARGE_PART_SIZE)
            new_path = FOTA_CPUAP_NEW_SHM_PATH;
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

    if (copy_file(new_file, image_file) < 0) {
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

// Flushes and syncs the destination, so a copy reported done is on storage.
static int finish_destination(FILE* dst, const char* dst_path) {
    int failed = fflush(dst) != 0 || fsync(fileno(dst)) != 0;
    int saved = errno;
    if (fclose(dst) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    if (failed) {
        printf("write %s failed: %s\n", dst_path, strerror(saved));
        return -1;
    }
    return 0;
}

int copy_file(const char* src_path, const char* dst_path) {
    if (src_path == nullptr || dst_path == nullptr) {
        puts("NULL file name find. Abort.");
        return -1;
    }
    FILE* src = fopen(src_path, "rb");
    if (src == nullptr) {
        printf(" Open %s errno=%d\n", src_path, errno);
        return -1;
    }
    FILE* dst = fopen(dst_path, "wb");
    if (dst == nullptr) {
        printf("open %s error\n", dst_path);
        fclose(src);
        return -1;
    }
    unsigned char block[COPY_BLOCK_SIZE];
    int result = 0;
    for (;;) {
        size_t got = fread(block, 1, sizeof(block), src);
        if (got == 0) {
            // A read error is not the end of the file: the copy is short.
            if (ferror(src)) {
                printf("read %s failed: %s\n", src_path, strerror(errno));
                result = -1;
            }
            break;
        }
        size_t put = fwrite(block, 1, got, dst);
        if (put < got) {
            printf(" read %d, but write %d, abort.\n", static_cast<int>(got), static_cast<int>(put));
            result = -1;
            break;
        }
    }
    fsync_close_file(src);
    if (finish_destination(dst, dst_path) != 0) result = -1;
    return result;
}

int get_mtd_size(int mtd_number) {
    char path[MTD_SIZE_PATH_BUF];
    snprintf(path, sizeof(path), FOTA_MTD_SIZE_PATH_FMT, mtd_number);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("Open mtd%d size file fail. err:<%s>\n", mtd_number, strerror(errno));
        return 0;
    }
    char text[MTD_SIZE_TEXT_MAX + 1];
    ssize_t got = read(fd, text, MTD_SIZE_TEXT_MAX);
    if (got <= 0) {
        printf("Read mtd%d size file error. err:<%s>\n", mtd_number, strerror(errno));
        close(fd);
        return 0;
    }
    close(fd);
    text[got] = '\0';
    printf("Read mtd%d size is %s\n", mtd_number, text);
    // Leading decimal digits as atoi reads them, held in range instead of
    // overflowing.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    int size = static_cast<int>(value);
    printf("mtd%d size is %d\n", mtd_number, size);
    return size;
}
