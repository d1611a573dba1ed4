/* Sleeps are recorded and skipped: the agent's waits (a reboot to come, a
 * retry's pause) cost the simulated device no time. Part of the host shim
 * and of the guest shim of an ARM program. */
#include "shim.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

unsigned int sleep(unsigned int seconds) {
    sleep_event("sleep", seconds);
    return 0;
}

int usleep(useconds_t usec) {
    sleep_event("usleep", usec);
    return 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    unsigned long long ns = req ? (unsigned long long)req->tv_sec * 1000000000ull + (unsigned long long)req->tv_nsec : 0;
    sleep_event("nanosleep", ns);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    (void)clock;
    (void)flags;
    return nanosleep(req, rem) == 0 ? 0 : errno;
}

int pause(void) {
    if (reboot_requested()) sleep_event("pause", 0);
    hold_forever();
    return -1;
}
