// The updated-partition record's status word and the backup record. Every
// writer of the record opens it "rb+" and writes only the 4 bytes at offset
// 32, so the boot-mode byte and the name stored further on survive.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fota/dua.h"
#include "fota/image_registry.h"
#include "part_word.h"

// Both modes used here need an existing record: neither "rb" nor "rb+" creates one. A null return
// has already been logged, so callers just leave.
static FILE* open_part_flag(const char* tag, const char* mode) {
    FILE* fp = fopen(FOTA_PART_UPDATED_FLAG_PATH, mode);
    if (fp == nullptr)
        log_message(tag, "open KVO_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
    return fp;
}

// Reports the current errno, so the readers call this before fclose, which may change it.
static void log_seek_failed(const char* tag) {
    log_message(tag, "fseek KVO_DUA_PART_UPDATED_FLAG error:%s\n", strerror(errno));
}

// Stores word in the record; the second step of both setters.
static void store_part_word(const char* tag, const char* opened_line, uint32_t word) {
    // Open, seek and write happen inside this one call, so the lines below are logged afterwards,
    // from the step it reports.
    state_write_step step = write_part_status_word(word);
    if (step == STATE_OPEN_FAILED) {
        log_message(tag, "open KVO_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
        return;
    }
    // Logged only once an open failure is ruled out, since the caller's text claims the open
    // succeeded.
    log_message(tag, "%s", opened_line);
    if (step == STATE_SEEK_FAILED)
        log_seek_failed(tag);
    else if (step != STATE_WRITE_OK)
        log_message(tag, "write KVO_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
    else
        log_message(tag, "write status to file success!!!\n");
}

// Returns the partition's own bit when it is marked updated, so the result is nonzero but not
// necessarily 1. 0 stands for not updated, and also for a record that cannot be opened or read, an
// invalid word or an unknown name. Only a failed seek gives -1, which is nonzero too, so test for
// it separately.
int kvo_dua_check_updated(const char* name) {
    const char* tag = "kvo_dua_check_updated";
    FILE* fp = open_part_flag(tag, "rb");
    if (fp == nullptr) return 0;
    uint32_t word = 0;
    int rc = read_part_status_word(fp, &word);
    if (rc == PART_WORD_SEEK_FAILED) {
        log_seek_failed(tag);
        fclose(fp);
        return -1;
    }
    if (rc != 0) {
        log_message(tag, "kvo_dua_check_updated, read KVO_DUA_PART_UPDATED_FLAG failed!\n");
        fclose(fp);
        return 0;
    }
    log_message(tag, "kvo_dua_check_updated, read success!status=0x%x\n", word);
    // Checked before any bit is looked at, because the bits of this value are not partition marks.
    if (word == FOTA_PART_STATUS_INVALID) {
        log_message(tag, "kvo_dua_check_updated, status value error!\n");
        fclose(fp);
        return 0;
    }
    uint32_t bit = partition_bit_of(name);
    // An unknown name has no bit. Going on would mask to 0 and announce that the name needs an
    // update.
    if (bit == 0) {
        fclose(fp);
        return 0;
    }
    // With word 0x5, a partition whose bit is 0x4 gives 4 (done), and one whose bit is 0x2 gives 0
    // (still to do).
    uint32_t done = word & bit;
    if (done == 0) {
        printf("%s need to update\n", name);
        log_message(tag, "%s need to update\n", name);
    }
    fsync_close_file(fp);
    return static_cast<int>(done);
}

// Reads the status word for a setter; false (logged) when it cannot be had.
static bool read_word_for_update(const char* tag, const char* opened_line, const char* read_failed_line,
                                 uint32_t* o_word) {
    // Only a read follows, but "rb+" also needs write access, so a record that cannot be written
    // stops the setter here, before it computes a new word.
    FILE* fp = open_part_flag(tag, "rb+");
    if (fp == nullptr) return false;
    log_message(tag, "%s", opened_line);
    int rc = read_part_status_word(fp, o_word);
    if (rc == PART_WORD_SEEK_FAILED) {
        log_seek_failed(tag);
        fclose(fp);
        return false;
    }
    if (rc != 0) {
        // The caller's line serves as the format here: it may hold one %s for the error text, or
        // none, in which case the argument is ignored. Any other conversion would not match.
        log_message(tag, read_failed_line, strerror(errno));
        fclose(fp);
        return false;
    }
    fsync_close_file(fp);
    return true;
}

// Read, change, write back: the record is closed after the read and opened again by
// store_part_word, so the word held in between carries the marks of the other partitions. Nothing
// is returned; failures show only in the log.
void kvo_dua_set_partition_updated(const char* name) {
    const char* tag = "kvo_dua_set_partition_updated";
    uint32_t word = 0;
    if (!read_word_for_update(tag, "kvo_dua_set_partition_updated, open rb+ success!\n",
                              "kvo_dua_set_partition_updated, read KVO_DUA_PART_UPDATED_FLAG failed! strerror is %s\n",
                              &word))
        return;
    log_message(tag, "kvo_dua_set_partition_updated read status=0x%x\n", word);
    if (word == FOTA_PART_STATUS_INVALID) {
        log_message(tag, "kvo_dua_set_partition_updated, status value error!\n");
        return;
    }
    uint32_t bit = partition_bit_of(name);
    if (bit == 0) {
        log_message(tag, "set status failed!!!\n");
        return;
    }
    // OR keeps the marks already there: 0x1 with bit 0x4 becomes 0x5, and marking the same
    // partition again leaves 0x5.
    word |= bit;
    log_message(tag, "status to write is 0x%x\n", word);
    // Reopened "rb+": the file is not truncated, whatever the text says.
    store_part_word(tag, "kvo_dua_set_partition_updated, open wb+ success!\n", word);
}

// Sets (1) or clears (0) one flag that shares the status word with the partition marks, by the
// same read and write back as kvo_dua_set_partition_updated.
void kvo_dua_set_reco_status(unsigned flag) {
    const char* tag = "kvo_dua_set_reco_status";
    log_message(tag, "kvo_dua_set_reco_status start\n");
    // Rejected before the record is opened. As flag is unsigned, a negative argument arrives as a
    // large value and is refused here too.
    if (flag > 1) {
        log_message(tag, "kvo_dua_set_reco_status param error!\n");
        return;
    }
    uint32_t word = 0;
    if (!read_word_for_update(tag, "open KVO_DUA_PART_UPDATED_FLAG success!\n",
                              "read KVO_DUA_PART_UPDATED_FLAG failed!\n", &word))
        return;
    log_message(tag, "read success! status=0x%x\n", word);
    if (word == FOTA_PART_STATUS_INVALID) {
        log_message(tag, "status value error!\n");
        return;
    }
    if (flag == 1)
        word |= FOTA_RECO_STATUS_BIT;
    else
        word &= ~FOTA_RECO_STATUS_BIT;
    log_message(tag, "set flag success! status=0x%x\n", word);
    store_part_word(tag, "open wb+ success!\n", word);
}

// Writes 0 without reading the old word, so it also replaces an invalid one, which both setters
// refuse to touch. The recovery flag is cleared along with the partition marks. Success is not
// logged.
void kvo_dua_clear_updated_status() {
    const char* tag = "kvo_dua_clear_updated_status";
    log_message(tag, "kvo_dua_clear_updated_status\n");
    state_write_step step = write_part_status_word(0);
    if (step == STATE_OPEN_FAILED)
        log_message(tag, "open KVO_DUA_PART_UPDATED_FLAG failed! strerror is %s\n", strerror(errno));
    else if (step == STATE_SEEK_FAILED)
        log_seek_failed(tag);
    else if (step != STATE_WRITE_OK)
        log_message(tag, "write KVO_DUA_PART_UPDATED_FLAG failed!\n");
}

// buffer must have room for FOTA_BACKUP_INFO_SIZE bytes. It is zeroed first, so when the record
// cannot be opened the caller gets 0 and an all-zero record.
int wep_get_backup_status(unsigned char* buffer) {
    memset(buffer, 0, FOTA_BACKUP_INFO_SIZE);
    FILE* fp = fopen(FOTA_BACKUP_INFO_PATH, "rb+");
    if (fp == nullptr) {
        // No record yet: an empty name with status 0.
        printf("open %s failed! strerror is %s\n", FOTA_BACKUP_INFO_PATH, strerror(errno));
        return 0;
    }
    // Counted in single bytes, so a record even one byte short fails. The buffer may then hold
    // part of it and is not to be used after -1.
    if (fread(buffer, 1, FOTA_BACKUP_INFO_SIZE, fp) != FOTA_BACKUP_INFO_SIZE) {
        log_message("wep_get_backup_status", "wep_get_backup_status, read failed!\n");
        fclose(fp);
        return -1;
    }
    log_message("wep_get_backup_status", "wep_get_backup_status, read success!\n");
    puts("wep_get_backup_status, read success!");
    fsync_close_file(fp);
    return 0;
}

// Takes a full record of FOTA_BACKUP_INFO_SIZE bytes, the size wep_get_backup_status reads back; a
// shorter buffer would be read past its end. The caller must heed -1, as the new record then
// cannot be relied on.
int wep_set_backup_status(const unsigned char* buffer) {
    state_write_step step = write_state_file(FOTA_BACKUP_INFO_PATH, buffer, FOTA_BACKUP_INFO_SIZE);
    if (step == STATE_OPEN_FAILED) {
        printf("open %s failed! strerror is %s\n", FOTA_BACKUP_INFO_PATH, strerror(errno));
        // Not stored means the loop could not restore this image later.
        return -1;
    }
    if (step != STATE_WRITE_OK) {
        log_message("wep_set_backup_status", "wep_set_backup_status, write failed!\n");
        return -1;
    }
    log_message("wep_set_backup_status", "wep_set_backup_status, write success!\n");
    puts("wep_set_backup_status, write success!");
    return 0;
}
