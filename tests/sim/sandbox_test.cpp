// What a program inside the sandbox can and cannot reach.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs_util.h"
#include "sim_fixture.h"

namespace {

using Sandbox = SimTest;

TEST_F(Sandbox, HostRunProcAndRebootAreOutOfReach) {
    auto r = probe({"stat", "/run", "--", "stat", "/proc/1/status", "--", "stat", "/proc/sysrq-trigger", "--", "stat", "/proc/mtd", "--", "shell",
                    "/sbin/reboot; /usr/sbin/reboot; /sbin/poweroff; /sbin/halt; systemctl reboot"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"error ENOENT", "error ENOENT", "error ENOENT", "ok", "ok 0"}));
    // Every path ended in the stub, which only records.
    EXPECT_EQ(events("reboot").size(), 5u) << r.err;
}

TEST_F(Sandbox, TheSandboxesOwnProcessViewIsReadOnly) {
    auto r = probe({"write", "/.sim/proc/sys/kernel/hostname", "x", "--", "read", "/proc/self/comm", "--", "stat",
                    "/.sim/proc/3/status"});
    // Only the init (1) and the probe (2) exist in the device's PID namespace.
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"error EROFS", "ok fota_probe", "error ENOENT"}));
}

TEST_F(Sandbox, WritesLandInTheDeviceOnly) {
    std::string host_marker = "/cache/sandbox_probe_" + std::to_string(::getpid());
    auto r = probe({"write", host_marker, "x", "--", "write", "/tmp/t", "y", "--", "write", "/usr/probe_x", "z",
                    "--", "write", "/etc/probe_x", "z", "--", "write", FOTA_PROBE_PATH ".x", "z"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "ok", "error EROFS", "error EROFS", "error EROFS"}));
    EXPECT_EQ(dev().read_file(host_marker), "x");
    EXPECT_EQ(dev().read_file("/tmp/t"), "y");
    struct stat st;
    EXPECT_NE(::stat(host_marker.c_str(), &st), 0) << "write escaped to the host";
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
