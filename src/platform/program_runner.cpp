// The one place that starts other programs.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "fota/platform.h"

extern char** environ;

int run_shell(const char* command_line) {
    return system(command_line);
}

int run_argv(const char* const argv[]) {
    pid_t pid;
    // posix_spawnp takes char* const[]; the strings are not modified.
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) return RUN_NOT_STARTED;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return RUN_NOT_STARTED;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
