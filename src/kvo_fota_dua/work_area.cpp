// Work-area preparation at the start of every command: the directory, the
// command's message file, the default update status and a usable
// updated-partition record.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fota/status.h"
#include "fota/update_state.h"
#include "part_word.h"

static int prepare_failed() {
    puts("prepare error 2!");
    return -1;
}

static int make_work_dir() {
    if (access(FOTA_WORK_DIR, R_OK) == 0) return 0;
    if (mkdir(FOTA_WORK_DIR, 0700) != 0) {
        printf("mkdir %s error\n", FOTA_WORK_DIR);
        log_message("prepare_work", "mkdir %s error\n", FOTA_WORK_DIR);
        return -1;
    }
    return 0;
}

static int open_command_log(int append, int reco) {
    if (reco != 0) {
        close_and_release_message_file();
        if (kvo_open_message_file(&g_log_info, FOTA_LOG_KVO_RECO_PATH, append) != 0) {
            puts("create reco message file error");
            log_message("prepare_work", "create reco message file error\n");
            return -1;
        }
        return 0;
    }
    if (kvo_open_message_file(&g_log_info, FOTA_LOG_KVO_PATH, append) != 0) {
        puts("create message file error");
        log_message("prepare_work", "create message file error\n");
        return -1;
    }
    return 0;
}

// Zeroes the status word of an open record; on failure logs under tag and
// closes the file.
static int write_zero_word(FILE* fp, const char* tag) {
    int rc = write_part_status_word(fp, 0);
    if (rc == PART_WORD_SEEK_FAILED) {
        log_message(tag, "fseek KVO_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        fclose(fp);
        return -1;
    }
    if (rc != 0) {
        log_message(tag, "write KVO_DUA_PART_UPDATED_FLAG error!!\n");
        fclose(fp);
        return -1;
    }
    return 0;
}

// A fresh record: 32 zero bytes, then a zero status word.
static int create_part_flag() {
    log_message("prepare_work", "KVO_DUA_PART_UPDATED_FLAG doesn't exist\n");
    FILE* fp = fopen(FOTA_PART_UPDATED_FLAG_PATH, "wb+");
    if (fp == nullptr) {
        log_message("prepare_work", "open file error:%s\n", strerror(errno));
        return -1;
    }
    log_message("prepare_work", "create KVO_DUA_PART_UPDATED_FLAG success!\n");
    if (write_zero_word(fp, "prepare_work") != 0) return -1;
    // Durable like every other state file: a record lost to a power cut
    // would only be recreated, but one half-written must not be left behind.
    fsync_close_file(fp);
    return 0;
}

static int reset_part_flag() {
    log_message("kvo_dua_check_part_flag", "status value error!reset it\n");
    FILE* fp = fopen(FOTA_PART_UPDATED_FLAG_PATH, "rb+");
    if (fp == nullptr) {
        log_message("kvo_dua_check_part_flag", "open file KVO_DUA_PART_UPDATED_FLAG:%s\n", strerror(errno));
        return -1;
    }
    // The mode is "rb+"; the text is the one operators know.
    log_message("kvo_dua_check_part_flag", "open KVO_DUA_PART_UPDATED_FLAG wb+ success!\n");
    if (write_zero_word(fp, "kvo_dua_check_part_flag") != 0) return -1;
    fsync_close_file(fp);
    return 0;
}

int kvo_dua_check_part_flag() {
    log_message("kvo_dua_check_part_flag", "check status value if correct\n");
    FILE* fp = fopen(FOTA_PART_UPDATED_FLAG_PATH, "rb+");
    if (fp == nullptr) {
        log_message("kvo_dua_check_part_flag", "open KVO_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        return -1;
    }
    log_message("kvo_dua_check_part_flag", "open KVO_DUA_PART_UPDATED_FLAG rb+ success!\n");
    uint32_t word = 0;
    int rc = read_part_status_word(fp, &word);
    if (rc == PART_WORD_SEEK_FAILED) {
        log_message("kvo_dua_check_part_flag", "fseek KVO_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        fclose(fp);
        return -1;
    }
    if (rc != 0) {
        // A record shorter than 36 bytes is left as it is.
        log_message("kvo_dua_check_part_flag", "read KVO_DUA_PART_UPDATED_FLAG failed!\n");
        fclose(fp);
        return -1;
    }
    log_message("kvo_dua_check_part_flag", "read success!status=0x%x\n", word);
    fclose(fp);
    if (word != FOTA_PART_STATUS_INVALID) return 0;
    return reset_part_flag();
}

int prepare_work(int append, int reco) {
    if (make_work_dir() != 0) return prepare_failed();
    if (open_command_log(append, reco) != 0) return prepare_failed();
    if (access(FOTA_UPDATE_STATUS_PATH, R_OK) != 0) (void)kvo_dua_set_update_status(UPDATE_STATUS_CLEARED);

    if (access(FOTA_PART_UPDATED_FLAG_PATH, F_OK) != 0) {
        if (create_part_flag() != 0) return prepare_failed();
    } else {
        log_message("prepare_work", "check partition flag!!\n");
        if (kvo_dua_check_part_flag() != 0) return prepare_failed();
    }
    log_message("prepare_work", "prepare success!\n");
    return 0;
}
