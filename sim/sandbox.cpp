// The sandbox: clone() into new user, mount, PID, network, IPC and UTS
// namespaces; the child is PID 1 there. The device's tree becomes the root
// (pivot_root): its root filesystem in a tmpfs of the partition's size
// (capacity.h), its other directories bound in. The simulator's own files
// sit in a read-only tmpfs over the device's .sim: the stubs, the host's
// program and library directories and the program's own directory, each
// bound read-only, and the few control files the shim shares with us. The
// init drops every capability but those a root agent needs for files,
// starts the program and reaps everything until it ends. When PID 1 exits
// the kernel kills whatever is left, which is how reboots and power cuts end
// the whole device.
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "device.h"
#include "host_exec.h"

namespace sim {
namespace {

// The host directories programs and libraries come from; links stay links.
const std::vector<std::string>& host_dirs() {
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> out;
        std::string all = SIM_HOST_DIRS;
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(':', at);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }();
    return dirs;
}
// Host program links point through it ("/usr/bin/awk -> /etc/alternatives/awk").
constexpr const char* kAlternatives = "/etc/alternatives";
const char* const kDevNodes[] = {"/dev/null", "/dev/zero", "/dev/urandom"};
// The control files the shim and the stubs write; the rest of .sim stays out of reach.
const char* const kSharedFiles[] = {kTraceFile, kRunConfigFile, kCountersFile, kRebootMarker, kPowerCutMarker};
// Root inside the sandbox, when we are root outside: an id no host account uses.
constexpr uid_t kSandboxRootId = 0x7ff00000;
// What a root agent needs for its files (modes, owners, read-only entries of
// the tree); no mounts, no raw devices, no network setup, no reboot(2).
constexpr uint64_t kKeptCaps = (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH) |
                               (1ull << CAP_FOWNER) | (1ull << CAP_FSETID) | (1ull << CAP_KILL);

enum class IdMap { none, self, by_parent };

struct ChildArgs {
    const SandboxSpec* box;
    int report_w;
    int go_r;  // by_parent: readable once the parent wrote the id maps
    IdMap map;
    uid_t uid;
    gid_t gid;
};

volatile sig_atomic_t g_end_request = 0;

void on_end_request(int sig) { g_end_request = sig; }
void on_child(int) {}

void report(int fd, const std::string& msg) {
    ssize_t r = ::write(fd, msg.data(), msg.size());
    (void)r;
}

[[noreturn]] void fail(int fd, const std::string& what) {
    report(fd, "E " + what + ": " + std::strerror(errno) + "\n");
    _exit(127);
}

bool write_text(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Flags a bind inherits from its source and may not drop in a user namespace.
unsigned long locked_flags(const char* path) {
    struct statvfs v;
    unsigned long f = 0;
    if (::statvfs(path, &v) != 0) return 0;
    if (v.f_flag & ST_RDONLY) f |= MS_RDONLY;
    if (v.f_flag & ST_NOSUID) f |= MS_NOSUID;
    if (v.f_flag & ST_NODEV) f |= MS_NODEV;
    if (v.f_flag & ST_NOEXEC) f |= MS_NOEXEC;
    if (v.f_flag & ST_NOATIME) f |= MS_NOATIME;
    if (v.f_flag & ST_NODIRATIME) f |= MS_NODIRATIME;
    if (v.f_flag & ST_RELATIME) f |= MS_RELATIME;
    return f;
}

void bind_mount(int fd, const std::string& src, const std::string& dst, unsigned long flags) {
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(fd, "bind " + src);
    if (::mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags | locked_flags(dst.c_str()), nullptr) != 0)
        fail(fd, "restrict " + dst);
}

void bind_ro(int fd, const std::string& src, const std::string& dst) {
    bind_mount(fd, src, dst, MS_RDONLY | MS_NOSUID | MS_NODEV);
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// A host link as the same link at `at`.
bool recreate_link(const std::string& link, const std::string& at) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return ::symlink(target, at.c_str()) == 0;
}

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : "";
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The hidden directory on the tmpfs over the device's .sim (before the
// pivot). Its sources (the runtime, then the program directories) come as
// descriptors opened before the device's own bind and the tmpfs: a program
// directory may be the device's .sim/boot, where a boot keeps its copy of the
// installed recovery program.
void build_hidden_dir(int fd, const SandboxSpec& s, const std::string& sim, const std::vector<int>& sources) {
    auto source = [](int dir) { return "/proc/self/fd/" + std::to_string(dir); };
    mkdirs(sim + "/bin");
    bind_ro(fd, source(sources[0]), sim + "/bin");
    std::string host = sim + "/host";
    mkdirs(host);
    for (const std::string& d : host_dirs()) {
        struct stat st;
        if (::lstat(d.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            if (!recreate_link(d, host + d)) fail(fd, "link " + d);
        } else if (S_ISDIR(st.st_mode)) {
            mkdirs(host + d);
            bind_ro(fd, d, host + d);
        }
    }
    if (is_dir(kAlternatives)) {
        mkdirs(host + kAlternatives);
        bind_ro(fd, kAlternatives, host + kAlternatives);
    }
    for (size_t i = 0; i < s.program_dirs.size(); ++i) {
        mkdirs(host + s.program_dirs[i]);
        bind_ro(fd, source(sources[i + 1]), host + s.program_dirs[i]);
    }
    for (int dir : sources) ::close(dir);
    for (const char* f : kSharedFiles) {
        std::string rel = std::string(f).substr(std::string(kControlDir).size());
        int made = ::open((sim + rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (made < 0) fail(fd, "create " + sim + rel);
        ::close(made);
    }
    mkdirs(sim + "/proc");
    mkdirs(sim + "/old");
    std::string unsynced = sim + std::string(kUnsyncedDir).substr(std::string(kControlDir).size());
    mkdirs(unsynced);
    if (::mount("tmpfs", unsynced.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0777") != 0)
        fail(fd, "mount " + unsynced);
}

// Binds the shared control files, reached through descriptors opened before
// the tmpfs covered them.
void bind_shared_files(int fd, const std::string& sim, const int (&files)[sizeof kSharedFiles / sizeof kSharedFiles[0]]) {
    for (size_t i = 0; i < sizeof kSharedFiles / sizeof kSharedFiles[0]; ++i) {
        std::string rel = std::string(kSharedFiles[i]).substr(std::string(kControlDir).size());
        bind_mount(fd, "/proc/self/fd/" + std::to_string(files[i]), sim + rel, MS_NOSUID | MS_NODEV | MS_NOEXEC);
        ::close(files[i]);
    }
}

// Sanitizer runtimes read their options, program name, stack bounds and
// threads from /proc/self before the C library is up: a read-only procfs of
// the sandbox's own PID namespace. Where the kernel refuses it (a host whose
// /proc is partly covered, seen from a user namespace), plain files give
// the options and the name at least.
void mount_process_view(int fd, const SandboxSpec& s, const std::string& sim) {
    std::string proc = sim + "/proc";
    if (::mount("proc", proc.c_str(), "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) return;
    mkdirs(proc + "/self");
    std::string environ_text;
    for (const auto& e : s.env)
        if (e.compare(0, 13, "ASAN_OPTIONS=") == 0 || e.compare(0, 14, "UBSAN_OPTIONS=") == 0 ||
            e.compare(0, 13, "LSAN_OPTIONS=") == 0)
            environ_text += e + '\0';
    int f = ::open((proc + "/self/environ").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0 || ::write(f, environ_text.data(), environ_text.size()) != static_cast<ssize_t>(environ_text.size()))
        fail(fd, "write " + proc + "/self/environ");
    ::close(f);
    if (::symlink((SIM_HOST_DIR + s.program).c_str(), (proc + "/self/exe").c_str()) != 0) fail(fd, "link exe");
}

void loopback_up(int fd) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail(fd, "socket");
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) fail(fd, "loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) fail(fd, "loopback up");
    ::close(sock);
}

void drop_privileges(int fd) {
    for (int cap = 0; cap < 64; ++cap)
        if (!(kKeptCaps & (1ull << cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            fail(fd, "drop capability " + std::to_string(cap));
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (auto& d : data) d.effective = d.permitted = d.inheritable = 0;
    data[0].effective = data[0].permitted = static_cast<uint32_t>(kKeptCaps);
    data[1].effective = data[1].permitted = static_cast<uint32_t>(kKeptCaps >> 32);
    if (::syscall(SYS_capset, &head, data) != 0) fail(fd, "capset");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(fd, "no_new_privs");
}

[[noreturn]] void exec_program(const SandboxSpec& s) {
    std::vector<char*> argv, envp;
    for (const auto& x : s.argv) argv.push_back(const_cast<char*>(x.c_str()));
    for (const auto& x : s.env) envp.push_back(const_cast<char*>(x.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string inside = SIM_HOST_DIR + s.program;
    struct sim_exec x;
    int err = sim_exec_resolve(inside.c_str(), nullptr, &x);
    if (err == 0) {
        std::vector<char*> mapped(argv.size() + SIM_EXEC_EXTRA);
        sim_exec_argv(&x, host_library_path().c_str(), argv.data(), mapped.data());
        ::execve(sim_exec_path(&x), mapped.data(), envp.data());
        err = errno;
    }
    std::fprintf(stderr, "fota-sim: cannot start %s: %s\n", s.program.c_str(), std::strerror(err));
    _exit(127);
}

int init_main(void* arg) {
    auto* a = static_cast<ChildArgs*>(arg);
    const SandboxSpec& s = *a->box;
    int fd = a->report_w;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (a->map == IdMap::self) {
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(a->uid) + " 1\n") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(a->gid) + " 1\n"))
            fail(fd, "user namespace id map");
    } else if (a->map == IdMap::by_parent) {
        char go;
        if (::read(a->go_r, &go, 1) != 1) fail(fd, "wait for the id map");
    }
    if (a->go_r >= 0) ::close(a->go_r);
    // While still the host's id: the host's paths to the device, the runtime
    // and the program may pass directories only it may search. The device is
    // bound onto itself, the root filesystem's tmpfs goes over it, and that
    // becomes the working directory; the other sources are held open. After
    // that the device is reached by relative paths.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(fd, "make mounts private");
    // Opened before the device's own bind, which forbids running anything:
    // a program directory may lie in the device (.sim/boot).
    std::vector<std::string> source_dirs{s.runtime_dir};
    source_dirs.insert(source_dirs.end(), s.program_dirs.begin(), s.program_dirs.end());
    std::vector<int> sources;  // the runtime, then the program directories
    for (const auto& d : source_dirs) {
        sources.push_back(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (sources.back() < 0) fail(fd, "open " + d);
    }
    // The device's tree as it is; nothing in it ever runs as a program.
    bind_mount(fd, s.device_dir, s.device_dir, MS_NOSUID | MS_NODEV | MS_NOEXEC);
    int shared[sizeof kSharedFiles / sizeof kSharedFiles[0]];
    for (size_t i = 0; i < sizeof kSharedFiles / sizeof kSharedFiles[0]; ++i)
        if ((shared[i] = ::open((s.device_dir + "/" + kSharedFiles[i]).c_str(), O_PATH | O_CLOEXEC)) < 0)
            fail(fd, std::string("open ") + kSharedFiles[i]);
    SizedMounts sized;
    if (std::string why = sized.cover_root(s.device_dir, s.sized); !why.empty()) fail(fd, why);
    if (::chdir(s.device_dir.c_str()) != 0) fail(fd, "enter " + s.device_dir);
    if (a->map == IdMap::by_parent &&
        (::setresgid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setresuid(0, 0, 0) != 0))
        fail(fd, "become root of the user namespace");
    // The file systems that keep their partition's size are filled from the
    // device's own directories by the namespace's root, which owns what they
    // copy in; the others go over the device's directories in the root.
    if (std::string why = sized.mount_all(s.sized, s.kept_out); !why.empty()) fail(fd, why);
    // A power cut that loses unsynced data rolls the files back and empties
    // /dev/shm before the write-back.
    auto persist = [&](bool cut) {
        bool lose = cut && s.lose_unsynced;
        std::string failed = sized.persist(lose ? std::string("/") + kUnsyncedDir : "");
        if (failed.empty() && lose && !empty_dir("/dev/shm")) failed = "empty /dev/shm";
        if (!failed.empty()) fail(fd, failed);
    };
    // No user namespaces below ours: one would hand a program inside every
    // capability again over namespaces of its own. (The limit is our user
    // namespace's; without one it would be the host's, left alone.)
    if (a->map != IdMap::none && !write_text("/proc/sys/user/max_user_namespaces", "0"))
        fail(fd, "limit user namespaces");
    for (const char* n : kDevNodes)
        if (::mount(n, n + 1, nullptr, MS_BIND, nullptr) != 0) fail(fd, std::string("bind ") + n);
    if (s.host_view)
        for (const std::string& d : host_dirs()) {
            struct stat st;
            if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) bind_ro(fd, d, d.substr(1));
        }
    if (::mount("tmpfs", kControlDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0)
        fail(fd, "mount the simulator's directory");
    build_hidden_dir(fd, s, kControlDir, sources);
    bind_shared_files(fd, kControlDir, shared);
    mount_process_view(fd, s, kControlDir);
    if (::syscall(SYS_pivot_root, ".", (std::string(kControlDir) + "/old").c_str()) != 0 || ::chdir("/") != 0)
        fail(fd, "pivot_root " + s.device_dir);
    std::string old = std::string("/") + kControlDir + "/old";
    if (::umount2(old.c_str(), MNT_DETACH) != 0 || ::rmdir(old.c_str()) != 0) fail(fd, "detach the host's root");
    if (::mount(nullptr, (std::string("/") + kControlDir).c_str(), nullptr,
                MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail(fd, "read-only simulator directory");
    loopback_up(fd);
    drop_privileges(fd);

    // The end requests and child exits are only taken inside sigsuspend, so a
    // request that comes between two waits is never lost.
    sigset_t wanted, waiting;
    sigemptyset(&wanted);
    sigaddset(&wanted, kRebootSignal);
    sigaddset(&wanted, kPowerCutSignal);
    sigaddset(&wanted, SIGCHLD);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &wanted, &original);
    waiting = original;
    sigdelset(&waiting, kRebootSignal);
    sigdelset(&waiting, kPowerCutSignal);
    sigdelset(&waiting, SIGCHLD);
    struct sigaction sa {};
    sa.sa_handler = on_end_request;
    ::sigaction(kRebootSignal, &sa, nullptr);
    ::sigaction(kPowerCutSignal, &sa, nullptr);
    sa.sa_handler = on_child;
    ::sigaction(SIGCHLD, &sa, nullptr);

    pid_t child = ::fork();
    if (child < 0) fail(fd, "fork");
    if (child == 0) {
        ::close(fd);
        ::signal(kRebootSignal, SIG_DFL);
        ::signal(kPowerCutSignal, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::prctl(PR_SET_PDEATHSIG, 0);
        if (s.stdout_fd >= 0) ::dup2(s.stdout_fd, 1);
        if (s.stderr_fd >= 0) ::dup2(s.stderr_fd, 2);
        exec_program(s);
    }
    if (s.stdout_fd >= 0) ::close(s.stdout_fd);
    if (s.stderr_fd >= 0) ::close(s.stderr_fd);
    for (;;) {
        if (g_end_request) {
            persist(g_end_request == kPowerCutSignal);
            report(fd, g_end_request == kRebootSignal ? "R\n" : "P\n");
            _exit(0);
        }
        int status = 0;
        pid_t p;
        while ((p = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (p != child) continue;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            persist(false);
            report(fd, "X " + std::to_string(code) + "\n");
            _exit(0);
        }
        if (p < 0 && errno != EINTR) fail(fd, "wait");
        ::sigsuspend(&waiting);
    }
}

// Gives the device's files to the sandbox's root, not crossing into other
// filesystems. A change of owner clears the set-user-ID and set-group-ID
// bits; the tree's modes are kept.
void give_tree(const std::string& path, dev_t dev, uid_t uid, gid_t gid) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_dev != dev) return;
    if (st.st_uid != uid || st.st_gid != gid) {
        if (::lchown(path.c_str(), uid, gid) != 0 ||
            (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) && ::chmod(path.c_str(), st.st_mode & 07777) != 0))
            throw Error("cannot give " + path + " to the sandbox's root: " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) throw Error("cannot read " + path + ": " + std::strerror(errno));
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            give_tree(path + "/" + e->d_name, dev, uid, gid);
    ::closedir(d);
}

// Mount points the init binds over must exist in the device beforehand.
void prepare_mount_points(const SandboxSpec& s) {
    mkdirs(s.device_dir + "/dev");
    mkdirs(s.device_dir + "/" + kControlDir);
    for (const char* n : kDevNodes) {
        int f = ::open((s.device_dir + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0) throw Error(std::string("cannot create ") + s.device_dir + n + ": " + std::strerror(errno));
        ::close(f);
    }
    for (const char* n : kSharedFiles) {
        int f = ::open((s.device_dir + "/" + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f < 0) throw Error(std::string("cannot create ") + s.device_dir + "/" + n + ": " + std::strerror(errno));
        ::close(f);
    }
    for (const auto& d : s.program_dirs)
        if (!is_dir(d)) throw Error("not a directory: " + d);
    for (const std::string& d : host_dirs()) {
        struct stat st, have;
        if (!s.host_view || ::lstat(d.c_str(), &st) != 0 || ::lstat((s.device_dir + d).c_str(), &have) == 0) continue;
        if (S_ISDIR(st.st_mode)) mkdirs(s.device_dir + d);
        else if (!recreate_link(d, s.device_dir + d))
            throw Error("cannot link " + s.device_dir + d + ": " + std::strerror(errno));
    }
}

void write_id_map(pid_t pid, const char* file, unsigned id) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    if (!write_text(path, "0 " + std::to_string(id) + " 1\n"))
        throw Error("cannot write " + path + ": " + std::strerror(errno));
}

void collect_conf_dirs(const std::string& file, std::vector<std::string>& out, int depth) {
    std::ifstream f(file);
    std::string line;
    while (depth < 8 && std::getline(f, line)) {
        line = line.substr(0, line.find('#'));
        size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t\r");
        if (a == std::string::npos) continue;
        line = line.substr(a, b - a + 1);
        if (line.compare(0, 8, "include ") != 0) {
            out.push_back(line);
            continue;
        }
        std::string pattern = line.substr(line.find_first_not_of(" \t", 8));
        if (pattern[0] != '/') pattern = file.substr(0, file.rfind('/') + 1) + pattern;
        glob_t g;
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) collect_conf_dirs(g.gl_pathv[i], out, depth + 1);
        ::globfree(&g);
    }
}

}  // namespace

bool in_host_dirs(const std::string& path) {
    for (const std::string& d : host_dirs()) {
        struct stat st;
        if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && under(path, d)) return true;
    }
    return false;
}

const std::string& host_library_path() {
    static const std::string path = [] {
        std::vector<std::string> dirs;
        collect_conf_dirs("/etc/ld.so.conf", dirs, 0);
        for (const char* d : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) dirs.push_back(d);
        std::set<std::string> seen;
        std::string out;
        for (const auto& d : dirs) {
            std::string r = real_path(d);
            if (r.empty() || !is_dir(r) || !in_host_dirs(r) || !seen.insert(r).second) continue;
            out += (out.empty() ? "" : ":") + std::string(SIM_HOST_DIR) + r;
        }
        return out;
    }();
    return path;
}

int start_sandbox(const SandboxSpec& box, int& report_fd) {
    prepare_mount_points(box);
    host_library_path();  // read from the host's files, before the child leaves them
    bool root = ::geteuid() == 0;
    IdMap map = root ? IdMap::by_parent : IdMap::self;
    int report[2], go[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
    if (map == IdMap::by_parent && ::pipe2(go, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw Error(std::string("pipe: ") + std::strerror(errno));
    }
    ChildArgs args{&box, report[1], go[0], map, ::geteuid(), ::getegid()};
    const int base = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD;
    // Without a stack of its own the child goes on like a fork(), on a copy of ours.
    auto spawn_init = [](int flags) {
        return static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
    };
    pid_t pid = spawn_init(base | (map == IdMap::none ? 0 : CLONE_NEWUSER));
    if (pid == 0) _exit(init_main(&args));
    if (pid < 0 && map == IdMap::by_parent) {
        // A root that may not create user namespaces: the capabilities are dropped all the same.
        args.map = IdMap::none;
        pid = spawn_init(base);
        if (pid == 0) _exit(init_main(&args));
    }
    int saved = errno;
    ::close(report[1]);
    if (go[0] >= 0) ::close(go[0]);
    auto give_up = [&](const std::string& why) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, __WALL);
        }
        ::close(report[0]);
        if (go[1] >= 0) ::close(go[1]);
        throw Error(why);
    };
    if (pid < 0) {
        if (map == IdMap::self)
            give_up("cannot create the sandbox: not root and unprivileged user namespaces are not available (" +
                    std::string(std::strerror(saved)) + "); run as root");
        give_up(std::string("cannot create the sandbox namespaces: ") + std::strerror(saved));
    }
    if (args.map == IdMap::by_parent) {
        try {
            give_tree(box.device_dir, [&] {
                struct stat st;
                ::lstat(box.device_dir.c_str(), &st);
                return st.st_dev;
            }(), kSandboxRootId, kSandboxRootId);
            write_id_map(pid, "uid_map", kSandboxRootId);
            write_id_map(pid, "gid_map", kSandboxRootId);
        } catch (const Error& e) {
            give_up(e.what());
        }
        char go_byte = 1;
        if (::write(go[1], &go_byte, 1) != 1) give_up("cannot start the sandbox's init");
    }
    if (go[1] >= 0) ::close(go[1]);
    report_fd = report[0];
    return pid;
}

SandboxEnd read_sandbox_end(int report_fd) {
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = ::read(report_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) msg.append(buf, static_cast<size_t>(n));
    SandboxEnd end;
    if (msg.empty()) return end;  // killed from outside
    switch (msg[0]) {
    case 'X':
        end.kind = SandboxEnd::Kind::exited;
        end.status = std::atoi(msg.c_str() + 2);
        break;
    case 'R': end.kind = SandboxEnd::Kind::reboot; break;
    case 'P': end.kind = SandboxEnd::Kind::power_cut; break;
    default:
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        throw Error("sandbox setup failed: " + msg.substr(2));
    }
    return end;
}

}  // namespace sim
