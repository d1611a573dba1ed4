/* The shim of a 32-bit ARM program (the device's CPU), preloaded by its own
 * loader under qemu-user. The emulator runs as a host program with the host
 * shim, whose write filter sees every write, truncation and truncating open
 * the emulator makes for the program, and whose C library functions see the
 * syncs, renames, unlinks and closes the emulator makes. What the emulator
 * keeps to itself is served here, with the host shim's own code where it
 * builds for ARM (configuration and trace: shim.c; program starts: exec.c,
 * host_exec.c):
 *  - the MTD ioctls, which qemu-user does not pass on: through the MTD door;
 *  - the vendor system call (on 32-bit ARM, 385 is a real call);
 *  - sleeps, which the emulator issues as raw calls;
 *  - openat2, which qemu-user 7.2 lacks;
 *  - opens, which the emulator issues as raw calls: the names of opened files
 *    go to the run's shared names, where the emulator's host shim finds them
 *    for its file_write and fsync lines, and an awaited file that appears
 *    is the host shim's to cut at.
 * The guest cannot install a seccomp filter (qemu-user refuses it), so the
 * filter's hooks are empty here. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fota/mtd_abi.h"
#include "host_exec.h"
#include "mtd_door.h"

/* The host shim's hooks of the write filter and the file trace: the
 * emulator's host shim does that work. */
SHIM_INTERNAL void install_sigsys_handler(void) {}
SHIM_INTERNAL void install_write_trap(void) {}
SHIM_INTERNAL void files_init(void) {}
/* The emulator's host shim gives a file's line when its descriptor closes,
 * but the emulator ends a process without closing them: at the end of the
 * process (its exit, its wait for a reboot) the files it wrote are flushed
 * and closed here. */
SHIM_INTERNAL void files_flush(void) {
    fflush(NULL);
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat st;
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !part_of_fd(fd))
            close(fd);
    }
}
__attribute__((destructor)) static void files_at_exit(void) { files_flush(); }
SHIM_INTERNAL void files_before_exec(void) {}
SHIM_INTERNAL void unsynced_config(const char* mount_point) { (void)mount_point; }

/* ---- opens ---- */

/* As file_trace.c shares a name, for the emulator's host shim to find. */
/* Every open is shared, not only those for writing: the host shim names a
 * descriptor's fsync (a directory's too) from it. */
static void share_name(int dirfd, const char* path, int fd) {
    struct stat st;
    struct shared_names* t = g.names;
    if (fd < 0 || !t || !path || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
    char abs[SHIM_NAME_MAX + SHIM_NAME_MAX + 2], cwd[SHIM_NAME_MAX];
    if (path[0] != '/' && dirfd == AT_FDCWD && getcwd(cwd, sizeof cwd))
        snprintf(abs, sizeof abs, "%s/%s", strcmp(cwd, "/") ? cwd : "", path);
    else
        snprintf(abs, sizeof abs, "%s", path);
    uint32_t i = __atomic_fetch_add(&t->next, 1, __ATOMIC_SEQ_CST) % SHIM_SHARED_NAMES;
    t->name[i].ino = 0;
    size_t n = strnlen(abs, SHIM_NAME_MAX - 1);
    memcpy(t->name[i].path, abs, n);
    t->name[i].path[n] = 0;
    t->name[i].dev = (uint64_t)st.st_dev;
    __atomic_store_n(&t->name[i].ino, (uint64_t)st.st_ino, __ATOMIC_SEQ_CST);
}

#define OPEN_MODE(mode, flags)                    \
    mode_t mode = 0;                              \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {      \
        va_list ap;                               \
        va_start(ap, flags);                      \
        mode = va_arg(ap, mode_t);                \
        va_end(ap);                               \
    }

/* The agent is built with 64-bit file offsets, which make the headers call
 * open64 "open": each C library name is taken by its own symbol. */
/* An awaited file that appeared: the host shim cuts the power at its next
 * trapped write, even a failed one, and is given one at once. (A cut made
 * here would wait for the host shim, which holds every write once a cut is
 * under way.) */
static void check_appear_by_host(void) {
    if (g.cut == CUT_APPEAR) (void)!write(-1, NULL, 0);
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef FILE* (*fopen_fn)(const char*, const char*);
#define REAL_SYM(type, sym) \
    static type real;       \
    if (!real) real = (type)dlsym(RTLD_NEXT, sym)

#define OPEN_LIKE(cname, sym)                                        \
    int cname(const char* path, int flags, ...) __asm__(sym);        \
    int cname(const char* path, int flags, ...) {                    \
        OPEN_MODE(mode, flags);                                      \
        REAL_SYM(open_fn, sym);               \
        int fd = real(path, flags, mode);                            \
        share_name(AT_FDCWD, path, fd);               \
        check_appear_by_host();                                              \
        return fd;                                                   \
    }
OPEN_LIKE(guest_open, "open")
OPEN_LIKE(guest_open64, "open64")

#define OPENAT_LIKE(cname, sym)                                      \
    int cname(int dirfd, const char* path, int flags, ...) __asm__(sym); \
    int cname(int dirfd, const char* path, int flags, ...) {         \
        OPEN_MODE(mode, flags);                                      \
        REAL_SYM(openat_fn, sym);          \
        int fd = real(dirfd, path, flags, mode);                     \
        share_name(dirfd, path, fd);                  \
        check_appear_by_host();                                              \
        return fd;                                                   \
    }
OPENAT_LIKE(guest_openat, "openat")
OPENAT_LIKE(guest_openat64, "openat64")

#define CREAT_LIKE(cname, sym, open_sym)                             \
    int cname(const char* path, mode_t mode) __asm__(sym);           \
    int cname(const char* path, mode_t mode) { return open_sym(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
CREAT_LIKE(guest_creat, "creat", guest_open)
CREAT_LIKE(guest_creat64, "creat64", guest_open64)

#define FOPEN_LIKE(cname, sym)                                                        \
    FILE* cname(const char* path, const char* mode) __asm__(sym);                     \
    FILE* cname(const char* path, const char* mode) {                                 \
        REAL_SYM(fopen_fn, sym);                           \
        FILE* f = real(path, mode);                                                   \
        if (f) share_name(AT_FDCWD, path, fileno(f));                                 \
        check_appear_by_host();                                                               \
        return f;                                                                     \
    }
FOPEN_LIKE(guest_fopen, "fopen")
FOPEN_LIKE(guest_fopen64, "fopen64")

/* ---- the MTD door ---- */

static int g_door = -1;
static pid_t g_door_owner;

/* Starts this process's helper; a forked child starts its own. */
static int door(void) {
    if (g_door >= 0 && g_door_owner == getpid()) return g_door;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    struct sim_exec x;
    char* argv[] = {(char*)"fota-mtd-door", NULL};
    char* mapped[1 + SIM_EXEC_EXTRA];
    posix_spawn_file_actions_t fa;
    pid_t pid;
    int err = sim_exec_resolve(SIM_MTD_DOOR_PATH, NULL, &x);
    if (!err) {
        sim_exec_argv(&x, g.host_libs, argv, mapped);
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, sv[1], SIM_MTD_DOOR_FD);
        REAL(posix_spawn);
        err = real_posix_spawn(&pid, sim_exec_path(&x), &fa, NULL, mapped, (char* const[]){NULL});
        posix_spawn_file_actions_destroy(&fa);
    }
    close(sv[1]);
    if (err) {
        close(sv[0]);
        errno = err;
        return -1;
    }
    g_door = sv[0];
    g_door_owner = getpid();
    return g_door;
}

static int door_call(int fd, uint32_t request, uint64_t start, uint64_t length, struct mtd_info_user* info) {
    int d = door();
    if (d < 0) return -1;
    struct mtd_door_request q = {request, 0, start, length};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct iovec iov = {&q, sizeof q};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf, .msg_controllen = sizeof control.buf};
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    struct mtd_door_reply r;
    if (sendmsg(d, &m, MSG_NOSIGNAL) != (ssize_t)sizeof q || recv(d, &r, sizeof r, 0) != (ssize_t)sizeof r) {
        errno = EIO;
        return -1;
    }
    if (info) *info = r.info;
    errno = r.error;
    return r.result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int mtd = request == FOTA_MEMGETINFO || request == FOTA_MEMERASE || request == SHIM_MEMERASE64 ||
              request == FOTA_MEMGETBADBLOCK;
    if (mtd && part_of_fd(fd)) {
        int saved = errno;
        int r;
        if (request == FOTA_MEMGETINFO) {
            r = door_call(fd, (uint32_t)request, 0, 0, arg);
        } else if (request == FOTA_MEMERASE) {
            const struct erase_info_user* e = arg;
            r = door_call(fd, (uint32_t)request, e->start, e->length, NULL);
        } else if (request == SHIM_MEMERASE64) {
            const struct erase_info_user64* e = arg;
            r = door_call(fd, (uint32_t)request, e->start, e->length, NULL);
        } else {
            r = door_call(fd, (uint32_t)request, (uint64_t)*(const int64_t*)arg, 0, NULL);
        }
        if (r >= 0) errno = saved;
        return r;
    }
    if (mtd) { /* qemu-user answers an ioctl it does not know with ENOSYS; a file's kernel with ENOTTY */
        errno = ENOTTY;
        return -1;
    }
    static int (*real_ioctl)(int, unsigned long, ...);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real_ioctl(fd, request, arg);
}

/* ---- the vendor system call; openat2 ---- */

/* qemu-user 7.2 has no openat2 (ENOSYS); one without resolve flags is the
 * openat it asks for, checked as the kernel checks it. */
static long guest_openat2(int dirfd, const char* path, const struct open_how* how, size_t size) {
    if (size < sizeof *how) {
        errno = EINVAL;
        return -1;
    }
    if (how->resolve) {
        errno = ENOSYS;
        return -1;
    }
    if (how->flags > UINT32_MAX || (how->mode && !(how->flags & (O_CREAT | __O_TMPFILE))) || how->mode > 07777) {
        errno = EINVAL;
        return -1;
    }
    return openat(dirfd, path, (int)how->flags, (mode_t)how->mode);
}

long syscall(long nr, ...) {
    va_list ap;
    va_start(ap, nr);
    long a[7];
    for (int i = 0; i < 7; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (nr == VENDOR_SYSCALL_NR) {
        char b[32];
        snprintf(b, sizeof b, "%ld", a[0]);
        trace_words("vendor_call", b, NULL, NULL, NULL);
        return 0;
    }
    if (nr == SYS_openat2) return guest_openat2((int)a[0], (const char*)a[1], (const struct open_how*)a[2], (size_t)a[3]);
    REAL(syscall);
    return real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

