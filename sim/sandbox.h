// The namespace sandbox a run executes in (internal to the simulator).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "capacity.h"

namespace sim {

struct SandboxSpec {
    std::string device_dir;             // becomes "/"
    std::string runtime_dir;            // stubs and shim, bound at /.sim/bin
    std::string program;                // host path (no links); runs from below /.sim/host
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<std::string> program_dirs;  // host dirs bound read-only at /.sim/host/DIR
    bool host_view = false;             // the host's program dirs also at their own paths (RunOptions)
    bool lose_unsynced = false;         // a power cut loses unsynced data (RunOptions)
    std::vector<SizedFilesystem> sized;     // tmpfs mounts of their partition's size
    std::set<std::string> kept_out;         // top-level names outside the root filesystem
    int stdout_fd = -1, stderr_fd = -1; // -1: inherit
};

// How the sandbox's init saw the run end.
struct SandboxEnd {
    enum class Kind { exited, reboot, power_cut, killed } kind = Kind::killed;
    int status = -1;  // exited: exit code or 128+signal
};

// Starts the sandbox; returns the host pid of its init (PID 1 inside).
// `report_fd` receives the init's end report (read it with read_sandbox_end).
// Throws Error when namespaces cannot be had.
int start_sandbox(const SandboxSpec& box, int& report_fd);
SandboxEnd read_sandbox_end(int report_fd);

// The host loader's library path inside the sandbox (the host's library
// directories below /.sim/host), for the shim's program starts.
const std::string& host_library_path();

// True when `path` lies in a host directory the sandbox always shows below
// /.sim/host, so it needs no bind of its own.
bool in_host_dirs(const std::string& path);

// Signals the shim sends to the sandbox's init.
constexpr int kRebootSignal = 10;    // SIGUSR1
constexpr int kPowerCutSignal = 12;  // SIGUSR2

}  // namespace sim
