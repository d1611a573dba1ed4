/* Program starts: every exec, spawn and system() goes to the host program
 * that stands for the name (host_exec.h), through the host's loader, with
 * the shim preloaded again. The C library's own exec paths (system's
 * /bin/sh, execvp's search) call the kernel directly, so each entry point
 * is taken here. */
#include "shim.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_exec.h"

extern char** environ;

static size_t count(char* const v[]) {
    size_t n = 0;
    while (v && v[n]) ++n;
    return n;
}

/* The caller's PATH, as the C library searches it (its default when unset). */
static const char* search_path(void) {
    const char* p = getenv("PATH");
    return p ? p : "/bin:/usr/bin";
}

static int exec_mapped(const char* file, int search, char* const argv[], char* const envp[]) {
    REAL(execve);
    if (!g.host_libs[0]) {
        REAL(execvpe);
        return search ? real_execvpe(file, argv, envp) : real_execve(file, argv, envp);
    }
    struct sim_exec x;
    int err = sim_exec_resolve(file, search ? search_path() : NULL, &x);
    if (err) {
        errno = err;
        return -1;
    }
    char* mapped[count(argv) + SIM_EXEC_EXTRA];
    sim_exec_argv(&x, g.host_libs, argv, mapped);
    return real_execve(sim_exec_path(&x), mapped, envp);
}

static int spawn_mapped(pid_t* pid, const char* file, int search, const posix_spawn_file_actions_t* fa,
                        const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    REAL(posix_spawn);
    if (!g.host_libs[0]) {
        REAL(posix_spawnp);
        return (search ? real_posix_spawnp : real_posix_spawn)(pid, file, fa, attr, argv, envp);
    }
    struct sim_exec x;
    int err = sim_exec_resolve(file, search ? search_path() : NULL, &x);
    if (err) return err;
    char* mapped[count(argv) + SIM_EXEC_EXTRA];
    sim_exec_argv(&x, g.host_libs, argv, mapped);
    return real_posix_spawn(pid, sim_exec_path(&x), fa, attr, mapped, envp);
}

int execve(const char* path, char* const argv[], char* const envp[]) { return exec_mapped(path, 0, argv, envp); }
int execv(const char* path, char* const argv[]) { return exec_mapped(path, 0, argv, environ); }
int execvp(const char* file, char* const argv[]) { return exec_mapped(file, 1, argv, environ); }
int execvpe(const char* file, char* const argv[], char* const envp[]) { return exec_mapped(file, 1, argv, envp); }

/* The list forms: the arguments up to the NULL, then (execle) the environment. */
#define EXEC_LIST(name, search, has_env)                                  \
    int name(const char* path, const char* arg, ...) {                    \
        va_list ap;                                                       \
        size_t n = 1;                                                     \
        va_start(ap, arg);                                                \
        while (va_arg(ap, char*)) ++n;                                    \
        va_end(ap);                                                       \
        char* argv[n + 1];                                                \
        argv[0] = (char*)arg;                                             \
        va_start(ap, arg);                                                \
        for (size_t i = 1; i <= n; ++i) argv[i] = va_arg(ap, char*);      \
        char* const* envp = has_env ? va_arg(ap, char* const*) : environ; \
        va_end(ap);                                                       \
        return exec_mapped(path, search, argv, envp);                     \
    }
EXEC_LIST(execl, 0, 0)
EXEC_LIST(execlp, 1, 0)
EXEC_LIST(execle, 0, 1)

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[]) {
    return spawn_mapped(pid, path, 0, fa, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* attr,
                 char* const argv[], char* const envp[]) {
    return spawn_mapped(pid, file, 1, fa, attr, argv, envp);
}

/* As the C library's: the shell with "-c", SIGINT and SIGQUIT ignored and
 * SIGCHLD blocked while it runs, status 127 when it cannot start. */
int system(const char* command) {
    if (!g.host_libs[0]) {
        REAL(system);
        return real_system(command);
    }
    if (!command) return 1;
    struct sigaction ignore, old_int, old_quit;
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = 0;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t child, old_mask, defaults;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &old_mask);
    sigemptyset(&defaults);
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &old_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)command, NULL};
    pid_t pid;
    int status = 127 << 8;
    /* The host's shell, whether or not the device's tree has one. */
    if (spawn_mapped(&pid, SIM_HOST_DIR "/bin/sh", 0, NULL, &attr, argv, environ) == 0)
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) {
                status = -1;
                break;
            }
    posix_spawnattr_destroy(&attr);
    sigaction(SIGINT, &old_int, NULL);
    sigaction(SIGQUIT, &old_quit, NULL);
    sigprocmask(SIG_SETMASK, &old_mask, NULL);
    return status;
}
