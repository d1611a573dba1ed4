// The three update flows: run the loop over their image table, store the
// outcome and prepare the next boot. None of them reboots.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fota/dua.h"
#include "fota/flag_store.h"
#include "fota/log.h"
#include "fota/platform.h"
#include "fota/status.h"

// Stores the outcome, then drops the finished bits the loop kept for it.
static int store_outcome(int status) {
    int r = kvo_dua_set_update_status(status);
    kvo_dua_clear_updated_status();
    return r;
}

int kvo_dua_system_update() {
    const char* tag = "kvo_dua_system_update";
    log_message(tag, "kvo_dua_system_update start\n");
    // Status 2 means this update is done and only the ending was cut off:
    // running the patches again would apply them to images already new.
    if (kvo_dua_get_update_status() == UPDATE_STATUS_SYSTEM_DONE) {
        kvo_dua_clear_updated_status();
        log_message(tag, "update status is 2, system update already done, skip it\n");
        puts("update status is 2, system update already done, skip it");
        return 0;
    }
    if (kvo_dua_update(system_image_table, 0) < 0) {
        log_message(tag, "update system error\n");
        puts("update system error");
        store_outcome(UPDATE_STATUS_SYSTEM_FAILED);
    } else if (store_outcome(UPDATE_STATUS_SYSTEM_DONE) < 0) {
        log_message(tag, "set update status error\n");
        puts("set update status error");
    } else {
        fputs("kvo_dua_system_update end \n", stderr);
        log_message(tag, "kvo_dua_system_update end\n");
        puts("kvo_dua_system_update end");
        return 0;
    }
    set_boot_mode(BACKUP_SYSTEM);
    puts("wep set BACKUP_SYSTEM to flash");
    return -1;
}

// The failure tail of both recovery flows; vendor_calls is false for the
// recovery kernel flow, which clears the flag file without them.
static int recovery_failed(const char* tag, bool vendor_calls) {
    kvo_dua_set_reco_status(0);
    if (vendor_calls) {
        fota_syscall(1);
        fota_syscall(0);
    }
    int w = kvo_set_fota_update_flag(FOTA_FLAG_CLEAR);
    if (vendor_calls) fota_syscall(0);
    if (w < 0)
        log_message(tag, "error0: kvo_dua_recoveryfs_update kvo_set_fota_update_flag faild: %d %s\n", w,
                    strerror(errno));
    log_message(tag, "kvo_dua_recoveryfs_update error\n");
    puts("kvo_dua_recoveryfs_update error");
    log_message(tag, "recovery update failed! Now will reboot to try to update again!\n");
    puts("recovery update failed! Now will reboot to try to update again!");
    close_and_release_message_file();
    return -1;
}

int wep_dua_recoveryfs_update() {
    const char* tag = "wep_dua_recoveryfs_update";
    log_message(tag, "wep_dua_recoveryfs_update start\n");
    kvo_dua_set_reco_status(1);
    if (kvo_dua_update(recovery_image_table, 0) < 0) {
        log_message(tag, "update recoveryfs error\n");
        puts("update recoveryfs error");
        store_outcome(UPDATE_STATUS_RECOVERY_FAILED);
        return recovery_failed(tag, true);
    }
    kvo_dua_set_reco_status(0);
    // The hand-over comes before the status that claims it: a cut in between
    // leaves the verified status with the recovery system asked for, which
    // goes on, instead of status 4 with nothing pending, which no start takes
    // up. A hand-over that fails is a failed recovery update.
    if (write_fota_flag_confirmed(FOTA_FLAG_RECOVERY, tag) < 0) {
        store_outcome(UPDATE_STATUS_RECOVERY_FAILED);
        return recovery_failed(tag, true);
    }
    if (store_outcome(UPDATE_STATUS_RECOVERY_DONE) < 0) {
        log_message(tag, "set update status error\n");
        puts("set update status error");
        return recovery_failed(tag, true);
    }
    log_message(tag, "recoveryfs update end\n");
    log_message(tag, "recovery update success! Now will reboot to enter recovery system!\n");
    puts("recoveryfs update end");
    puts("recovery update success! Now will reboot to enter recovery system!");
    close_and_release_message_file();
    return 0;
}

int wep_dua_recovery_kernel_update() {
    const char* tag = "wep_dua_recovery_kernel_update";
    log_message(tag, "wep_dua_recovery_kernel_update start\n");
    if (kvo_dua_update(recovery_kernel_image_table, 0) < 0) {
        log_message(tag, "update recovery kernel error\n");
        puts("update recovery kernel error");
        store_outcome(UPDATE_STATUS_RECOVERY_FAILED);
        return recovery_failed(tag, false);
    }
    kvo_dua_set_reco_status(0);
    if (store_outcome(UPDATE_STATUS_SYSTEM_DONE) < 0) {
        log_message(tag, "set update status error\n");
        puts("set update status error");
        return recovery_failed(tag, false);
    }
    puts("recovery kernel update end...");
    puts("recovery update success! Now will reboot to enter normal system!");
    close_and_release_message_file();
    return 0;
}
