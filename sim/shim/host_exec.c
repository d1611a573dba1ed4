/* Mapping program starts to the simulator's host programs (host_exec.h). */
#define _GNU_SOURCE
#include "host_exec.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sim_trace.h"

/* Every name that could reach a reboot of the host ends in the stub. */
static const char* const kRebootNames[] = {"reboot", "poweroff", "halt", "shutdown", "systemctl"};

static int copy(char* out, size_t cap, const char* a, const char* b) {
    int n = snprintf(out, cap, "%s%s", a, b);
    return n < 0 || (size_t)n >= cap ? ENAMETOOLONG : 0;
}

static const char* base_name(const char* p) {
    const char* s = strrchr(p, '/');
    return s ? s + 1 : p;
}

static int is_reboot_name(const char* name) {
    for (size_t i = 0; i < sizeof kRebootNames / sizeof kRebootNames[0]; ++i)
        if (!strcmp(name, kRebootNames[i])) return 1;
    return 0;
}

static int starts_with_dir(const char* p, const char* dir) {
    size_t n = strlen(dir);
    return !strncmp(p, dir, n) && (p[n] == '/' || p[n] == 0);
}

/* Resolves `path` (below SIM_HOST_DIR or SIM_STUB_DIR) the way the host
 * would: an absolute link target is taken inside SIM_HOST_DIR. 0 or errno. */
static int host_realpath(const char* path, char* out, size_t cap) {
    char rest[PATH_MAX], res[PATH_MAX], link[PATH_MAX], tmp[PATH_MAX];
    if (copy(rest, sizeof rest, path, "")) return ENAMETOOLONG;
    res[0] = 0;
    const size_t floor = starts_with_dir(path, SIM_HOST_DIR) ? strlen(SIM_HOST_DIR) : 0;
    int links = 0;
    char* p = rest;
    while (*p) {
        while (*p == '/') ++p;
        if (!*p) break;
        char* end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char comp[NAME_MAX + 1];
        if (len > NAME_MAX) return ENAMETOOLONG;
        memcpy(comp, p, len);
        comp[len] = 0;
        p += len;
        if (!strcmp(comp, ".")) continue;
        if (!strcmp(comp, "..")) {
            char* slash = strrchr(res, '/');
            if (slash && (size_t)(slash - res) >= floor) *slash = 0;
            continue;
        }
        size_t rl = strlen(res);
        if (rl + 1 + len + 1 > sizeof res) return ENAMETOOLONG;
        res[rl] = '/';
        memcpy(res + rl + 1, comp, len + 1);
        struct stat st;
        if (lstat(res, &st) != 0) return errno;
        if (!S_ISLNK(st.st_mode)) continue;
        if (++links > 40) return ELOOP;
        ssize_t n = readlink(res, link, sizeof link - 1);
        if (n < 0) return errno;
        link[n] = 0;
        if (link[0] == '/') {
            /* The host's absolute links mean the host's root: the hidden directory. */
            if (floor == 0) return ENOENT;
            res[floor] = 0;
        } else {
            res[rl] = 0;
        }
        if (copy(tmp, sizeof tmp, link, "/") || copy(tmp + strlen(tmp), sizeof tmp - strlen(tmp), p, "")) return ENAMETOOLONG;
        memcpy(rest, tmp, strlen(tmp) + 1);
        p = rest;
    }
    return copy(out, cap, res[0] ? res : "/", "");
}

static int runnable(const char* path, char* out) {
    struct stat st;
    if (host_realpath(path, out, PATH_MAX) != 0) return 0;
    return stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0;
}

static int find_standin(const char* name, char* out) {
    for (const char* dir = SIM_SEARCH_PATH; *dir;) {
        size_t len = strcspn(dir, ":");
        char cand[PATH_MAX];
        int n = snprintf(cand, sizeof cand, "%.*s/%s", (int)len, dir, name);
        if (n > 0 && (size_t)n < sizeof cand && runnable(cand, out)) return 1;
        dir += len + (dir[len] == ':');
    }
    return 0;
}

/* The loader named by an ELF program's PT_INTERP, found in the hidden
 * directory; "" for a static program. Elf32 or Elf64 by `Ehdr`/`Phdr`. */
#define ELF_INTERP(Ehdr, Phdr)                                                                                   \
    static int interp_##Ehdr(int fd, char* loader) {                                                           \
        Ehdr eh;                                                                                               \
        if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh) return ENOEXEC;                                \
        for (unsigned i = 0; i < eh.e_phnum; ++i) {                                                            \
            Phdr ph;                                                                                           \
            if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)) != (ssize_t)sizeof ph) \
                break;                                                                                         \
            if (ph.p_type != PT_INTERP) continue;                                                              \
            char interp[PATH_MAX];                                                                             \
            if (ph.p_filesz == 0 || ph.p_filesz >= sizeof interp) return ENOEXEC;                              \
            if (pread(fd, interp, ph.p_filesz, (off_t)ph.p_offset) != (ssize_t)ph.p_filesz) return ENOEXEC;    \
            interp[ph.p_filesz] = 0;                                                                           \
            char in_host[PATH_MAX];                                                                            \
            if (copy(in_host, sizeof in_host, SIM_HOST_DIR, interp)) return ENAMETOOLONG;                      \
            return host_realpath(in_host, loader, PATH_MAX) == 0 ? 0 : ENOEXEC;                                \
        }                                                                                                      \
        return 0;                                                                                              \
    }
ELF_INTERP(Elf64_Ehdr, Elf64_Phdr)
ELF_INTERP(Elf32_Ehdr, Elf32_Phdr)

/* The host's loader of an ELF program ("" for a static one or one not built
 * for the host's word size). A dynamically linked 32-bit ARM program runs
 * under the host's emulator: `loader` is then the emulator's, and the
 * program's own loader comes from the host's ARM libraries. */
static int elf_loader(int fd, struct sim_exec* x) {
    unsigned char ident[EI_NIDENT + 4];
    x->loader[0] = 0;
    if (pread(fd, ident, sizeof ident, 0) != (ssize_t)sizeof ident) return 0;
    if (ident[EI_CLASS] == ELFCLASS64) return interp_Elf64_Ehdr(fd, x->loader);
    if (ident[EI_CLASS] != ELFCLASS32 || ident[EI_DATA] != ELFDATA2LSB || (ident[18] | ident[19] << 8) != EM_ARM)
        return 0;
    int err = interp_Elf32_Ehdr(fd, x->guest_loader);
    if (err || !x->guest_loader[0]) return ENOEXEC; /* the guest shim needs a dynamic program */
    if (!find_standin(SIM_GUEST_EMULATOR, x->emulator)) return ENOEXEC;
    int efd = (int)syscall(SYS_openat, AT_FDCWD, x->emulator, O_RDONLY | O_CLOEXEC);
    if (efd < 0) return ENOEXEC;
    err = interp_Elf64_Ehdr(efd, x->loader);
    close(efd);
    /* A static emulator cannot carry the write filter's shim. */
    return err ? err : x->loader[0] ? 0 : ENOEXEC;
}

/* The program's loader, or for a "#!" script its interpreter and that one's loader. */
static int inspect(struct sim_exec* x) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, x->prog, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char head[256];
    ssize_t n = pread(fd, head, sizeof head - 1, 0);
    int err = 0;
    if (n >= 4 && !memcmp(head, ELFMAG, SELFMAG)) {
        err = elf_loader(fd, x);
    } else if (n >= 2 && head[0] == '#' && head[1] == '!') {
        head[n] = 0;
        char* line = head + 2;
        line[strcspn(line, "\n")] = 0;
        while (*line == ' ' || *line == '\t') ++line;
        char* arg = line + strcspn(line, " \t");
        if (*arg) *arg++ = 0;
        while (*arg == ' ' || *arg == '\t') ++arg;
        arg[strcspn(arg, " \t")] = 0;
        struct sim_exec inner;
        err = *line ? sim_exec_resolve(line, NULL, &inner) : ENOEXEC;
        if (!err && (inner.interp[0] || inner.guest_loader[0])) err = ENOEXEC; /* a host program */
        if (!err) {
            memcpy(x->interp, inner.prog, sizeof x->interp);
            memcpy(x->interp_loader, inner.loader, sizeof x->interp_loader);
            snprintf(x->interp_arg, sizeof x->interp_arg, "%s", arg);
        }
    } else {
        err = ENOEXEC;
    }
    close(fd);
    return err;
}

static int refuse(const char* path) {
    char line[PATH_MAX + 64] = "exec_refused";
    sim_trace_arg(line, sizeof line, path);
    sim_trace_arg(line, sizeof line, "device-program");
    sim_trace_line(line);
    return ENOEXEC;
}

void sim_exec_trace(const char* file, char* const argv[]) {
    char line[4096] = "exec";
    sim_trace_arg(line, sizeof line, file);
    for (size_t i = 1; argv && argv[0] && argv[i]; ++i) sim_trace_arg(line, sizeof line, argv[i]);
    sim_trace_line(line);
}

static int in_host_dirs(const char* abs) {
    for (const char* d = SIM_HOST_DIRS; *d;) {
        size_t len = strcspn(d, ":");
        if (!strncmp(abs, d, len) && (abs[len] == '/' || abs[len] == 0)) return 1;
        d += len + (d[len] == ':');
    }
    return 0;
}

static int is_script(const char* path) {
    char head[2];
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    int yes = fd >= 0 && pread(fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
    if (fd >= 0) close(fd);
    return yes;
}

/* A path outside the hidden directory. The device's entry there (a program
 * of the device, a busybox link) runs as the host program of its name; with
 * none, a "#!" script of the device runs with its interpreter mapped the same
 * way, anything else is refused. A path the device lacks outside the system
 * directories may name a program by its host path (the build's own
 * programs, bound in the hidden directory). */
static int resolve_path(const char* abs, char* prog) {
    struct stat st;
    if (starts_with_dir(abs, SIM_HOST_DIR) || starts_with_dir(abs, SIM_STUB_DIR)) return runnable(abs, prog) ? 0 : ENOENT;
    if (lstat(abs, &st) == 0) {
        if (find_standin(base_name(abs), prog)) return 0;
        /* The device's tree is mounted noexec: its execute bits decide. */
        if (stat(abs, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && is_script(abs))
            return copy(prog, PATH_MAX, abs, "");
        return refuse(abs);
    }
    char in_host[PATH_MAX];
    return !in_host_dirs(abs) && !copy(in_host, sizeof in_host, SIM_HOST_DIR, abs) && runnable(in_host, prog) ? 0 : ENOENT;
}

/* A name looked up on the caller's PATH, entry by entry as the C library does. */
static int resolve_name(const char* name, const char* path_env, char* prog) {
    int err = ENOENT;
    for (const char* dir = path_env; *dir;) {
        size_t len = strcspn(dir, ":");
        char cand[PATH_MAX];
        int n = snprintf(cand, sizeof cand, "%.*s/%s", (int)len, len ? dir : ".", name);
        dir += len + (dir[len] == ':');
        if (n <= 0 || (size_t)n >= sizeof cand || cand[0] != '/') continue;
        err = resolve_path(cand, prog);
        if (err != ENOENT) return err;
    }
    return err;
}

int sim_exec_resolve(const char* file, const char* path_env, struct sim_exec* x) {
    x->prog[0] = x->loader[0] = x->interp[0] = x->interp_loader[0] = x->interp_arg[0] = 0;
    x->guest_loader[0] = x->emulator[0] = 0;
    if (!file || !*file) return ENOENT;
    int err;
    if (path_env && !strchr(file, '/')) {
        err = resolve_name(file, path_env, x->prog);
    } else {
        char abs[PATH_MAX], cwd[PATH_MAX];
        if (file[0] == '/') err = copy(abs, sizeof abs, file, "");
        else if (!getcwd(cwd, sizeof cwd)) err = errno;
        else err = copy(abs, sizeof abs, cwd, "/") || copy(abs + strlen(abs), sizeof abs - strlen(abs), file, "") ? ENAMETOOLONG : 0;
        if (!err) err = resolve_path(abs, x->prog);
    }
    if (err) return err;
    /* Whatever the name or the host's link (/usr/sbin/reboot -> systemctl),
     * a reboot is the stub's. */
    if ((is_reboot_name(base_name(file)) || is_reboot_name(base_name(x->prog))) &&
        !runnable(SIM_STUB_DIR "/reboot", x->prog))
        return ENOENT;
    return inspect(x) ? ENOEXEC : 0;
}

const char* sim_exec_path(const struct sim_exec* x) {
    if (x->interp[0]) return x->interp_loader[0] ? x->interp_loader : x->interp;
    return x->loader[0] ? x->loader : x->prog;
}

void sim_exec_argv(const struct sim_exec* x, const char* libs, char* const argv[], char** out) {
    size_t n = 0;
    const char* loader = x->interp[0] ? x->interp_loader : x->loader;
    const char* argv0 = argv && argv[0] ? argv[0] : x->prog;
    const char* first = x->interp[0] ? x->interp : argv0;
    if (loader[0]) {
        out[n++] = (char*)loader;
        out[n++] = (char*)"--library-path";
        out[n++] = (char*)libs;
        out[n++] = (char*)"--preload";
        out[n++] = (char*)SIM_SHIM_PATH;
        out[n++] = (char*)"--argv0";
        out[n++] = (char*)first;
        first = x->interp[0] ? x->interp : x->prog; /* the file the loader runs */
    }
    if (x->guest_loader[0]) { /* the emulator runs the program's own loader, which preloads the guest shim */
        out[n - 1] = (char*)SIM_GUEST_EMULATOR;
        out[n++] = (char*)x->emulator;
        out[n++] = (char*)"-U"; /* the environment's preload is the host shim */
        out[n++] = (char*)"LD_PRELOAD";
        out[n++] = (char*)x->guest_loader;
        out[n++] = (char*)"--library-path";
        out[n++] = (char*)libs;
        out[n++] = (char*)"--preload";
        out[n++] = (char*)SIM_GUEST_SHIM_PATH;
        out[n++] = (char*)"--argv0";
        out[n++] = (char*)argv0;
    }
    out[n++] = (char*)first;
    if (x->interp[0]) {
        if (x->interp_arg[0]) out[n++] = (char*)x->interp_arg;
        out[n++] = (char*)x->prog;
    }
    for (size_t i = 1; argv && argv[0] && argv[i]; ++i) out[n++] = argv[i];
    out[n] = NULL;
}
