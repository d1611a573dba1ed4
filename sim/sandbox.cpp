// The sandbox: clone() into new mount and PID namespaces (and a user
// namespace when not root); the child is PID 1 there. It builds the mounts,
// chroots into the device, starts the program and reaps everything until the
// program ends. When PID 1 exits the kernel kills whatever is left, which is
// how reboots and power cuts end the whole device at once.
#include "sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device.h"

namespace sim {
namespace {

const char* const kHostDirs[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"};
const char* const kDevNodes[] = {"/dev/null", "/dev/zero", "/dev/urandom"};
// Every place a host reboot could be reached by name; the reboot stub is bound over each.
const char* const kRebootDirs[] = {"/sbin", "/usr/sbin", "/bin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};
const char* const kRebootNames[] = {"reboot", "poweroff", "halt", "shutdown"};

struct ChildArgs {
    const SandboxSpec* box;
    int report_w;
    bool map_user;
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

bool write_text(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

unsigned long locked_flags(const char* path) {
    struct statvfs v;
    unsigned long f = 0;
    if (::statvfs(path, &v) != 0) return 0;
    if (v.f_flag & ST_NOSUID) f |= MS_NOSUID;
    if (v.f_flag & ST_NODEV) f |= MS_NODEV;
    if (v.f_flag & ST_NOEXEC) f |= MS_NOEXEC;
    if (v.f_flag & ST_NOATIME) f |= MS_NOATIME;
    if (v.f_flag & ST_NODIRATIME) f |= MS_NODIRATIME;
    if (v.f_flag & ST_RELATIME) f |= MS_RELATIME;
    return f;
}

void bind_ro(int fd, const std::string& src, const std::string& dst) {
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(fd, "bind " + src);
    if (::mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | locked_flags(src.c_str()),
                nullptr) != 0)
        fail(fd, "read-only " + dst);
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int init_main(void* arg) {
    auto* a = static_cast<ChildArgs*>(arg);
    const SandboxSpec& s = *a->box;
    int fd = a->report_w;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (a->map_user) {
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(a->uid) + " 1\n") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(a->gid) + " 1\n"))
            fail(fd, "user namespace id map");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(fd, "make mounts private");
    const std::string& root = s.device_dir;
    SizedMounts sized;
    std::string why = sized.mount_all(root, s.sized, s.kept_out);
    if (!why.empty()) fail(fd, why);
    auto persist = [&] {
        std::string failed = sized.persist();
        if (!failed.empty()) fail(fd, failed);
    };
    for (const char* d : kHostDirs) {
        struct stat st;
        if (::lstat(d, &st) != 0 || S_ISLNK(st.st_mode)) continue;  // links were recreated in the device
        bind_ro(fd, d, root + d);
    }
    for (const char* n : kDevNodes)
        if (::mount(n, (root + n).c_str(), nullptr, MS_BIND, nullptr) != 0) fail(fd, std::string("bind ") + n);
    bind_ro(fd, s.runtime_dir, root + "/" + kRuntimeMount);
    for (const auto& d : s.ro_binds) bind_ro(fd, d, root + d);
    // Read-only, so nothing inside can change the kernel through it; not
    // possible in an unprivileged user namespace, where the plain files below
    // the mount point stay in view.
    ::mount("proc", (root + "/" + kProcMount).c_str(), "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) fail(fd, "chroot " + root);
    // After the chroot, so host links like /sbin/reboot -> /bin/systemctl
    // resolve inside the device.
    std::string stub = std::string("/") + kRuntimeMount + "/reboot";
    for (const char* dir : kRebootDirs)
        for (const char* name : kRebootNames) {
            std::string p = std::string(dir) + "/" + name;
            if (::access(p.c_str(), F_OK) != 0) continue;
            if (::mount(stub.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(fd, "cover " + p);
        }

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
        std::vector<char*> argv, envp;
        for (const auto& x : s.argv) argv.push_back(const_cast<char*>(x.c_str()));
        for (const auto& x : s.env) envp.push_back(const_cast<char*>(x.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ::execve(s.program.c_str(), argv.data(), envp.data());
        std::fprintf(stderr, "fota-sim: cannot start %s: %s\n", s.program.c_str(), std::strerror(errno));
        _exit(127);
    }
    if (s.stdout_fd >= 0) ::close(s.stdout_fd);
    if (s.stderr_fd >= 0) ::close(s.stderr_fd);
    for (;;) {
        if (g_end_request) {
            persist();
            report(fd, g_end_request == kRebootSignal ? "R\n" : "P\n");
            _exit(0);
        }
        int status = 0;
        pid_t p;
        while ((p = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (p != child) continue;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            persist();
            report(fd, "X " + std::to_string(code) + "\n");
            _exit(0);
        }
        if (p < 0 && errno != EINTR) fail(fd, "wait");
        ::sigsuspend(&waiting);
    }
}

// Mount points the init binds over must exist in the device beforehand.
void prepare_mount_points(const SandboxSpec& s) {
    auto mkdirs = [](const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i)
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    };
    for (const char* d : kHostDirs) {
        struct stat st;
        if (::lstat(d, &st) != 0) continue;
        std::string dst = s.device_dir + d;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ::readlink(d, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            struct stat have;
            if (::lstat(dst.c_str(), &have) != 0 && ::symlink(target, dst.c_str()) != 0)
                throw Error("cannot link " + dst + ": " + std::strerror(errno));
        } else {
            mkdirs(dst);
        }
    }
    mkdirs(s.device_dir + "/dev");
    for (const char* n : kDevNodes) {
        int f = ::open((s.device_dir + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0) throw Error(std::string("cannot create ") + s.device_dir + n + ": " + std::strerror(errno));
        ::close(f);
    }
    mkdirs(s.device_dir + "/" + kRuntimeMount);
    for (const auto& d : s.ro_binds) {
        if (!is_dir(d)) throw Error("not a directory: " + d);
        mkdirs(s.device_dir + d);
    }
}

}  // namespace

int start_sandbox(const SandboxSpec& box, int& report_fd) {
    prepare_mount_points(box);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
    ChildArgs args{&box, pipefd[1], ::geteuid() != 0, ::geteuid(), ::getegid()};
    int flags = CLONE_NEWNS | CLONE_NEWPID | SIGCHLD;
    if (args.map_user) flags |= CLONE_NEWUSER;
    // Without a stack of its own the child goes on like a fork(), on a copy of ours.
    pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
    if (pid == 0) _exit(init_main(&args));
    int saved = errno;
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        if (args.map_user)
            throw Error("cannot create the sandbox: not root and unprivileged user namespaces are not available (" +
                        std::string(std::strerror(saved)) + "); run as root");
        throw Error(std::string("cannot create the sandbox namespaces: ") + std::strerror(saved));
    }
    report_fd = pipefd[0];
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
