/* Trace lines and control files written from inside the sandbox by the shim
 * and the stubs. Header-only C. Writes go through raw_write, which the shim's
 * write filter lets pass untouched (its sixth argument carries the pass mark). */
#ifndef FOTA_SIM_TRACE_H
#define FOTA_SIM_TRACE_H

#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The upper half of an argument the kernel never reads: an unused one, or
 * one it takes as a 32-bit int (flags, descriptors). */
#define SIM_PASS_MARK (0x5eed5eedL << 32)
#define SIM_TRACE_PATH "/.sim/trace"
#define SIM_CONFIG_PATH "/.sim/run.conf"
#define SIM_REBOOT_MARKER "/.sim/reboot"
#define SIM_POWER_CUT_MARKER "/.sim/power-cut"
#define SIM_COUNTERS_PATH "/.sim/counters"
#define SIM_UNSYNCED_DIR "/.sim/unsynced"

/* Where the run reads the counters file (.sim/counters, 64 KiB) back: the
 * write points passed (uint64), and the blocks gone bad (a uint32 count,
 * then int32 partition and uint32 block pairs). */
#define SIM_COUNTERS_SIZE 65536
#define SIM_POINTS_AT 0
#define SIM_WEAR_OFFSET 61440
#define SIM_MAX_FAIL 8
#define SIM_MAX_GROWN 64
#define SIM_GROWN_COUNT_AT (SIM_WEAR_OFFSET + 8 * SIM_MAX_FAIL)
#define SIM_GROWN_AT (SIM_GROWN_COUNT_AT + 4)

static inline long sim_raw_write(int fd, const void* buf, size_t n) {
    return syscall(SYS_write, fd, buf, n, 0L, 0L, SIM_PASS_MARK);
}

/* Appends one quoted argument to line (capacity cap); keeps it NUL-terminated. */
static inline void sim_trace_arg(char* line, size_t cap, const char* arg) {
    size_t len = strlen(line);
    int plain = arg[0] != 0;
    for (const char* p = arg; *p; ++p)
        if (*p == ' ' || *p == '"' || *p == '\\' || *p == '\n' || *p == '\t') plain = 0;
    if (len + 2 >= cap) return;
    if (len) line[len++] = ' ';
    if (!plain) line[len++] = '"';
    for (const char* p = arg; *p && len + 3 < cap; ++p) {
        if (!plain && (*p == '"' || *p == '\\')) line[len++] = '\\';
        line[len++] = *p == '\n' ? ' ' : *p;
    }
    if (!plain && len + 1 < cap) line[len++] = '"';
    line[len] = 0;
}

/* Writes `line` and a newline to the trace in one append. */
static inline void sim_trace_line(const char* line) {
    char buf[4096];
    size_t n = strlen(line);
    if (n > sizeof buf - 1) n = sizeof buf - 1;
    memcpy(buf, line, n);
    buf[n++] = '\n';
    int fd = (int)syscall(SYS_openat, AT_FDCWD, SIM_TRACE_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    sim_raw_write(fd, buf, n);
    close(fd);
}

static inline void sim_touch(const char* path, const char* text) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, 0L,
                          SIM_PASS_MARK);
    if (fd < 0) return;
    sim_raw_write(fd, text, strlen(text));
    close(fd);
}

#endif
