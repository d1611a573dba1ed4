/* The vendor system call and opens (an awaited file is noticed as
 * it appears; the file trace learns the names of descriptors). */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sim_trace.h"

/* ---- vendor system call ---- */

static long issue(long nr, const long a[6]) {
    long r;
#if defined(__x86_64__)
    register long r10 __asm__("r10") = a[3];
    register long r8 __asm__("r8") = a[4];
    register long r9 __asm__("r9") = a[5];
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(nr), "D"(a[0]), "S"(a[1]), "d"(a[2]), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a[0];
    register long x1 __asm__("x1") = a[1];
    register long x2 __asm__("x2") = a[2];
    register long x3 __asm__("x3") = a[3];
    register long x4 __asm__("x4") = a[4];
    register long x5 __asm__("x5") = a[5];
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    r = x0;
#else
#error "the shim supports x86_64 and aarch64 hosts"
#endif
    return r;
}

long syscall(long nr, ...) {
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (nr == VENDOR_SYSCALL_NR) {
        char b[32];
        snprintf(b, sizeof b, "%ld", (long)(int)a[0]);
        trace_words("vendor_call", b, NULL, NULL, NULL);
        return 0;
    }
    long r = issue(nr, a);
    /* A call marked to pass the write filter leaves the mark in its argument
     * registers, and a later C library call that sets fewer arguments would
     * carry it past the filter unserved: an unmarked call clears them. */
    if ((a[4] >> 32) == (SIM_PASS_MARK >> 32) || (a[5] >> 32) == (SIM_PASS_MARK >> 32)) {
        static const long none[6];
        issue(SYS_getpid, none);
    }
    if (r < 0 && r > -4096) {
        errno = (int)-r;
        return -1;
    }
    return r;
}


/* ---- opens: notice files appearing, name them for the file trace ---- */

/* The mode argument exists only when the flags create a file. */
#define OPEN_MODE(mode, flags)                    \
    mode_t mode = 0;                              \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {      \
        va_list ap;                               \
        va_start(ap, flags);                      \
        mode = va_arg(ap, mode_t);                \
        va_end(ap);                               \
    }

#define OPEN_LIKE(name)                                                           \
    int name(const char* path, int flags, ...) {                                  \
        OPEN_MODE(mode, flags);                                                   \
        REAL(name);                                                               \
        int fd = real_##name(path, flags, mode);                                  \
        file_opened(AT_FDCWD, path, fd, flags);                                   \
        check_appear();                                                           \
        return fd;                                                                \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                         \
    int name(int dirfd, const char* path, int flags, ...) {                       \
        OPEN_MODE(mode, flags);                                                   \
        REAL(name);                                                               \
        int fd = real_##name(dirfd, path, flags, mode);                           \
        file_opened(dirfd, path, fd, flags);                                      \
        check_appear();                                                           \
        return fd;                                                                \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

/* posix_spawn's file actions run in a child that has reset every signal
 * handler, where the write filter's trap would kill it: an open that
 * truncates (or creates, when the filter traps that) is settled here
 * instead. The unsynced model does not see what it creates. */
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* fa, int fd, const char* path, int flags,
                                     mode_t mode) {
    REAL(posix_spawn_file_actions_addopen);
    if (flags & O_TRUNC) flags = part_of_path(path) ? flags & ~O_TRUNC : flags | SHIM_OPEN_SETTLED;
    if ((flags & O_CREAT) && unsynced_enabled()) flags |= SHIM_OPEN_SETTLED;
    return real_posix_spawn_file_actions_addopen(fa, fd, path, flags, mode);
}

/* The open flags of an fopen mode. */
static int fopen_flags(const char* mode) {
    int rw = strchr(mode, '+') != NULL;
    if (mode[0] == 'w') return (rw ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    if (mode[0] == 'a') return (rw ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    return rw ? O_RDWR : O_RDONLY;
}

#define FOPEN_LIKE(name)                                                          \
    FILE* name(const char* path, const char* mode) {                              \
        REAL(name);                                                               \
        FILE* f = real_##name(path, mode);                                        \
        if (f) file_opened(AT_FDCWD, path, fileno(f), fopen_flags(mode));         \
        check_appear();                                                           \
        return f;                                                                 \
    }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

#define AFTER_CALL(ret, name, params, args) \
    ret name params {                             \
        REAL(name);                         \
        ret r = real_##name args;                 \
        check_appear();                           \
        return r;                                 \
    }
AFTER_CALL(int, mkdir, (const char* a, mode_t m), (a, m))
AFTER_CALL(int, link, (const char* a, const char* b), (a, b))
AFTER_CALL(int, symlink, (const char* a, const char* b), (a, b))
