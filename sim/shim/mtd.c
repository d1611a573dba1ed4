/* The MTD character device's ioctls and mmap on the partition files (its
 * writes, truncation and O_APPEND are the write filter's). */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fota/mtd_abi.h"
#include "sim_trace.h"

static int bad_block(int mtd, uint32_t block) {
    for (int i = 0; i < g.nbad; ++i)
        if (g.bad[i].mtd == mtd && g.bad[i].block == block) return 1;
    return 0;
}

static int mtd_erase(int fd, struct part* p, uint64_t start, uint64_t len) {
    char b1[32], b2[32], b3[32];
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
    clear_append(fd);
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
        return bad_block(p->number, (uint32_t)((uint64_t)at / g.erase_size));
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
