// The update status file in the work area.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/status.h"
#include "fota/dua.h"
#include "fota/io.h"

// Longest status text worth reading; anything longer is no status we wrote.
#define UPDATE_STATUS_TEXT_MAX 63

int kvo_dua_set_update_status(int i_update_status) {
    log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status start\n");
    char text[16];
    int len = snprintf(text, sizeof text, "%d", i_update_status);
    state_write_step step = write_state_file(FOTA_UPDATE_STATUS_PATH, text, static_cast<size_t>(len));
    if (step == STATE_OPEN_FAILED) {
        log_message("kvo_dua_set_update_status", "open file error:%s\n", strerror(errno));
        log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status error\n");
        return -1;
    }
    // A status that never reached the file must not be reported as stored.
    if (step != STATE_WRITE_OK) {
        log_message("kvo_dua_set_update_status", "write file error:%s\n", strerror(errno));
        log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status error\n");
        return -1;
    }
    log_message("kvo_dua_set_update_status", "kvo_dua_set_update_status end, i_update_status = %d.\n",
                i_update_status);
    return 0;
}

// Takes the leading decimal number of text, as "%d" would; false when there
// is none or when it does not fit an int.
static bool parse_update_status(const char* text, int* o_value) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    *o_value = static_cast<int>(value);
    return true;
}

int kvo_dua_get_update_status() {
    log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status start\n");
    FILE* fp = fopen(FOTA_UPDATE_STATUS_PATH, "rb+");
    if (fp == nullptr) {
        log_message("kvo_dua_get_update_status", "open file error:%s\n", strerror(errno));
        log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status error\n");
        return -1;
    }
    char text[UPDATE_STATUS_TEXT_MAX + 1];
    size_t count = fread(text, 1, UPDATE_STATUS_TEXT_MAX, fp);
    int read_errno = errno;
    text[count] = '\0';
    int value = -1;
    // Empty, or text that is not a number: no usable status.
    if (count == 0 || !parse_update_status(text, &value)) {
        log_message("kvo_dua_get_update_status", "get info from file error:%s\n", strerror(read_errno));
        log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status error\n");
        fsync_close_file(fp);
        return -1;
    }
    log_message("kvo_dua_get_update_status", "update_status=%d\n", value);
    fsync_close_file(fp);
    log_message("kvo_dua_get_update_status", "kvo_dua_get_update_status end\n");
    return value;
}
