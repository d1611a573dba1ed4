/* Program starts: every exec, spawn, system() and popen() goes to the host program
 * that stands for the name (host_exec.h), through the host's loader, with
 * the shim preloaded again. The C library's own exec paths (system's
 * /bin/sh, execvp's search) call the kernel directly, so each entry point
 * is taken here. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_exec.h"

/* Resolves a requested program name to a host path and a rewritten argument list, then hands both
   to the C library's real execve or posix_spawn. The exec family funnels into exec_mapped, while
   the spawn calls, system() and popen() funnel into spawn_mapped; both helpers pass the call
   through unchanged when g.host_libs is empty. popen() records its shell's pid in a table guarded
   by a mutex, and pclose() looks the stream up there to know which child to wait for. */
extern char** environ;

/* Leaves the closing NULL out of the count, and takes a null vector as empty. */
static size_t count(char* const v[]) {
    size_t n = 0;
    while (v && v[n]) ++n;
    return n;
}

/* The caller's PATH, as the C library searches it (its default when unset). */
static const char* search_path(void) {
    /* Only an unset PATH gets the default; one that is set but empty is returned as it is. */
    const char* p = getenv("PATH");
    return p ? p : "/bin:/usr/bin";
}

/* Returns only on failure, with -1 and errno set, as execve does. A nonzero `search` looks `file`
   up along the caller's PATH, not the one in `envp`. */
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
    /* count() leaves out the terminator, so SIM_EXEC_EXTRA has to cover it as well as the words
       put in front. */
    char* mapped[count(argv) + SIM_EXEC_EXTRA];
    sim_exec_argv(&x, g.host_libs, argv, mapped);
    sim_exec_trace(file, argv);
    /* Needed here and not in spawn_mapped, because a successful exec replaces this process and
       nothing after it would run. */
    files_before_exec();
    return real_execve(sim_exec_path(&x), mapped, envp);
}

/* Follows posix_spawn's convention: the error number is the return value, and callers must not
   look for it in errno. */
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
    sim_exec_trace(file, argv);
    /* The search is already done by sim_exec_resolve, so the plain form serves posix_spawnp too. */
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
/* The arguments are walked twice, first to size the array and then to fill it. For execl(p, "ls",
   "-l", NULL), n ends at 2, argv has 3 slots, and the fill loop copies "-l" and the NULL. Having
   consumed the NULL, the next va_arg is execle's environment. */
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
    /* A null command asks whether a shell is available; nonzero means yes. */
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
    /* Blocked before the spawn, so that a SIGCHLD handler of the caller cannot reap the shell
       ahead of the waitpid below. */
    sigprocmask(SIG_BLOCK, &child, &old_mask);
    sigemptyset(&defaults);
    /* Ignored signals stay ignored across an exec, so the shell would inherit the SIG_IGN set
       above. Resetting to default is limited to signals the caller was not ignoring itself; one it
       ignored stays ignored in the shell. */
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    /* The caller's mask from before the block, or the shell would start with SIGCHLD blocked. */
    posix_spawnattr_setsigmask(&attr, &old_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)command, NULL};
    pid_t pid;
    /* A wait status, not an exit code: WEXITSTATUS gives 127. It stands if the spawn fails, and
       waitpid overwrites it otherwise. */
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
    /* Unblocked last, once the shell has been reaped and the caller's handlers are back. */
    sigprocmask(SIG_SETMASK, &old_mask, NULL);
    return status;
}

/* popen and pclose: the host's shell as system() runs it, with one end of a
 * pipe as the caller's stream. */
#define MAX_POPENED 64
/* A slot is free when its stream is NULL, and its pid counts only while the stream is set. Access
   needs g_popen_lock. */
static struct {
    FILE* stream;
    pid_t pid;
} g_popened[MAX_POPENED];
static pthread_mutex_t g_popen_lock = PTHREAD_MUTEX_INITIALIZER;

FILE* popen(const char* command, const char* type) {
    if (!g.host_libs[0]) {
        REAL(popen);
        return real_popen(command, type);
    }
    int reading = type[0] == 'r';
    /* Accepts exactly "r", "w", "re" and "we". */
    if ((type[0] != 'r' && type[0] != 'w') || (type[1] && strcmp(type + 1, "e") != 0)) {
        errno = EINVAL;
        return NULL;
    }
    int ends[2];
    /* Close-on-exec on both ends leaves the shell with just the copy that dup2 makes on its stdin
       or stdout. */
    if (pipe2(ends, O_CLOEXEC) != 0) return NULL;
    int mine = ends[reading ? 0 : 1], theirs = ends[reading ? 1 : 0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, theirs, reading ? 1 : 0);
    /* Held across the spawn, so the chosen slot stays free and the list of streams to close stays
       true until the new entry is stored. */
    pthread_mutex_lock(&g_popen_lock);
    int slot = -1;
    for (int i = 0; i < MAX_POPENED; ++i) {
        if (!g_popened[i].stream) {
            if (slot < 0) slot = i;
        } else {
            /* The streams of earlier calls stay out of the new shell. */
            posix_spawn_file_actions_addclose(&fa, fileno(g_popened[i].stream));
        }
    }
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)command, NULL};
    pid_t pid;
    /* With all 64 slots taken no shell is started, since pclose could not find its pid later. */
    int err = slot < 0 ? EMFILE : spawn_mapped(&pid, SIM_HOST_DIR "/bin/sh", 0, &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    /* While this process held the shell's end open, a reader would never see end of file. */
    close(theirs);
    FILE* stream = err ? NULL : fdopen(mine, reading ? "r" : "w");
    if (stream) {
        /* The pipe was made close-on-exec, so without "e" the flag is cleared again. */
        if (!strchr(type, 'e')) fcntl(mine, F_SETFD, 0);
        g_popened[slot].stream = stream;
        g_popened[slot].pid = pid;
    }
    pthread_mutex_unlock(&g_popen_lock);
    if (!stream) {
        /* The shell started but fdopen failed: it is killed and reaped so no zombie remains. errno
           is saved first, as the cleanup calls may change it. */
        if (!err) {
            err = errno;
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
        close(mine);
        errno = err;
    }
    return stream;
}

int pclose(FILE* stream) {
    pid_t pid = -1;
    pthread_mutex_lock(&g_popen_lock);
    for (int i = 0; i < MAX_POPENED; ++i)
        if (g_popened[i].stream == stream) {
            pid = g_popened[i].pid;
            /* The slot is released under the lock, before the wait, so other threads can use popen
               while this shell finishes. */
            g_popened[i].stream = NULL;
        }
    pthread_mutex_unlock(&g_popen_lock);
    if (pid < 0) { /* a stream of the C library's own popen */
        REAL(pclose);
        return real_pclose(stream);
    }
    /* Closed before waiting: this flushes buffered output and gives a shell reading the pipe its
       end of file. Waiting first could block forever. */
    fclose(stream);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}
