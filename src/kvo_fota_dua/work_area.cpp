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
#include "fota/dua.h"
#include "fota/io.h"
#include "part_word.h"

// Returns -1 so that each failing step in prepare_work can print the line and leave with a single
// return.
static int prepare_failed() {
    puts("prepare error 2!");
    return -1;
}

static int make_work_dir() {
    // A directory that is already readable is taken as it stands, without a sync. If the path
    // exists but cannot be read, mkdir below fails with EEXIST and preparation stops.
    if (access(FOTA_WORK_DIR, R_OK) == 0) return 0;
    if (mkdir(FOTA_WORK_DIR, 0700) != 0) {
        printf("mkdir %s error\n", FOTA_WORK_DIR);
        log_message("prepare_work", "mkdir %s error\n", FOTA_WORK_DIR);
        return -1;
    }
    // Everything the agent records lives below it: its name must survive a cut.
    (void)sync_parent_dir(FOTA_WORK_DIR);
    return 0;
}

static int open_command_log(int append, int reco) {
    if (reco != 0) {
        // kvo_open_message_file overwrites the handle without closing what it held, so the current
        // record is closed and freed first.
        close_and_release_message_file();
        if (kvo_open_message_file(&g_log_info, FOTA_LOG_KVO_RECO_PATH, append) != 0) {
            puts("create reco message file error");
            // The failed open has set g_log_info to null, so this line goes to stderr.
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

// A fresh record: 32 zero bytes, then a zero status word.
static int create_part_flag() {
    log_message("prepare_work", "KVO_DUA_PART_UPDATED_FLAG doesn't exist\n");
    const unsigned char fresh[FOTA_PART_FLAG_CREATE_SIZE] = {0};
    state_write_step step = write_state_file(FOTA_PART_UPDATED_FLAG_PATH, fresh, sizeof(fresh));
    if (step == STATE_OPEN_FAILED) {
        log_message("prepare_work", "open file error:%s\n", strerror(errno));
        return -1;
    }
    // Reached once the open has worked; whether the bytes were written is only tested next.
    log_message("prepare_work", "create KVO_DUA_PART_UPDATED_FLAG success!\n");
    if (step != STATE_WRITE_OK) {
        log_message("prepare_work", "write KVO_DUA_PART_UPDATED_FLAG error!!\n");
        return -1;
    }
    return 0;
}

// Sets the status word back to 0 and turns the step at which the write stopped into its own log
// line. Returns 0 only for STATE_WRITE_OK.
static int reset_part_flag() {
    const char* tag = "kvo_dua_check_part_flag";
    log_message(tag, "status value error!reset it\n");
    state_write_step step = write_part_status_word(0);
    if (step == STATE_OPEN_FAILED) {
        log_message(tag, "open file KVO_DUA_PART_UPDATED_FLAG:%s\n", strerror(errno));
        return -1;
    }
    // The mode is "rb+"; the text is the one operators know.
    log_message(tag, "open KVO_DUA_PART_UPDATED_FLAG wb+ success!\n");
    if (step == STATE_SEEK_FAILED) {
        log_message(tag, "fseek KVO_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
        return -1;
    }
    if (step != STATE_WRITE_OK) {
        log_message(tag, "write KVO_DUA_PART_UPDATED_FLAG error!!\n");
        return -1;
    }
    return 0;
}

int kvo_dua_check_part_flag() {
    log_message("kvo_dua_check_part_flag", "check status value if correct\n");
    // "rb+" needs write permission and does not create the file, so a missing or read-only record
    // fails here instead of at a later update.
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
    // Closed before the reset, which opens the record again by itself.
    fclose(fp);
    // Just this one value is reset; every other word, known or not, is accepted unchanged.
    if (word != FOTA_PART_STATUS_INVALID) return 0;
    return reset_part_flag();
}

// The order matters: the directory must exist before files are made in it, and the message file is
// opened early so that the later steps log to it. Returns 0, or -1 at the first step that fails.
int prepare_work(int append, int reco) {
    if (make_work_dir() != 0) return prepare_failed();
    if (open_command_log(append, reco) != 0) return prepare_failed();
    // A status that can be read is kept, so one left by an earlier command survives. Failing to
    // write the default does not stop the command.
    if (access(FOTA_UPDATE_STATUS_PATH, R_OK) != 0) (void)kvo_dua_set_update_status(UPDATE_STATUS_CLEARED);

    // F_OK tests existence only. A record that exists but cannot be opened goes to the check and
    // fails there, instead of being replaced by zeros.
    if (access(FOTA_PART_UPDATED_FLAG_PATH, F_OK) != 0) {
        if (create_part_flag() != 0) return prepare_failed();
    } else {
        log_message("prepare_work", "check partition flag!!\n");
        if (kvo_dua_check_part_flag() != 0) return prepare_failed();
    }
    log_message("prepare_work", "prepare success!\n");
    return 0;
}
