// Values that the agent stores between runs.
#pragma once

// Update status file values.
enum update_status {
    UPDATE_STATUS_NONE = -1,
    UPDATE_STATUS_VERIFY_OK = 0,
    UPDATE_STATUS_VERIFY_FAILED = 1,
    UPDATE_STATUS_SYSTEM_DONE = 2,
    UPDATE_STATUS_SYSTEM_FAILED = 3,
    UPDATE_STATUS_RECOVERY_DONE = 4,
    UPDATE_STATUS_RECOVERY_FAILED = 5,
    UPDATE_STATUS_CLEARED = 6,
    UPDATE_STATUS_REQUESTED = 7,
};

// Boot-mode byte values.
enum boot_mode {
    NORMAL_SYSTEM = 0,
    RECOVERY_SYSTEM = 1,
    BACKUP_SYSTEM = 2,
};

// FOTA flag file kinds; any other kind clears the file.
enum fota_flag_kind {
    FOTA_FLAG_RECOVERY = 0,
    FOTA_FLAG_CLEAR = 1,
    FOTA_BOOT_RECOVERY_FAIL = 2,
};

#define FOTA_FLAG_FILE_SIZE 32
#define FOTA_FLAG_RECOVERY_TEXT "FOTA-RECOVERY"
#define FOTA_FLAG_POWER_FAIL_TEXT "FOTA-POWER-FAIL"
