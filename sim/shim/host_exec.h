/* Program starts inside the sandbox. The device's tree is the sandbox's root
 * as it is, so the host programs the agent starts (sh, cp, the stubs, the
 * agent itself) live in the simulator's hidden directory and run through the
 * host's dynamic loader there; the device's own programs are never run.
 * Shared by the preload shim and the sandbox's init. Uses no heap, so it is
 * safe in a vfork child. */
#ifndef FOTA_SIM_HOST_EXEC_H
#define FOTA_SIM_HOST_EXEC_H

#include <limits.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_STUB_DIR "/.sim/bin"   /* the stubs and the shim */
#define SIM_HOST_DIR "/.sim/host"  /* the host's program and library directories */
#define SIM_SHIM_PATH SIM_STUB_DIR "/libfota_shim.so"
/* A program for 32-bit ARM runs under the host's qemu-arm, with this shim
 * preloaded by its own loader (sim/cross/). */
#define SIM_GUEST_SHIM_PATH SIM_STUB_DIR "/libfota_shim_armhf.so"
#define SIM_GUEST_EMULATOR "qemu-arm"
/* PATH inside, and where a program named without a path is found: the stubs
 * first, so that "mount" and "reboot" never reach the host's. */
#define SIM_SEARCH_PATH                                                                                  \
    SIM_STUB_DIR ":" SIM_HOST_DIR "/usr/local/sbin:" SIM_HOST_DIR "/usr/local/bin:" SIM_HOST_DIR "/usr/sbin:" \
        SIM_HOST_DIR "/usr/bin:" SIM_HOST_DIR "/sbin:" SIM_HOST_DIR "/bin"

/* The host directories shown below SIM_HOST_DIR, ':'-separated; at their
 * own paths the device's tree is what exists. */
#define SIM_HOST_DIRS "/usr:/bin:/sbin:/lib:/lib32:/lib64:/libx32"

/* Slots a mapped argument vector needs beyond the original's. */
#define SIM_EXEC_EXTRA 19

struct sim_exec {
    char prog[PATH_MAX];   /* the file that runs (symbolic links resolved inside the hidden directory) */
    char loader[PATH_MAX]; /* its host dynamic loader, or "" */
    char interp[PATH_MAX]; /* a script's interpreter as resolved, or "" */
    char interp_loader[PATH_MAX];
    char interp_arg[128];  /* the optional argument on the "#!" line */
    char guest_loader[PATH_MAX]; /* a 32-bit ARM program's own loader; then prog runs under the emulator */
    char emulator[PATH_MAX];     /* the host's qemu-arm, whose loader is `loader` */
};

/* Maps `file` (as given to execve, or to execvp/posix_spawnp with the
 * caller's `path_env`, NULL for no search) to the host program that stands
 * for it. 0, or an errno: ENOENT when nothing is there, ENOEXEC for a
 * device program no host program stands for (traced as "exec_refused"). */
int sim_exec_resolve(const char* file, const char* path_env, struct sim_exec* x);

/* The path to hand to the kernel. */
const char* sim_exec_path(const struct sim_exec* x);

/* Fills `out` (argc + SIM_EXEC_EXTRA slots) with the argument vector for
 * sim_exec_path: the loader's options (`libs` as its library path, the
 * shim preloaded, argv[0] kept), then the program and argv[1...]. */
void sim_exec_argv(const struct sim_exec* x, const char* libs, char* const argv[], char** out);

/* Traces a program start: "exec FILE ARGV[1]...", FILE as the caller named it. */
void sim_exec_trace(const char* file, char* const argv[]);

#ifdef __cplusplus
}
#endif

#endif
