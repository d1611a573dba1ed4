// The FOTA flag file on the image filesystem and the update status file in
// the work area.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/status.h"
#include "fota/update_state.h"

// Longest status text worth reading; anything longer is no status we wrote.
#define UPDATE_STATUS_TEXT_MAX 63

static void fill_flag_block(int kind, unsigned char* block) {
    memset(block, 0, FOTA_FLAG_FILE_SIZE);
    switch (kind) {
        case FOTA_FLAG_RECOVERY:
            memcpy(block, FOTA_FLAG_RECOVERY_TEXT, sizeof(FOTA_FLAG_RECOVERY_TEXT) - 1);
            break;
        case FOTA_BOOT_RECOVERY_FAIL:
            memcpy(block, FOTA_FLAG_POWER_FAIL_TEXT, sizeof(FOTA_FLAG_POWER_FAIL_TEXT) - 1);
            break;
        default:
            memset(block, 0xFF, FOTA_FLAG_FILE_SIZE - 1);
            break;
    }
}

int kvo_set_fota_update_flag(int kind) {
    unsigned char block[FOTA_FLAG_FILE_SIZE];
    fill_flag_block(kind, block);

    FILE* fp = fopen(FOTA_FLAG_FILE_PATH, "wb+");
    if (fp == nullptr) {
        log_message("kvo_set_fota_update_flag", "ERROR!Fota flag file does not exist!\n");
        return -1;
    }
    size_t written = fwrite(block, 1, sizeof(block), fp);
    // A partial flag block or one that never left the stdio buffer is not a
    // flag file the next boot can rely on.
    if (written != sizeof(block) || fflush(fp) != 0) {
        log_message("kvo_set_fota_update_flag", "ERROR! Write fota_flag_file failed!\n");
        fsync_close_file(fp);
        return -1;
    }
    printf("write_size = %d, write fota_flag_file success!\n", static_cast<int>(written));
    fsync_close_file(fp);
    return 0;
}

int kvo_get_fota_update_flag(char* flag, size_t len) {
    if (flag == nullptr) {
        log_message("kvo_get_fota_update_flag", "kvo_get_fota_update_flag flag is NULL!\n");
        return -3;
    }
    FILE* fp = fopen(FOTA_FLAG_FILE_PATH, "rb");
    if (fp == nullptr) {
        log_message("kvo_get_fota_update_flag", "kvo_get_fota_update_flag ERROR!Fota flag file does not exist!\n");
        return -1;
    }
    unsigned char block[FOTA_FLAG_FILE_SIZE];
    memset(block, 0, sizeof(block));
    size_t count = fread(block, 1, sizeof(block), fp);
    if (count == 0) {
        log_message("kvo_get_fota_update_flag", "ERROR! read fota_flag_file failed!\n");
        fsync_close_file(fp);
        return -2;
    }
    printf("read_size = %d, buf:%.32s<%x%x%x%x>\n", static_cast<int>(count), reinterpret_cast<char*>(block),
           block[0], block[1], block[2], block[3]);
    fsync_close_file(fp);
    size_t n = len < count ? len : count;
    // Copy up to the first zero byte and zero-fill the rest of n, like strncpy,
    // without ever reading past the block.
    size_t text = strnlen(reinterpret_cast<char*>(block), n);
    memcpy(flag, block, text);
    memset(flag + text, 0, n - text);
    return 0;
}

int kvo_dua_set_update_status(int i_update_status) {
    log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status start\n");
    FILE* fp = fopen(FOTA_UPDATE_STATUS_PATH, "wb+");
    if (fp == nullptr) {
        log_message("kvo_dua_set_update_status", "open file error:%s\n", strerror(errno));
        log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status error\n");
        return -1;
    }
    // The flush is checked too: a status that never reached the file must not
    // be reported as stored.
    if (fprintf(fp, "%d", i_update_status) < 0 || fflush(fp) != 0) {
        log_message("kvo_dua_set_update_status", "write file error:%s\n", strerror(errno));
        log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status error\n");
        fsync_close_file(fp);
        return -1;
    }
    fsync_close_file(fp);
    log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status end, i_update_status = %d.\n",
                i_update_status);
    return 0;
}

// Takes the leading decimal number of text, as "%d" would; false when there
// is none or when it does not fit an int.
static bool parse_update_status(const char* text, int* o_value) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    *o_value = static_cast<int>(value);
    return true;
}

int kvo_dua_get_update_status() {
    log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status start\n");
    FILE* fp = fopen(FOTA_UPDATE_STATUS_PATH, "rb+");
    if (fp == nullptr) {
        log_message("kvo_dua_get_update_status", "open file error:%s\n", strerror(errno));
        log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status error\n");
        return -1;
    }
    char text[UPDATE_STATUS_TEXT_MAX + 1];
    size_t count = fread(text, 1, UPDATE_STATUS_TEXT_MAX, fp);
    int read_errno = errno;
    text[count] = '\0';
    int value = -1;
    // Empty, or text that is not a number: no usable status.
    if (count == 0 || !parse_update_status(text, &value)) {
        log_message("kvo_dua_get_update_status", "get info from file error:%s\n", strerror(read_errno));
        log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status error\n");
        fsync_close_file(fp);
        return -1;
    }
    log_message("kvo_dua_get_update_status", "update_status=%d\n", value);
    fsync_close_file(fp);
    log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status end\n");
    return value;
}
