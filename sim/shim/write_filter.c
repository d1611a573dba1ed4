/* The write filter: write-family system calls trapped by seccomp and served
 * by the SIGSYS handler, which applies the NAND rules to partitions and
 * counts writes for power cuts. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "sim_trace.h"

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

SHIM_INTERNAL void install_write_trap(void) {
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

