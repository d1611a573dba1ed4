/* The trace of what a program does to its files: one "file_write PATH BYTES"
 * line per open that wrote (or truncated), given when it is closed or the
 * process ends, and one line per fsync, sync, unlink and rmdir.
 * A process knows the paths it opened; the names of files opened for writing
 * are also kept in the run's shared counters mapping, so a program that
 * writes to a descriptor it inherited (a shell's redirection) names the file
 * too. Writes to a descriptor whose file has no known name are not traced:
 * the simulator's own output files are among them. */
#include "shim.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sim_trace.h"

#define MAX_FDS 256

struct open_file {
    dev_t dev;
    ino_t ino;
    uint64_t bytes;
    int named;     /* path below is this descriptor's file */
    int pending;   /* wrote or truncated: a line is due */
    char path[SHIM_NAME_MAX];
};

static struct open_file g_fds[MAX_FDS];
/* The process the table belongs to: a vfork child (a shell's) shares it
 * with its parent until it execs, and must leave it alone. */
static pid_t g_owner;

static int own_table(void) { return getpid() == g_owner; }

/* ---- names shared by the processes of the run ---- */

static void share_name(dev_t dev, ino_t ino, const char* path) {
    struct shared_names* t = g.names;
    if (!t) return;
    uint32_t i = __atomic_fetch_add(&t->next, 1, __ATOMIC_SEQ_CST) % SHIM_SHARED_NAMES;
    t->name[i].ino = 0; /* unreadable while it is rewritten */
    snprintf(t->name[i].path, sizeof t->name[i].path, "%s", path);
    t->name[i].dev = (uint64_t)dev;
    __atomic_store_n(&t->name[i].ino, (uint64_t)ino, __ATOMIC_SEQ_CST);
}

static int shared_name(dev_t dev, ino_t ino, char* out) {
    struct shared_names* t = g.names;
    if (!t) return 0;
    uint32_t last = __atomic_load_n(&t->next, __ATOMIC_SEQ_CST);
    for (uint32_t k = 0; k < SHIM_SHARED_NAMES && k < last; ++k) { /* newest first */
        uint32_t i = (last - 1 - k) % SHIM_SHARED_NAMES;
        if (__atomic_load_n(&t->name[i].ino, __ATOMIC_SEQ_CST) == (uint64_t)ino && t->name[i].dev == (uint64_t)dev) {
            snprintf(out, SHIM_NAME_MAX, "%s", t->name[i].path);
            return 1;
        }
    }
    return 0;
}

/* ---- descriptors ---- */

/* A file emptied by this open and written by another process through it (a
 * shell's redirection for the program it starts): that one tells. */
static int written_elsewhere(const struct open_file* f) {
    struct stat st;
    return !f->bytes && fstat((int)(f - g_fds), &st) == 0 && st.st_dev == f->dev && st.st_ino == f->ino &&
           st.st_size > 0;
}

static void emit(struct open_file* f) {
    if (f->pending && f->named && !written_elsewhere(f)) {
        char b[32];
        trace_words("file_write", f->path, num(b, sizeof b, f->bytes), NULL, NULL);
    }
    f->pending = f->named = 0;
    f->bytes = 0;
}

/* The descriptor's entry if it still stands for the same file. */
static struct open_file* entry(int fd, const struct stat* st) {
    if (fd < 0 || fd >= MAX_FDS) return NULL;
    struct open_file* f = &g_fds[fd];
    if (f->named && (f->dev != st->st_dev || f->ino != st->st_ino)) emit(f); /* closed out of our sight */
    return f;
}

/* path as the trace names it: relative to the working directory or to the
 * directory dirfd was opened as, where known. */
static const char* abs_path(int dirfd, const char* path, char* out) {
    char dir[SHIM_NAME_MAX];
    const char* base = NULL;
    if (path[0] == '/') base = NULL;
    else if (dirfd == AT_FDCWD) base = getcwd(dir, sizeof dir);
    else if (dirfd >= 0 && dirfd < MAX_FDS && g_fds[dirfd].named) base = g_fds[dirfd].path;
    if (base) snprintf(out, SHIM_NAME_MAX, "%s/%s", strcmp(base, "/") ? base : "", path);
    else snprintf(out, SHIM_NAME_MAX, "%s", path);
    return out;
}

SHIM_INTERNAL void file_opened(int dirfd, const char* path, int fd, int flags) {
    struct stat st;
    if (fd < 0 || fd >= MAX_FDS || !path || !g.ready || fstat(fd, &st) != 0) return;
    char abs[SHIM_NAME_MAX];
    abs_path(dirfd, path, abs);
    int writes = (flags & O_ACCMODE) != O_RDONLY;
    if (writes && S_ISREG(st.st_mode)) share_name(st.st_dev, st.st_ino, abs);
    if (!own_table()) return;
    struct open_file* f = &g_fds[fd];
    emit(f);
    memcpy(f->path, abs, sizeof abs);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->named = 1;
    f->pending = writes && (flags & O_TRUNC) && S_ISREG(st.st_mode) && !part_of_fd(fd);
}

SHIM_INTERNAL void file_wrote(int fd, long bytes) {
    struct stat st;
    if (bytes <= 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !own_table()) return;
    struct open_file* f = entry(fd, &st);
    if (!f) return;
    if (!f->named) {
        if (!shared_name(st.st_dev, st.st_ino, f->path)) return;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        f->named = 1;
    }
    f->bytes += (uint64_t)bytes;
    f->pending = 1;
}

/* Another descriptor of this process on the same file carries the count on. */
static struct open_file* other_on(const struct open_file* f, int fd) {
    for (int i = 0; i < MAX_FDS; ++i) {
        struct stat st;
        if (i == fd || fcntl(i, F_GETFD) < 0 || fstat(i, &st) != 0) continue;
        if (st.st_dev == f->dev && st.st_ino == f->ino) return &g_fds[i];
    }
    return NULL;
}

/* Called before fd is closed (or replaced by dup2). */
static void closing(int fd) {
    if (!own_table()) return;
    if (fd < 0 || fd >= MAX_FDS || !g_fds[fd].pending) {
        if (fd >= 0 && fd < MAX_FDS) g_fds[fd].named = 0;
        return;
    }
    struct open_file* f = &g_fds[fd];
    struct open_file* o = other_on(f, fd);
    if (o) { /* a redirection: the shell's dup2 then close */
        if (!o->named || o->dev != f->dev || o->ino != f->ino) {
            emit(o); /* what it stood for before: closed out of our sight */
            memcpy(o->path, f->path, sizeof o->path);
            o->dev = f->dev;
            o->ino = f->ino;
            o->named = 1;
        }
        o->bytes += f->bytes;
        o->pending = 1;
        f->pending = f->named = 0;
        f->bytes = 0;
        return;
    }
    emit(f);
}

SHIM_INTERNAL void files_flush(void) {
    if (!own_table()) return;
    for (int i = 0; i < MAX_FDS; ++i) emit(&g_fds[i]);
}

SHIM_INTERNAL void files_before_exec(void) {
    /* What stays open is the new program's to count on. */
    if (!own_table()) return;
    for (int i = 0; i < MAX_FDS; ++i) {
        int fl = g_fds[i].pending ? fcntl(i, F_GETFD) : -1;
        if (fl >= 0 && !(fl & FD_CLOEXEC) && !g_fds[i].bytes) continue;
        emit(&g_fds[i]);
    }
}

/* A forked child starts with no lines of its parent's due. */
static void forked_child(void) {
    memset(g_fds, 0, sizeof g_fds);
    g_owner = getpid();
}

SHIM_INTERNAL void files_init(void) {
    g_owner = getpid();
    pthread_atfork(NULL, NULL, forked_child);
}

int close(int fd) {
    REAL(close);
    closing(fd);
    return real_close(fd);
}

int fclose(FILE* stream) {
    REAL(fclose);
    int fd = fileno(stream);
    if (__fwritable(stream)) fflush(stream); /* its last writes count for this open */
    closing(fd);
    return real_fclose(stream);
}

int dup2(int old, int new) {
    REAL(dup2);
    if (old != new) closing(new);
    return real_dup2(old, new);
}

int dup3(int old, int new, int flags) {
    REAL(dup3);
    if (old != new) closing(new);
    return real_dup3(old, new, flags);
}

void _exit(int status) {
    files_flush();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

__attribute__((destructor)) static void files_at_exit(void) { files_flush(); }

/* ---- syncs, unlinks ---- */

/* The name a descriptor was opened by, or "fd N". */
static const char* name_of(int fd, char* out) {
    struct stat st;
    struct part* p = part_of_fd(fd);
    if (p) return mtd_name(out, SHIM_NAME_MAX, p);
    if (fstat(fd, &st) == 0) {
        struct open_file* f = entry(fd, &st);
        if (f && f->named) return f->path;
        if (shared_name(st.st_dev, st.st_ino, out)) return out;
    }
    snprintf(out, SHIM_NAME_MAX, "fd %d", fd);
    return out;
}

#define SYNC_FD(name, synced)                                                \
    int name(int fd) {                                                       \
        REAL(name);                                                          \
        int r = real_##name(fd);                                             \
        char b[SHIM_NAME_MAX];                                               \
        if (r == 0) synced(fd);                                              \
        if (r == 0) trace_words(#name, name_of(fd, b), NULL, NULL, NULL);    \
        return r;                                                            \
    }
SYNC_FD(fsync, unsynced_synced)
SYNC_FD(fdatasync, unsynced_synced)
SYNC_FD(syncfs, unsynced_fs_synced)

void sync(void) {
    REAL(sync);
    real_sync();
    unsynced_fs_synced(-1);
    trace_words("sync", NULL, NULL, NULL, NULL);
}

static void trace_at(const char* kind, int dirfd, const char* path) {
    char b[SHIM_NAME_MAX];
    trace_words(kind, abs_path(dirfd, path, b), NULL, NULL, NULL);
}

int unlink(const char* path) {
    REAL(unlink);
    int r = real_unlink(path);
    if (r == 0) trace_at("unlink", AT_FDCWD, path);
    return r;
}

int rmdir(const char* path) {
    REAL(rmdir);
    int r = real_rmdir(path);
    if (r == 0) trace_at("rmdir", AT_FDCWD, path);
    return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat);
    int r = real_unlinkat(dirfd, path, flags);
    if (r == 0) trace_at(flags & AT_REMOVEDIR ? "rmdir" : "unlink", dirfd, path);
    return r;
}

/* ---- renames (an awaited file may appear by one) ---- */

static void renamed(int r, int da, const char* a, int db, const char* b) {
    if (r == 0) {
        char from[SHIM_NAME_MAX], to[SHIM_NAME_MAX];
        trace_words("rename", abs_path(da, a, from), abs_path(db, b, to), NULL, NULL);
    }
    check_appear();
}

int rename(const char* a, const char* b) {
    REAL(rename);
    int r = real_rename(a, b);
    renamed(r, AT_FDCWD, a, AT_FDCWD, b);
    return r;
}

int renameat(int da, const char* a, int db, const char* b) {
    REAL(renameat);
    int r = real_renameat(da, a, db, b);
    renamed(r, da, a, db, b);
    return r;
}

int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
    REAL(renameat2);
    int r = real_renameat2(da, a, db, b, flags);
    renamed(r, da, a, db, b);
    return r;
}
