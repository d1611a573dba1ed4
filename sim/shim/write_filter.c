/* The write filter: every system call that can change a file's contents or
 * size is trapped by seccomp and served by the SIGSYS handler, which applies
 * the NAND rules and the character device's behaviour to partitions and
 * counts writes for power cuts. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "sim_trace.h"

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the write filter reads the upper half of an argument at offset 4"
#endif

#define LOW32(v) ((long)(uint32_t)(v))

/* Issues a call the filter lets through: the mark rides in the upper half of
 * the sixth argument (the fifth for mmap, whose sixth is a full offset). */
static long raw(long nr, const long a[6]) {
    long r = nr == SYS_mmap ? syscall(nr, a[0], a[1], a[2], a[3], LOW32(a[4]) | SIM_PASS_MARK, a[5])
                            : syscall(nr, a[0], a[1], a[2], a[3], a[4], LOW32(a[5]) | SIM_PASS_MARK);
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

static void after_write(int fd, long result) {
    if (result < 0 || !g.counters) {
        check_appear();
        return;
    }
    if (device_file(fd) && pass_point()) {
        char b[32];
        power_cut(g.cut == CUT_RANDOM ? "random-write" : "point", num(b, sizeof b, g.cut_n));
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
    }
    check_appear();
}

static uint64_t iov_total(const struct iovec* iov, long cnt) {
    uint64_t t = 0;
    for (long i = 0; i < cnt; ++i) t += iov[i].iov_len;
    return t;
}

/* Gathers n bytes at byte `from` of the buffers into out. */
static void gather(const struct iovec* iov, long cnt, uint64_t from, unsigned char* out, size_t n) {
    for (long i = 0; i < cnt && n; ++i) {
        if (from >= iov[i].iov_len) {
            from -= iov[i].iov_len;
            continue;
        }
        size_t k = iov[i].iov_len - from < n ? (size_t)(iov[i].iov_len - from) : n;
        memcpy(out, (const unsigned char*)iov[i].iov_base + from, k);
        out += k;
        n -= k;
        from = 0;
    }
}

static void trace_mtd_write(struct part* p, uint64_t off, uint64_t done) {
    char b1[32], b2[32], b3[32];
    if (done) trace_words("mtd_write", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, off), num(b3, sizeof b3, done), NULL);
}

/* A write to a partition, as the MTD character device does it: at the given
 * offset or, for at < 0, the file position (O_APPEND means nothing there);
 * whole erased pages; cut short at the end. It is programmed page by page:
 * each page is a write point, where a cut leaves that page with arbitrary
 * bits and the later ones erased, and a block that wears out fails it. */
static long partition_write(int fd, struct part* p, const struct iovec* iov, long cnt, long long at) {
    static unsigned char page[65536];
    clear_append(fd);
    uint64_t off = (uint64_t)at;
    if (at < 0) {
        off_t cur = lseek(fd, 0, SEEK_CUR);
        if (cur < 0) return -errno;
        off = (uint64_t)cur;
    }
    uint64_t total = iov_total(iov, cnt);
    long err = nand_check(p, off, total);
    if (err) return err;
    if (g.page_size > sizeof page) return -EINVAL;
    if (total > p->size - off) total = p->size - off;
    uint64_t done = 0;
    for (; done < total; done += g.page_size) {
        uint64_t here = off + done;
        if ((done == 0 || here % g.erase_size == 0) && wear_fails(p, (uint32_t)(here / g.erase_size), FAIL_PROGRAM)) {
            trace_mtd_write(p, off, done);
            return -EIO;
        }
        gather(iov, cnt, done, page, g.page_size);
        int torn = pass_point();
        if (torn) scramble(page, g.page_size, g.cut_n);
        const long a[6] = {fd, (long)page, (long)g.page_size, (long)here, 0, 0};
        long r = raw(SYS_pwrite64, a);
        if (r < 0 && done == 0) return r;
        if (r < 0) break;
        if (torn) {
            char b1[32], what[64];
            trace_mtd_write(p, off, done);
            snprintf(what, sizeof what, "%s:%llu", mtd_name(b1, sizeof b1, p), (unsigned long long)here);
            power_cut("page", what);
        }
    }
    if (at < 0) lseek(fd, (off_t)(off + done), SEEK_SET);
    trace_mtd_write(p, off, done);
    return (long)done;
}

static long serve_write(long nr, long a[6]) {
    int fd = (int)a[0];
    struct part* p = part_of_fd(fd);
    long r;
    if (p) {
        struct iovec one = {(void*)a[1], (size_t)a[2]};
        int vectored = nr == SYS_writev || nr == SYS_pwritev || nr == SYS_pwritev2;
        long long at = a[3];
        if (nr == SYS_write || nr == SYS_writev) at = -1;
        else if (at < 0 && !(nr == SYS_pwritev2 && at == -1)) return -EINVAL; /* -1: at the file position */
        /* pwritev2's flags need a device with write_iter, which MTD is not. */
        if (nr == SYS_pwritev2 && ((int)a[5] & ~RWF_HIPRI)) return -EOPNOTSUPP;
        if (vectored && (a[2] < 0 || a[2] > IOV_MAX)) return -EINVAL;
        r = vectored ? partition_write(fd, p, (const struct iovec*)a[1], a[2], at) : partition_write(fd, p, &one, 1, at);
    } else {
        unsynced_fd(fd);
        r = raw(nr, a);
        file_wrote(fd, r);
    }
    after_write(fd, r);
    return r;
}

/* sendfile and splice: the MTD character device has neither splice_read nor
 * splice_write, so the kernel refuses them there. */
static long serve_transfer(int in, int out, long nr, long a[6]) {
    if (part_of_fd(in) || part_of_fd(out)) return -EINVAL;
    unsynced_fd(out);
    long r = raw(nr, a);
    file_wrote(out, r);
    after_write(out, r);
    return r;
}

/* An open that truncates: a character device ignores O_TRUNC; a file's
 * content before it may be unsynced data to keep. */
static long serve_truncating_open(long nr, long a[6]) {
    struct open_how how;
    switch (nr) {
#ifdef SYS_open
    case SYS_open:
        if (part_of_path((const char*)a[0])) a[1] &= ~O_TRUNC;
        else if (a[1] & O_TRUNC) unsynced_at(AT_FDCWD, (const char*)a[0]);
        break;
    case SYS_creat:
        if (part_of_path((const char*)a[0])) {
            const long o[6] = {AT_FDCWD, a[0], O_WRONLY | O_CREAT, a[1], 0, 0};
            return raw(SYS_openat, o);
        }
        unsynced_at(AT_FDCWD, (const char*)a[0]);
        break;
#endif
    case SYS_openat:
        if (part_of_at((int)a[0], (const char*)a[1])) a[2] &= ~O_TRUNC;
        else if (a[2] & O_TRUNC) unsynced_at((int)a[0], (const char*)a[1]);
        break;
    case SYS_openat2:
        if ((size_t)a[3] < sizeof how) break; /* the kernel answers a short one */
        how = *(const struct open_how*)a[2];
        if ((how.flags & O_TRUNC) && !part_of_at((int)a[0], (const char*)a[1])) unsynced_at((int)a[0], (const char*)a[1]);
        if ((how.flags & O_TRUNC) && part_of_at((int)a[0], (const char*)a[1])) {
            how.flags &= ~(uint64_t)O_TRUNC;
            const long o[6] = {a[0], a[1], (long)&how, sizeof how, 0, 0};
            return raw(SYS_openat2, o);
        }
        break;
    case SYS_open_by_handle_at: { /* no path to look at: open it first */
        const long o[6] = {a[0], a[1], a[2] & ~O_TRUNC, 0, 0, 0};
        long fd = raw(nr, o);
        if (fd < 0 || part_of_fd((int)fd)) return fd;
        close((int)fd);
        break;
    }
    }
    return raw(nr, a);
}

/* An open that may create a file: where the name is new, the unsynced
 * model journals it. */
static long serve_open(long nr, long a[6]) {
    int dirfd = AT_FDCWD;
    const char* path = NULL;
    uint64_t flags = 0;
    switch (nr) {
#ifdef SYS_open
    case SYS_open: path = (const char*)a[0], flags = (uint64_t)a[1]; break;
    case SYS_creat: path = (const char*)a[0], flags = O_CREAT; break;
#endif
    case SYS_openat: dirfd = (int)a[0], path = (const char*)a[1], flags = (uint64_t)a[2]; break;
    case SYS_openat2:
        if ((size_t)a[3] >= sizeof(struct open_how))
            dirfd = (int)a[0], path = (const char*)a[1], flags = ((const struct open_how*)a[2])->flags;
        break;
    }
    struct stat st;
    int creates = path && (flags & O_CREAT) && unsynced_enabled() && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0;
    long r = serve_truncating_open(nr, a);
    if (creates && r >= 0) unsynced_created(dirfd, path, (int)r);
    return r;
}

/* Directory changes, for the unsynced model's journal. */
static long serve_dir_change(long nr, long a[6]) {
    char was[PATH_MAX + 64] = "";
    int da = AT_FDCWD, db = AT_FDCWD;
    const char *pa = NULL, *pb = NULL;
    char op = 0;
    switch (nr) {
#ifdef SYS_unlink
    case SYS_unlink: op = 'U', pa = (const char*)a[0]; break;
    case SYS_rmdir: op = 'U', pa = (const char*)a[0]; break;
    case SYS_mkdir: op = 'M', pa = (const char*)a[0]; break;
    case SYS_rename: op = 'R', pa = (const char*)a[0], pb = (const char*)a[1]; break;
    case SYS_link: op = 'C', pa = (const char*)a[1]; break;
    case SYS_symlink: op = 'C', pa = (const char*)a[1]; break;
    case SYS_mknod: op = 'C', pa = (const char*)a[0]; break;
#endif
    case SYS_unlinkat: op = 'U', da = (int)a[0], pa = (const char*)a[1]; break;
    case SYS_mkdirat: op = 'M', da = (int)a[0], pa = (const char*)a[1]; break;
    case SYS_renameat:
    case SYS_renameat2:
        /* An exchange leaves nothing to journal as one name's change. */
        if (nr == SYS_renameat2 && ((unsigned)a[4] & RENAME_EXCHANGE)) break;
        op = 'R', da = (int)a[0], pa = (const char*)a[1], db = (int)a[2], pb = (const char*)a[3];
        break;
    case SYS_linkat: op = 'C', da = (int)a[2], pa = (const char*)a[3]; break;
    case SYS_symlinkat: op = 'C', da = (int)a[1], pa = (const char*)a[2]; break;
    case SYS_mknodat: op = 'C', da = (int)a[0], pa = (const char*)a[1]; break;
    }
    if (op == 'U') unsynced_removing(da, pa, was, sizeof was);
    if (op == 'R') {
        struct stat s1, s2;
        if (fstatat(da, pa, &s1, AT_SYMLINK_NOFOLLOW) == 0 && fstatat(db, pb, &s2, AT_SYMLINK_NOFOLLOW) == 0) {
            /* Two links of one file: the rename changes nothing. */
            if (s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino) op = 0;
            else unsynced_removing(db, pb, was, sizeof was);
        }
    }
    long r = raw(nr, a);
    if (r < 0 || !op) return r;
    if (op == 'R') unsynced_renamed(da, pa, db, pb, was);
    else unsynced_named(op, da, pa, was);
    return r;
}

static long serve(long nr, long a[6]) {
    switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
        return serve_write(nr, a);
    case SYS_sendfile:
        return serve_transfer((int)a[1], (int)a[0], nr, a);
    case SYS_splice:
        return serve_transfer((int)a[0], (int)a[2], nr, a);
    case SYS_copy_file_range:
        /* As on a kernel without it: copies fall back to read and write,
         * which the rules above see. */
        return -ENOSYS;
    case SYS_ftruncate: /* a character device has no size to set */
        if (part_of_fd((int)a[0])) return -EINVAL;
        unsynced_fd((int)a[0]);
        return raw(nr, a);
    case SYS_truncate:
        if (part_of_path((const char*)a[0])) return -EINVAL;
        unsynced_at(AT_FDCWD, (const char*)a[0]);
        return raw(nr, a);
    case SYS_fallocate:
        if (part_of_fd((int)a[0])) return -ENODEV;
        unsynced_fd((int)a[0]);
        return raw(nr, a);
    case SYS_mmap: /* a shared mapping of a file: the device refuses MTD */
        return part_of_fd((int)a[4]) ? -ENODEV : raw(nr, a);
#ifdef SYS_unlink
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_rename:
    case SYS_link:
    case SYS_symlink:
    case SYS_mknod:
#endif
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_mknodat:
        return serve_dir_change(nr, a);
    default:
        return serve_open(nr, a);
    }
}

static void on_sigsys(int sig, siginfo_t* info, void* ctx) {
    (void)sig;
    ucontext_t* uc = ctx;
    int saved = errno;
    long a[6];
#if defined(__x86_64__)
    greg_t* r = uc->uc_mcontext.gregs;
    a[0] = r[REG_RDI]; a[1] = r[REG_RSI]; a[2] = r[REG_RDX]; a[3] = r[REG_R10]; a[4] = r[REG_R8]; a[5] = r[REG_R9];
    r[REG_RAX] = serve(info->si_syscall, a);
#elif defined(__aarch64__)
    for (int i = 0; i < 6; ++i) a[i] = (long)uc->uc_mcontext.regs[i];
    uc->uc_mcontext.regs[0] = (unsigned long long)serve(info->si_syscall, a);
#endif
    errno = saved;
}

SHIM_INTERNAL void install_sigsys_handler(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSYS, &sa, NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSYS);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
}

/* ---- the filter program ---- */

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#define FOREIGN_EXIT 1        /* i386, through int $0x80 */
#define FOREIGN_EXIT_GROUP 252
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#define FOREIGN_EXIT 1        /* 32-bit ARM */
#define FOREIGN_EXIT_GROUP 248
#endif

enum label { L_TRUNC_ARG1, L_TRUNC_ARG2, L_MMAP, L_IOCTL, L_MARK5, L_MARK4, L_ALLOW, L_NOSYS, L_NOTSUPP, L_COUNT };

struct prog {
    struct sock_filter ins[128];
    int label[128]; /* forward jump target of a conditional, -1 for none */
    int n;
    int at[L_COUNT];
};

static void stmt(struct prog* p, uint16_t code, uint32_t k) {
    p->label[p->n] = -1;
    p->ins[p->n++] = (struct sock_filter)BPF_STMT(code, k);
}

/* Jumps to `to` when the test holds, else goes on with the next instruction. */
static void jump(struct prog* p, uint16_t test, uint32_t k, enum label to) {
    p->label[p->n] = (int)to;
    p->ins[p->n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, 0);
}

static void here(struct prog* p, enum label l) { p->at[l] = p->n; }

static void load(struct prog* p, uint32_t offset) { stmt(p, BPF_LD | BPF_W | BPF_ABS, offset); }

#define ARG_LOW(i) ((uint32_t)offsetof(struct seccomp_data, args[i]))
#define ARG_HIGH(i) (ARG_LOW(i) + 4)

static void build_filter(struct prog* p) {
    /* Served by the handler: every way to write a file or change its size. */
    static const uint32_t trapped[] = {
        SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_sendfile, SYS_splice,
        SYS_copy_file_range, SYS_ftruncate, SYS_truncate, SYS_fallocate, SYS_openat2,
#ifdef SYS_creat
        SYS_creat,
#endif
    };
    /* Refused, as on a kernel without them: their writes are made by the
     * kernel on the program's behalf, out of the handler's sight. */
    static const uint32_t refused[] = {SYS_io_setup, SYS_io_submit, SYS_io_uring_setup, SYS_io_uring_enter,
                                       SYS_io_uring_register};
    p->n = 0;
    load(p, offsetof(struct seccomp_data, arch));
    jump(p, BPF_JEQ, NATIVE_ARCH, L_COUNT); /* patched below to the native part */
    int native_jump = p->n - 1;
    /* Another ABI (int $0x80 in a 64-bit program, a 32-bit program): the
     * shim cannot serve its calls; it may only end. */
    load(p, offsetof(struct seccomp_data, nr));
    jump(p, BPF_JEQ, FOREIGN_EXIT, L_ALLOW);
    jump(p, BPF_JEQ, FOREIGN_EXIT_GROUP, L_ALLOW);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
    p->label[native_jump] = -1;
    p->ins[native_jump].jt = (uint8_t)(p->n - native_jump - 1);
    load(p, offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
    jump(p, BPF_JGE, 0x40000000u, L_NOSYS); /* the x32 ABI */
#endif
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) jump(p, BPF_JEQ, refused[i], L_NOSYS);
    for (size_t i = 0; i < sizeof trapped / sizeof trapped[0]; ++i) jump(p, BPF_JEQ, trapped[i], L_MARK5);
    /* Directory changes, for a run that loses what was not synced. */
    static const uint32_t dir_changes[] = {
#ifdef SYS_unlink
        SYS_unlink, SYS_rmdir, SYS_mkdir, SYS_rename, SYS_link, SYS_symlink, SYS_mknod,
#endif
        SYS_unlinkat, SYS_mkdirat, SYS_renameat, SYS_renameat2, SYS_linkat, SYS_symlinkat, SYS_mknodat,
    };
    if (unsynced_enabled())
        for (size_t i = 0; i < sizeof dir_changes / sizeof dir_changes[0]; ++i) jump(p, BPF_JEQ, dir_changes[i], L_MARK5);
#ifdef SYS_open
    jump(p, BPF_JEQ, SYS_open, L_TRUNC_ARG1);
#endif
    jump(p, BPF_JEQ, SYS_openat, L_TRUNC_ARG2);
    jump(p, BPF_JEQ, SYS_open_by_handle_at, L_TRUNC_ARG2);
    jump(p, BPF_JEQ, SYS_mmap, L_MMAP);
    jump(p, BPF_JEQ, SYS_ioctl, L_IOCTL);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    /* Opens that truncate (or create, for the unsynced model), unless
     * already settled. */
    uint32_t served_opens = O_TRUNC | (unsynced_enabled() ? O_CREAT : 0);
    here(p, L_TRUNC_ARG1);
    load(p, ARG_LOW(1));
    jump(p, BPF_JSET, SHIM_OPEN_SETTLED, L_ALLOW);
    jump(p, BPF_JSET, served_opens, L_MARK5);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    here(p, L_TRUNC_ARG2);
    load(p, ARG_LOW(2));
    jump(p, BPF_JSET, SHIM_OPEN_SETTLED, L_ALLOW);
    jump(p, BPF_JSET, served_opens, L_MARK5);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    here(p, L_MMAP); /* shared mappings of a file write through */
    load(p, ARG_LOW(3));
    jump(p, BPF_JSET, MAP_ANONYMOUS, L_ALLOW);
    jump(p, BPF_JSET, MAP_SHARED, L_MARK4);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    here(p, L_IOCTL); /* no reflinks or shared extents: copies are written */
    load(p, ARG_LOW(1));
    jump(p, BPF_JEQ, FICLONE, L_NOTSUPP);
    jump(p, BPF_JEQ, FICLONERANGE, L_NOTSUPP);
    jump(p, BPF_JEQ, FIDEDUPERANGE, L_NOTSUPP);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    here(p, L_MARK5);
    load(p, ARG_HIGH(5));
    jump(p, BPF_JEQ, (uint32_t)(SIM_PASS_MARK >> 32), L_ALLOW);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    here(p, L_MARK4);
    load(p, ARG_HIGH(4));
    jump(p, BPF_JEQ, (uint32_t)(SIM_PASS_MARK >> 32), L_ALLOW);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    here(p, L_ALLOW);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    here(p, L_NOSYS);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
    here(p, L_NOTSUPP);
    stmt(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP);
    for (int i = 0; i < p->n; ++i)
        if (p->label[i] >= 0) p->ins[i].jt = (uint8_t)(p->at[p->label[i]] - i - 1);
}

SHIM_INTERNAL void install_write_trap(void) {
    /* The filter is inherited by every child; each one loads this shim again
     * and only needs the handler. */
    if (prctl(PR_GET_SECCOMP) == 2) return;
    static struct prog p;
    build_filter(&p);
    struct sock_fprog prog = {(unsigned short)p.n, p.ins};
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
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
