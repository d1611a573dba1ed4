/* Starts one program and reports its wall time, peak resident memory and
 * exit status:   fota_launch [-o OUT] -- PROGRAM [ARGS...]
 * prints "SECONDS MAXRSS_KIB STATUS" on standard output; the program's output
 * goes to OUT (default /dev/null), its standard error to /dev/null.
 *
 * The peak comes from wait4 of a fork of this small process: a child forked
 * (or vforked, as posix_spawn does) from a large bench program would report
 * the parent's pages as its own. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int usage(void) {
    fprintf(stderr, "usage: fota_launch [-o OUT] -- PROGRAM [ARGS...]\n");
    return 2;
}

int main(int argc, char** argv) {
    const char* out = "/dev/null";
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) out = argv[++i];
        else return usage();
    }
    if (i + 1 >= argc) return usage();
    char** prog = argv + i + 1;

    int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = open("/dev/null", O_WRONLY);
    if (out_fd < 0 || null_fd < 0) {
        perror("fota_launch");
        return 1;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fota_launch: fork");
        return 1;
    }
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(null_fd, 2);
        execvp(prog[0], prog);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) {
        perror("fota_launch: wait4");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%.6f %ld %d\n", seconds, ru.ru_maxrss, code);
    return 0;
}
