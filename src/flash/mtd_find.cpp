// MTD partition lookup: a partition name from /proc/mtd to its device node path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fota/flash.h"
#include "fota/log.h"
#include "fota/paths.h"

#define FIND_TAG "kvo_dua_mtd_find"

namespace {

// Room for the longest prefix, "/dev/mtdblock", and its NUL.
const unsigned kMinPathLen = 14;
// One read takes at most 79 characters; a longer line arrives in pieces.
const int kLineRead = 80;

struct line_fields {
    const char* name;  // between the first two double quotes
    size_t name_len;
    const char* number;  // device name without its "mtd"
    size_t number_len;
};

// False for lines that list no partition: the heading line, a piece of an
// overlong line, or a line whose device name before the colon is too short
// to carry a number.
bool parse_line(const char* line, line_fields* f) {
    const char* q1 = strchr(line, '"');
    if (q1 == nullptr) return false;
    const char* q2 = strchr(q1 + 1, '"');
    if (q2 == nullptr) return false;
    const char* colon = strchr(line, ':');
    if (colon == nullptr || colon > q1 || colon - line < 3) return false;
    f->name = q1 + 1;
    f->name_len = static_cast<size_t>(q2 - q1 - 1);
    f->number = line + 3;
    f->number_len = static_cast<size_t>(colon - line - 3);
    return true;
}

const char* dev_prefix(int dev_type) {
    switch (dev_type) {
    case FOTA_MTD_DEV_CHAR:
        return "/dev/mtd";
    case FOTA_MTD_DEV_BLOCK:
        return "/dev/mtdblock";
    case FOTA_MTD_DEV_KFTL:
        return "/dev/kftl";
    default:
        return nullptr;
    }
}

struct file_closer {
    FILE* fp;
    ~file_closer() {
        if (fp != nullptr) fclose(fp);
    }
};

// Fills the path for a matching line; the list is closed by the caller.
int build_path(const line_fields* f, char* o_mtd_path, int i_dev_type, unsigned o_mtd_path_len) {
    memset(o_mtd_path, 0, o_mtd_path_len);
    if (o_mtd_path_len < kMinPathLen) {
        log_message(FIND_TAG, "o_mtd_path_len too small 1\n");
        return -1;
    }
    const char* prefix = dev_prefix(i_dev_type);
    if (prefix == nullptr) {
        log_message(FIND_TAG, "unknown device type %d", i_dev_type);
        return -1;
    }
    const size_t prefix_len = strlen(prefix);
    memcpy(o_mtd_path, prefix, prefix_len);
    if (prefix_len + f->number_len >= o_mtd_path_len) {
        log_message(FIND_TAG, "o_mtd_path_len too small 3\n");
        return -1;
    }
    memcpy(o_mtd_path + prefix_len, f->number, f->number_len);
    printf("o_mtd_path = %s\n", o_mtd_path);
    return 0;
}

}  // namespace

int kvo_dua_mtd_find(const char* i_part_name, char* o_mtd_path, int i_dev_type, unsigned o_mtd_path_len) {
    if (i_part_name == nullptr || o_mtd_path == nullptr) return -1;
    // Read only: nothing is ever written to the kernel's list.
    file_closer list{fopen(FOTA_PROC_MTD_PATH, "r")};
    if (list.fp == nullptr || o_mtd_path_len == 0) {
        log_message(FIND_TAG, "open file error:%s\n", strerror(errno));
        return -1;
    }
    const size_t want_len = strlen(i_part_name);
    char line[kLineRead];
    while (fgets(line, kLineRead, list.fp) != nullptr) {
        line_fields f;
        if (!parse_line(line, &f)) continue;
        if (f.name_len != want_len || strncasecmp(f.name, i_part_name, want_len) != 0) continue;
        return build_path(&f, o_mtd_path, i_dev_type, o_mtd_path_len);
    }
    return -1;
}
