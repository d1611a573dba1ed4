/* Unsynced data, for a power cut that loses it (the run's lose_unsynced):
 * before a regular file of one of the device's file systems first changes
 * since its last fsync, fdatasync, syncfs or sync, its content is kept in
 * the simulator's directory under the file's device and inode; a file
 * created since gets an empty "-new" record instead. A sync drops the
 * records; at a cut the sandbox's init puts each file back (capacity.cpp). */
#include "shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sim_trace.h"

#define MAX_FS 8

static dev_t g_devs[MAX_FS];
static int g_ndevs;

/* Let through by the write filter, and out of the file trace's sight. */
static long call(long nr, long a0, long a1, long a2, long a3) {
    return syscall(nr, a0, a1, a2, a3, 0L, SIM_PASS_MARK);
}

SHIM_INTERNAL void unsynced_config(const char* mount_point) {
    struct stat st;
    if (g_ndevs < MAX_FS && stat(mount_point, &st) == 0) g_devs[g_ndevs++] = st.st_dev;
}

static int tracked(const struct stat* st) {
    if (!S_ISREG(st->st_mode)) return 0;
    for (int i = 0; i < g_ndevs; ++i)
        if (g_devs[i] == st->st_dev) return 1;
    return 0;
}

static void record_name(char* out, size_t cap, const struct stat* st, const char* suffix) {
    snprintf(out, cap, SIM_UNSYNCED_DIR "/%llx-%llx%s", (unsigned long long)st->st_dev,
             (unsigned long long)st->st_ino, suffix);
}

static int recorded(const struct stat* st) {
    char n[128], m[128];
    record_name(n, sizeof n, st, "");
    record_name(m, sizeof m, st, "-new");
    return call(SYS_faccessat, AT_FDCWD, (long)n, F_OK, 0) == 0 || call(SYS_faccessat, AT_FDCWD, (long)m, F_OK, 0) == 0;
}

/* Copies src's content to the record, whole or not at all: a process ended
 * halfway leaves only its temporary name, which nothing reads. */
static void keep(int src, const struct stat* st) {
    char n[128], tmp[160], buf[16384];
    record_name(n, sizeof n, st, "");
    snprintf(tmp, sizeof tmp, "%s.%d", n, (int)getpid());
    int out = (int)call(SYS_openat, AT_FDCWD, (long)tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    long r = -1, off = 0;
    if (out >= 0) {
        while ((r = call(SYS_pread64, src, (long)buf, sizeof buf, off)) > 0 && call(SYS_write, out, (long)buf, r, 0) == r)
            off += r;
        call(SYS_close, out, 0, 0, 0);
    }
    if (r == 0 && call(SYS_linkat, AT_FDCWD, (long)tmp, AT_FDCWD, (long)n) == 0) r = 1;
    call(SYS_unlinkat, AT_FDCWD, (long)tmp, 0, 0);
    if (r != 1) {
        char b[32];
        trace_words("unsynced_not_kept", num(b, sizeof b, st->st_ino), NULL, NULL, NULL);
    }
}

SHIM_INTERNAL void unsynced_fd(int fd) {
    struct stat st;
    if (!g_ndevs || part_of_fd(fd) || fstat(fd, &st) != 0 || !tracked(&st) || recorded(&st)) return;
    char p[64];
    snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    /* A write-only descriptor is read again through its open file. */
    int src = (int)call(SYS_openat, AT_FDCWD, (long)p, O_RDONLY | O_CLOEXEC, 0);
    keep(src >= 0 ? src : fd, &st);
    if (src >= 0) call(SYS_close, src, 0, 0, 0);
}

SHIM_INTERNAL void unsynced_at(int dirfd, const char* path) {
    struct stat st;
    if (!g_ndevs || fstatat(dirfd, path, &st, 0) != 0 || !tracked(&st) || recorded(&st)) return;
    int src = (int)call(SYS_openat, dirfd, (long)path, O_RDONLY | O_CLOEXEC, 0);
    keep(src, &st);
    if (src >= 0) call(SYS_close, src, 0, 0, 0);
}

SHIM_INTERNAL int unsynced_existed(int dirfd, const char* path, int flags) {
    struct stat st;
    return !g_ndevs || !(flags & O_CREAT) || fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

SHIM_INTERNAL void unsynced_opened(int fd, int existed) {
    struct stat st;
    if (existed || fd < 0 || fstat(fd, &st) != 0 || !tracked(&st) || recorded(&st)) return;
    char m[128];
    record_name(m, sizeof m, &st, "-new");
    int r = (int)call(SYS_openat, AT_FDCWD, (long)m, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (r >= 0) call(SYS_close, r, 0, 0, 0);
}

SHIM_INTERNAL void unsynced_synced(int fd) {
    struct stat st;
    if (!g_ndevs || fstat(fd, &st) != 0) return;
    char n[128];
    record_name(n, sizeof n, &st, "");
    call(SYS_unlinkat, AT_FDCWD, (long)n, 0, 0);
    record_name(n, sizeof n, &st, "-new");
    call(SYS_unlinkat, AT_FDCWD, (long)n, 0, 0);
}

/* fd < 0: sync(), every file system. A record still being made (a
 * temporary name) holds content from after the sync: it stays. */
SHIM_INTERNAL void unsynced_fs_synced(int fd) {
    struct stat st;
    char prefix[40] = "";
    if (!g_ndevs || (fd >= 0 && fstat(fd, &st) != 0)) return;
    if (fd >= 0) snprintf(prefix, sizeof prefix, "%llx-", (unsigned long long)st.st_dev);
    DIR* d = opendir(SIM_UNSYNCED_DIR);
    if (!d) return;
    size_t plen = strlen(prefix);
    for (struct dirent* e; (e = readdir(d));) {
        if (e->d_name[0] == '.' || strchr(e->d_name, '.') || strncmp(e->d_name, prefix, plen)) continue;
        call(SYS_unlinkat, dirfd(d), (long)e->d_name, 0, 0);
    }
    closedir(d);
}
