// The dispatcher: one command word per run, selected by prefix, and the
// endings of every command.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fota/agent.h"
#include "fota/dua.h"
#include "fota/flag_store.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "fota/records.h"
#include "fota/status.h"

#define COMMAND_BUFFER_SIZE 256

enum command {
    CMD_VERIFY,
    CMD_CLEAR_UPDATE_FLAG,
    CMD_SET_UPDATE_FLAG,
    CMD_UPDATE_RECOVERYFS,
    CMD_UPDATE_RECOVERY_KERNEL,
    CMD_UPDATE_SYSTEM,
};

struct command_word {
    const char* word;
    command cmd;
};

// Tested in this order; an argument selects the first word it begins with.
static const command_word command_table[] = {
    {"verify", CMD_VERIFY},
    {"clear_update_flag", CMD_CLEAR_UPDATE_FLAG},
    {"set_update_flag", CMD_SET_UPDATE_FLAG},
    {"update_recoveryfs", CMD_UPDATE_RECOVERYFS},
    {"update_recovery_kernel", CMD_UPDATE_RECOVERY_KERNEL},
    {"update_system", CMD_UPDATE_SYSTEM},
};

// Only the length of the table word is compared, so "verify_now" selects verify while "ver"
// selects nothing. A new word that begins with an existing one must stand before it in the table,
// or it can never be selected.
static const command_word* find_command(const char* arg) {
    for (const command_word& entry : command_table)
        if (strncmp(arg, entry.word, strlen(entry.word)) == 0) return &entry;
    return nullptr;
}

// Moves the package aside under the given suffix. The return value tells whether the rename
// worked, not how the update went, and callers pass it on as the command's result: a failed
// verification whose package was renamed ends with 0. If the rename fails, the shell's mv is
// tried, but the result is -1 whatever mv does.
int quarantine_package(char* command_buffer, const char* suffix, bool log_outcome) {
    // The array size already counts the path's terminating zero, so a suffix of up to 16
    // characters fits; snprintf would cut a longer one.
    char target[sizeof(FOTA_PACKAGE_PATH) + 16];
    snprintf(target, sizeof(target), "%s%s", FOTA_PACKAGE_PATH, suffix);
    int rc = rename(FOTA_PACKAGE_PATH, target);
    if (rc == 0) {
        // A quarantine lost in a cut would offer the package again.
        (void)sync_parent_dir(target);
        puts("backup delta.package succeed!");
        if (log_outcome) log_message("main", "backup delta.package succeed!\n");
        return 0;
    }
    puts("backup delta.package failed!");
    if (log_outcome) log_message("main", "backup delta.package failed!\n");
    snprintf(command_buffer, COMMAND_BUFFER_SIZE, "mv %s %s", FOTA_PACKAGE_PATH, target);
    (void)run_shell(command_buffer);
    return -1;
}

// The message file is closed before the reboot is requested, because the process may be ended at
// any moment after that. If the shell command returns first, the result still travels back to the
// caller.
static int reboot_sequence(int result) {
    close_and_release_message_file();
    puts("reboot...");
    sleep(2);
    (void)run_shell("reboot");
    return result;
}

static void write_banner(const char* head, int marks) {
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < marks; ++i) fputc('>', stderr);
        fputs(head, stderr);
    }
}

// Old logs are deleted before this command writes its first log line, so that its own messages are
// not removed with them. A failed check does not end in an error by itself: the package is moved
// aside and the outcome of that move is returned.
static int do_verify(char* command_buffer) {
    (void)run_shell("rm -rf " FOTA_WORK_DIR "log*");
    log_message("main", "verify start to prepare_work\n");
    (void)prepare_work(0, 0);
    if (wep_dua_verify_delta() == 0) {
        puts("delta verify is OK");
        log_message("do_verify", "delta verify is OK\n");
        return 0;
    }
    puts("delta verify is failed!!!");
    log_message("do_verify", "delta verify is failed!!!\n");
    puts("backup verify failed package for analyse");
    log_message("main", "backup verify failed package for analyse\n");
    return quarantine_package(command_buffer, FOTA_VERIFY_FAILED_SUFFIX, true);
}

static int do_clear_update_flag() {
    log_message("main", "clear update result start to prepare_work\n");
    (void)prepare_work(1, 0);
    return kvo_dua_set_update_status(UPDATE_STATUS_CLEARED);
}

static int do_set_update_flag() {
    // A finished update (2) or no usable status (-1) is not requested again;
    // this declines before any message file is opened.
    int status = kvo_dua_get_update_status();
    if (status == UPDATE_STATUS_NONE || status == UPDATE_STATUS_SYSTEM_DONE) {
        // The declined case still writes the status: after a finished update it is set to none, so
        // a repeated request is declined again by the same test. The value returned is that of
        // this write.
        int r = kvo_dua_set_update_status(UPDATE_STATUS_NONE);
        log_message("main", "update status:%d, return\n", status);
        printf("update status:%d, return\n", status);
        return r;
    }
    log_message("main", "set update result start to prepare_work\n");
    (void)prepare_work(1, 0);
    return kvo_dua_set_update_status(UPDATE_STATUS_REQUESTED);
}

static int do_update_recoveryfs(char* command_buffer) {
    log_message("main", "update recoveryfs start to prepare_work\n");
    (void)prepare_work(0, 1);
    // The boot mode is stored before the update starts, and this function does not change it back
    // on success or on failure.
    set_boot_mode(BACKUP_SYSTEM);
    puts("wep set BACKUP_SYSTEM to flash");
    write_banner("Begin to update recoveryfs................\n", 36);
    // A successful update ends with 4. A failure replaces it with the quarantine's result, 0 or
    // -1, so the two outcomes stay distinguishable.
    int result = 4;
    if (wep_dua_recoveryfs_update() != 0) {
        puts("Recovery update failed!Backup package for analyse");
        log_message("main", "Recovery update failed!Backup package for analyse\n");
        result = quarantine_package(command_buffer, FOTA_RECO_FAILED_SUFFIX, true);
    }
    return reboot_sequence(result);
}

static int do_update_recovery_kernel(char* command_buffer) {
    log_message("main", "update recovery kernel start to prepare_work\n");
    (void)prepare_work(0, 1);
    int result = wep_dua_recovery_kernel_update();
    // Only a negative value is a failure here; zero or a positive value is returned unchanged as
    // the command's result. The recoveryfs command, by contrast, treats any nonzero value as a
    // failure.
    if (result < 0) {
        puts("Recovery update failed!Backup package for analyse");
        log_message("main", "Recovery update failed!Backup package for analyse\n");
        result = quarantine_package(command_buffer, FOTA_RECO_FAILED_SUFFIX, true);
    }
    return reboot_sequence(result);
}

// Shared ending for each way the system update can stop short. It settles what the next boot does
// before it touches the package, so a cut during the quarantine finds the flag write already
// attempted. The reboot itself is left to do_update_system.
static int update_system_failed(char* command_buffer) {
    const char* tag = "do_update_system";
    // The file-level delta began and did not finish: the root filesystem is
    // half changed. The power-fail flag makes the next boot come up from the
    // mirror, where the rootfs guard copies it back, so the main system never
    // runs a half-changed tree.
    const bool tree_changed = rootfs_marker_says("recovery rootfs");
    if (tree_changed) {
        log_message(tag, "the root filesystem was changed part-way, the next boot puts its mirror back\n");
        puts("the root filesystem was changed part-way, the next boot puts its mirror back");
    }
    fota_syscall(1);
    fota_syscall(0);
    // If the tree was not touched, the flag is cleared so that the main system starts as usual;
    // otherwise the recovery flag is written.
    int w = kvo_set_fota_update_flag(tree_changed ? FOTA_BOOT_RECOVERY_FAIL : FOTA_FLAG_CLEAR);
    fota_syscall(0);
    // A failed flag write is reported only: the package is still quarantined and the caller still
    // reboots.
    if (w != 0) {
        log_message(tag, "error0: kvo_set_fota_update_flag is error\n");
        puts("error0: kvo_set_fota_update_flag is error");
    }
    log_message(tag, "system update failed! Now will reboot to main system!\n");
    puts("system update failed! Now will reboot to main system!");
    close_and_release_message_file();
    puts("System update failed!Backup package for analyse");
    // The message file was closed just above, so the quarantine is told to print its outcome to
    // the console without logging it.
    return quarantine_package(command_buffer, FOTA_SYSTEM_FAILED_SUFFIX, false);
}

// 0 when the system was updated and the flag file confirmed clear; otherwise
// the result of the failure ending.
static int run_system_update(char* command_buffer) {
    const char* tag = "do_update_system";
    int status = kvo_dua_get_update_status();
    // Having nothing to do also takes the failure ending, so the flag is written and the package
    // is moved aside even though no update was tried.
    if (status == UPDATE_STATUS_NONE || status == UPDATE_STATUS_CLEARED) {
        log_message(tag, "No need to update system\n");
        puts("No need to update system");
        return update_system_failed(command_buffer);
    }
    if (kvo_dua_system_update() != 0) {
        log_message(tag, "update system is error\n");
        puts("update system is error");
        return update_system_failed(command_buffer);
    }
    log_message(tag, "update system is OK\n");
    puts("update system is OK");
    log_message(tag, "get update status is %d\n", kvo_dua_get_update_status());
    set_boot_mode(NORMAL_SYSTEM);
    puts("wep set NORMAL_SYSTEM to flash");
    log_message(tag, "wep set NORMAL_SYSTEM to flash\n");
    // Confirmed once the flag file no longer asks for the recovery system.
    if (write_fota_flag_confirmed(FOTA_FLAG_CLEAR, tag) != 0) return update_system_failed(command_buffer);
    // Reached only with the flag file confirmed clear. If that confirmation fails, even an update
    // that was reported OK takes the failure ending.
    log_message(tag, "system update success! Now will reboot to main system!\n");
    puts("system update success! Now will reboot to main system!");
    return 0;
}

static int do_update_system(char* command_buffer) {
    log_message("main", "update system start to prepare_work\n");
    (void)prepare_work(0, 0);
    write_banner("Begin to update system................\n", 31);
    int result = run_system_update(command_buffer);
    // The read's return value is ignored. The preset 0xFF gives the two messages below a defined
    // value if nothing is stored.
    unsigned char boot_mode = 0xFF;
    (void)wep_get_flag_from_flash(FOTA_FLAG_STORE_NAME, FOTA_BOOT_MODE_OFFSET, &boot_mode, 1);
    printf("wep_get_flag_from_flash:0x%x\n", boot_mode);
    log_message("main", "wep_get_flag_from_flash:0x%x\n", boot_mode);
    // Success and failure both reboot; they differ in the flags left behind and in the result.
    return reboot_sequence(result);
}

static int run_command(command cmd, char* command_buffer) {
    switch (cmd) {
        case CMD_VERIFY:
            return do_verify(command_buffer);
        case CMD_CLEAR_UPDATE_FLAG:
            return do_clear_update_flag();
        case CMD_SET_UPDATE_FLAG:
            return do_set_update_flag();
        case CMD_UPDATE_RECOVERYFS:
            return do_update_recoveryfs(command_buffer);
        case CMD_UPDATE_RECOVERY_KERNEL:
            return do_update_recovery_kernel(command_buffer);
        case CMD_UPDATE_SYSTEM:
            return do_update_system(command_buffer);
    }
    // The switch has no default, so a compiler can warn when a new command lacks a case; this line
    // answers only for a value outside the enumeration.
    return -1;
}

int wep_fota_reco_main(int argc, char** argv) {
    char command_buffer[COMMAND_BUFFER_SIZE];
    memset(command_buffer, 0, sizeof(command_buffer));
    // Console lines keep their order with the shell commands' output and
    // survive a reboot that ends the process.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Null covers a wrong argument count as well as an unknown word; the two are told apart again
    // further down.
    const command_word* entry = argc == 2 && argv[1] != nullptr ? find_command(argv[1]) : nullptr;
    // Reading the package has no side effect: verify's read runs while the
    // remounts and the guard do.
    if (entry != nullptr && entry->cmd == CMD_VERIFY) wep_verify_read_early(FOTA_PACKAGE_PATH);
    puts(">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<");
    (void)run_shell("mount -o remount, rw /");
    (void)run_shell("mount -o remount, rw /mnt/imagefs");
    // This runs before any command, and even before a bad argument is reported. It can end the
    // process with exit(1) or request a reboot, in which case the command is not carried out.
    check_rootfs_info();

    int result = -1;
    if (argc != 2 || argv[1] == nullptr) {
        puts("Input error!");
        log_message("main", "Input error!\n");
    } else if (entry == nullptr) {
        sleep(1);
        log_message("main", "Input error!\n");
        puts("Input error!");
    } else {
        result = run_command(entry->cmd, command_buffer);
    }
    // Commands that reboot have already closed the message file in reboot_sequence; this call
    // serves verify, the two flag commands and input errors.
    close_and_release_message_file();
    return result;
}
