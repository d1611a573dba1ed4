// A simulated device: a directory on the host laid out like the device's
// filesystem, plus the simulator's control directory `.sim/`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_profile.h"

namespace sim {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Control files, relative to the device directory. Nothing the agent uses
// lives under `.sim/`; inside the sandbox it is the simulator's own
// read-only directory, which shows only the trace, the run's configuration,
// the counters and the two markers of these, and a writable tmpfs of the
// run's own (kUnsyncedDir).
constexpr const char* kControlDir = ".sim";
constexpr const char* kTraceFile = ".sim/trace";
constexpr const char* kProfileFile = ".sim/profile";
constexpr const char* kRunConfigFile = ".sim/run.conf";
constexpr const char* kRebootMarker = ".sim/reboot";
constexpr const char* kPowerCutMarker = ".sim/power-cut";
constexpr const char* kCountersFile = ".sim/counters";
// Erase blocks that went bad during runs, "MTD:BLOCK" a line (run.h).
constexpr const char* kGrownBadFile = ".sim/grown-bad-blocks";
// The shim's records of unsynced files, inside the sandbox only (lose_unsynced).
constexpr const char* kUnsyncedDir = ".sim/unsynced";
// The sandbox's own process view (read-only procfs of its PID namespace);
// the device's /proc/self links here, the device's /proc stays the device's.
constexpr const char* kProcMount = ".sim/proc";

class Device {
public:
    // Lays out a new device in `dir` (created; must not exist or be empty).
    static Device create(const std::string& dir, const Profile& profile);
    // Opens an existing device; throws Error when `dir` is not one.
    static Device open(const std::string& dir);

    const std::string& dir() const { return dir_; }
    const Profile& profile() const { return profile_; }

    // Host path of an absolute path inside the device ("/cache/x").
    std::string host_path(const std::string& device_path) const;
    std::string read_file(const std::string& device_path) const;
    void write_file(const std::string& device_path, const std::string& bytes) const;
    bool exists(const std::string& device_path) const;
    std::vector<unsigned char> read_partition(int number) const;
    std::vector<unsigned char> read_partition(const std::string& name) const;
    // Replaces a partition's content; shorter data is padded with 0xFF.
    void write_partition(int number, const std::vector<unsigned char>& data) const;
    // Sets the partition number /sys/.../ubi0/mtd_num reports.
    void set_ubi_mtd_num(int number) const;

private:
    Device(std::string dir, Profile profile) : dir_(std::move(dir)), profile_(std::move(profile)) {}
    const Partition& partition(int number) const;
    std::string dir_;
    Profile profile_;
};

// Removes a device directory; never crosses into another filesystem (a
// leftover bind mount stays untouched).
void remove_device_dir(const std::string& dir);

}  // namespace sim
