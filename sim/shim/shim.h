/* Shared state and helpers of the preload shim (see shim.c). Everything here
 * is hidden inside the shim; only the interposed C library functions are
 * exported. */
#ifndef FOTA_SIM_SHIM_H
#define FOTA_SIM_SHIM_H

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "sim_trace.h"

#define SHIM_INTERNAL __attribute__((visibility("hidden")))

#define MAX_PARTS 32
#define MAX_BAD 64
#define VENDOR_SYSCALL_NR 385
#define REBOOT_SIGNAL SIGUSR1
#define POWER_CUT_SIGNAL SIGUSR2

/* MEMERASE with 64-bit offsets; the agent does not use it, programs it
 * starts may. */
struct erase_info_user64 {
    uint64_t start;
    uint64_t length;
};
#define SHIM_MEMERASE64 _IOW('M', 20, struct erase_info_user64)

/* An open flag the kernel drops (open and openat keep only the flags they
 * know): set on an O_TRUNC open already checked against the partitions,
 * which the write filter then lets through. */
#define SHIM_OPEN_SETTLED 0x40000000

enum cut_kind { CUT_NONE, CUT_WRITES, CUT_APPEAR, CUT_RANDOM, CUT_POINT };

struct part {
    int number;
    uint64_t size;
    dev_t dev;
    ino_t ino;
    int present;
};

/* Shared by every process of the run (.sim/counters). A write point is a
 * write call to a regular file or partition (counted after it returns), a
 * page of a partition write (while it is programmed), and a block of an
 * erase (while it is erased, and after). */
struct counters {
    uint64_t points;
    uint64_t target_writes;
    uint32_t cut_done;
};
_Static_assert(sizeof(struct counters) <= 64 && offsetof(struct counters, points) == SIM_POINTS_AT,
               "the names follow at offset 64; the run reads the points");

/* Names of files opened for writing, shared by the processes of a run in
 * the counters mapping after the counters (see file_trace.c). */
#define SHIM_NAME_MAX 256
#define SHIM_SHARED_NAMES 224
#define SHIM_NAMES_OFFSET 64
struct shared_names {
    uint32_t next;
    uint32_t unused;
    struct {
        uint64_t dev, ino; /* ino 0: being written */
        char path[SHIM_NAME_MAX];
    } name[SHIM_SHARED_NAMES];
};
#define SHIM_SHARED_SIZE (SHIM_NAMES_OFFSET + sizeof(struct shared_names))

/* Erase blocks that wear out during the run: the op fails with EIO once
 * `after` of them succeeded on the block (block < 0: on any block of the
 * partition), and the block is bad from then on. */
#define MAX_FAIL SIM_MAX_FAIL
#define MAX_GROWN SIM_MAX_GROWN
enum { FAIL_ERASE = 1, FAIL_PROGRAM = 2 };
struct block_failure {
    int mtd;
    int64_t block;
    int ops;
    uint64_t after;
};
/* The failures' counts and the blocks gone bad, after the names (the run
 * reads the blocks back and keeps them for later runs). */
#define SHIM_WEAR_OFFSET SIM_WEAR_OFFSET
struct shared_wear {
    uint64_t seen[MAX_FAIL];
    uint32_t ngrown;
    struct { int32_t mtd; uint32_t block; } grown[MAX_GROWN];
};
#define SHIM_MAP_SIZE SIM_COUNTERS_SIZE
_Static_assert(SHIM_SHARED_SIZE <= SHIM_WEAR_OFFSET, "the wear table follows the names");
_Static_assert(offsetof(struct shared_wear, ngrown) == SIM_GROWN_COUNT_AT - SIM_WEAR_OFFSET &&
                   offsetof(struct shared_wear, grown) == SIM_GROWN_AT - SIM_WEAR_OFFSET,
               "the run reads the blocks gone bad at these offsets");
_Static_assert(SHIM_WEAR_OFFSET + sizeof(struct shared_wear) <= SHIM_MAP_SIZE, "the run makes the counters file 64 KiB");

struct shim_state {
    int ready;
    uint32_t erase_size, page_size;
    int reboot_comes;
    struct part parts[MAX_PARTS];
    int nparts;
    struct { int mtd; uint32_t block; } bad[MAX_BAD];
    int nbad;
    struct block_failure fail[MAX_FAIL];
    int nfail;
    enum cut_kind cut;
    char cut_path[512];
    uint64_t cut_n;
    struct counters* counters;
    struct shared_names* names;
    struct shared_wear* wear;
    uint64_t device_fs[8]; /* mounts of the device's own files, for write points */
    int ndevice_fs;
    char host_libs[4096]; /* the host loader's library path; "" outside a configured run */
};

extern SHIM_INTERNAL struct shim_state g;

/* The partition behind a descriptor or path; NULL for anything else. */
SHIM_INTERNAL struct part* part_of_fd(int fd);
SHIM_INTERNAL struct part* part_of_path(const char* path);
SHIM_INTERNAL struct part* part_of_at(int dirfd, const char* path);
/* A character device ignores O_APPEND; the file underneath must not. */
SHIM_INTERNAL void clear_append(int fd);

/* One trace line: kind and up to four words (NULL ends the list). */
SHIM_INTERNAL void trace_words(const char* kind, const char* a, const char* b, const char* c, const char* d);
SHIM_INTERNAL const char* num(char* buf, size_t cap, unsigned long long v);
SHIM_INTERNAL const char* mtd_name(char* buf, size_t cap, const struct part* p);

/* The file trace (file_trace.c): a descriptor opened by name, bytes written
 * through one, pending lines given at process end or before an exec. */
SHIM_INTERNAL void file_opened(int dirfd, const char* path, int fd, int flags);
SHIM_INTERNAL void file_wrote(int fd, long bytes);
SHIM_INTERNAL void files_flush(void);
SHIM_INTERNAL void files_before_exec(void);
SHIM_INTERNAL void files_init(void);

/* Unsynced data (unsynced.c): a device file system to keep it for, a file
 * about to change (by descriptor, by name), syncs (fd < 0: all; an fsync of
 * a directory makes its changes durable), and the directory journal: what a
 * name stands for before it is removed or replaced (out: "" for nothing to
 * bring back), a name created ('C'), a directory made ('M'), a name removed
 * ('U'), a file created by an open, a rename. */
SHIM_INTERNAL void unsynced_config(const char* mount_point);
SHIM_INTERNAL int unsynced_enabled(void);
SHIM_INTERNAL void unsynced_fd(int fd);
SHIM_INTERNAL void unsynced_at(int dirfd, const char* path);
SHIM_INTERNAL void unsynced_synced(int fd);
SHIM_INTERNAL void unsynced_fs_synced(int fd);
SHIM_INTERNAL void unsynced_removing(int dirfd, const char* path, char* out, size_t cap);
SHIM_INTERNAL void unsynced_named(char op, int dirfd, const char* path, const char* was);
SHIM_INTERNAL void unsynced_created(int dirfd, const char* path, int fd);
SHIM_INTERNAL void unsynced_renamed(int da, const char* a, int db, const char* b, const char* replaced);

/* Ending the device: these do not return. */
SHIM_INTERNAL void hold_forever(void);
SHIM_INTERNAL void power_cut(const char* reason, const char* what);
/* A regular file of the device (not a host file a descriptor was inherited for). */
SHIM_INTERNAL int device_file(int fd);
/* Passes one write point (see struct counters); true when the planned cut
 * is there. The caller tears what it was doing, then calls power_cut. */
SHIM_INTERNAL int pass_point(void);
/* Turns bits of buf to 1 at random, the same for the same seed: a page or
 * block whose program or erase was cut off. */
SHIM_INTERNAL void scramble(unsigned char* buf, size_t n, uint64_t seed);
/* Erase blocks: bad (the profile's, the run's, or gone bad since), and an
 * op on one that wears out now (marks it bad, traces it). */
SHIM_INTERNAL int block_bad(int mtd, uint32_t block);
SHIM_INTERNAL int wear_fails(const struct part* p, uint32_t block, int op);
/* Cuts the power when the awaited file exists. */
SHIM_INTERNAL void check_appear(void);
SHIM_INTERNAL int reboot_requested(void);
/* Records a sleep; blocks for good once the reboot is on its way. */
SHIM_INTERNAL void sleep_event(const char* kind, unsigned long long amount);

SHIM_INTERNAL void install_sigsys_handler(void);
SHIM_INTERNAL void install_write_trap(void);

/* The C library's own definition of an interposed function. */
#define REAL(name)                        \
    static __typeof__(name)* real_##name; \
    if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

#endif
