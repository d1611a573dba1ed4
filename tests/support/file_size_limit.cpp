/*
 * Lowers RLIMIT_FSIZE either for the life of a FileSizeLimit object or inside a forked child,
 * whose exit code and output travel back to the parent.
 */
#include "file_size_limit.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "state_files.h"

namespace testutil {

FileSizeLimit::FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit lim = saved_;
    lim.rlim_cur = limit;
    // SIGXFSZ is ignored before the limit drops, because its default action ends the process on a
    // write past the limit.
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
}

static std::string drain(int fd) {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

LimitedRun run_with_file_size_limit(rlim_t limit, int (*fn)()) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {-100, "", "pipe failed"};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close_test_log();
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        FileSizeLimit limited(limit);
        int rc = fn();
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xFF);
    }
    // A pipe reports end of file only when no write end is open, so the parent drops its copies
    // before draining.
    close(out[1]);
    close(err[1]);
    LimitedRun run{-100, drain(out[0]), drain(err[0])};
    int status = 0;
    waitpid(pid, &status, 0);
    // A result of -1 leaves the child as 255, and the signed cast turns it back into -1.
    if (WIFEXITED(status)) run.rc = static_cast<signed char>(WEXITSTATUS(status));
    return run;
}

}  // namespace testutil
