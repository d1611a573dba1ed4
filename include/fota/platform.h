// The platform the agent runs on: starting programs, the vendor system call
// and the reboot. Every program the agent starts goes through this module.
#pragma once

// The cores this process may run on (its affinity), at least 1: the applier
// and the verifier spread their work over threads only where there are two.
int usable_cores();

// -1 for a mode above 2 (no call made), else 0; the call's result is ignored.
int fota_syscall(unsigned mode);

// Vendor calls 1, 0, 2, then "reboot"; waits up to 60 s for the reboot to end
// the process and exits with status 1 if it does not.
[[noreturn]] void reboot_and_wait();

// Runs one of the agent's fixed command lines through the shell; returns
// system()'s result. Never given text from the package.
int run_shell(const char* command_line);

// The child could not be started (or not waited for).
#define RUN_NOT_STARTED (-1)

// Starts argv[0] (looked up on PATH) with the argument vector, no shell, and
// waits for it. RUN_NOT_STARTED, or the child's exit status (0-255; 128 plus
// the signal number when a signal ended it).
int run_argv(const char* const argv[]);
