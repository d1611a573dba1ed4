/* The MTD door: a 32-bit ARM program runs under qemu-user, which passes no
 * MTD ioctl to the host, so the guest shim hands each one, with the
 * partition's descriptor, to a host helper that issues it under the host
 * shim (sim/shim/mtd.c): one rule set for both architectures. One request
 * and one reply per SOCK_SEQPACKET message; the same layout on both ABIs. */
#ifndef FOTA_SIM_MTD_DOOR_H
#define FOTA_SIM_MTD_DOOR_H

#include <stdint.h>

#include "fota/mtd_abi.h"

#define SIM_MTD_DOOR_PATH "/.sim/bin/fota-mtd-door"
#define SIM_MTD_DOOR_FD 3 /* the helper's end of the socket */

struct mtd_door_request {
    uint32_t request;  /* FOTA_MEMGETINFO, FOTA_MEMERASE, SHIM_MEMERASE64, FOTA_MEMGETBADBLOCK */
    uint32_t unused;
    uint64_t start;    /* erase start, or the offset asked about */
    uint64_t length;   /* erase length */
};

struct mtd_door_reply {
    int32_t result;    /* the ioctl's return value */
    int32_t error;     /* its errno when result < 0 */
    struct mtd_info_user info;
};

_Static_assert(sizeof(struct mtd_door_request) == 24, "door request layout");
_Static_assert(sizeof(struct mtd_door_reply) == 40, "door reply layout");

#endif
