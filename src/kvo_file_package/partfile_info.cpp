/*
 * Looks up one member by name in the table at the start of a package and copies its entry out.
 * Both public functions run the same scan and differ only in whether it logs. The scan reads the
 * head, then the entries in order, and stops at the first match. It returns the entry's position,
 * 0 when the name is absent, or -1 when the package cannot be opened or read; the caller's struct
 * is written only on a match.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fota/log.h"
#include "fota/package.h"
#include "fota/records.h"

static const char* const TAG = "wep_get_partfile_info";

// Exact comparison of a name field (NUL-terminated, or all 256 bytes when it
// holds no NUL) with a C string.
static bool member_name_equals(const char* field, const char* name) {
    // The bounded length keeps a field without a NUL from being read past its end. Equal lengths
    // are required, so "boot" does not match "boot2".
    size_t field_len = strnlen(field, FOTA_MEMBER_NAME_SIZE);
    return strlen(name) == field_len && memcmp(field, name, field_len) == 0;
}

// The lookup; logged reports every step as operators know it.
static int scan_table(const char* i_package_path, const char* i_infile_name, file_info* o_file_info,
                      bool logged) {
    FILE* fp = fopen(i_package_path, "rb+");
    if (fp == nullptr) {
        if (logged) log_message(TAG, "open file error:%s\n", strerror(errno));
        if (logged) log_message(TAG, "wep_get_partfile_info error\n");
        return -1;
    }

    unsigned char raw_head[FOTA_HEAD_INFO_SIZE];
    // A short file ends fread without setting errno, so clearing it keeps an older error out of
    // the log.
    errno = 0;
    if (fread(raw_head, 1, sizeof(raw_head), fp) != sizeof(raw_head)) {
        if (logged) log_message(TAG, "read file block:%s\n", strerror(errno));
        fclose(fp);
        if (logged) log_message(TAG, "wep_get_partfile_info error\n");
        return -1;
    }
    head_info head;
    decode_head_info(raw_head, &head);

    // The table is read sequentially; a non-positive total means an empty table.
    for (int32_t i = 0; i < head.filetotal; ++i) {
        unsigned char raw_entry[FOTA_FILE_INFO_SIZE];
        // The entry is decoded and logged before the short read is noticed, so the unread bytes
        // must be defined.
        memset(raw_entry, 0, sizeof(raw_entry));
        errno = 0;
        size_t got = fread(raw_entry, 1, sizeof(raw_entry), fp);
        // Saved here because the logging below may change errno.
        int read_errno = errno;
        file_info entry;
        decode_file_info(raw_entry, &entry);
        if (logged)
            log_message(TAG, "file_info.name=%.256s,file_info.size=%d,file_info.offset=%d\n", entry.name,
                        entry.size, entry.offset);
        if (got != sizeof(raw_entry)) {
            if (logged) log_message(TAG, "read file:%s\n", strerror(read_errno));
            fclose(fp);
            if (logged) log_message(TAG, "wep_get_partfile_info error\n");
            return -1;
        }
        if (member_name_equals(entry.name, i_infile_name)) {
            memcpy(o_file_info, &entry, sizeof(entry));
            fclose(fp);
            if (logged) log_message(TAG, "wep_get_partfile_info end\n");
            // Counted from 1, so a match in the first entry gives 1 and stays distinct from 0.
            return i + 1;
        }
    }
    fclose(fp);
    if (logged) log_message(TAG, "wep_get_partfile_info end\n");
    return 0;
}

int wep_get_partfile_info(const char* i_package_path, const char* i_infile_name, file_info* o_file_info) {
    return scan_table(i_package_path, i_infile_name, o_file_info, true);
}

int find_member_quietly(const char* i_package_path, const char* i_infile_name, file_info* o_file_info) {
    return scan_table(i_package_path, i_infile_name, o_file_info, false);
}
