// Running a program inside a simulated device's sandbox.
//
// A run gets its own namespaces with the device's tree as the root as it
// is; the stubs, the host's programs and libraries and the program itself
// are read-only in the simulator's hidden /.sim, and the shim, preloaded,
// starts programs from there (see sandbox.cpp and docs/simulator.md).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device.h"

namespace sim {

struct PowerCut {
    enum class Kind { none, after_writes, file_appears, random_write, at_point };
    Kind kind = Kind::none;
    // after_writes: device path of a file or partition ("/dev/mtd5",
    // "/cache/wep_fota/update_status"); file_appears: the device path awaited.
    std::string path;
    // after_writes: the cut comes right after the Nth write call to `path`.
    uint64_t writes = 1;
    // random_write: the cut comes after write call K (counted over all files
    // and partitions of the device), K drawn from [1, random_max] by `seed`.
    uint64_t seed = 0;
    uint64_t random_max = 100;
    // at_point: the cut comes at write point `point` of the run (from 1; see
    // RunResult::points): after a write call to a file or partition returns,
    // while a page of a partition write is programmed (that page comes out
    // with arbitrary bits, the later ones of the call stay erased), while an
    // erase block is erased (arbitrary bits: neither erased nor as it was),
    // or right after it is. random_write draws from the same points.
    uint64_t point = 0;

    static PowerCut after_nth_write(std::string path, uint64_t n);
    static PowerCut when_file_appears(std::string path);
    static PowerCut at_random_write(uint64_t seed, uint64_t random_max);
    static PowerCut at_write_point(uint64_t point);
};

// An erase block that wears out during the run: its erase or program (a
// write call touching it counts once per block) fails with EIO after
// `after` successful ones, and from then on it reports bad to
// MEMGETBADBLOCK and fails every erase, in this run and later ones.
struct BlockFailure {
    int mtd = 0;
    int64_t block = -1;   // -1: whichever block of the partition the (after+1)th op hits
    bool erase = true;
    bool program = false;
    uint64_t after = 0;
};

struct RunOptions {
    bool capture_output = true;   // else the program shares our stdout/stderr
    bool reboot_comes = true;     // false: "reboot" is recorded but never happens
    PowerCut power_cut;
    // The cut (and a timeout) also loses what was not synced: each file of
    // the root filesystem, /cache and /mnt/imagefs goes back to its content
    // at its last fsync, fdatasync, syncfs or sync (away if created since),
    // and /dev/shm is emptied. Off: every write that returned is kept.
    bool lose_unsynced = false;
    // Erase blocks that fail this run, besides the profile's: {mtd, block}.
    std::vector<std::pair<int, uint32_t>> bad_blocks;
    std::vector<BlockFailure> block_failures;
    double timeout_seconds = 120;
    std::vector<std::string> extra_env;  // "NAME=value"
    // The host's /usr, /bin, /sbin, /lib... also read-only at their own
    // paths, for test programs that read host files. Only for a device with
    // no tree of its own (exec --fresh): it covers the device's directories.
    bool host_view = false;
};

struct RunResult {
    bool exited = false;           // the program ended by itself
    int exit_status = -1;          // exit code, or 128+signal; -1 when ended by us
    bool reboot_requested = false; // "reboot" ran and the reboot was to come
    bool rebooted = false;         // ended by the simulator as the reboot
    bool power_cut = false;        // the planned power cut came (a timeout is not one)
    bool timed_out = false;
    // Write points the run passed (PowerCut::at_point); with a cut at a
    // point, the cut's point. A run without a cut gives a sweep its range.
    uint64_t points = 0;
    // Blocks that went bad during the run (BlockFailure): {mtd, block}.
    std::vector<std::pair<int, uint32_t>> grown_bad_blocks;
    std::string out, err;          // captured stdout / stderr
    // "exit N", "rebooted", "power-cut" or "timeout", as in the trace.
    std::string end() const;
};

// Blocks gone bad on the device in earlier runs (BlockFailure), kept in
// its control directory: {mtd, block}.
std::vector<std::pair<int, uint32_t>> grown_bad_blocks(const Device& dev);

// Runs argv[0] (a host path of a dynamically linked program) in the device.
RunResult run_program(const Device& dev, const std::vector<std::string>& argv, const RunOptions& opt = {});

// Runs the agent with one command word.
RunResult run_agent(const Device& dev, const std::string& agent_path, const std::string& command,
                    const RunOptions& opt = {});

// Directory holding the stubs (reboot, mount, minigzip) and the shim.
std::string runtime_dir();

// Checks that `path` is an executable that can run in the sandbox with the
// shim: exists, is executable, and is dynamically linked. Throws Error.
void check_program(const std::string& path);

}  // namespace sim
