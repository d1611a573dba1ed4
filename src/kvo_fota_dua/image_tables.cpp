/*
 * Lists image names with their .mld names and a number in three tables, for the system, recovery
 * and recovery-kernel; a row with the number 0 closes each, so new rows go before it.
 */
#include "fota/dua.h"

const image_table system_image_table[] = {
    {"uboot", "uboot.mld", 1},
    {"rootfs", "rootfs.mld", 2},
    {"userdata", "userdata.mld", 2},
    {"kloader", "kloader.mld", 1},
    {"cpurpm", "cpurpm.mld", 1},
    {"nvro", "nvro.mld", 1},
    {"nvrw", "nvrw.mld", 1},
    {"cpuphy", "cpuphy.mld", 1},
    {"cpuap", "cpuap.mld", 1},
    {"recovery-kernel", "recovery-kernel.mld", 1},
    {"", "", 0},
};

const image_table recovery_image_table[] = {
    {"recovery", "recovery.mld", 1},
    {"", "", 0},
};

const image_table recovery_kernel_image_table[] = {
    {"recovery-kernel", "recovery-kernel.mld", 1},
    {"", "", 0},
};
