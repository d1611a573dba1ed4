/*
 * Writes tagged lines to one message file, up to a size cap, and to stderr while no file is open.
 * Opening builds a heap record of stream and path; log_message uses the one in g_log_info and
 * looks up the size by the stored path before each line. Closing must come before releasing.
 */
#include "fota/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

log_info* g_log_info = nullptr;

static void report_open_error(const char* what) {
    fprintf(stderr, "\e[47;34m%s:\e[0m", "kvo_open_message_file");
    perror(what);
}

int kvo_open_message_file(log_info** handle, const char* path, int append) {
    log_info* record = static_cast<log_info*>(malloc(sizeof(log_info)));
    if (record == nullptr) {
        report_open_error("malloc");
        *handle = nullptr;
        return -1;
    }
    // "a+" keeps the existing lines and adds after them; "w+" empties the file.
    record->fp = fopen(path, append != 0 ? "a+" : "w+");
    if (record->fp == nullptr) {
        report_open_error("file open");
        free(record);
        *handle = nullptr;
        return -1;
    }
    memset(record->log_file_name, 0, sizeof(record->log_file_name));
    strncpy(record->log_file_name, path, sizeof(record->log_file_name) - 1);
    *handle = record;
    return 0;
}

int get_log_file_size(const log_info* p_log_info) {
    if (p_log_info == nullptr) {
        printf("[%s : %d] p_log_info = NULL\n", __FILE__, __LINE__);
        return -1;
    }
    if (p_log_info->log_file_name[0] == '\0') {
        printf("[%s : %d] log_file_name illegal.\n", __FILE__, __LINE__);
        return -1;
    }
    struct stat st;
    memset(&st, 0, sizeof(st));
    // A file deleted while open reads as size 0, so lines keep flowing to it.
    (void)stat(p_log_info->log_file_name, &st);
    // The -1 becomes 4294967295 in log_message's unsigned comparison, so the line is dropped as
    // over the cap.
    if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
    return static_cast<int>(st.st_size);
}

void log_message(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (g_log_info == nullptr || g_log_info->fp == nullptr) {
        fprintf(stderr, "%s : ", tag);
        vfprintf(stderr, format, args);
        fflush(stderr);
    } else if (static_cast<uint32_t>(get_log_file_size(g_log_info)) < FOTA_LOG_SIZE_CAP) {
        fprintf(g_log_info->fp, "%s : ", tag);
        vfprintf(g_log_info->fp, format, args);
        // Flushed per line so that the next size check counts it.
        fflush(g_log_info->fp);
    }
    va_end(args);
}

// The record stays allocated with a null stream, so a second close does nothing.
void close_message_file(log_info* p_log_info) {
    if (p_log_info == nullptr || p_log_info->fp == nullptr) return;
    fflush(p_log_info->fp);
    fclose(p_log_info->fp);
    p_log_info->fp = nullptr;
    memset(p_log_info->log_file_name, 0, sizeof(p_log_info->log_file_name));
}

void release_message_file(log_info** handle) {
    if (handle == nullptr || *handle == nullptr) return;
    free(*handle);
    *handle = nullptr;
}

void close_and_release_message_file() {
    close_message_file(g_log_info);
    release_message_file(&g_log_info);
}

void fsync_close_file(FILE* stream) {
    if (stream == nullptr) return;
    // fsync covers only what the kernel holds, so stdio's buffer must be flushed first.
    fflush(stream);
    fsync(fileno(stream));
    fclose(stream);
}
