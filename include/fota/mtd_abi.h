/* The kernel's MTD user ABI, the part the agent uses. Defined here rather than
 * taken from <mtd/mtd-user.h>, which a device toolchain may lack. Plain C so the
 * simulator's preload shim can include it too. */
#ifndef FOTA_MTD_ABI_H
#define FOTA_MTD_ABI_H

#include <stdint.h>

struct mtd_info_user {
    uint8_t type;
    uint32_t flags;
    uint32_t size;      /* total bytes of the partition */
    uint32_t erasesize; /* bytes of one erase block */
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};

struct erase_info_user {
    uint32_t start;
    uint32_t length;
};

#define FOTA_MEMGETINFO 0x80204D01u
#define FOTA_MEMERASE 0x40084D02u
/* Takes a pointer to a 64-bit offset; 1 when its block is bad, 0 when good. */
#define FOTA_MEMGETBADBLOCK 0x40084D0Bu

#ifdef __cplusplus
static_assert(sizeof(struct mtd_info_user) == 32, "mtd_info_user layout");
static_assert(sizeof(struct erase_info_user) == 8, "erase_info_user layout");
#endif

#endif
