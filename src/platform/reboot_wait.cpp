// The one way the agent reboots in the middle of a command.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fota/platform.h"
#include "fota/log.h"

#define FOTA_REBOOT_WAIT_SECONDS 60

void reboot_and_wait() {
    fota_syscall(1);
    fota_syscall(0);
    fota_syscall(2);
    // The reboot may end us at any moment: nothing buffered may be lost.
    fflush(nullptr);
    run_shell("reboot");
    for (int i = 0; i < FOTA_REBOOT_WAIT_SECONDS; i++) sleep(1);
    // Returning would let the caller go on as if the reboot had happened.
    puts("reboot did not come within 60 seconds, exit!");
    log_message("reboot_and_wait", "reboot did not come within 60 seconds, exit!\n");
    exit(1);
}
