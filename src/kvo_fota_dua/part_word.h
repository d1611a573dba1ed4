// The status word at offset 32 of the updated-partition record: the read of
// an open record and the 4-byte write shared by every writer. Callers log
// their own messages, so the failure is told apart by the result.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fota/bytes.h"
#include "fota/io.h"
#include "fota/paths.h"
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

// Stores exactly the 4 bytes of the word in the existing record; the boot-mode
// byte and the name stored further on survive.
inline state_write_step write_part_status_word(uint32_t word) {
    unsigned char raw[4];
    fota::put_le32(raw, word);
    return write_state_bytes(FOTA_PART_UPDATED_FLAG_PATH, FOTA_PART_FLAG_STATUS_OFFSET, raw, sizeof(raw));
}
