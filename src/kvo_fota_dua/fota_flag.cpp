// The FOTA flag file on the image filesystem: its writer and reader, and the
// write confirmed by reading it back that hands the device between systems.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/flag_store.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "fota/status.h"

#define FLAG_READBACK_SIZE 20
#define FLAG_WRITE_ATTEMPTS 3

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

    state_write_step step = write_state_file(FOTA_FLAG_FILE_PATH, block, sizeof(block));
    if (step == STATE_OPEN_FAILED) {
        log_message("kvo_set_fota_update_flag", "ERROR!Fota flag file does not exist!\n");
        return -1;
    }
    // A partial flag block or one that never left the stdio buffer is not a
    // flag file the next boot can rely on.
    if (step != STATE_WRITE_OK) {
        log_message("kvo_set_fota_update_flag", "ERROR! Write fota_flag_file failed!\n");
        return -1;
    }
    printf("write_size = %d, write fota_flag_file success!\n", static_cast<int>(sizeof(block)));
    return 0;
}

int kvo_get_fota_update_flag(char* flag, size_t len) {
    if (flag == nullptr) {
        log_message("kvo_get_fota_update_flag", "kvo_get_fota_update_flag flag is NULL!\n");
        return -3;
    }
    FILE* fp = fopen(FOTA_FLAG_FILE_PATH, "rb");
    if (fp == nullptr) {
        log_message("kvo_get_fota_update_flag",
                    "kvo_get_fota_update_flag ERROR!Fota flag file does not exist!\n");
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

// The write failed: the lines of the recovery hand-over and of the clear.
static int confirmed_write_failed(int kind, const char* tag, int w) {
    if (kind == FOTA_FLAG_RECOVERY) {
        // Taken once: logging may change errno, and the console shows the same line.
        const char* error_text = strerror(errno);
        log_message(tag, "kvo_dua_recoveryfs_update kvo_set_fota_update_flag faild: %d %s\n", w, error_text);
        printf("kvo_dua_recoveryfs_update kvo_set_fota_update_flag faild: %d %s\n", w, error_text);
    } else {
        log_message(tag, "kvo_set_fota_update_flag is error\n");
        puts("kvo_set_fota_update_flag is error");
    }
    return -1;
}

int write_fota_flag_confirmed(int kind, const char* tag) {
    const bool to_recovery = kind == FOTA_FLAG_RECOVERY;
    for (int attempt = 2; attempt < 2 + FLAG_WRITE_ATTEMPTS; ++attempt) {
        if (to_recovery) {
            set_boot_mode(RECOVERY_SYSTEM);
            puts("wep set RECOVERY_SYSTEM to flash");
            run_shell("echo ENTER_RECOVERY > " FOTA_ENTER_RECOVERY_MARKER);
            // On flash before the flag file that the status then claims.
            run_shell("sync");
        }
        fota_syscall(1);
        fota_syscall(0);
        int w = kvo_set_fota_update_flag(kind);
        // The clear gives up before the closing vendor call.
        if (w != 0 && !to_recovery) return confirmed_write_failed(kind, tag, w);
        fota_syscall(0);
        if (w != 0) return confirmed_write_failed(kind, tag, w);
        if (to_recovery) sleep(1);
        // One byte more than is read, so the text is always terminated.
        char flag[FLAG_READBACK_SIZE + 1];
        memset(flag, 0, sizeof(flag));
        int n = kvo_get_fota_update_flag(flag, FLAG_READBACK_SIZE);
        if (n < 0) {
            const char* error_text = strerror(errno);
            log_message(tag, "kvo_dua_recoveryfs_update kvo_get_fota_update_flag faild: %d %s\n", n,
                        error_text);
            printf("kvo_dua_recoveryfs_update kvo_get_fota_update_flag faild: %d %s\n", n, error_text);
            return -1;
        }
        bool asks_recovery = strncmp(flag, FOTA_FLAG_RECOVERY_TEXT, sizeof(FOTA_FLAG_RECOVERY_TEXT) - 1) == 0;
        if (asks_recovery == to_recovery) return 0;
        log_message(tag, "recovery start update flag set faild:%s\n", flag);
        log_message(tag, "try to write update flag the %d time\n", attempt);
    }
    puts("fota-flag readback check failed more than 3 times!");
    return -1;
}
