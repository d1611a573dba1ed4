/* Preloaded into every process of the sandbox. Stands in for the platform
 * pieces a build host lacks:
 *  - MEMGETINFO/MEMERASE/MEMERASE64 on the partition files /dev/mtdN, with
 *    the kernel's alignment and bounds checks and injected bad blocks; the
 *    partition files behave as character devices (no truncation, no
 *    O_APPEND, no mmap);
 *  - NAND programming rules on writes to a partition: page-aligned, inside
 *    the partition, and only onto erased (all 0xFF) pages;
 *  - the vendor system call, recorded instead of issued;
 *  - sleeps, recorded and skipped; after a reboot was requested a sleep
 *    hands the device to the simulator, which ends it as the reboot would;
 *  - power cuts after a chosen write, when a file appears, or at a random
 *    write;
 *  - program starts: the device's tree is the root, so every exec, spawn and
 *    system() runs the host program standing for the name, from the
 *    simulator's hidden directory.
 * Writes made inside the C library (stdio flushes) never pass through an
 * interposed symbol, so every system call that writes a file or changes its
 * size is trapped with a seccomp filter and served by the SIGSYS handler;
 * copy_file_range, asynchronous I/O and reflinks are refused so that copies
 * by tools like cp are written, and seen, too.
 *
 * This file: configuration, partition lookup, trace helpers, ending the
 * device. write_filter.c: the trapped writes. mtd.c: the ioctls. calls.c: the
 * vendor call, sleeps and opens. file_trace.c: the trace of file writes,
 * syncs, renames and unlinks. exec.c and host_exec.c: program starts. */
#include "shim.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_exec.h"
#include "sim_trace.h"

SHIM_INTERNAL struct shim_state g;

/* ---- configuration ---- */

/* The mount a path (or, for "", the descriptor dirfd) lies on; 0 when unknown. */
static uint64_t mount_of(int dirfd, const char* path) {
    struct statx sx;
    int flags = *path ? 0 : AT_EMPTY_PATH;
    if (statx(dirfd, path, flags, STATX_MNT_ID | STATX_TYPE, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return 0;
    return sx.stx_mnt_id;
}

static void load_config(void) {
    FILE* f = fopen(SIM_CONFIG_PATH, "re");
    char line[4200];
    if (!f) return;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        int a, o;
        long long c;
        unsigned long long b;
        if (sscanf(line, "erase_size=%u", &g.erase_size) == 1 || sscanf(line, "page_size=%u", &g.page_size) == 1)
            continue;
        if (sscanf(line, "reboot_comes=%d", &g.reboot_comes) == 1) continue;
        if (sscanf(line, "part=%d:%llu", &a, &b) == 2 && g.nparts < MAX_PARTS) {
            g.parts[g.nparts].number = a;
            g.parts[g.nparts].size = b;
            g.nparts++;
        } else if (sscanf(line, "bad=%d:%llu", &a, &b) == 2 && g.nbad < MAX_BAD) {
            g.bad[g.nbad].mtd = a;
            g.bad[g.nbad].block = (uint32_t)b;
            g.nbad++;
        } else if (g.nfail < MAX_FAIL && sscanf(line, "fail=%d:%lld:%d:%llu", &a, &c, &o, &b) == 4) {
            g.fail[g.nfail++] = (struct block_failure){a, c, o, b};
        } else if (strncmp(line, "cut=", 4) == 0) {
            const char* k = line + 4;
            g.cut = !strcmp(k, "writes") ? CUT_WRITES : !strcmp(k, "appear") ? CUT_APPEAR
                  : !strcmp(k, "random") ? CUT_RANDOM : !strcmp(k, "point") ? CUT_POINT : CUT_NONE;
        } else if (strncmp(line, "cut_path=", 9) == 0) {
            snprintf(g.cut_path, sizeof g.cut_path, "%.511s", line + 9);
        } else if (strncmp(line, "host_libs=", 10) == 0) {
            snprintf(g.host_libs, sizeof g.host_libs, "%.4095s", line + 10);
        } else if (strncmp(line, "unsynced_fs=", 12) == 0) {
            unsynced_config(line + 12);
        } else if (sscanf(line, "cut_n=%llu", &b) == 1) {
            g.cut_n = b;
        }
    }
    fclose(f);
    /* The device's own mounts: the root, the sized file systems, the device
     * directory's bind (a host file a descriptor was inherited for may lie on
     * the same file system, never on the same mount). */
    for (const char* const* d = (const char* const[]){"/", "/cache", "/mnt/imagefs", "/tmp", "/dev/shm", "/dev", NULL}; *d; ++d) {
        uint64_t id = mount_of(AT_FDCWD, *d);
        int seen = !id;
        for (int i = 0; i < g.ndevice_fs; ++i) seen |= g.device_fs[i] == id;
        if (!seen && g.ndevice_fs < 8) g.device_fs[g.ndevice_fs++] = id;
    }
    for (int i = 0; i < g.nparts; ++i) {
        char path[64];
        struct stat st;
        snprintf(path, sizeof path, "/dev/mtd%d", g.parts[i].number);
        if (stat(path, &st) == 0) {
            g.parts[i].dev = st.st_dev;
            g.parts[i].ino = st.st_ino;
            g.parts[i].present = 1;
        }
    }
    int fd = open(SIM_COUNTERS_PATH, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        size_t len = (size_t)st.st_size >= SHIM_MAP_SIZE ? SHIM_MAP_SIZE : sizeof(struct counters);
        char* m = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            g.counters = (struct counters*)m;
            if (len == SHIM_MAP_SIZE) {
                g.names = (struct shared_names*)(m + SHIM_NAMES_OFFSET);
                g.wear = (struct shared_wear*)(m + SHIM_WEAR_OFFSET);
            }
        }
    }
    if (fd >= 0) close(fd);
    g.ready = g.erase_size && g.page_size;
}

static struct part* part_of_stat(const struct stat* st) {
    if (!S_ISREG(st->st_mode)) return NULL;
    for (int i = 0; i < g.nparts; ++i)
        if (g.parts[i].present && g.parts[i].dev == st->st_dev && g.parts[i].ino == st->st_ino) return &g.parts[i];
    return NULL;
}

SHIM_INTERNAL struct part* part_of_fd(int fd) {
    struct stat st;
    if (!g.ready || fstat(fd, &st) != 0) return NULL;
    return part_of_stat(&st);
}

SHIM_INTERNAL struct part* part_of_path(const char* path) { return part_of_at(AT_FDCWD, path); }

SHIM_INTERNAL struct part* part_of_at(int dirfd, const char* path) {
    struct stat st;
    if (!g.ready || !path || fstatat(dirfd, path, &st, 0) != 0) return NULL;
    return part_of_stat(&st);
}

SHIM_INTERNAL void clear_append(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_APPEND)) fcntl(fd, F_SETFL, fl & ~O_APPEND);
}

/* ---- trace helpers ---- */

SHIM_INTERNAL void trace_words(const char* kind, const char* a, const char* b, const char* c, const char* d) {
    char line[1024];
    snprintf(line, sizeof line, "%s", kind);
    const char* words[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (words[i]) sim_trace_arg(line, sizeof line, words[i]);
    sim_trace_line(line);
}

SHIM_INTERNAL const char* num(char* buf, size_t cap, unsigned long long v) {
    snprintf(buf, cap, "%llu", v);
    return buf;
}

SHIM_INTERNAL const char* mtd_name(char* buf, size_t cap, const struct part* p) {
    snprintf(buf, cap, "mtd%d", p->number);
    return buf;
}

/* ---- ending the device ---- */

SHIM_INTERNAL void hold_forever(void) {
    for (;;) syscall(SYS_pause);
}

SHIM_INTERNAL void power_cut(const char* reason, const char* what) {
    if (g.counters && __atomic_exchange_n(&g.counters->cut_done, 1, __ATOMIC_SEQ_CST)) hold_forever();
    files_flush(); /* what this process wrote up to the cut */
    trace_words("power_cut", reason, what, NULL, NULL);
    sim_touch(SIM_POWER_CUT_MARKER, "cut\n");
    kill(1, POWER_CUT_SIGNAL);
    hold_forever();
}

SHIM_INTERNAL int device_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    uint64_t id = g.ndevice_fs ? mount_of(fd, "") : 0;
    if (!id) return 1; /* no mount ids here: every regular file counts */
    for (int i = 0; i < g.ndevice_fs; ++i)
        if (g.device_fs[i] == id) return 1;
    return 0;
}

SHIM_INTERNAL int pass_point(void) {
    if (!g.counters) return 0;
    if (__atomic_load_n(&g.counters->cut_done, __ATOMIC_SEQ_CST)) hold_forever(); /* the power is gone */
    uint64_t n = __atomic_add_fetch(&g.counters->points, 1, __ATOMIC_SEQ_CST);
    return (g.cut == CUT_POINT || g.cut == CUT_RANDOM) && n == g.cut_n;
}

/* Cells cut off while being programmed or erased: each bit may have flipped
 * to 1 or not, the same way for the same point (splitmix64). */
SHIM_INTERNAL void scramble(unsigned char* buf, size_t n, uint64_t seed) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < n; ++k) buf[i + k] |= (unsigned char)(z >> (8 * k));
    }
}

SHIM_INTERNAL void check_appear(void) {
    struct stat st;
    if (g.cut == CUT_APPEAR && stat(g.cut_path, &st) == 0) power_cut("file", g.cut_path);
}

SHIM_INTERNAL int reboot_requested(void) {
    struct stat st;
    return stat(SIM_REBOOT_MARKER, &st) == 0 && st.st_size > 0;
}

/* Records a sleep; blocks for good once the reboot is on its way. */
SHIM_INTERNAL void sleep_event(const char* kind, unsigned long long amount) {
    /* qemu-user's own threads sleep too; the guest shim records the ARM program's sleeps. */
    if (!strcmp(program_invocation_short_name, SIM_GUEST_EMULATOR)) return;
    char b[32];
    trace_words(kind, num(b, sizeof b, amount), NULL, NULL, NULL);
    if (reboot_requested()) {
        files_flush();
        kill(1, REBOOT_SIGNAL);
        hold_forever();
    }
}

__attribute__((constructor)) static void shim_init(void) {
    /* An inherited filter traps the shared mapping of the counters below. */
    install_sigsys_handler();
    load_config();
    if (g.ready) install_write_trap();
    files_init();
    /* Started through the host's loader, a process is named after the loader;
     * give it its program's name, as the kernel would. */
    if (g.host_libs[0]) prctl(PR_SET_NAME, program_invocation_short_name, 0, 0, 0);
}
