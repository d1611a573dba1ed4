// Every fixed path the agent touches on the device.
#pragma once

// Every path buffer of the agent: the longest fixed path and a device node fit.
#define FOTA_PATH_BUF_SIZE 128

// Work area and its files.
#define FOTA_WORK_DIR "/cache/wep_fota/"
#define FOTA_PACKAGE_PATH "/cache/wep_fota/delta.package"
#define FOTA_VERIFY_FAILED_SUFFIX ".verifyFailed"
#define FOTA_RECO_FAILED_SUFFIX ".recoFailed"
#define FOTA_SYSTEM_FAILED_SUFFIX ".systemFailed"
#define FOTA_UPDATE_STATUS_PATH "/cache/wep_fota/update_status"
#define FOTA_PART_UPDATED_FLAG_PATH "/cache/wep_fota/updateflag"
#define FOTA_BACKUP_INFO_PATH "/cache/wep_fota/backup_info"
#define FOTA_ROOTFS_INFO_PATH "/cache/wep_fota/rootfs-info"
#define FOTA_ENTER_RECOVERY_MARKER "/cache/wep_fota/fota_flag"
#define FOTA_LOG_KVO_PATH "/cache/wep_fota/log_kvo"
#define FOTA_LOG_KVO_RECO_PATH "/cache/wep_fota/log_kvo_reco"
#define FOTA_PATCH_WORK_PATH "/cache/wep_fota/patch"

// State outside the work area.
#define FOTA_FLAG_FILE_PATH "/mnt/imagefs/fotaflag"
#define FOTA_FLAG_STORE_NAME "fotaflag"
#define FOTA_VERSION_FILE_PATH "/etc_ro/wep_version"
#define FOTA_VERSION_KEY "wep_version"
#define FOTA_PUBKEYS_PATH "/etc_ro/fota_pubkeys"
#define FOTA_RECOVERY_PROGRAM_PATH "/recovery/bin/wep_fota_reco"

// Platform files.
#define FOTA_PROC_MTD_PATH "/proc/mtd"
#define FOTA_UBI_MTD_NUM_PATH "/sys/devices/virtual/ubi/ubi0/mtd_num"
#define FOTA_MTD_SIZE_PATH_FMT "/sys/devices/platform/spi-nand-dt/mtd/mtd%d/size"

// RAM working files.
#define FOTA_SHM_DIR "/dev/shm/"
#define FOTA_SHM_NEW_FMT "/dev/shm/new_%s.bin"
#define FOTA_SHM_OLD_FMT "/dev/shm/old_%s.bin"
#define FOTA_SHM_PATCH_FMT "/dev/shm/%s.patch"
#define FOTA_SHM_OVERRIDE_GZ_PATH "/dev/shm/new.gz"
#define FOTA_SHM_OVERRIDE_PATH "/dev/shm/new"

// MTD partition names the agent addresses.
#define FOTA_PART_UBOOT "uboot"
#define FOTA_PART_UBOOT_MIRROR "uboot-mirr"
#define FOTA_PART_ROOTFS "rootfs"
#define FOTA_PART_ROOTFS_MIRROR "rootfs-mirror"
