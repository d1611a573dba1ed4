// The process-wide message file and the durable close of state files.
#pragma once

#include <cstdio>

#define FOTA_LOG_NAME_SIZE 512
#define FOTA_LOG_SIZE_CAP 4194304u

struct log_info {
    FILE* fp;
    char log_file_name[FOTA_LOG_NAME_SIZE];
};

// Empty at start; filled only by kvo_open_message_file.
extern log_info* g_log_info;

// Opens path ("a+" when append is non-zero, else "w+") into a new record
// stored in *handle. 0 on success, -1 with *handle empty on failure.
int kvo_open_message_file(log_info** handle, const char* path, int append);

// Size of the file named in the record, or -1.
int get_log_file_size(const log_info* p_log_info);

// "tag : message" to the message file while it is below the cap, or to
// standard error while no message file is open.
void log_message(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Flushes and closes the record's file; the record itself stays.
void close_message_file(log_info* p_log_info);

// Frees the record and empties the handle; an empty handle is ignored.
void release_message_file(log_info** handle);

// close_message_file on g_log_info, then release_message_file(&g_log_info).
void close_and_release_message_file();

// Flush, fsync and close; a null stream is ignored.
void fsync_close_file(FILE* stream);
