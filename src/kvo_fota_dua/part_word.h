// The status word at offset 32 of the updated-partition record: the seek and
// the 4-byte transfer shared by every reader and writer. Callers log their own
// messages, so the failure is told apart by the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fota/bytes.h"
#include "fota/records.h"

#define PART_WORD_SEEK_FAILED (-1)
#define PART_WORD_IO_FAILED (-2)

// 0 with *o_word filled, or one of the failures above.
inline int read_part_status_word(FILE* fp, uint32_t* o_word) {
    if (fseek(fp, FOTA_PART_FLAG_STATUS_OFFSET, SEEK_SET) != 0) return PART_WORD_SEEK_FAILED;
    unsigned char raw[4];
    if (fread(raw, sizeof(raw), 1, fp) != 1) return PART_WORD_IO_FAILED;
    *o_word = fota::get_le32(raw);
    return 0;
}

// Writes exactly the 4 bytes of the word and flushes them, so a failure to
// store them is seen here and not lost in the stream's buffer.
inline int write_part_status_word(FILE* fp, uint32_t word) {
    if (fseek(fp, FOTA_PART_FLAG_STATUS_OFFSET, SEEK_SET) != 0) return PART_WORD_SEEK_FAILED;
    unsigned char raw[4];
    fota::put_le32(raw, word);
    if (fwrite(raw, sizeof(raw), 1, fp) != 1 || fflush(fp) != 0) return PART_WORD_IO_FAILED;
    return 0;
}

// Bit of the partition in partition_bit_table, 0 when the name has none.
inline uint32_t partition_bit_of(const char* name) {
    if (name == nullptr) return 0;
    for (const partition_bit* entry = partition_bit_table; entry->name != nullptr; ++entry)
        if (strcmp(entry->name, name) == 0) return entry->bit;
    return 0;
}
