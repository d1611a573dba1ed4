// Vendor system call, boot-time rootfs guard, and the command runners.
#pragma once

// -1 for a mode above 2 (no call made), else 0; the call's result is ignored.
int fota_syscall(unsigned mode);

// Acts on "/cache/wep_fota/rootfs-info" at every start; may exit or reboot.
void check_rootfs_info();

// Vendor calls 1, 0, 2, then "reboot"; waits up to 60 s for the reboot to end
// the process and exits with status 1 if it does not.
[[noreturn]] void reboot_and_wait();

// Runs a fixed command line through the shell; returns system()'s result.
int run_shell(const char* command_line);

// Starts argv[0] (looked up on PATH) with the argument vector, no shell, and
// waits for it. -1 only when it could not be started; its exit status is not
// a failure.
int run_argv(const char* const argv[]);
