/* Unsynced data, for a power cut that loses it (the run's lose_unsynced):
 * before a regular file of one of the device's file systems first changes
 * since its last fsync, fdatasync, syncfs or sync, its content is kept in
 * the simulator's directory under the file's device and inode; a file
 * created since gets an empty "-new" record instead (its synced content is
 * nothing). A sync drops the records.
 * Directory changes (a name created, removed or renamed, a directory made
 * or removed) are appended to a journal, "dirs.log", one tab-separated line
 * each, with what a removed or replaced name stood for; an fsync of a
 * directory, a syncfs and a sync append a mark that makes the changes
 * before it durable. At a cut the sandbox's init undoes the journal's
 * changes that no mark covers, newest first (unsynced_dirs.cpp), then puts
 * each file back (capacity.cpp). */
#include "shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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

SHIM_INTERNAL int unsynced_enabled(void) { return g_ndevs > 0; }

static int on_device_fs(const struct stat* st) {
    for (int i = 0; i < g_ndevs; ++i)
        if (g_devs[i] == st->st_dev) return 1;
    return 0;
}

static int tracked(const struct stat* st) { return S_ISREG(st->st_mode) && on_device_fs(st); }

/* A file's key in the records and the journal: its device and inode. */
static void key_of(char* out, size_t cap, const struct stat* st) {
    snprintf(out, cap, "%llx-%llx", (unsigned long long)st->st_dev, (unsigned long long)st->st_ino);
}

static void record_name(char* out, size_t cap, const struct stat* st, const char* suffix) {
    char key[64];
    key_of(key, sizeof key, st);
    snprintf(out, cap, SIM_UNSYNCED_DIR "/%s%s", key, suffix);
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

/* ---- the directory journal ---- */

static void journal(const char* line) {
    int fd = (int)call(SYS_openat, AT_FDCWD, (long)SIM_UNSYNCED_DIR "/dirs.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                       0600);
    if (fd < 0) return;
    call(SYS_write, fd, (long)line, (long)strlen(line), 0);
    call(SYS_close, fd, 0, 0, 0);
}

/* The directory that holds the name `path` (from dirfd) on a device file
 * system: "KEY\tDIR\tNAME", DIR absolute. 0 when it is not one, or the
 * name cannot be journaled (a tab or newline in it, no process view). */
static int entry_of(int dirfd, const char* path, char* out, size_t cap) {
    char copy[PATH_MAX];
    if (!g_ndevs || !path || snprintf(copy, sizeof copy, "%s", path) >= (int)sizeof copy || strpbrk(copy, "\t\n"))
        return 0;
    size_t len = strlen(copy);
    while (len > 1 && copy[len - 1] == '/') copy[--len] = 0;
    char* slash = strrchr(copy, '/');
    const char* name = slash ? slash + 1 : copy;
    const char* parent = slash ? (slash == copy ? "/" : copy) : ".";
    if (slash) *slash = 0;
    if (!*name || !strcmp(name, ".") || !strcmp(name, "..")) return 0;
    int d = (int)call(SYS_openat, dirfd, (long)parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (d < 0) return 0;
    struct stat st;
    char fdpath[64], dir[PATH_MAX], key[64];
    snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", d);
    ssize_t n = fstat(d, &st) == 0 && on_device_fs(&st) ? readlink(fdpath, dir, sizeof dir - 1) : -1;
    call(SYS_close, d, 0, 0, 0);
    if (n <= 0) return 0;
    dir[n] = 0;
    key_of(key, sizeof key, &st);
    return snprintf(out, cap, "%s\t%s\t%s", key, dir, name) < (int)cap;
}

/* What the name stands for before it goes: "KIND\tMODE\tDATA", where a
 * file's DATA is the record of its synced content (made now if it has
 * none), a link's its target. "" for nothing that can come back. */
SHIM_INTERNAL void unsynced_removing(int dirfd, const char* path, char* out, size_t cap) {
    struct stat st;
    out[0] = 0;
    if (!g_ndevs || fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !on_device_fs(&st)) return;
    char data[PATH_MAX] = "-";
    char kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 0;
    if (kind == 'f') {
        unsynced_at(dirfd, path);
        key_of(data, sizeof data, &st);
    } else if (kind == 'l') {
        ssize_t n = readlinkat(dirfd, path, data, sizeof data - 1);
        if (n < 0 || memchr(data, '\t', (size_t)n) || memchr(data, '\n', (size_t)n)) return;
        data[n] = 0;
    } else if (!kind) {
        return;
    }
    snprintf(out, cap, "%c\t%o\t%s", kind, (unsigned)(st.st_mode & 07777), data);
}

/* A name changed in a directory: 'C' created, 'M' a directory made, 'U'
 * removed (`was`: what unsynced_removing said). */
SHIM_INTERNAL void unsynced_named(char op, int dirfd, const char* path, const char* was) {
    char e[2 * PATH_MAX], line[4 * PATH_MAX];
    if (!entry_of(dirfd, path, e, sizeof e) || (op == 'U' && !*was)) return;
    snprintf(line, sizeof line, "%c\t%s%s%s\n", op, e, op == 'U' ? "\t" : "", op == 'U' ? was : "");
    journal(line);
}

/* A file created by an open: its synced content is nothing, and its name is new. */
SHIM_INTERNAL void unsynced_created(int dirfd, const char* path, int fd) {
    struct stat st;
    if (!g_ndevs || fstat(fd, &st) != 0 || !tracked(&st)) return;
    if (!recorded(&st)) {
        char m[128];
        record_name(m, sizeof m, &st, "-new");
        int r = (int)call(SYS_openat, AT_FDCWD, (long)m, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (r >= 0) call(SYS_close, r, 0, 0, 0);
    }
    unsynced_named('C', dirfd, path, "");
}

/* A rename; `replaced`: what unsynced_removing said of the target before. */
SHIM_INTERNAL void unsynced_renamed(int da, const char* a, int db, const char* b, const char* replaced) {
    char from[2 * PATH_MAX], to[2 * PATH_MAX], line[5 * PATH_MAX];
    if (!entry_of(da, a, from, sizeof from) || !entry_of(db, b, to, sizeof to)) return;
    snprintf(line, sizeof line, "R\t%s\t%s%s%s\n", from, to, *replaced ? "\t" : "", replaced);
    journal(line);
}

SHIM_INTERNAL void unsynced_synced(int fd) {
    struct stat st;
    if (!g_ndevs || fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode) && on_device_fs(&st)) {
        char key[64], line[80];
        key_of(key, sizeof key, &st);
        snprintf(line, sizeof line, "S\t%s\n", key);
        journal(line);
        return;
    }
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
    char line[64];
    if (fd >= 0) snprintf(line, sizeof line, "F\t%llx\n", (unsigned long long)st.st_dev);
    journal(fd >= 0 ? line : "A\n");
    DIR* d = opendir(SIM_UNSYNCED_DIR);
    if (!d) return;
    size_t plen = strlen(prefix);
    for (struct dirent* e; (e = readdir(d));) {
        if (e->d_name[0] == '.' || strchr(e->d_name, '.') || strncmp(e->d_name, prefix, plen)) continue;
        call(SYS_unlinkat, dirfd(d), (long)e->d_name, 0, 0);
    }
    closedir(d);
}
