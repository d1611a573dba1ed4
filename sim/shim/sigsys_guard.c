/* The write filter's SIGSYS handler stays in place: a program that takes
 * every signal for itself (qemu-user, which runs the 32-bit ARM agent, sets a
 * handler for each one) would otherwise turn the filter's trap into its own
 * signal and die of it. A change of SIGSYS's action once the handler is in
 * place is answered as done and not made, and no handler's mask blocks
 * SIGSYS (as keep_sigsys does for the signal masks). */
#include "shim.h"

#include <signal.h>
#include <sys/prctl.h>

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    REAL(sigaction);
    struct sigaction copy;
    if (act && sig == SIGSYS && prctl(PR_GET_SECCOMP) == 2) {
        struct sigaction cur;
        if (real_sigaction(SIGSYS, NULL, &cur) == 0 && (cur.sa_flags & SA_SIGINFO)) {
            if (old) *old = cur;
            return 0;
        }
    }
    if (act && sigismember(&act->sa_mask, SIGSYS)) {
        copy = *act;
        sigdelset(&copy.sa_mask, SIGSYS);
        act = &copy;
    }
    return real_sigaction(sig, act, old);
}
