/* The MTD character device's ioctls and mmap on the partition files (its
 * writes, truncation and O_APPEND are the write filter's). */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fota/mtd_abi.h"
#include "sim_trace.h"

SHIM_INTERNAL int block_bad(int mtd, uint32_t block) {
    for (int i = 0; i < g.nbad; ++i)
        if (g.bad[i].mtd == mtd && g.bad[i].block == block) return 1;
    uint32_t n = g.wear ? __atomic_load_n(&g.wear->ngrown, __ATOMIC_SEQ_CST) : 0;
    for (uint32_t i = 0; i < n && i < MAX_GROWN; ++i)
        if (g.wear->grown[i].mtd == mtd && g.wear->grown[i].block == block) return 1;
    return 0;
}

SHIM_INTERNAL int wear_fails(const struct part* p, uint32_t block, int op) {
    if (!g.wear) return 0;
    for (int i = 0; i < g.nfail; ++i) {
        const struct block_failure* f = &g.fail[i];
        if (f->mtd != p->number || !(f->ops & op) || (f->block >= 0 && (uint64_t)f->block != block)) continue;
        if (__atomic_add_fetch(&g.wear->seen[i], 1, __ATOMIC_SEQ_CST) != f->after + 1) continue;
        uint32_t k = __atomic_fetch_add(&g.wear->ngrown, 1, __ATOMIC_SEQ_CST);
        if (k < MAX_GROWN) {
            g.wear->grown[k].mtd = p->number;
            g.wear->grown[k].block = block;
        }
        char b1[32], b2[32];
        trace_words("bad_block_grown", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, block),
                    op == FAIL_ERASE ? "erase" : "program", NULL);
        return 1;
    }
    return 0;
}

/* The block as it is, through a descriptor of our own (the eraser's may be
 * write-only); zeros where it cannot be read. */
static void old_content(const struct part* p, uint64_t at, unsigned char* buf, size_t n) {
    char path[64];
    snprintf(path, sizeof path, "/dev/mtd%d", p->number);
    int rfd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (rfd < 0 || pread(rfd, buf, n, (off_t)at) != (ssize_t)n) memset(buf, 0, n);
    if (rfd >= 0) close(rfd);
}

static void trace_erase(const struct part* p, uint64_t start, uint64_t len) {
    char b1[32], b2[32], b3[32];
    if (len) trace_words("erase", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, start), num(b3, sizeof b3, len), NULL);
}

/* Erases block by block, as the kernel does: a bad block ends the erase
 * with the blocks before it erased. A block is a write point while it is
 * erased (a cut leaves it with arbitrary bits) and another once it is. */
static int mtd_erase(int fd, struct part* p, uint64_t start, uint64_t len) {
    char b1[32], b2[32];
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
    if (start % g.erase_size || len % g.erase_size || g.erase_size > 1u << 20) {
        errno = EINVAL;
        return -1;
    }
    static unsigned char block[1 << 20];
    clear_append(fd);
    for (uint64_t at = start; at < start + len; at += g.erase_size) {
        uint32_t b = (uint32_t)(at / g.erase_size);
        if (block_bad(p->number, b)) trace_words("bad_block", mtd_name(b1, sizeof b1, p), num(b2, sizeof b2, b), NULL, NULL);
        if (block_bad(p->number, b) || wear_fails(p, b, FAIL_ERASE)) {
            trace_erase(p, start, at - start);
            errno = EIO;
            return -1;
        }
        int torn = pass_point();
        if (torn) {
            old_content(p, at, block, g.erase_size);
            scramble(block, g.erase_size, g.cut_n);
        } else {
            memset(block, 0xFF, g.erase_size);
        }
        for (uint64_t done = 0; done < g.erase_size;) {
            long r = syscall(SYS_pwrite64, fd, block + done, (long)(g.erase_size - done), (long)(at + done), 0L,
                             SIM_PASS_MARK);
            if (r <= 0) {
                errno = EIO;
                return -1;
            }
            done += (uint64_t)r;
        }
        if (torn || pass_point()) {
            char what[64];
            trace_erase(p, start, at - start + (torn ? 0 : g.erase_size));
            snprintf(what, sizeof what, "%s:%u", mtd_name(b1, sizeof b1, p), b);
            power_cut(torn ? "erase" : "erased", what);
        }
    }
    trace_erase(p, start, len);
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    struct part* p = (request == FOTA_MEMGETINFO || request == FOTA_MEMERASE || request == SHIM_MEMERASE64 ||
                      request == FOTA_MEMGETBADBLOCK)
                         ? part_of_fd(fd)
                         : NULL;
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
    if (p && request == FOTA_MEMERASE)
        return mtd_erase(fd, p, ((const struct erase_info_user*)arg)->start, ((const struct erase_info_user*)arg)->length);
    if (p && request == SHIM_MEMERASE64)
        return mtd_erase(fd, p, ((const struct erase_info_user64*)arg)->start,
                         ((const struct erase_info_user64*)arg)->length);
    if (p && request == FOTA_MEMGETBADBLOCK) { /* 1 for a bad block, as the kernel answers for NAND */
        int64_t at = *(const int64_t*)arg;
        if (at < 0 || (uint64_t)at >= p->size) {
            errno = EINVAL;
            return -1;
        }
        return block_bad(p->number, (uint32_t)((uint64_t)at / g.erase_size));
    }
    static int (*real_ioctl)(int, unsigned long, ...);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real_ioctl(fd, request, arg);
}

/* The MTD character device maps nothing on NAND. Shared mappings are also
 * refused by the write filter, for calls that do not come through here. */
#define REFUSE_PARTITION_MAP(name)                                                  \
    void* name(void* addr, size_t len, int prot, int flags, int fd, off_t off) {    \
        if (!(flags & MAP_ANONYMOUS) && part_of_fd(fd)) {                           \
            errno = ENODEV;                                                         \
            return MAP_FAILED;                                                      \
        }                                                                           \
        REAL(name);                                                                 \
        return real_##name(addr, len, prot, flags, fd, off);                        \
    }
REFUSE_PARTITION_MAP(mmap)
REFUSE_PARTITION_MAP(mmap64)
