// The "fotaflag" store: a few bytes at an offset of the updated-partition
// record file. Messages go to standard output only.
#include <cstdio>
#include <cstring>

#include "fota/flag_store.h"
#include "fota/io.h"
#include "fota/paths.h"
#include "fota/records.h"

// Reads and writes up to 32 bytes at an offset of one record file, chosen by store name. Both
// directions pass their arguments through the same check, which yields the file's path or null,
// before touching anything. Reads go through stdio, while writes are handed to write_state_bytes,
// which needs the file to exist already.
#define FLAG_STORE_OFFSET_LIMIT 1048576u
#define FLAG_STORE_LEN_MAX 32u

// Path of the store, or null for a name the agent does not define.
static const char* flag_store_path(const char* name) {
    if (strcmp(name, FOTA_FLAG_STORE_NAME) == 0) return FOTA_PART_UPDATED_FLAG_PATH;
    return nullptr;
}

// Offset 0 is refused along with null pointers and empty lengths. The limit applies to the start
// only: offset 1048575 with len 32 passes and ends at 1048607, still within the 2 MiB that
// write_state_bytes accepts.
static const char* checked_store_path(const char* name, unsigned offset, const void* data, unsigned len) {
    if (name == nullptr || offset == 0 || offset >= FLAG_STORE_OFFSET_LIMIT || data == nullptr || len == 0 ||
        len > FLAG_STORE_LEN_MAX)
        return nullptr;
    return flag_store_path(name);
}

int wep_get_flag_from_flash(const char* name, unsigned offset, unsigned char* buf, unsigned len) {
    const char* path = checked_store_path(name, offset, buf, len);
    if (path == nullptr) {
        puts("wep_get_flag_from_flash : parma error");
        return -1;
    }
    printf("mtd_path:%s\n", path);
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) {
        printf("wep_get_flag_from_flash : open %s error\n", "");
        return -1;
    }
    (void)fseek(fp, static_cast<long>(offset), SEEK_SET);
    // A file ending before offset + len fails the read, though buf may already hold part of the
    // bytes.
    if (fread(buf, 1, len, fp) != len) {
        printf("wep_get_flag_from_flash : read %s error\n", "");
        fclose(fp);
        return -1;
    }
    fclose(fp);
    // The buffer has no terminator, so len bounds what is printed; a zero byte ends it sooner.
    printf("wep_get_flag_from_flash : read %.*s from %s success\n", static_cast<int>(len),
           reinterpret_cast<const char*>(buf), name);
    return 0;
}

int wep_set_flag_to_flash(const char* name, unsigned offset, const unsigned char* data, unsigned len) {
    const char* path = checked_store_path(name, offset, data, len);
    if (path == nullptr) {
        puts("wep_set_flag_to_flash : parma error");
        return -1;
    }
    printf("mtd_path:%s\n", path);
    // The store must exist already and keeps every byte it is not given.
    state_write_step step = write_state_bytes(path, static_cast<long>(offset), data, len);
    // This step also covers a store that is missing, too large or could not be read back whole.
    if (step == STATE_OPEN_FAILED) {
        printf("wep_set_flag_to_flash : open %s error\n", "");
        return -1;
    }
    if (step != STATE_WRITE_OK) {
        printf("wep_set_flag_to_flash : write %s error\n", "");
        return -1;
    }
    printf("wep_set_flag_to_flash : set 0x%x to %s success\n", data[0], name);
    return 0;
}

void set_boot_mode(unsigned char mode) {
    (void)wep_set_flag_to_flash(FOTA_FLAG_STORE_NAME, FOTA_BOOT_MODE_OFFSET, &mode, 1);
}
