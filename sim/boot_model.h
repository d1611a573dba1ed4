// The boot model: the stand-in for the device's boot loader and boot scripts,
// which lie outside the agent. Each boot it reads the state files the agent
// left, chooses the main or the recovery system and the partition the root
// filesystem comes up from, unpacks that partition into the device's tree,
// runs the chosen system's script (the agent with one command word per step),
// packs the tree back at shutdown, and boots again until the device settles.
// The policy is data (boot_rules(), boot_script()); docs/simulator.md
// describes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "run.h"

namespace sim {

enum class System { main, recovery };
const char* system_name(System s);

// What the FOTA flag file "/mnt/imagefs/fotaflag" says.
enum class FlagFile { absent, cleared, recovery, power_fail, other };
const char* flag_file_name(FlagFile f);

// Everything the boot loader and the scripts look at before a boot or a step.
struct BootState {
    int boot_mode = -1;               // byte 68 of updateflag; -1 when the file is absent or too short
    FlagFile flag = FlagFile::absent;
    int update_status = -1;           // -1 when absent or not a number
    bool package_staged = false;      // "/cache/wep_fota/delta.package" exists
    bool new_package = false;         // the download client has handed a package over, not yet started
};

// Reads the state files; the client's hand-over lives in the boot model's own
// control file.
BootState read_boot_state(const Device& dev);

// ---- The boot loader ----------------------------------------------------------

constexpr int kAnyBootMode = -2;

// A rule matches when both its conditions hold; the first matching rule wins.
struct BootRule {
    bool any_flag;
    FlagFile flag;          // when !any_flag
    int boot_mode;          // kAnyBootMode: any
    System system;
    int mtd_num;            // partition of the root filesystem (ubi0's mtd_num)
};
const std::vector<BootRule>& boot_rules();

struct BootChoice {
    System system = System::main;
    int mtd_num = 5;
};
BootChoice choose_boot(const BootState& s);

// ---- The boot scripts -----------------------------------------------------------

enum class StepWhen {
    always,
    update_done,          // update status 2: acknowledge the finished update
    new_package_blocked,  // a new package, but "set_update_flag" would decline (status -1 or 2)
    new_package,          // a new package handed over by the client
    requested,            // update status 7
    verified,             // update status 0
};

struct ScriptStep {
    const char* command;
    StepWhen when;
    bool starts_update;   // consumes the client's hand-over
};

// The steps a system runs after boot, in order; each condition is checked
// against the state as it is right before that step.
const std::vector<ScriptStep>& boot_script(System s);
bool step_applies(const ScriptStep& step, const BootState& s);
// The recovery system's scripts reboot when the agent returns without doing so.
bool reboots_when_idle(System s);

// ---- Running boots -------------------------------------------------------------------

// Runs one step: `program` is the host path of the agent the system runs
// this boot. The default runs it in the sandbox. Tests use a fake that plays
// the agent's part on the device's files.
class StepRunner {
public:
    virtual ~StepRunner() = default;
    virtual RunResult run(const Device& dev, System system, const std::string& program, const std::string& command,
                          const RunOptions& opt) = 0;
};
std::unique_ptr<StepRunner> agent_runner();

// Which program the recovery system runs.
enum class RecoveryAgent {
    build,      // the agent given in BootOptions::agent_path, as the main system
    installed,  // the device's "/recovery/bin/wep_fota_reco", as on the device
};

// Why the program at host path `path` cannot run in the sandbox on this host
// (not there, not executable, not an ELF program, built for another CPU or
// word size, statically linked); empty when it can.
std::string host_program_problem(const std::string& path);

struct PlannedCut {
    int boot = 1;   // the boot's number in the device's life, as the report numbers it
    int step = 1;   // counted from 1 among the steps that run in that boot
    PowerCut cut;
};

struct BootOptions {
    std::string agent_path;        // the agent the main system runs (and the recovery system with `build`)
    RecoveryAgent recovery_agent = RecoveryAgent::build;
    StepRunner* runner = nullptr;  // overrides agent_path's runner
    int max_boots = 16;
    std::vector<PlannedCut> cuts;
    double timeout_seconds = 120;
    bool lose_unsynced = false;    // every power cut also loses unsynced data (RunOptions)
    std::vector<BlockFailure> block_failures;  // given to every command's run (RunOptions)
    // Release directories whose boot images also count as a release's at
    // power-on (boot_images.h), besides those the device was given.
    std::vector<std::string> known_releases;
};

struct StepRecord {
    std::string command;
    RunResult result;
    bool cut_planned = false;
    double seconds = 0;   // wall time of the run, sandbox included
};

struct BootRecord {
    int number = 0;                // across the device's life
    System system = System::main;
    int mtd_num = 5;
    // The program this boot's system ran (or would have run).
    bool installed_program = false; // the device's "/recovery/bin/wep_fota_reco"
    std::string program;            // host path that ran: the build's agent, or the installed program's copy
    uint64_t program_size = 0;      // of the installed program
    uint32_t program_crc = 0;       // CRC-32 of the installed program
    std::vector<StepRecord> steps;
    enum class End { rebooted, power_cut, settled, idle_reboot, no_rootfs, no_boot_loader, program_refused, bricked } end =
        End::settled;
    std::vector<std::string> notes;
};
const char* boot_end_name(BootRecord::End e);

// What became of the update this call worked on, once the device settled.
enum class UpdateResult {
    none,       // no command ran: nothing was handed over or pending
    succeeded,  // the main system acknowledged a finished update (status 2)
    failed,     // it settled on its old release: a failure status, a quarantined package, or no result
};
const char* update_result_name(UpdateResult u);

struct BootReport {
    std::vector<BootRecord> boots;
    bool settled = false;
    UpdateResult update = UpdateResult::none;
    std::string update_detail;     // the failure in words (status, quarantined package)
    std::string outcome;           // one line in words
    // What bricks the device: a boot loader, kloader or kernel that is no
    // release's image (boot_images.h), at a power-on of this call or at the
    // next one after it settled. Empty when none does.
    std::string bricked;
};

// Boots the device until it settles (the main system came up and its script
// ended without a reboot, and its next power-on would find its images
// whole), it is bricked, the boot loader or the root filesystem cannot be
// read, the installed recovery program cannot run on this host (with
// `installed`; nothing runs that boot), or max_boots boots have run. The
// device is left powered off: its tree packed into the partition it came
// from. Throws Error on a broken device directory.
BootReport boot_device(const Device& dev, const BootOptions& opt);

// Every write point of a run of the road, as cuts for a sweep: one per
// point each step of `clean` passed (a report of boots without cuts, from
// the same device state), each a call's only cut. A sweep's run then shows
// its cut came in that step's RunResult::power_cut (else a note says it did
// not come).
std::vector<PlannedCut> every_write_point(const BootReport& clean);

// One boot's record as report lines.
std::string format_boot(const BootRecord& b);

// ---- The boot model's own control file (".sim/boot/state") ----------------------------

// The download client hands a package over: copies it to
// "/cache/wep_fota/delta.package" and notes the hand-over for the main script.
void stage_package(const Device& dev, const std::string& package_path);
// The two halves of stage_package: reading the package (Error when it is
// unreadable), and handing its bytes over.
std::string read_package(const Device& dev, const std::string& package_path);
void hand_over_package(const Device& dev, const std::string& bytes);
// Device path of the copy of the installed recovery program that boot N runs
// (the program itself stays free for the agent to replace).
std::string installed_program_copy(int boot);
// Host directory where each step's console output is kept.
std::string boot_output_dir(const Device& dev);

}  // namespace sim
