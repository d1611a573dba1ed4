/*
 * Issues the vendor system call for modes 0 to 2, ignoring its result; others give -1.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "fota/platform.h"

#ifndef FOTA_VENDOR_SYSCALL_NR
#define FOTA_VENDOR_SYSCALL_NR 385
#endif

int fota_syscall(unsigned mode) {
    if (mode > 2) return -1;
#if FOTA_VENDOR_SYSCALL_NR > 0
    (void)syscall(FOTA_VENDOR_SYSCALL_NR, mode);
#endif
    return 0;
}
