// The one writer of the agent's small state files.
#include <cerrno>
#include <cstdio>

#include "fota/io.h"
#include "fota/log.h"

// Closes durably after a failed step and gives back that step's errno.
static state_write_step close_failed(FILE* fp, state_write_step step) {
    int saved = errno;
    fsync_close_file(fp);
    errno = saved;
    return step;
}

// A write counts only once it has left the stream's buffer.
static state_write_step write_and_close(FILE* fp, const void* data, size_t len) {
    if (fwrite(data, 1, len, fp) != len || fflush(fp) != 0) return close_failed(fp, STATE_WRITE_FAILED);
    fsync_close_file(fp);
    return STATE_WRITE_OK;
}

state_write_step write_state_file(const char* path, const void* data, size_t len) {
    FILE* fp = fopen(path, "wb+");
    if (fp == nullptr) return STATE_OPEN_FAILED;
    return write_and_close(fp, data, len);
}

state_write_step write_state_bytes(const char* path, long offset, const void* data, size_t len) {
    FILE* fp = fopen(path, "rb+");
    if (fp == nullptr) return STATE_OPEN_FAILED;
    if (fseek(fp, offset, SEEK_SET) != 0) return close_failed(fp, STATE_SEEK_FAILED);
    return write_and_close(fp, data, len);
}
