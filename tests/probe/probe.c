/* Performs platform actions on request, one result line each, so the
 * simulator's tests can see what a program inside the sandbox sees.
 *   probe ACTION ARGS... [-- ACTION ARGS...]...
 * Result lines: "ok", "ok VALUE..." or "error ERRNO_NAME". Actions taking a
 * program and its arguments (spawn, spawnp) take the rest up to "--". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fota/mtd_abi.h"

static const char* err_name(int e) {
    switch (e) {
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case ENOENT: return "ENOENT";
    case EROFS: return "EROFS";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOSPC: return "ENOSPC";
    case EBADF: return "EBADF";
    case ENOTTY: return "ENOTTY";
    case ENOEXEC: return "ENOEXEC";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ENETUNREACH: return "ENETUNREACH";
    case ENOSYS: return "ENOSYS";
    case ENODEV: return "ENODEV";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EFAULT: return "EFAULT";
    default: return strerror(e);
    }
}

static int result(int ok) {
    if (ok) printf("ok\n");
    else printf("error %s\n", err_name(errno));
    fflush(stdout);
    return 0;
}

static unsigned long long num(const char* s) { return strtoull(s, NULL, 0); }

extern char** environ;

/* spawn/spawnp PROGRAM ARGS...: prints the exit status, or the spawn's error.
 * With `out`, the program's stdout is `out`, opened by the spawn with O_TRUNC. */
static int spawn(char** a, int n, int search, const char* out) {
    char* argv[64];
    int k = 0;
    for (int i = 1; i < n && k < 63; ++i) argv[k++] = a[i];
    argv[k] = NULL;
    pid_t pid;
    int st = 0;
    fflush(stdout);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = (search ? posix_spawnp : posix_spawn)(&pid, a[1], &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
        errno = err;
        return result(0), n - 1;
    }
    waitpid(pid, &st, 0);
    printf("ok %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    fflush(stdout);
    return n - 1;
}

/* MEMERASE with 64-bit offsets, as the kernel defines it. */
struct erase64 {
    uint64_t start, length;
};
#define MEMERASE64 _IOW('M', 20, struct erase64)

/* A file of `len` bytes of `byte` to copy from; its descriptor. */
static int source_file(size_t len, int byte) {
    int fd = open("/tmp/.probe-source", O_RDWR | O_CREAT | O_TRUNC, 0600);
    char buf[4096];
    memset(buf, byte, sizeof buf);
    for (size_t done = 0; fd >= 0 && done < len; done += sizeof buf)
        if (write(fd, buf, len - done < sizeof buf ? len - done : sizeof buf) < 0) return -1;
    if (fd >= 0) lseek(fd, 0, SEEK_SET);
    return fd;
}

/* One write of len bytes of `byte` at off through the named path; the bytes
 * written, or -1 and errno. */
static long write_via(const char* how, int fd, off_t off, size_t len, unsigned char* buf, int byte) {
    size_t half = len / 2;
    struct iovec two[2] = {{buf, half}, {buf + half, len - half}};
    if (!strcmp(how, "write") || !strcmp(how, "append") || !strcmp(how, "fcntl-append")) return lseek(fd, off, SEEK_SET) < 0 ? -1 : write(fd, buf, len);
    if (!strcmp(how, "writev")) return lseek(fd, off, SEEK_SET) < 0 ? -1 : writev(fd, two, 2);
    if (!strcmp(how, "pwrite")) return pwrite(fd, buf, len, off);
    if (!strcmp(how, "pwritev")) return pwritev(fd, two, 2, off);
    if (!strcmp(how, "pwritev2")) return pwritev2(fd, two, 2, off, 0);
    if (!strcmp(how, "pwritev2-at-position")) return lseek(fd, off, SEEK_SET) < 0 ? -1 : pwritev2(fd, two, 2, -1, 0);
    if (!strcmp(how, "pwritev2-append")) return pwritev2(fd, two, 2, off, RWF_APPEND);
    if (!strcmp(how, "sendfile") || !strcmp(how, "copy_file_range")) {
        int src = source_file(len, byte);
        loff_t at = off;
        long r = src < 0 ? -1
                 : how[0] == 's' ? (lseek(fd, off, SEEK_SET) < 0 ? -1 : sendfile(fd, src, NULL, len))
                                 : copy_file_range(src, NULL, fd, &at, len, 0);
        int e = errno;
        if (src >= 0) close(src);
        errno = e;
        return r;
    }
    if (!strcmp(how, "splice")) { /* through a pipe, which holds 64 KiB */
        int p[2];
        loff_t at = off;
        if (pipe(p) < 0 || write(p[1], buf, len) < 0) return -1;
        long r = splice(p[0], NULL, fd, &at, len, 0);
        int e = errno;
        close(p[0]);
        close(p[1]);
        errno = e;
        return r;
    }
    if (!strcmp(how, "mmap") || !strcmp(how, "mmap-raw")) { /* shared; mmap-raw bypasses the C library's symbol */
        void* m = how[4] ? (void*)syscall(SYS_mmap, NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off)
                         : mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
        if (m == MAP_FAILED) return -1;
        memcpy(m, buf, len);
        msync(m, len, MS_SYNC);
        munmap(m, len);
        return (long)len;
    }
    if (!strcmp(how, "fallocate")) /* punching a hole writes zeros */
        return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, (off_t)len) < 0 ? -1 : (long)len;
    if (!strcmp(how, "aio")) {
        aio_context_t ctx = 0;
        if (syscall(SYS_io_setup, 1, &ctx) < 0) return -1;
        struct iocb cb;
        memset(&cb, 0, sizeof cb);
        cb.aio_lio_opcode = IOCB_CMD_PWRITE;
        cb.aio_fildes = (uint32_t)fd;
        cb.aio_buf = (uint64_t)(uintptr_t)buf;
        cb.aio_nbytes = len;
        cb.aio_offset = off;
        struct iocb* list[1] = {&cb};
        struct io_event ev;
        long r = syscall(SYS_io_submit, ctx, 1, list);
        if (r == 1) r = syscall(SYS_io_getevents, ctx, 1, 1, &ev, NULL) == 1 ? (long)ev.res : -1;
        syscall(SYS_io_destroy, ctx);
        return r;
    }
    if (!strcmp(how, "io_uring")) { /* set up only: a ring that exists would write */
        struct io_uring_params prm;
        memset(&prm, 0, sizeof prm);
        long ring = syscall(SYS_io_uring_setup, 4, &prm);
        if (ring >= 0) close((int)ring);
        return ring < 0 ? -1 : (long)len;
    }
#if defined(__x86_64__)
    if (!strcmp(how, "int80")) { /* the 32-bit write, from a buffer it can address */
        unsigned char* low = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (low == MAP_FAILED || lseek(fd, off, SEEK_SET) < 0) return -1;
        memcpy(low, buf, len);
        long r;
        __asm__ volatile("int $0x80" : "=a"(r) : "a"(4L), "b"((long)fd), "c"(low), "d"(len) : "memory");
        munmap(low, len);
        if (r < 0) errno = (int)-r;
        return r < 0 ? -1 : r;
    }
#endif
    errno = EINVAL;
    return -1;
}

/* Each action returns how many arguments it used, or -1 for a bad request. */
static int act(char** a, int n) {
    const char* op = a[0];
#define NEED(k) if (n < (k) + 1) return -1
    if (!strcmp(op, "write")) { /* write PATH TEXT: one write(2), creating or truncating */
        NEED(2);
        int fd = open(a[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int ok = fd >= 0 && write(fd, a[2], strlen(a[2])) == (ssize_t)strlen(a[2]);
        result(ok);
        if (fd >= 0) close(fd);
        return 2;
    }
    if (!strcmp(op, "append")) { /* append PATH TEXT COUNT: COUNT write calls */
        NEED(3);
        int fd = open(a[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
        int ok = fd >= 0;
        for (unsigned long long i = 0; ok && i < num(a[3]); ++i) ok = write(fd, a[2], strlen(a[2])) >= 0;
        result(ok);
        if (fd >= 0) close(fd);
        return 3;
    }
    if (!strcmp(op, "fwrite")) { /* fwrite PATH TEXT: through stdio, flushed at fclose */
        NEED(2);
        FILE* f = fopen(a[1], "w");
        int ok = f && fputs(a[2], f) >= 0;
        if (f) ok = fclose(f) == 0 && ok;
        result(ok);
        return 2;
    }
    if (!strcmp(op, "pwrite")) { /* pwrite DEV OFFSET LEN BYTE */
        NEED(4);
        int fd = open(a[1], O_RDWR);
        size_t len = (size_t)num(a[3]);
        unsigned char* buf = malloc(len ? len : 1);
        memset(buf, (int)num(a[4]), len);
        ssize_t w = fd >= 0 ? pwrite(fd, buf, len, (off_t)num(a[2])) : -1;
        if (w >= 0) printf("ok %zd\n", w);
        else result(0);
        fflush(stdout);
        free(buf);
        if (fd >= 0) close(fd);
        return 4;
    }
    if (!strcmp(op, "via")) { /* via HOW PATH OFFSET LEN BYTE: one write through that path (write_via) */
        NEED(5);
        size_t len = (size_t)num(a[4]);
        unsigned char* buf = malloc(len ? len : 1);
        memset(buf, (int)num(a[5]), len);
        int fd = open(a[2], O_RDWR | (strcmp(a[1], "append") ? 0 : O_APPEND));
        if (!strcmp(a[1], "fcntl-append") && fd >= 0) fcntl(fd, F_SETFL, O_APPEND); /* set after the open */
        long w = fd >= 0 ? write_via(a[1], fd, (off_t)num(a[3]), len, buf, (int)num(a[5])) : -1;
        if (w >= 0) printf("ok %ld\n", w);
        else result(0);
        fflush(stdout);
        free(buf);
        if (fd >= 0) close(fd);
        return 5;
    }
    if (!strcmp(op, "truncate")) { /* truncate PATH LEN */
        NEED(2);
        return result(truncate(a[1], (off_t)num(a[2])) == 0), 2;
    }
    if (!strcmp(op, "ftruncate")) { /* ftruncate PATH LEN */
        NEED(2);
        int fd = open(a[1], O_WRONLY);
        result(fd >= 0 && ftruncate(fd, (off_t)num(a[2])) == 0);
        if (fd >= 0) close(fd);
        return 2;
    }
    if (!strcmp(op, "open-trunc") || !strcmp(op, "openat2-trunc")) { /* PATH: opened for writing with O_TRUNC */
        NEED(1);
        struct open_how how = {O_WRONLY | O_TRUNC, 0, 0};
        int fd = op[4] == '-' ? open(a[1], O_WRONLY | O_TRUNC) : (int)syscall(SYS_openat2, AT_FDCWD, a[1], &how, sizeof how);
        result(fd >= 0);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "mmap-read")) { /* mmap-read PATH: a private read-only mapping of its first page */
        NEED(1);
        int fd = open(a[1], O_RDONLY);
        void* m = fd >= 0 ? mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        result(m != MAP_FAILED);
        if (m != MAP_FAILED) munmap(m, 4096);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "erase64")) { /* erase64 DEV START LEN */
        NEED(3);
        struct erase64 e = {num(a[2]), num(a[3])};
        int fd = open(a[1], O_RDWR);
        result(fd >= 0 && ioctl(fd, MEMERASE64, &e) == 0);
        if (fd >= 0) close(fd);
        return 3;
    }
    if (!strcmp(op, "getinfo")) { /* getinfo DEV */
        NEED(1);
        struct mtd_info_user info;
        int fd = open(a[1], O_RDONLY);
        if (fd >= 0 && ioctl(fd, FOTA_MEMGETINFO, &info) == 0)
            printf("ok size=%u erasesize=%u writesize=%u\n", info.size, info.erasesize, info.writesize);
        else
            result(0);
        fflush(stdout);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "erase") || !strcmp(op, "erase-ro")) { /* erase DEV START LEN; erase-ro opens read-only */
        NEED(3);
        struct erase_info_user e = {(uint32_t)num(a[2]), (uint32_t)num(a[3])};
        int fd = open(a[1], strcmp(op, "erase") ? O_RDONLY : O_RDWR);
        result(fd >= 0 && ioctl(fd, FOTA_MEMERASE, &e) == 0);
        if (fd >= 0) close(fd);
        return 3;
    }
    if (!strcmp(op, "vendor")) { /* vendor MODE */
        NEED(1);
        syscall(385, (int)num(a[1]));
        return result(1), 1;
    }
    if (!strcmp(op, "sleep")) { /* sleep SECONDS: prints the wall time it took in ms */
        NEED(1);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        sleep((unsigned)num(a[1]));
        clock_gettime(CLOCK_MONOTONIC, &t1);
        printf("ok %lld\n", (long long)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000));
        fflush(stdout);
        return 1;
    }
    if (!strcmp(op, "usleep")) {
        NEED(1);
        usleep((useconds_t)num(a[1]));
        return result(1), 1;
    }
    if (!strcmp(op, "shell")) { /* shell COMMAND: prints the exit status */
        NEED(1);
        fflush(stdout);
        int st = system(a[1]);
        printf("ok %d\n", st == -1 ? -1 : WEXITSTATUS(st));
        fflush(stdout);
        return 1;
    }
    if (!strcmp(op, "spawn") || !strcmp(op, "spawnp")) { /* spawn[p] PROGRAM ARGS... */
        NEED(1);
        return spawn(a, n, op[5] == 'p', NULL);
    }
    if (!strcmp(op, "spawn-to")) { /* spawn-to PATH PROGRAM ARGS...: looked up on PATH */
        NEED(2);
        return spawn(a + 1, n - 1, 1, a[1]) + 1;
    }
    if (!strcmp(op, "popen")) { /* popen COMMAND: its first line of output and its exit status */
        NEED(1);
        char line[256] = "";
        FILE* f = popen(a[1], "r");
        if (!f) return result(0), 1;
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        line[strcspn(line, "\n")] = 0;
        int st = pclose(f);
        printf("ok %s %d\n", line, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        fflush(stdout);
        return 1;
    }
    if (!strcmp(op, "setenv")) { /* setenv NAME VALUE */
        NEED(2);
        return result(setenv(a[1], a[2], 1) == 0), 2;
    }
    if (!strcmp(op, "status")) { /* status KEY: the value of a line of /proc/self/status */
        NEED(1);
        char line[256];
        size_t k = strlen(a[1]);
        FILE* f = fopen("/proc/self/status", "r");
        if (!f) return result(0), 1;
        int found = 0;
        while (!found && fgets(line, sizeof line, f))
            if (!strncmp(line, a[1], k) && line[k] == ':') {
                line[strcspn(line, "\n")] = 0;
                printf("ok %s\n", line + k + 1 + strspn(line + k + 1, " \t"));
                found = 1;
            }
        fclose(f);
        if (!found) printf("error no %s\n", a[1]);
        fflush(stdout);
        return 1;
    }
    if (!strcmp(op, "open-write")) { /* open-write PATH: opens for writing, writes nothing */
        NEED(1);
        int fd = open(a[1], O_WRONLY);
        result(fd >= 0);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "remount-rw")) { /* remount-rw PATH */
        NEED(1);
        return result(mount(NULL, a[1], NULL, MS_REMOUNT | MS_BIND, NULL) == 0), 1;
    }
    if (!strcmp(op, "mount")) { /* mount FSTYPE DIR: a fresh filesystem of that type */
        NEED(2);
        return result(mount(a[1], a[2], a[1], 0, NULL) == 0), 2;
    }
    if (!strcmp(op, "mknod")) { /* mknod PATH: a block device node of the host's first disk */
        NEED(1);
        return result(mknod(a[1], S_IFBLK | 0600, makedev(8, 0)) == 0), 1;
    }
    if (!strcmp(op, "unshare-user")) { /* a user namespace of its own */
        return result(unshare(CLONE_NEWUSER) == 0), 0;
    }
    if (!strcmp(op, "chroot")) { /* chroot DIR */
        NEED(1);
        return result(chroot(a[1]) == 0), 1;
    }
    if (!strcmp(op, "connect")) { /* connect PORT: TCP to 127.0.0.1 */
        NEED(1);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)num(a[1]));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        result(s >= 0 && connect(s, (struct sockaddr*)&sa, sizeof sa) == 0);
        if (s >= 0) close(s);
        return 1;
    }
    if (!strcmp(op, "stat")) { /* stat PATH */
        NEED(1);
        struct stat st;
        return result(stat(a[1], &st) == 0), 1;
    }
    if (!strcmp(op, "read")) { /* read PATH: prints the first line */
        NEED(1);
        char line[512] = "";
        FILE* f = fopen(a[1], "r");
        if (!f) return result(0), 1;
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        line[strcspn(line, "\n")] = 0;
        printf("ok %s\n", line);
        fflush(stdout);
        fclose(f);
        return 1;
    }
    if (!strcmp(op, "pids")) { /* own pid and parent pid */
        printf("ok %d %d\n", (int)getpid(), (int)getppid());
        fflush(stdout);
        return 0;
    }
    if (!strcmp(op, "wait-reboot")) { /* the agent's bounded wait: COUNT sleeps of 1 s */
        NEED(1);
        for (unsigned long long i = 0; i < num(a[1]); ++i) sleep(1);
        return result(1), 1;
    }
    if (!strcmp(op, "block-signals")) { /* block every signal, as some daemons do */
        sigset_t all;
        sigfillset(&all);
        return result(sigprocmask(SIG_BLOCK, &all, NULL) == 0), 0;
    }
    if (!strcmp(op, "stderr")) {
        NEED(1);
        fprintf(stderr, "%s\n", a[1]);
        return 1;
    }
    if (!strcmp(op, "spin")) { /* busy forever, never sleeping */
        for (volatile unsigned long i = 0;; ++i) {
        }
    }
    if (!strcmp(op, "fsync") || !strcmp(op, "fdatasync")) { /* fsync PATH: opened for writing, no write */
        NEED(1);
        int fd = open(a[1], O_WRONLY | O_CREAT, 0644);
        result(fd >= 0 && (op[1] == 's' ? fsync(fd) : fdatasync(fd)) == 0);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "sync")) { /* sync: sync(2) */
        sync();
        result(1);
        return 0;
    }
    if (!strcmp(op, "syncfs")) { /* syncfs PATH: the file system holding PATH */
        NEED(1);
        int fd = open(a[1], O_RDONLY);
        result(fd >= 0 && syncfs(fd) == 0);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "rename")) { /* rename FROM TO */
        NEED(2);
        result(rename(a[1], a[2]) == 0);
        return 2;
    }
    if (!strcmp(op, "fsync-dir")) { /* fsync-dir DIR: an fsync of the directory itself */
        NEED(1);
        int fd = open(a[1], O_RDONLY | O_DIRECTORY);
        result(fd >= 0 && fsync(fd) == 0);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (!strcmp(op, "mkdir")) { /* mkdir DIR */
        NEED(1);
        result(mkdir(a[1], 0755) == 0);
        return 1;
    }
    if (!strcmp(op, "badblock")) { /* badblock DEV OFFSET: MEMGETBADBLOCK's answer */
        NEED(2);
        long long at = (long long)num(a[2]);
        int fd = open(a[1], O_RDONLY);
        int r = fd >= 0 ? ioctl(fd, FOTA_MEMGETBADBLOCK, &at) : -1;
        if (r >= 0) printf("ok %d\n", r);
        else result(0);
        fflush(stdout);
        if (fd >= 0) close(fd);
        return 2;
    }
    if (!strcmp(op, "unlink")) { /* unlink PATH */
        NEED(1);
        result(unlink(a[1]) == 0);
        return 1;
    }
    if (!strcmp(op, "dup-write")) { /* dup-write PATH TEXT: opened, moved to another descriptor, written there */
        NEED(2);
        int fd = open(a[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int moved = fd >= 0 ? dup2(fd, 20) : -1;
        if (fd >= 0) close(fd);
        result(moved >= 0 && write(moved, a[2], strlen(a[2])) == (ssize_t)strlen(a[2]));
        if (moved >= 0) close(moved);
        return 2;
    }
    if (!strcmp(op, "exit")) {
        NEED(1);
        fflush(stdout);
        exit((int)num(a[1]));
    }
    return -1;
}

int main(int argc, char** argv) {
    int i = 1;
    while (i < argc) {
        int end = i;
        while (end < argc && strcmp(argv[end], "--") != 0) ++end;
        int used = act(argv + i, end - i);
        if (used < 0 || used != end - i - 1) {
            fprintf(stderr, "probe: bad action '%s'\n", argv[i]);
            return 64;
        }
        i = end + 1;
    }
    return 0;
}
