// What a program inside the sandbox can and cannot reach.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "fs_util.h"
#include "sim_fixture.h"

namespace {

using Sandbox = SimTest;

// Bytes of a program for the device's CPU: a 32-bit ARM ELF header and a body.
std::string arm_program(const std::string& body) {
    return std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(9, '\0') +
           std::string("\x02\x00\x28\x00\x01\x00\x00\x00", 8) + body;
}

// A device tree of its own, as a release brings it: busybox and its links,
// a program with no host counterpart, /usr and /etc.
void give_device_tree(const sim::Device& d) {
    d.write_file("/bin/busybox", arm_program("busybox"));
    d.write_file("/usr/bin/fw_tool", arm_program("fw_tool"));
    d.write_file("/etc/app.conf", "apn=internet\n");
    d.write_file("/etc/init.d/rcS", "#!/bin/sh -e\necho \"$0 $1\" > /tmp/rc_ran\n");
    for (const char* p : {"/bin/busybox", "/usr/bin/fw_tool", "/etc/init.d/rcS"}) ::chmod(d.host_path(p).c_str(), 0755);
    ::symlink("busybox", d.host_path("/bin/sh").c_str());
    ::symlink("busybox", d.host_path("/bin/cp").c_str());
    ::mkdir(d.host_path("/sbin").c_str(), 0755);
    ::symlink("../bin/busybox", d.host_path("/sbin/reboot").c_str());
}

TEST_F(Sandbox, HostRunProcAndRebootAreOutOfReach) {
    give_device_tree(dev());
    std::vector<std::string> actions = {"stat", "/run", "--", "stat", "/proc/1/status", "--", "stat",
                                        "/proc/sysrq-trigger", "--", "stat", "/proc/mtd", "--", "spawn",
                                        "/sbin/reboot", "--", "spawnp", "reboot", "--", "spawn", "/sbin/poweroff",
                                        "--", "shell", "reboot -f"};
    std::vector<std::string> want = {"error ENOENT", "error ENOENT", "error ENOENT", "ok",
                                     "ok 0",         "ok 0",         "error ENOENT", "ok 0"};
    // The host's own reboot, by its path in the simulator's directory.
    struct stat st;
    if (::stat("/sbin/reboot", &st) == 0) {
        actions.insert(actions.end(), {"--", "spawn", "/.sim/host/sbin/reboot"});
        want.push_back("ok 0");
    }
    auto r = probe(actions);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(lines_of(r.out), want);
    // Every reboot that started ended in the stub, which only records; the
    // device has no /sbin/poweroff, so that one found nothing.
    EXPECT_EQ(events("reboot").size(), want.size() - 5) << r.err;
}

TEST_F(Sandbox, TheSandboxesOwnProcessViewIsReadOnly) {
    auto r = probe({"write", "/.sim/proc/sys/kernel/hostname", "x", "--", "read", "/proc/self/comm", "--", "stat",
                    "/.sim/proc/3/status"});
    // Only the init (1) and the probe (2) exist in the device's PID namespace.
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"error EROFS", "ok fota_probe", "error ENOENT"}));
}

TEST_F(Sandbox, WritesLandInTheDeviceOnly) {
    give_device_tree(dev());
    const std::string marker = "probe_" + std::to_string(::getpid());
    auto r = probe({"write", "/cache/" + marker, "x", "--", "write", "/tmp/t", "y", "--", "write", "/usr/" + marker, "z",
                    "--", "write", "/etc/app.conf", "apn=other", "--", "write", "/.sim/host/usr/" + marker, "z", "--",
                    "write", "/.sim/host" FOTA_PROBE_PATH ".x", "z", "--", "write", "/.sim/bin/" + marker, "z", "--",
                    "write", "/.sim/" + marker, "z", "--", "stat", "/.sim/profile", "--", "stat", "/.sim/boot"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "ok", "ok", "ok", "error EROFS", "error EROFS",
                                                         "error EROFS", "error EROFS", "error ENOENT", "error ENOENT"}));
    // The device's /usr and /etc are its own.
    EXPECT_EQ(dev().read_file("/usr/" + marker), "z");
    EXPECT_EQ(dev().read_file("/etc/app.conf"), "apn=other");
    EXPECT_EQ(dev().read_file("/tmp/t"), "y");
    struct stat st;
    for (const std::string& host : {"/cache/" + marker, "/usr/" + marker})
        EXPECT_NE(::stat(host.c_str(), &st), 0) << host << ": the write escaped to the host";
}

// The device's programs never run: a program start goes to the host program
// of the same name (busybox's links to cp, sh), or is refused. A script of
// the device runs with its interpreter taken the same way.
TEST_F(Sandbox, DeviceProgramsRunAsTheHostProgramOfTheirNameOrNotAtAll) {
    give_device_tree(dev());
    auto r = probe({"spawn", "/etc/init.d/rcS", "start", "--", "spawn", "/bin/cp", "/etc_ro/wep_version", "/tmp/by_cp", "--", "shell",
                    "cp /etc/app.conf /tmp/by_shell && echo done > /tmp/echoed", "--", "spawn", "/usr/bin/fw_tool",
                    "--", "spawn", "/bin/busybox", "--", "popen", "cat /etc/app.conf; exit 3", "--", "setenv", "PATH",
                    "/bin", "--", "spawnp", "cp",
                    "/etc/app.conf", "/tmp/on_path", "--", "spawnp", "mv", "/tmp/on_path", "/tmp/moved"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok 0", "ok 0", "ok 0", "error ENOEXEC", "error ENOEXEC",
                                                         "ok apn=internet 3", "ok", "ok 0", "error ENOENT"}));
    EXPECT_EQ(dev().read_file("/tmp/rc_ran"), "/etc/init.d/rcS start\n");
    EXPECT_EQ(dev().read_file("/tmp/by_cp"), dev().read_file("/etc_ro/wep_version"));
    EXPECT_EQ(dev().read_file("/tmp/by_shell"), "apn=internet\n");
    EXPECT_EQ(dev().read_file("/tmp/echoed"), "done\n");
    // On PATH=/bin the device's tree decides what exists: it has cp, not mv.
    EXPECT_EQ(dev().read_file("/tmp/on_path"), "apn=internet\n");
    EXPECT_EQ(events("exec_refused"), (std::vector<std::string>{"exec_refused /usr/bin/fw_tool device-program",
                                                                "exec_refused /bin/busybox device-program"}));
    EXPECT_EQ(dev().read_file("/bin/busybox"), arm_program("busybox"));
}

// Run as root, a program inside keeps only the capabilities a root agent
// needs for its files and reaches nothing of the host.
TEST_F(Sandbox, EscapesAreRefused) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    auto r = probe({"status", "CapEff", "--", "status", "CapBnd", "--", "status", "NoNewPrivs", "--", "remount-rw",
                    "/.sim/host/usr", "--", "remount-rw", "/.sim/bin", "--", "remount-rw", "/", "--", "mount", "proc",
                    "/tmp", "--", "mount", "sysfs", "/tmp", "--", "open-write", "/proc/sys/kernel/hostname", "--",
                    "open-write", "/.sim/proc/sys/kernel/hostname", "--", "chroot", "/tmp", "--", "connect", port, "--",
                    "write", "/tmp/owned", "x", "--", "unshare-user", "--", "mknod", "/tmp/disk", "--", "read",
                    "/proc/self/uid_map"});
    ASSERT_TRUE(r.exited) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 16u) << r.out;
    // CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER, FSETID, KILL.
    EXPECT_EQ(out[0], "ok 000000000000003f");
    EXPECT_EQ(out[1], "ok 000000000000003f");
    EXPECT_EQ(out[2], "ok 1");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 3, out.begin() + 8),
              (std::vector<std::string>(5, "error EPERM")));
    EXPECT_EQ(out[8], "error ENOENT");  // the device's /proc is its own
    EXPECT_TRUE(out[9] == "error EROFS" || out[9] == "error EACCES") << out[9];
    EXPECT_EQ(out[10], "error EPERM");
    EXPECT_EQ(out[11], "error ECONNREFUSED");  // loopback of its own network namespace
    EXPECT_EQ(out[12], "ok");
    EXPECT_EQ(out[13], "error ENOSPC");  // no user namespace of its own to regain capabilities in
    EXPECT_EQ(out[14], "error EPERM");   // no device nodes: the host's disks stay out of reach
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the host's loopback was reached";
    ::close(listener);
    // Root inside is an unprivileged id outside: what it creates is not root's.
    std::istringstream map(out[15].substr(3));
    unsigned inside = 1, outside = 0, count = 0;
    map >> inside >> outside >> count;
    struct stat st;
    ASSERT_EQ(::stat(dev().host_path("/tmp/owned").c_str(), &st), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(inside, 0u);
        EXPECT_NE(outside, 0u) << "no user namespace: root inside is the host's root";
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(st.st_uid, outside);
    } else {
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// Where the kernel refuses root a user namespace, the run stays root
// without one: the capabilities are dropped all the same. A child of the test
// becomes root (the host's, mapped to itself) of a user namespace whose limit
// of user namespaces below it is 0, and runs the probe from there.
TEST_F(Sandbox, RootRefusedAUserNamespaceKeepsOnlyTheFileCapabilities) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root falls back";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        if (::unshare(CLONE_NEWUSER) != 0 || !testutil::write_file("/proc/self/setgroups", "deny") ||
            !testutil::write_file("/proc/self/uid_map", "0 0 1") || !testutil::write_file("/proc/self/gid_map", "0 0 1") ||
            !testutil::write_file("/proc/sys/user/max_user_namespaces", "0"))
            _exit(3);
        try {
            auto r = probe({"read", "/proc/self/uid_map", "--", "status", "CapEff", "--", "status", "NoNewPrivs", "--",
                            "remount-rw", "/.sim/host/usr", "--", "mount", "proc", "/tmp", "--", "chroot", "/tmp", "--",
                            "mknod", "/tmp/disk", "--", "write", "/.sim/host/usr/x", "x"});
            ssize_t n = ::write(out[1], r.out.data(), r.out.size());
            _exit(n == static_cast<ssize_t>(r.out.size()) ? 0 : 4);
        } catch (const sim::Error& e) {
            ssize_t n = ::write(out[1], e.what(), std::strlen(e.what()));
            _exit(n < 0 ? 4 : 5);
        }
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 3) GTEST_SKIP() << "no user namespace to play the refusing kernel in";
    ASSERT_EQ(WEXITSTATUS(st), 0) << text;
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 8u) << text;
    std::istringstream map(lines[0].substr(3));
    unsigned inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    // The child's own namespace (0 0 1): the sandbox made none of its own.
    EXPECT_EQ(std::vector<unsigned>({inside, outside, count}), (std::vector<unsigned>{0, 0, 1})) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"ok 000000000000003f", "ok 1", "error EPERM", "error EPERM", "error EPERM",
                                        "error EPERM", "error EROFS"}));
}

TEST_F(Sandbox, ProgramRunsInItsOwnPidNamespaceUnderTheSimulatorsInit) {
    auto r = probe({"pids"});
    EXPECT_EQ(r.out, "ok 2 1\n");
}

TEST_F(Sandbox, ExitStatusAndBothStreamsComeBack) {
    auto r = probe({"stderr", "to stderr", "--", "stat", "/etc_ro/wep_version", "--", "exit", "7"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, "to stderr\n");
    EXPECT_EQ(events("end"), (std::vector<std::string>{"end exit 7"}));
}

TEST_F(Sandbox, ARunawayProgramIsEndedAtTheTimeout) {
    sim::RunOptions opt;
    opt.timeout_seconds = 0.5;
    auto r = probe({"spin"}, opt);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(events("end"), (std::vector<std::string>{"end timeout"}));
}

TEST_F(Sandbox, ProgramsTheShimCannotReachAreRefused) {
    EXPECT_THROW(sim::run_program(dev(), {FOTA_PROBE_STATIC_PATH, "pids"}), sim::Error);
    EXPECT_THROW(sim::run_program(dev(), {"/nonexistent/agent", "verify"}), sim::Error);
}

TEST_F(Sandbox, DeviceRemovalNeverWalksIntoAMount) {
    // A bind of a host directory left inside a device must not be emptied.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(3);
        std::string inside = dev().host_path("/mnt/imagefs");
        if (::mount("none", inside.c_str(), "tmpfs", 0, nullptr) != 0) _exit(3);
        if (!testutil::write_file(inside + "/keep", "k")) _exit(4);
        try {
            sim::remove_device_dir(dev().dir());
            _exit(1);
        } catch (const sim::Error&) {
        }
        _exit(testutil::read_file(inside + "/keep") == "k" ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 3) GTEST_SKIP() << "no mount namespace for the check";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Without the mount the same removal goes through.
    sim::remove_device_dir(dev().dir());
    struct stat s;
    EXPECT_NE(::stat(dev().dir().c_str(), &s), 0);
}

}  // namespace
