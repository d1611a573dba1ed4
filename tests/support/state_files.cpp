/*
 * Points the process-wide log at a test's file, and builds records in memory whose little-endian
 * status word with_word writes and word_of reads back.
 */
#include "state_files.h"

#include "fota/bytes.h"
#include "fota/log.h"
#include "fota/records.h"

namespace testutil {

void open_test_log(const std::string& path) {
    close_test_log();
    kvo_open_message_file(&g_log_info, path.c_str(), 0);
}

void close_test_log() { close_and_release_message_file(); }

std::string with_word(std::string record, uint32_t word) {
    unsigned char raw[4];
    fota::put_le32(raw, word);
    // Throws std::out_of_range when the record ends before the offset.
    record.replace(FOTA_PART_FLAG_STATUS_OFFSET, 4, reinterpret_cast<const char*>(raw), 4);
    return record;
}

uint32_t word_of(const std::string& record) {
    // A record too short reads as 0, just like a stored 0.
    if (record.size() < FOTA_PART_FLAG_CREATE_SIZE) return 0;
    return fota::get_le32(reinterpret_cast<const unsigned char*>(record.data()) + FOTA_PART_FLAG_STATUS_OFFSET);
}

std::string patterned_record(uint32_t word, size_t size) {
    std::string record(size, '\0');
    // Steps of 7 modulo 256 give 1, 8, 15 and repeat only after 256 bytes.
    for (size_t i = 0; i < size; ++i) record[i] = static_cast<char>((i * 7 + 1) & 0xFF);
    if (size > FOTA_BOOT_MODE_OFFSET) record[FOTA_BOOT_MODE_OFFSET] = 2;
    if (size >= FOTA_UBOOT_NAME_OFFSET + 5) record.replace(FOTA_UBOOT_NAME_OFFSET, 5, "uboot");
    return with_word(record, word);
}

std::string fresh_record(uint32_t word) { return with_word(std::string(FOTA_PART_FLAG_CREATE_SIZE, '\0'), word); }

}  // namespace testutil
