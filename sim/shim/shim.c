/* Preloaded into every process of the sandbox. Stands in for the platform
 * pieces a build host lacks:
 *  - MEMGETINFO/MEMERASE on the partition files /dev/mtdN, with the kernel's
 *    alignment and bounds checks and injected bad blocks;
 *  - NAND programming rules on writes to a partition: page-aligned, inside
 *    the partition, and only onto erased (all 0xFF) pages;
 *  - the vendor system call, recorded instead of issued;
 *  - sleeps, recorded and skipped; after a reboot was requested a sleep
 *    hands the device to the simulator, which ends it as the reboot would;
 *  - power cuts after a chosen write, when a file appears, or at a random
 *    write.
 * Writes made inside the C library (stdio flushes) never pass through an
 * interposed symbol, so write-family system calls are trapped with a seccomp
 * filter and served by the SIGSYS handler; copy_file_range and reflinks are
 * refused so that copies by tools like cp are written, and seen, too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "fota/mtd_abi.h"
#include "sim_trace.h"

#define MAX_PARTS 32
#define MAX_BAD 64
#define VENDOR_SYSCALL_NR 385
#define REBOOT_SIGNAL SIGUSR1
#define POWER_CUT_SIGNAL SIGUSR2

enum cut_kind { CUT_NONE, CUT_WRITES, CUT_APPEAR, CUT_RANDOM };

struct part {
    int number;
    uint64_t size;
    dev_t dev;
    ino_t ino;
    int present;
};

struct counters { /* shared by every process of the run (.sim/counters) */
    uint64_t all_writes;
    uint64_t target_writes;
    uint32_t cut_done;
};

static struct {
    int ready;
    uint32_t erase_size, page_size;
    int reboot_comes;
    struct part parts[MAX_PARTS];
    int nparts;
    struct { int mtd; uint32_t block; } bad[MAX_BAD];
    int nbad;
    enum cut_kind cut;
    char cut_path[512];
    uint64_t cut_n;
    struct counters* counters;
} g;

/* ---- configuration ---- */

static void load_config(void) {
    FILE* f = fopen(SIM_CONFIG_PATH, "re");
    char line[600];
    if (!f) return;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        int a;
        unsigned long long b;
        if (sscanf(line, "erase_size=%u", &g.erase_size) == 1 || sscanf(line, "page_size=%u", &g.page_size) == 1)
            continue;
        if (sscanf(line, "reboot_comes=%d", &g.reboot_comes) == 1) continue;
        if (sscanf(line, "part=%d:%llu", &a, &b) == 2 && g.nparts < MAX_PARTS) {
            g.parts[g.nparts].number = a;
            g.parts[g.nparts].size = b;
            g.nparts++;
        } else if (sscanf(line, "bad=%d:%llu", &a, &b) == 2 && g.nbad < MAX_BAD) {
            g.bad[g.nbad].mtd = a;
            g.bad[g.nbad].block = (uint32_t)b;
            g.nbad++;
        } else if (strncmp(line, "cut=", 4) == 0) {
            const char* k = line + 4;
            g.cut = !strcmp(k, "writes") ? CUT_WRITES : !strcmp(k, "appear") ? CUT_APPEAR
                  : !strcmp(k, "random") ? CUT_RANDOM : CUT_NONE;
        } else if (strncmp(line, "cut_path=", 9) == 0) {
            snprintf(g.cut_path, sizeof g.cut_path, "%.511s", line + 9);
        } else if (sscanf(line, "cut_n=%llu", &b) == 1) {
            g.cut_n = b;
        }
    }
    fclose(f);
    for (int i = 0; i < g.nparts; ++i) {
        char path[64];
        struct stat st;
        snprintf(path, sizeof path, "/dev/mtd%d", g.parts[i].number);
        if (stat(path, &st) == 0) {
            g.parts[i].dev = st.st_dev;
            g.parts[i].ino = st.st_ino;
            g.parts[i].present = 1;
        }
    }
    int fd = open(SIM_COUNTERS_PATH, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        void* m = mmap(NULL, sizeof(struct counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) g.counters = m;
        close(fd);
    }
    g.ready = g.erase_size && g.page_size;
}

static struct part* part_of_stat(const struct stat* st) {
    if (!S_ISREG(st->st_mode)) return NULL;
    for (int i = 0; i < g.nparts; ++i)
        if (g.parts[i].present && g.parts[i].dev == st->st_dev && g.parts[i].ino == st->st_ino) return &g.parts[i];
    return NULL;
}

static struct part* part_of_fd(int fd) {
    struct stat st;
    if (!g.ready || fstat(fd, &st) != 0) return NULL;
    return part_of_stat(&st);
}

static struct part* part_of_path(const char* path) {
    struct stat st;
    if (!g.ready || !path || stat(path, &st) != 0) return NULL;
    return part_of_stat(&st);
}

/* ---- trace helpers ---- */

static void trace_words(const char* kind, const char* a, const char* b, const char* c, const char* d) {
    char line[1024];
    snprintf(line, sizeof line, "%s", kind);
    const char* words[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (words[i]) sim_trace_arg(line, sizeof line, words[i]);
    sim_trace_line(line);
}

static const char* num(char* buf, size_t cap, unsigned long long v) {
    snprintf(buf, cap, "%llu", v);
    return buf;
}

static const char* mtd_name(char* buf, size_t cap, const struct part* p) {
    snprintf(buf, cap, "mtd%d", p->number);
    return buf;
}

/* ---- ending the device ---- */

static void hold_forever(void) {
    for (;;) syscall(SYS_pause);
}

static void power_cut(const char* reason, const char* what) {
    if (g.counters && __atomic_exchange_n(&g.counters->cut_done, 1, __ATOMIC_SEQ_CST)) hold_forever();
    trace_words("power_cut", reason, what, NULL, NULL);
    sim_touch(SIM_POWER_CUT_MARKER, "cut\n");
    kill(1, POWER_CUT_SIGNAL);
    hold_forever();
}

static void check_appear(void) {
    struct stat st;
    if (g.cut == CUT_APPEAR && stat(g.cut_path, &st) == 0) power_cut("file", g.cut_path);
}

static int reboot_requested(void) {
    struct stat st;
    return stat(SIM_REBOOT_MARKER, &st) == 0;
}

/* Records a sleep; blocks for good once the reboot is on its way. */
static void sleep_event(const char* kind, unsigned long long amount) {
    char b[32];
    trace_words(kind, num(b, sizeof b, amount), NULL, NULL, NULL);
    if (reboot_requested()) {
        kill(1, REBOOT_SIGNAL);
        hold_forever();
    }
}

/* ---- writes (SIGSYS handler) ---- */

static long raw6(long nr, long a0, long a1, long a2, long a3, long a4) {
    long r = syscall(nr, a0, a1, a2, a3, a4, SIM_PASS_MARK);
    return r < 0 ? -errno : r;
}

/* Checks a write of len bytes at off to a partition; 0 or -errno. */
static long nand_check(struct part* p, uint64_t off, uint64_t len) {
    char b1[32], b2[32], b3[32];
    if (len == 0) return 0;
    if (off % g.page_size || len % g.page_size) {
        trace_words("nand_violation", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, off), num(b3, sizeof b3, len),
                    "unaligned");
        return -EINVAL;
    }
    if (off >= p->size) return -ENOSPC;
    uint64_t end = off + len > p->size ? p->size : off + len;
    /* The writer's descriptor may be write-only: read through our own. */
    char path[64];
    snprintf(path, sizeof path, "/dev/mtd%d", p->number);
    int rfd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return -EIO;
    unsigned char buf[4096];
    for (uint64_t at = off; at < end;) {
        size_t n = (size_t)(end - at < sizeof buf ? end - at : sizeof buf);
        ssize_t r = pread(rfd, buf, n, (off_t)at);
        if (r <= 0) {
            close(rfd);
            return -EIO;
        }
        for (ssize_t i = 0; i < r; ++i)
            if (buf[i] != 0xFF) {
                uint64_t page = (at + (uint64_t)i) / g.page_size * g.page_size;
                trace_words("nand_violation", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, page),
                            num(b3, sizeof b3, g.page_size), "not-erased");
                close(rfd);
                return -EIO;
            }
        at += (uint64_t)r;
    }
    close(rfd);
    return 0;
}

static int is_cut_target(int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(g.cut_path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int counts_for_random(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static void after_write(int fd, long result) {
    if (result < 0 || !g.counters) {
        check_appear();
        return;
    }
    if (g.cut == CUT_WRITES && is_cut_target(fd)) {
        uint64_t n = __atomic_add_fetch(&g.counters->target_writes, 1, __ATOMIC_SEQ_CST);
        if (n == g.cut_n) {
            char b[32];
            snprintf(b, sizeof b, "%llu", (unsigned long long)n);
            char what[600];
            snprintf(what, sizeof what, "%s:%s", g.cut_path, b);
            power_cut("write", what);
        }
    } else if (g.cut == CUT_RANDOM && counts_for_random(fd)) {
        uint64_t n = __atomic_add_fetch(&g.counters->all_writes, 1, __ATOMIC_SEQ_CST);
        if (n == g.cut_n) {
            char b[32];
            power_cut("random-write", num(b, sizeof b, n));
        }
    }
    check_appear();
}

static uint64_t iov_total(const struct iovec* iov, long cnt) {
    uint64_t t = 0;
    for (long i = 0; i < cnt; ++i) t += iov[i].iov_len;
    return t;
}

static long serve_write(long nr, long a[6]) {
    /* As on a kernel without it: copies fall back to read and write, which
     * the rules above see. */
    if (nr == SYS_copy_file_range) return -ENOSYS;
    int fd = (int)a[0];
    struct part* p = part_of_fd(fd);
    if (p) {
        uint64_t off, len;
        if (nr == SYS_write || nr == SYS_writev) {
            off_t cur = lseek(fd, 0, SEEK_CUR);
            if (cur < 0) return -errno;
            off = (uint64_t)cur;
        } else {
            off = (uint64_t)a[3];
        }
        len = (nr == SYS_write || nr == SYS_pwrite64) ? (uint64_t)a[2] : iov_total((const struct iovec*)a[1], a[2]);
        long err = nand_check(p, off, len);
        if (err) return err;
        if (off + len > p->size && (nr == SYS_write || nr == SYS_pwrite64)) a[2] = (long)(p->size - off);
    }
    long r = raw6(nr, a[0], a[1], a[2], a[3], a[4]);
    after_write(fd, r);
    return r;
}

static void on_sigsys(int sig, siginfo_t* info, void* ctx) {
    (void)sig;
    ucontext_t* uc = ctx;
    int saved = errno;
    long a[6];
#if defined(__x86_64__)
    greg_t* r = uc->uc_mcontext.gregs;
    a[0] = r[REG_RDI]; a[1] = r[REG_RSI]; a[2] = r[REG_RDX]; a[3] = r[REG_R10]; a[4] = r[REG_R8]; a[5] = r[REG_R9];
    r[REG_RAX] = serve_write(info->si_syscall, a);
#elif defined(__aarch64__)
    for (int i = 0; i < 6; ++i) a[i] = (long)uc->uc_mcontext.regs[i];
    uc->uc_mcontext.regs[0] = (unsigned long long)serve_write(info->si_syscall, a);
#endif
    errno = saved;
}

static void install_write_trap(void) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
#define SIM_AUDIT_ARCH AUDIT_ARCH_X86_64
#else
#define SIM_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSYS, &sa, NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSYS);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    /* The filter is inherited by every child; each one loads this shim again
     * and only needs the handler. */
    if (prctl(PR_GET_SECCOMP) == 2) return;
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIM_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_writev, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwritev, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[5])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)SIM_PASS_MARK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
#endif
}

__attribute__((constructor)) static void shim_init(void) {
    load_config();
    if (g.ready) install_write_trap();
}

/* ---- MTD ioctls ---- */

static int bad_block(int mtd, uint32_t block) {
    for (int i = 0; i < g.nbad; ++i)
        if (g.bad[i].mtd == mtd && g.bad[i].block == block) return 1;
    return 0;
}

static int mtd_erase(int fd, struct part* p, const struct erase_info_user* e) {
    char b1[32], b2[32], b3[32];
    uint64_t start = e->start, len = e->length;
    int mode = fcntl(fd, F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) == O_RDONLY) { /* the kernel wants a writable descriptor */
        errno = EPERM;
        return -1;
    }
    /* The kernel's order: bounds, then an empty erase succeeds, then alignment. */
    if (start >= p->size || len > p->size - start) {
        errno = EINVAL;
        return -1;
    }
    if (len == 0) return 0;
    if (start % g.erase_size || len % g.erase_size) {
        errno = EINVAL;
        return -1;
    }
    for (uint64_t at = start; at < start + len; at += g.erase_size)
        if (bad_block(p->number, (uint32_t)(at / g.erase_size))) {
            trace_words("bad_block", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, at / g.erase_size), NULL, NULL);
            errno = EIO;
            return -1;
        }
    static unsigned char ff[65536];
    memset(ff, 0xFF, sizeof ff);
    for (uint64_t at = start; at < start + len;) {
        size_t n = (size_t)(start + len - at < sizeof ff ? start + len - at : sizeof ff);
        long r = syscall(SYS_pwrite64, fd, ff, n, (long)at, 0L, SIM_PASS_MARK);
        if (r <= 0) {
            errno = EIO;
            return -1;
        }
        at += (uint64_t)r;
    }
    trace_words("erase", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, start), num(b3, sizeof b3, len), NULL);
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    struct part* p = (request == FOTA_MEMGETINFO || request == FOTA_MEMERASE) ? part_of_fd(fd) : NULL;
    if (p && request == FOTA_MEMGETINFO) {
        struct mtd_info_user* info = arg;
        memset(info, 0, sizeof *info);
        info->type = 4;        /* MTD_NANDFLASH */
        info->flags = 0x400;   /* MTD_WRITEABLE */
        info->size = (uint32_t)p->size;
        info->erasesize = g.erase_size;
        info->writesize = g.page_size;
        info->oobsize = 64;
        return 0;
    }
    if (p && request == FOTA_MEMERASE) return mtd_erase(fd, p, arg);
    if (request == FICLONE || request == FICLONERANGE) { /* no reflinks: copies are written */
        errno = EOPNOTSUPP;
        return -1;
    }
    static int (*real_ioctl)(int, unsigned long, ...);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real_ioctl(fd, request, arg);
}

/* ---- vendor system call ---- */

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
    if (r < 0 && r > -4096) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

/* ---- sleeps ---- */

unsigned int sleep(unsigned int seconds) {
    sleep_event("sleep", seconds);
    return 0;
}

int usleep(useconds_t usec) {
    sleep_event("usleep", usec);
    return 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    unsigned long long ns = req ? (unsigned long long)req->tv_sec * 1000000000ull + (unsigned long long)req->tv_nsec : 0;
    sleep_event("nanosleep", ns);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    (void)clock;
    (void)flags;
    return nanosleep(req, rem) == 0 ? 0 : errno;
}

int pause(void) {
    if (reboot_requested()) sleep_event("pause", 0);
    hold_forever();
    return -1;
}

/* ---- opens: never truncate a partition; notice files appearing ---- */

#define REAL(name)                   \
    static __typeof__(name)* real_##name; \
    if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int fix_open_flags(const char* path, int flags) {
    if ((flags & O_TRUNC) && part_of_path(path)) flags &= ~O_TRUNC; /* a char device ignores it */
    return flags;
}

#define OPEN_LIKE(name)                                                           \
    int name(const char* path, int flags, ...) {                                  \
        mode_t mode = 0;                                                          \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
            va_list ap;                                                           \
            va_start(ap, flags);                                                  \
            mode = va_arg(ap, mode_t);                                            \
            va_end(ap);                                                           \
        }                                                                         \
        REAL(name);                               \
        int fd = real_##name(path, fix_open_flags(path, flags), mode);            \
        check_appear();                                                           \
        return fd;                                                                \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                         \
    int name(int dirfd, const char* path, int flags, ...) {                       \
        mode_t mode = 0;                                                          \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
            va_list ap;                                                           \
            va_start(ap, flags);                                                  \
            mode = va_arg(ap, mode_t);                                            \
            va_end(ap);                                                           \
        }                                                                         \
        REAL(name);                          \
        if (dirfd == AT_FDCWD || path[0] == '/') flags = fix_open_flags(path, flags); \
        int fd = real_##name(dirfd, path, flags, mode);                           \
        check_appear();                                                           \
        return fd;                                                                \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

static const char* fix_fopen_mode(const char* path, const char* mode, char* buf, size_t cap) {
    if (mode[0] != 'w' || !part_of_path(path)) return mode;
    snprintf(buf, cap, "r+%s", mode + 1 + (mode[1] == '+'));
    return buf;
}

#define FOPEN_LIKE(name)                                                          \
    FILE* name(const char* path, const char* mode) {                              \
        char buf[16];                                                             \
        REAL(name);                          \
        FILE* f = real_##name(path, fix_fopen_mode(path, mode, buf, sizeof buf)); \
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
AFTER_CALL(int, rename, (const char* a, const char* b), (a, b))
AFTER_CALL(int, renameat, (int da, const char* a, int db, const char* b), (da, a, db, b))
AFTER_CALL(int, renameat2, (int da, const char* a, int db, const char* b, unsigned fl), (da, a, db, b, fl))
AFTER_CALL(int, mkdir, (const char* a, mode_t m), (a, m))
AFTER_CALL(int, link, (const char* a, const char* b), (a, b))
AFTER_CALL(int, symlink, (const char* a, const char* b), (a, b))

/* A character device cannot be truncated, and the partition file must keep
 * its size: tools that truncate their output (dd) get a no-op. */
int ftruncate(int fd, off_t length) {
    if (part_of_fd(fd)) return 0;
    REAL(ftruncate);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    if (part_of_fd(fd)) return 0;
    REAL(ftruncate64);
    return real_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length) {
    if (part_of_path(path)) return 0;
    REAL(truncate);
    return real_truncate(path, length);
}

/* A blocked SIGSYS would turn the write filter's trap into a kill. */
static const sigset_t* keep_sigsys(int how, const sigset_t* set, sigset_t* copy) {
    if (!set || how == SIG_UNBLOCK || !sigismember(set, SIGSYS)) return set;
    *copy = *set;
    sigdelset(copy, SIGSYS);
    return copy;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t copy;
    REAL(sigprocmask);
    return real_sigprocmask(how, keep_sigsys(how, set, &copy), old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t copy;
    REAL(pthread_sigmask);
    return real_pthread_sigmask(how, keep_sigsys(how, set, &copy), old);
}
