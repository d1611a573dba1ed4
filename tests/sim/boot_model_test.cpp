// The boot model: the boot loader's choice, the scripts' steps, whole boot
// sequences with a fake agent (state files, the tree and its partitions), and
// one boot with the real agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "boot_model.h"
#include "boot_release.h"
#include "fs_util.h"
#include "fota/paths.h"
#include "fota/status.h"
#include "sim_releases.h"
#include "rootfs_image.h"
#include "sim_fixture.h"

#if __has_include("package_builder.h")
#include "package_builder.h"
// Set only when the package builder's header can be found at compile time. The last two tests call
// pack::build_package, so without the header they drop out of the build and the rest still
// compiles.
#define HAVE_PACKAGE_BUILDER 1
#endif

namespace {

using sim::BootRecord;
using sim::FlagFile;
using sim::System;

// Gives the 32 bytes the tests store for a flag state. Values without a branch of their own,
// absent and other, come out as 32 zero bytes, so passing absent to set_flag writes a file and
// does not remove one.
std::string flag_bytes(FlagFile f) {
    std::string b(32, '\0');
    // The replaced length equals the text's length, 13 here and 15 on the next line, so the string
    // stays 32 bytes long and the rest stays zero.
    if (f == FlagFile::recovery) b.replace(0, 13, "FOTA-RECOVERY");
    if (f == FlagFile::power_fail) b.replace(0, 15, "FOTA-POWER-FAIL");
    // The one state that is not zero padded: 31 bytes of 0xFF and a closing zero byte, again 32 in
    // all.
    if (f == FlagFile::cleared) b = std::string(31, '\xff') + '\0';
    return b;
}

void set_status(const sim::Device& d, int s) { d.write_file(FOTA_UPDATE_STATUS_PATH, std::to_string(s)); }
void set_flag(const sim::Device& d, FlagFile f) { d.write_file(FOTA_FLAG_FILE_PATH, flag_bytes(f)); }
// Changes the boot-mode byte alone. An existing record is read first and written back whole, so
// bytes 0 to 67 and anything after byte 68 keep what was there.
void set_boot_mode(const sim::Device& d, int mode) {
    std::string rec(69, '\0');
    if (d.exists(FOTA_PART_UPDATED_FLAG_PATH)) rec = d.read_file(FOTA_PART_UPDATED_FLAG_PATH);
    // A missing or short record is padded with zeros to 69 bytes, because the mode sits at index
    // 68 and the write below must not run past the end.
    if (rec.size() < 69) rec.resize(69, '\0');
    rec[68] = static_cast<char>(mode);
    d.write_file(FOTA_PART_UPDATED_FLAG_PATH, rec);
}

// A device left by "update_recoveryfs": the next boot enters the recovery system.
void hand_over_to_recovery(const sim::Device& d) {
    // The same three writes as FakeAgent makes for "update_recoveryfs". The boot loader's choice
    // needs both the mode byte and the flag: either one alone leads to the main system, as the
    // table in BootLoaderChoosesSystemAndRootfsPartition shows.
    set_status(d, 4);
    set_boot_mode(d, RECOVERY_SYSTEM);
    set_flag(d, FlagFile::recovery);
}

// Installs `bytes` as the device's recovery program.
void install_recovery_program(const sim::Device& d, const std::string& bytes, mode_t mode = 0755) {
    // The mode is set in a second step because chmod does not go through the umask. The file gets
    // exactly `mode`, which the 0644 row of the refusal test depends on.
    d.write_file(FOTA_RECOVERY_PROGRAM_PATH, bytes);
    ::chmod(d.host_path(FOTA_RECOVERY_PROGRAM_PATH).c_str(), mode);
}

// An ELF program with its header fields changed: class (byte 4), type
// (half word 16), machine (half word 18).
std::string patched_elf(std::string elf, int elf_class, int type, int machine) {
    // A negative argument leaves its field alone. The half words are stored low byte first:
    // machine 183 becomes 0xB7, 0x00. The type is written as one byte with a zero after it, so it
    // must stay below 256. The string is taken by value, so a caller can patch the same probe
    // again and again; it must hold at least 20 bytes.
    if (elf_class >= 0) elf[4] = static_cast<char>(elf_class);
    if (type >= 0) elf[16] = static_cast<char>(type), elf[17] = 0;
    if (machine >= 0) elf[18] = static_cast<char>(machine & 0xFF), elf[19] = static_cast<char>(machine >> 8);
    return elf;
}

// Plays the agent's part as far as the boot model sees it: the status chain,
// the boot-mode byte, the flag file, the quarantine, the reboots.
struct FakeAgent : sim::StepRunner {
    std::vector<std::string> calls;    // "system:command@mtd_num"
    std::vector<std::string> programs; // the program each call was to run
    // Makes "verify" store status 1 and move the package aside, where it would otherwise store 0.
    bool reject_package = false;
    bool system_update_idle = false;   // update_system returns without reboot, changing nothing
    // Runs first in every call; returns true when it handled the call.
    std::function<bool(const sim::Device&, System, const std::string&, sim::RunResult&)> hook;

    // Works in a fixed order: log the call, obey a planned power cut, offer the call to the hook,
    // then play the command's usual effect on the state files. A test can therefore count calls
    // that were cut or taken over by its hook.
    sim::RunResult run(const sim::Device& d, System system, const std::string& program, const std::string& cmd,
                       const sim::RunOptions& opt) override {
        programs.push_back(program);
        std::string mtd = d.read_file(FOTA_UBI_MTD_NUM_PATH);
        // The partition number is read from the device at the time of the call, so the log shows
        // which rootfs the boot model had chosen. Only the first character is used: "5\n" gives
        // "main:verify@5".
        calls.push_back(std::string(sim::system_name(system)) + ":" + cmd + "@" + mtd.substr(0, 1));
        sim::RunResult r;
        // The fake does not count writes. Whatever point the cut names, the call ends before it
        // changes anything, so the state files stay as the previous command left them.
        if (opt.power_cut.kind != sim::PowerCut::Kind::none) {
            r.power_cut = true;
            return r;
        }
        // A hook that returns false only adds a side effect, which comes before the command's own.
        // One that returns true must fill in `r` itself, since exited and exit_status are set only
        // after this line.
        if (hook && hook(d, system, cmd, r)) return r;
        r.exited = true;
        r.exit_status = 0;
        // Read before the command writes, because "set_update_flag" means two things. From 2
        // (update done) or -1 it acknowledges and stores -1; from any other status, such as the 6
        // left by "clear_update_flag", it starts an update and stores 7.
        int s = sim::read_boot_state(d).update_status;
        if (cmd == "set_update_flag") set_status(d, s == -1 || s == 2 ? -1 : 7);
        else if (cmd == "clear_update_flag") set_status(d, 6);
        else if (cmd == "verify") {
            // The outcome of "verify" is told by the status and the package's name, while the exit
            // status stays 0 in both cases.
            set_status(d, reject_package ? 1 : 0);
            if (reject_package)
                ::rename(d.host_path(FOTA_PACKAGE_PATH).c_str(), (d.host_path(FOTA_PACKAGE_PATH) + ".verifyFailed").c_str());
        } else if (cmd == "update_recoveryfs") {
            // The hand-over: with the mode byte and the flag both set, the next boot is the
            // recovery system from mtd5. The exit status is 4 here, unlike the other commands.
            set_status(d, 4);
            set_boot_mode(d, RECOVERY_SYSTEM);
            set_flag(d, FlagFile::recovery);
            r.exit_status = 4;
            r.reboot_requested = true;
        } else if (cmd == "update_system" && !system_update_idle) {
            // The way back: the mode byte and the cleared flag both lead to the main system, and
            // status 2 makes its script run "set_update_flag", which turns 2 into -1.
            set_status(d, 2);
            set_boot_mode(d, NORMAL_SYSTEM);
            set_flag(d, FlagFile::cleared);
            r.reboot_requested = true;
        }
        // A command that none of the branches took, such as an idle "update_system", reports a
        // normal exit with status 0, no reboot request and no changed state.
        return r;
    }
};

class BootModelTest : public SimTest {
protected:
    // The options are a copy, so the caller's object keeps its own runner, and the same options
    // can be used for another call. A runner set by the caller is replaced by `fake`.
    sim::BootReport boot(FakeAgent& fake, sim::BootOptions opt = {}) {
        opt.runner = &fake;
        return sim::boot_device(dev(), opt);
    }
    // Hands over a package that is plain text. FakeAgent never looks at its content, and the real
    // agent's "verify" turns it down, which RealAgentBootsAFreshDeviceAndRejectsABadPackage uses.
    void stage() {
        // The file lies beside the device's directory, so it cannot be packed as part of the tree,
        // and the process id keeps test processes that run side by side from sharing it.
        std::string pkg = dev().dir() + "/../" + "pkg-" + std::to_string(::getpid());
        testutil::write_file(pkg, "package bytes");
        sim::stage_package(dev(), pkg);
        ::unlink(pkg.c_str());
    }
    // Reads the device's tree as it lies on the host. Compare it with packed_file, which decodes
    // the partition: the two agree only once the tree has been packed.
    std::string tree_file(const std::string& rel) const { return testutil::read_file(dev().dir() + "/" + rel); }
    // The file as packed in a partition.
    std::string packed_file(int mtd, const std::string& rel) const {
        for (const auto& e : sim::decode_rootfs(dev().read_partition(mtd)))
            if (e.path == rel) return e.data;
        // A marker and not an empty string, so a missing file cannot pass for an empty one and a
        // failed comparison says what happened.
        return "(absent)";
    }
    // The commands of one boot in the order they ran. A step that was cut is among them.
    static std::vector<std::string> commands(const BootRecord& b) {
        std::vector<std::string> out;
        for (const auto& s : b.steps) out.push_back(s.command);
        return out;
    }
};

// Tests the choice alone, with no device. The rows come down to three rules: a power-fail flag
// means recovery from mtd7 whatever the mode byte says; recovery from mtd5 needs the recovery byte
// and the recovery flag together; everything else is the main system from mtd5.
TEST(BootRules, BootLoaderChoosesSystemAndRootfsPartition) {
    struct Row {
        int boot_mode;
        FlagFile flag;
        System system;
        int mtd;
    } rows[] = {
        {-1, FlagFile::absent, System::main, 5},
        {NORMAL_SYSTEM, FlagFile::cleared, System::main, 5},
        {RECOVERY_SYSTEM, FlagFile::recovery, System::recovery, 5},
        {NORMAL_SYSTEM, FlagFile::recovery, System::main, 5},     // byte says the update is over
        {BACKUP_SYSTEM, FlagFile::recovery, System::main, 5},
        {RECOVERY_SYSTEM, FlagFile::cleared, System::main, 5},    // hand-over not confirmed
        {RECOVERY_SYSTEM, FlagFile::power_fail, System::recovery, 7},
        {NORMAL_SYSTEM, FlagFile::power_fail, System::recovery, 7},
        {RECOVERY_SYSTEM, FlagFile::other, System::main, 5},
        {-1, FlagFile::recovery, System::main, 5},
    };
    for (const auto& r : rows) {
        sim::BootState s;
        s.boot_mode = r.boot_mode;
        s.flag = r.flag;
        sim::BootChoice c = sim::choose_boot(s);
        EXPECT_EQ(c.system, r.system) << r.boot_mode << " " << sim::flag_file_name(r.flag);
        EXPECT_EQ(c.mtd_num, r.mtd) << r.boot_mode << " " << sim::flag_file_name(r.flag);
    }
}

// Every step is asked about the same fixed state, so a row lists what that status selects by
// itself. A real boot goes further, because each command changes the status: the row for -1 with a
// new package stops at "set_update_flag", while a whole boot goes on to "verify". The row for 2
// with a new package first acknowledges the old update and then starts the new one.
TEST(BootRules, MainScriptStepsFollowTheStatusAndTheHandOver) {
    struct Row {
        int status;
        bool new_package;
        std::vector<std::string> expected;
    } rows[] = {
        {-1, false, {}},
        {-1, true, {"clear_update_flag", "set_update_flag"}},
        {2, true, {"set_update_flag", "clear_update_flag", "set_update_flag"}},
        {2, false, {"set_update_flag"}},
        {6, true, {"set_update_flag"}},
        {7, false, {"verify"}},                 // interrupted before verify
        {0, false, {"update_recoveryfs"}},      // interrupted before the hand-over
        {1, false, {}},
        {3, false, {}},
    };
    for (const auto& r : rows) {
        sim::BootState s;
        s.update_status = r.status;
        s.new_package = r.new_package;
        s.package_staged = r.new_package;
        std::vector<std::string> got;
        for (const auto& step : sim::boot_script(System::main))
            if (sim::step_applies(step, s)) got.push_back(step.command);
        EXPECT_EQ(got, r.expected) << "status " << r.status << " new " << r.new_package;
    }
    // The main system stays up when no step asks for a reboot, and that is how a boot sequence
    // settles. The recovery system restarts, which can repeat until max_boots ends it.
    EXPECT_FALSE(sim::reboots_when_idle(System::main));
    EXPECT_TRUE(sim::reboots_when_idle(System::recovery));
}

TEST_F(BootModelTest, FreshDeviceWithoutPackageSettlesAtOnceAndFormatsRootfs) {
    FakeAgent fake;
    sim::BootReport r = boot(fake);
    ASSERT_TRUE(r.settled) << r.outcome;
    ASSERT_EQ(r.boots.size(), 1u);
    // With no package there is nothing to do, so no command runs, yet the boot itself must leave a
    // valid image in mtd5.
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(r.update, sim::UpdateResult::none);
    EXPECT_EQ(sim::check_rootfs(dev().read_partition(5)).state, sim::RootfsCheck::State::valid);
    // The image is made from the device's tree, so a file read back from the partition must equal
    // the one on the host.
    EXPECT_EQ(packed_file(5, "etc_ro/wep_version"), tree_file("etc_ro/wep_version"));
}

TEST_F(BootModelTest, HandedOverPackageTakesTheWholeRoadAndTheTreeFollows) {
    stage();
    FakeAgent fake;
    fake.hook = [](const sim::Device& d, System, const std::string& cmd, sim::RunResult&) {
        // The write goes to the tree only. The check of packed_file further down passes only if
        // the boot model packs the changed tree into mtd5 afterwards.
        if (cmd == "update_system") d.write_file("/opt/updated", "v2");  // the delta lands in the tree
        return false;
    };
    sim::BootReport r = boot(fake);
    ASSERT_TRUE(r.settled) << r.outcome;
    // The fake's status runs 6, 7, 0, 4 through the four commands of boot 1, becomes 2 in the
    // recovery system in boot 2, and is acknowledged as -1 in boot 3.
    std::vector<std::string> expected = {"main:clear_update_flag@5", "main:set_update_flag@5", "main:verify@5",
                                         "main:update_recoveryfs@5", "recovery:update_system@5",
                                         "main:set_update_flag@5"};
    EXPECT_EQ(fake.calls, expected);
    EXPECT_EQ(r.update, sim::UpdateResult::succeeded) << r.update_detail;
    ASSERT_EQ(r.boots.size(), 3u);
    EXPECT_EQ(r.boots[0].end, BootRecord::End::rebooted);
    EXPECT_EQ(r.boots[1].system, System::recovery);
    EXPECT_EQ(r.boots[2].end, BootRecord::End::settled);
    // Both conditions are needed for rest. Status -1 with a package still counted as new would run
    // "clear_update_flag" and start the update over.
    EXPECT_EQ(sim::read_boot_state(dev()).update_status, -1);
    EXPECT_FALSE(sim::read_boot_state(dev()).new_package);
    EXPECT_EQ(packed_file(5, "opt/updated"), "v2");
    // The output file's name is made of the boot's number, the system, the step's number within
    // that boot and the command.
    EXPECT_TRUE(testutil::file_exists(sim::boot_output_dir(dev()) + "/2-recovery-1-update_system.out"));

    // Booting again changes nothing: the acknowledged update is not restarted.
    FakeAgent again;
    sim::BootReport r2 = boot(again);
    EXPECT_TRUE(r2.settled);
    EXPECT_TRUE(again.calls.empty());
    EXPECT_EQ(r2.update, sim::UpdateResult::none);
    // Numbers go on over the device's life: the first call used 1 to 3, so the only boot of this
    // report, at index 0, is number 4.
    EXPECT_EQ(r2.boots[0].number, 4);
}

TEST_F(BootModelTest, RejectedPackageEndsTheRoadInTheMainSystem) {
    stage();
    FakeAgent fake;
    fake.reject_package = true;
    sim::BootReport r = boot(fake);
    ASSERT_TRUE(r.settled) << r.outcome;
    // A rejection asks for no reboot, and status 1 selects no step of the main script, so the
    // device settles in the boot that rejected the package.
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(commands(r.boots[0]), (std::vector<std::string>{"clear_update_flag", "set_update_flag", "verify"}));
    EXPECT_EQ(r.update, sim::UpdateResult::failed);
    EXPECT_EQ(r.update_detail, "update status 1, package quarantined as /cache/wep_fota/delta.package.verifyFailed");
    // A second rejection of a new package is this call's own, though the
    // quarantine's name is the same.
    stage();
    FakeAgent again;
    again.reject_package = true;
    EXPECT_EQ(boot(again).update_detail,
              "update status 1, package quarantined as /cache/wep_fota/delta.package.verifyFailed");
}

// Settling is not success: the update must have been acknowledged as done.
TEST_F(BootModelTest, AnUpdateThatEndsWithoutAResultFails) {
    stage();
    FakeAgent fake;
    // Takes the place of the fake's "update_recoveryfs": status 4 and a reboot, but neither the
    // mode byte nor the flag. The next boot is therefore the main system again, which settles with
    // the update unfinished.
    fake.hook = [](const sim::Device& d, System, const std::string& cmd, sim::RunResult& r) {
        if (cmd != "update_recoveryfs") return false;
        set_status(d, 4);  // the hand-over failed: the flag file stays clear
        r.exited = true;
        r.exit_status = 0;
        r.reboot_requested = true;
        return true;
    };
    sim::BootReport r = boot(fake);
    ASSERT_TRUE(r.settled) << r.outcome;
    EXPECT_EQ(r.update, sim::UpdateResult::failed);
    EXPECT_EQ(r.update_detail, "no finished update, update status 4");
    // The one-line outcome must carry the failure too, or a reader who sees only that the device
    // settled would take the update for done.
    EXPECT_NE(r.outcome.find("the update FAILED (no finished update, update status 4)"), std::string::npos) << r.outcome;
}

TEST_F(BootModelTest, PowerCutBeforeTheUpdateStartedKeepsTheHandOver) {
    // Uses up boot number 1, so the boot that handles the package is number 2, the one the cut
    // below names.
    FakeAgent factory;
    boot(factory);  // boot 1
    stage();
    FakeAgent fake;
    // The planned cut names boot 2 and step 2, both counted from 1. Step 2 of that boot is
    // "set_update_flag", found at steps[1] in the record.
    sim::BootOptions opt;
    // Boots are numbered over the device's life, in the cut as in the report.
    opt.cuts.push_back({2, 2, sim::PowerCut::after_nth_write("/cache/wep_fota/update_status", 1)});
    sim::BootReport r = boot(fake, opt);
    ASSERT_TRUE(r.settled) << r.outcome;
    ASSERT_GE(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, BootRecord::End::power_cut);
    // The cut step is recorded like a finished one. FakeAgent returned before writing, so the
    // status is still the 6 of "clear_update_flag", and the next boot goes on from there.
    EXPECT_EQ(commands(r.boots[0]), (std::vector<std::string>{"clear_update_flag", "set_update_flag"}));
    EXPECT_TRUE(r.boots[0].steps[1].cut_planned);
    // Status 6 from the first boot: no second clear, the update starts.
    EXPECT_EQ(commands(r.boots[1]), (std::vector<std::string>{"set_update_flag", "verify", "update_recoveryfs"}));
}

TEST_F(BootModelTest, PowerFailBootsFromTheMirrorAndARawCopyBackIsReal) {
    // The tree of mtd5 says "half", the mirror holds the backup.
    dev().write_file("/opt/which", "mirror");
    // The order matters: mtd7 is packed while the tree says "mirror", and only then is the file
    // changed and mtd5 packed. After that the host's tree says "half", so reading "mirror" in the
    // first command proves that the boot unpacked mtd7.
    sim::pack_device_rootfs(dev(), 7, sim::non_rootfs_names());
    dev().write_file("/opt/which", "half");
    sim::pack_device_rootfs(dev(), 5, sim::non_rootfs_names());
    set_status(dev(), 4);
    set_boot_mode(dev(), RECOVERY_SYSTEM);
    set_flag(dev(), FlagFile::power_fail);
    std::vector<std::string> seen;
    FakeAgent fake;
    fake.hook = [&](const sim::Device& d, System, const std::string& cmd, sim::RunResult& r) {
        seen.push_back(testutil::read_file(d.dir() + "/opt/which"));
        // True only in the boot from the mirror. The later recovery boot from mtd5 falls through
        // to the fake's usual "update_system", which finishes the update.
        if (cmd == "update_system" && d.read_file(FOTA_UBI_MTD_NUM_PATH)[0] == '7') {
            d.write_partition(5, d.read_partition(7));  // the guard's copy back
            // The flag changes from power-fail to recovery while the mode byte still says
            // recovery, so the next boot is the recovery system again, now from mtd5. With the
            // power-fail flag left in place it would start from mtd7 once more.
            set_flag(d, FlagFile::recovery);
            r.exited = true;
            r.exit_status = 0;
            r.reboot_requested = true;
            return true;
        }
        return false;
    };
    sim::BootReport r = boot(fake);
    ASSERT_TRUE(r.settled) << r.outcome;
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"recovery:update_system@7", "recovery:update_system@5", "main:set_update_flag@5"}));
    // One entry for each call. A "half" in the second or third would mean that mtd5 still held its
    // old image, that is, that the raw copy had been lost or overwritten.
    EXPECT_EQ(seen, (std::vector<std::string>{"mirror", "mirror", "mirror"}));
    EXPECT_EQ(r.boots[0].mtd_num, 7);
    // The boot from mtd5 must write the number back. A 7 left here would tell the agent that it
    // still runs from the mirror.
    EXPECT_EQ(dev().read_file(FOTA_UBI_MTD_NUM_PATH), "5\n");
}

TEST_F(BootModelTest, DamagedMirrorStopsTheDeviceBeforeAnyCommand) {
    sim::pack_device_rootfs(dev(), 5, sim::non_rootfs_names());
    std::vector<unsigned char> half = dev().read_partition(5);
    // Keeps the first 40 bytes of a good image and leaves the rest as erased flash, so the start
    // looks right and only a check of the whole image finds the damage.
    std::fill(half.begin() + 40, half.end(), 0xFF);  // a copy cut off early
    dev().write_partition(7, half);
    // The power-fail flag selects mtd7. The device must stop there, although mtd5 holds a good
    // image, and the outcome must name the partition.
    set_flag(dev(), FlagFile::power_fail);
    FakeAgent fake;
    sim::BootReport r = boot(fake);
    EXPECT_FALSE(r.settled);
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, BootRecord::End::no_rootfs);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_NE(r.outcome.find("mtd7"), std::string::npos) << r.outcome;
}

// The boot ROM falls back to the boot loader's mirror; with both erased the
// device does not start, before any state file is read.
TEST_F(BootModelTest, BootLoaderIsReadFromItsPartitionOrItsMirror) {
    struct Row {
        bool uboot, mirror, boots;
    } rows[] = {{true, true, true}, {false, true, true}, {true, false, true}, {false, false, false}};
    for (const auto& row : rows) {
        sim::Device d = make_device(sim::default_profile());
        // The content does not matter here, only that both copies, partition 0 and its mirror in
        // partition 1, hold something.
        std::vector<unsigned char> loader(3000, 0x5A);
        d.write_partition(0, loader);
        d.write_partition(1, loader);
        FakeAgent first;
        sim::BootOptions opt;
        opt.runner = &first;
        // One boot with both copies in place comes before any erasing. That sets this device apart
        // from the one at the end of the test, which never held a boot loader and still starts.
        ASSERT_TRUE(sim::boot_device(d, opt).settled);
        // Writing an empty vector stands for an erased partition.
        if (!row.uboot) d.write_partition(0, {});
        if (!row.mirror) d.write_partition(1, {});
        FakeAgent fake;
        opt.runner = &fake;
        sim::BootReport r = sim::boot_device(d, opt);
        EXPECT_EQ(r.settled, row.boots) << row.uboot << row.mirror << ": " << r.outcome;
        ASSERT_EQ(r.boots.size(), 1u);
        if (!row.boots) {
            EXPECT_EQ(r.boots[0].end, BootRecord::End::no_boot_loader);
            EXPECT_NE(r.outcome.find("its boot loader cannot be read"), std::string::npos) << r.outcome;
        }
    }
    // A device never given a boot loader (the default) boots all the same.
    FakeAgent fake;
    EXPECT_TRUE(boot(fake).settled);
}

// A release with every image the boot ROM and loader read.
std::string boot_release(const std::string& dir, char fill) {
    // Each image is filled with one letter, 'a' for release 1 and 'b' for release 2 in the test
    // below, so images of the same size from two releases differ in every byte.
    testutil::make_dirs(dir + "/imagefs");
    testutil::write_file(dir + "/version", std::string("WEP_") + fill + "\n");
    testutil::write_file(dir + "/uboot.bin", std::string(5000, fill));
    testutil::write_file(dir + "/kloader.bin", std::string(131072, fill));  // a whole erase block
    testutil::write_file(dir + "/imagefs/ap_cpuap.bin", std::string(9000, fill));
    testutil::write_file(dir + "/imagefs/ap_recovery.bin", std::string(8000, fill));
    return dir;
}

// Through a handed-over update that changes one image as the case says: a
// torn or erased image at a power-on is a brick, never "settled"; an image
// of a release the device was given (or the call names) boots.
TEST_F(BootModelTest, ABootImageThatIsNoReleasesImageIsABrick) {
    std::string rels = dev().dir() + "-rels";
    std::string v1 = boot_release(rels + "/v1", 'a'), v2 = boot_release(rels + "/v2", 'b');
    // Keeps the first half as the release has it and fills the second with bytes that depend on
    // their position, so the result equals neither release. With n = 8000, byte 4000 is 4000 * 13
    // = 52000, whose low eight bits are 32.
    auto torn = [](size_t n, char fill) {
        std::string b(n, fill);
        for (size_t i = n / 2; i < n; ++i) b[i] = static_cast<char>(i * 13);
        return b;
    };
    struct Case {
        const char* what;
        const char* step;  // the command that changes the image
        std::function<void(const sim::Device&)> change;
        bool expect_v2;    // the call names release 2
        const char* bricked;  // what the brick names; nullptr: it settles
    } cases[] = {
        {"kloader torn by the update", "update_system",
         [&](const sim::Device& d) {
             std::string b = torn(131072, 'b');
             d.write_partition(2, std::vector<unsigned char>(b.begin(), b.end()));
         },
         false, "kloader (mtd2) holds no image"},
        {"kloader erased", "update_system", [](const sim::Device& d) { d.write_partition(2, {}); }, false,
         "kloader (mtd2) holds no image"},
        {"kloader of the new release", "update_system",
         [](const sim::Device& d) { d.write_partition(2, std::vector<unsigned char>(131072, 'b')); }, true, nullptr},
        {"kloader of the new release, not named", "update_system",
         [](const sim::Device& d) { d.write_partition(2, std::vector<unsigned char>(131072, 'b')); }, false,
         "kloader (mtd2) holds no image"},
        {"uboot followed by a stray page", "update_system",
         [](const sim::Device& d) {
             // The first 5000 bytes are release 1's uboot and the gap up to 8192 is filled with
             // 0xFF, but 2048 zero bytes follow. An exact start is not enough: what lies after the
             // image must be erased as well.
             std::vector<unsigned char> b(5000, 'a');
             b.resize(8192, 0xFF);
             b.resize(10240, 0);
             d.write_partition(0, b);
         },
         false, nullptr},  // the boot ROM takes the mirror
        {"uboot and its mirror followed by a stray page", "update_system",
         [](const sim::Device& d) {
             // The same content goes into both partitions. In the case above the mirror was still
             // good and the device settled; here the fallback is gone too.
             std::vector<unsigned char> b(5000, 'a');
             b.resize(8192, 0xFF);
             b.resize(10240, 0);
             d.write_partition(0, b);
             d.write_partition(1, b);
         },
         false, "uboot-mirr (mtd1), the fallback of a torn uboot, holds no image"},
        {"recovery kernel torn before the recovery boot", "update_recoveryfs",
         [&](const sim::Device& d) { d.write_file("/mnt/imagefs/ap_recovery.bin", torn(8000, 'a').substr(0, 6000)); },
         false, "/mnt/imagefs/ap_recovery.bin (recovery-kernel, the recovery system's kernel) holds no image"},
        {"main kernel torn as the main system acknowledges", "set_update_flag",
         [&](const sim::Device& d) {
             // "set_update_flag" can also start an update, so the status is checked to pick out
             // the acknowledgement. The hook runs before the fake's own write, so it still sees 2.
             // No reboot follows this command, so the case also demands that the images are
             // checked when the device comes to rest.
             if (sim::read_boot_state(d).update_status == 2) d.write_file("/mnt/imagefs/ap_cpuap.bin", torn(9000, 'b'));
         },
         true, "/mnt/imagefs/ap_cpuap.bin (cpuap, the main system's kernel) holds no image"},
    };
    for (const auto& c : cases) {
        sim::Device d = make_device(sim::default_profile());
        sim::install_release(d, v1);
        FakeAgent fake;
        fake.hook = [&](const sim::Device& dd, System, const std::string& cmd, sim::RunResult&) {
            // The change is made just before the named command plays its usual part, so the road
            // goes on as if the agent itself had written the image.
            if (cmd == c.step) c.change(dd);
            return false;
        };
        sim::BootOptions opt;
        opt.runner = &fake;
        // Release 1 must settle with its own images first. A brick in the second call then comes
        // from the case's change and not from the setup.
        ASSERT_TRUE(sim::boot_device(d, opt).settled) << c.what;
        // An update under way (a hand-over would teach the device the package's images).
        d.write_file(FOTA_PACKAGE_PATH, "package");
        // Status 7 makes the main script go straight to "verify". From there the fake runs
        // "update_recoveryfs", "update_system" and the final "set_update_flag", so each command
        // named in the table is reached.
        set_status(d, 7);
        // The only difference between the two cases with a whole release 2 kloader: with the
        // release named the image is recognised, without it the same bytes are a brick.
        if (c.expect_v2) opt.known_releases = {v2};
        sim::BootReport r = sim::boot_device(d, opt);
        if (!c.bricked) {
            EXPECT_TRUE(r.settled) << c.what << ": " << r.outcome;
            EXPECT_EQ(r.bricked, "") << c.what;
            continue;
        }
        EXPECT_FALSE(r.settled) << c.what;
        EXPECT_NE(r.bricked.find(c.bricked), std::string::npos) << c.what << ": " << r.bricked;
        // A search backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(r.outcome.rfind("bricked: ", 0), 0u) << c.what << ": " << r.outcome;
    }
    // A package without a manifest leaves nothing to check a new image against.
    sim::Device d = make_device(sim::default_profile());
    sim::install_release(d, v1);
    sim::hand_over_package(d, "no manifest here");
    // The same erased kloader that is a brick in the table. Here the device settles, and the first
    // boot's notes have to say that the images were not checked.
    d.write_partition(2, {});
    FakeAgent fake;
    sim::BootOptions opt;
    opt.runner = &fake;
    sim::BootReport r = sim::boot_device(d, opt);
    EXPECT_TRUE(r.settled) << r.outcome;
    // Fatal checks, because the next lines index the first boot and its first note.
    ASSERT_FALSE(r.boots.empty());
    ASSERT_FALSE(r.boots[0].notes.empty());
    EXPECT_NE(r.boots[0].notes[0].find("not checked"), std::string::npos) << r.boots[0].notes[0];
}

TEST_F(BootModelTest, RecoveryThatNeverFinishesHitsTheBound) {
    set_status(dev(), 4);
    set_boot_mode(dev(), RECOVERY_SYSTEM);
    set_flag(dev(), FlagFile::recovery);
    FakeAgent fake;
    // An idle "update_system" leaves status, mode byte and flag as they are, so each boot makes
    // the same choice again and only max_boots ends the loop.
    fake.system_update_idle = true;
    sim::BootOptions opt;
    opt.max_boots = 3;
    sim::BootReport r = boot(fake, opt);
    EXPECT_FALSE(r.settled);
    ASSERT_EQ(r.boots.size(), 3u);
    for (const auto& b : r.boots) EXPECT_EQ(b.end, BootRecord::End::idle_reboot);
    EXPECT_EQ(r.outcome, "did not settle within 3 boots");
}

TEST_F(BootModelTest, RealAgentBootsAFreshDeviceAndRejectsABadPackage) {
    stage();
    sim::BootOptions opt;
    // No runner is set here, so the commands run the agent program at this path in place of
    // FakeAgent.
    opt.agent_path = FOTA_AGENT_PATH;
    opt.timeout_seconds = 60;
    sim::BootReport r = sim::boot_device(dev(), opt);
    ASSERT_TRUE(r.settled) << r.outcome;
    ASSERT_EQ(r.boots.size(), 1u);
    const BootRecord& b = r.boots[0];
    ASSERT_EQ(commands(b), (std::vector<std::string>{"clear_update_flag", "set_update_flag", "verify"}));
    for (const auto& s : b.steps) {
        EXPECT_TRUE(s.result.exited) << s.command << ": " << s.result.end();
        // The exit status is 0 for "verify" as well. The rejection shows only in the output, the
        // status 1 and the package's new name, and FakeAgent copies this behaviour.
        EXPECT_EQ(s.result.exit_status, 0) << s.command << ": " << s.result.out;
        EXPECT_EQ(lines_of(s.result.out).at(0), ">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<");
    }
    EXPECT_NE(b.steps[2].result.out.find("delta verify is failed!!!"), std::string::npos) << b.steps[2].result.out;
    EXPECT_EQ(sim::read_boot_state(dev()).update_status, 1);
    EXPECT_TRUE(dev().exists("/cache/wep_fota/delta.package.verifyFailed"));
    EXPECT_EQ(sim::check_rootfs(dev().read_partition(5)).state, sim::RootfsCheck::State::valid);
    // What the sandbox shows of the host (the agent's directory) never becomes part of the tree.
    std::string agent_top = std::string(FOTA_AGENT_PATH).substr(1);
    // Leaves the first directory of the agent's path: "/build/src/agent" loses its slash and is
    // cut to "build". The check needs an agent outside the directories that the device's own tree
    // has.
    agent_top = agent_top.substr(0, agent_top.find('/'));
    for (const auto& e : sim::decode_rootfs(dev().read_partition(5)))
        EXPECT_NE(e.path.substr(0, e.path.find('/')), agent_top) << e.path;
    std::vector<std::string> boots = events("boot");
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_EQ(boots[0], "boot 1 main mtd5");
}

// ---- The recovery system's program ---------------------------------------------------

// The main system runs the build's agent; the recovery system the program
// "update_recoveryfs" has just installed, from a copy taken at its boot.
TEST_F(BootModelTest, InstalledModeRunsWhatUpdateRecoveryfsInstalled) {
    // Text added after the end of an ELF file does not stop it from being a program, so the probe
    // with two different endings gives two builds that can be told apart by content, size and
    // checksum.
    const std::string probe = testutil::read_file(FOTA_PROBE_PATH);
    install_recovery_program(dev(), probe + "factory build");
    stage();
    FakeAgent fake;
    fake.hook = [&](const sim::Device& d, System, const std::string& cmd, sim::RunResult&) {
        // Happens before the fake requests the reboot, so the recovery boot that follows must find
        // and copy "release 2". A copy taken any earlier would hold "factory build".
        if (cmd == "update_recoveryfs") install_recovery_program(d, probe + "release 2");
        return false;
    };
    sim::BootOptions opt;
    // Nothing has to exist at this path: the fake only records it, and the test compares it with
    // what each call was given.
    opt.agent_path = "/build/src/wep_fota_reco";
    opt.recovery_agent = sim::RecoveryAgent::installed;
    sim::BootReport r = boot(fake, opt);
    ASSERT_TRUE(r.settled) << r.outcome;
    ASSERT_EQ(r.boots.size(), 3u);
    // The copy is named after the boot that took it, and the recovery system is boot 2.
    const std::string copy = dev().host_path(sim::installed_program_copy(2));
    // Four commands of boot 1 with the build's agent, one in the recovery system with the copy,
    // and the acknowledgement of boot 3 with the build's agent again.
    EXPECT_EQ(fake.programs, (std::vector<std::string>{opt.agent_path, opt.agent_path, opt.agent_path, opt.agent_path,
                                                       copy, opt.agent_path}));
    EXPECT_EQ(testutil::read_file(copy), probe + "release 2");
    const BootRecord& reco = r.boots[1];
    EXPECT_TRUE(reco.installed_program);
    EXPECT_FALSE(r.boots[0].installed_program);
    std::string v2 = probe + "release 2";
    // The checksum and the size cover the whole file with its added text, so the record identifies
    // the exact build that ran.
    EXPECT_EQ(reco.program_crc, sim::crc32_bytes(reinterpret_cast<const unsigned char*>(v2.data()), v2.size()));
    EXPECT_EQ(reco.program_size, v2.size());
    std::string shown = sim::format_boot(reco);
    EXPECT_NE(shown.find("program: installed /recovery/bin/wep_fota_reco (" + std::to_string(v2.size()) + " bytes"),
              std::string::npos)
        << shown;
    EXPECT_NE(sim::format_boot(r.boots[0]).find("program: build agent /build/src/wep_fota_reco"), std::string::npos);
}

// The same recovery boot with each choice, in the sandbox: the probe stands
// in as an installed program that is plainly not the agent.
TEST_F(BootModelTest, RecoveryBootRunsTheBuildAgentOrTheInstalledProgramForReal) {
    struct Row {
        sim::RecoveryAgent choice;
        bool installed_ran;
    } rows[] = {{sim::RecoveryAgent::build, false}, {sim::RecoveryAgent::installed, true}};
    for (const auto& row : rows) {
        sim::Device d = make_device(sim::default_profile());
        hand_over_to_recovery(d);
        install_recovery_program(d, testutil::read_file(FOTA_PROBE_PATH));
        sim::BootOptions opt;
        opt.agent_path = FOTA_AGENT_PATH;
        opt.recovery_agent = row.choice;
        // One boot is enough to see which program ran. The probe never finishes an update, so with
        // a higher bound the installed row would go on restarting.
        opt.max_boots = 1;
        opt.timeout_seconds = 60;
        sim::BootReport r = sim::boot_device(d, opt);
        ASSERT_EQ(r.boots.size(), 1u);
        const BootRecord& b = r.boots[0];
        ASSERT_EQ(b.system, System::recovery);
        ASSERT_EQ(commands(b), (std::vector<std::string>{"update_system"}));
        const sim::RunResult& res = b.steps[0].result;
        // The trace tells what was really executed, whatever the report says, and it must show one
        // run.
        std::vector<std::string> runs;
        for (const auto& e : sim::read_trace(d))
            if (e.kind == "run") runs.push_back(e.line);
        ASSERT_EQ(runs.size(), 1u);
        if (row.installed_ran) {
            // The probe does not know the action "update_system" and says so. The agent could not
            // give this message, so it proves that the installed program ran. It asked for no
            // reboot, hence the idle reboot below.
            EXPECT_EQ(res.exit_status, 64) << res.end();
            EXPECT_NE(res.err.find("probe: bad action 'update_system'"), std::string::npos) << res.err;
            EXPECT_EQ(runs[0], "run " + d.host_path(sim::installed_program_copy(1)) + " update_system");
            EXPECT_EQ(b.end, BootRecord::End::idle_reboot);
        } else {
            EXPECT_EQ(lines_of(res.out).at(0), ">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<") << res.err;
            EXPECT_EQ(runs[0], std::string("run ") + FOTA_AGENT_PATH + " update_system");
            // With the build's agent chosen, the installed program is not even copied.
            EXPECT_FALSE(d.exists(sim::installed_program_copy(1)));
        }
        // The copy is outside the tree: no image entry for the boot model's files.
        for (const auto& e : sim::decode_rootfs(d.read_partition(5))) EXPECT_NE(e.path.substr(0, 4), ".sim") << e.path;
    }
}

// A recovery program that cannot run on this host stops the boot before any
// command, with the reason, and leaves the device as it was.
TEST_F(BootModelTest, InstalledModeRefusesAProgramThatCannotRunHere) {
    const std::string probe = testutil::read_file(FOTA_PROBE_PATH);
    struct Row {
        const char* what;
        bool present;
        std::string bytes;
        mode_t mode;
        const char* reason;
    } rows[] = {
        {"absent", false, "", 0755, "not found"},
        {"script", true, "#!/bin/sh\nexit 0\n", 0755, "not an ELF program"},
        {"not executable", true, probe, 0644, "not executable (mode 0644)"},
        {"static", true, testutil::read_file(FOTA_PROBE_STATIC_PATH), 0755, "statically linked"},
        {"64-bit ARM", true, patched_elf(probe, -1, -1, 183 /* EM_AARCH64 */), 0755, "built for 64-bit ARM (AArch64)"},
        {"32-bit ARM", true, patched_elf(probe, 1 /* ELFCLASS32 */, -1, 40 /* EM_ARM */), 0755, "built for 32-bit ARM"},
        {"32-bit class", true, patched_elf(probe, 1 /* ELFCLASS32 */, -1, -1), 0755, "a 32-bit program"},
        {"relocatable", true, patched_elf(probe, -1, 1 /* ET_REL */, -1), 0755, "not an executable (ELF type 1)"},
    };
    for (const auto& row : rows) {
        sim::Device d = make_device(sim::default_profile());
        hand_over_to_recovery(d);
        if (row.present) install_recovery_program(d, row.bytes, row.mode);
        // The check is asked directly first, then through a boot. Both must give the same reason,
        // so a user reads in the outcome what the check found.
        EXPECT_NE(sim::host_program_problem(d.host_path(FOTA_RECOVERY_PROGRAM_PATH)).find(row.reason), std::string::npos)
            << row.what << ": " << sim::host_program_problem(d.host_path(FOTA_RECOVERY_PROGRAM_PATH));
        FakeAgent fake;
        sim::BootOptions opt;
        opt.runner = &fake;
        opt.agent_path = FOTA_AGENT_PATH;
        opt.recovery_agent = sim::RecoveryAgent::installed;
        sim::BootReport r = sim::boot_device(d, opt);
        EXPECT_FALSE(r.settled) << row.what;
        ASSERT_EQ(r.boots.size(), 1u) << row.what << ": " << r.outcome;
        EXPECT_EQ(r.boots[0].end, BootRecord::End::program_refused) << row.what;
        EXPECT_TRUE(fake.calls.empty()) << row.what;
        EXPECT_NE(r.outcome.find("/recovery/bin/wep_fota_reco"), std::string::npos) << r.outcome;
        EXPECT_NE(r.outcome.find(row.reason), std::string::npos) << row.what << ": " << r.outcome;
        EXPECT_NE(r.outcome.find("cannot run on this host"), std::string::npos) << r.outcome;
        // The refusal must not use up the hand-over: the state files still choose the recovery
        // system, the status is still 4 and no copy was left, so a later call can take up the same
        // boot.
        EXPECT_EQ(sim::choose_boot(sim::read_boot_state(d)).system, System::recovery) << row.what;
        EXPECT_EQ(sim::read_boot_state(d).update_status, 4) << row.what;
        EXPECT_FALSE(d.exists(sim::installed_program_copy(1))) << row.what;
    }
    // A runnable program passes the same check.
    EXPECT_EQ(sim::host_program_problem(FOTA_PROBE_PATH), "");
    EXPECT_EQ(sim::host_program_problem(FOTA_AGENT_PATH), "");
}

// The command line: the choice, its refusal in words on standard error, and a
// bad choice as a usage error.
TEST_F(BootModelTest, BootCommandTakesTheRecoveryAgentChoice) {
    hand_over_to_recovery(dev());
    // Machine 183 is the 64-bit ARM value of the previous test, so the refusal comes from the
    // program's header before anything runs.
    install_recovery_program(dev(), patched_elf(testutil::read_file(FOTA_PROBE_PATH), -1, -1, 183));
    struct Row {
        const char* choice;
        // Two kinds of failure are kept apart: 2 for a command line that cannot be understood, 1
        // for a boot that was tried and refused.
        int status;
        const char* out;
        const char* err;
    } rows[] = {
        {"arm", 2, "", "--recovery-agent wants installed or build, not 'arm'"},
        {"installed", 1, "program: installed /recovery/bin/wep_fota_reco, refused",
         "cannot run on this host (installed /recovery/bin/wep_fota_reco: built for 64-bit ARM (AArch64)"},
    };
    for (const auto& row : rows) {
        // The output files lie outside the device's directory, so catching the output does not
        // change the tree under test.
        std::string out = dev().dir() + "/../boot-cli-" + std::to_string(::getpid());
        std::string cmd = std::string(FOTA_SIM_PATH) + " boot " + dev().dir() + " --agent " + FOTA_AGENT_PATH +
                          " --recovery-agent " + row.choice + " >" + out + ".out 2>" + out + ".err";
        // std::system goes through the shell, which the redirections need. Its result is a wait
        // status, so it has to be taken apart with WIFEXITED and WEXITSTATUS before it is
        // compared.
        int rc = std::system(cmd.c_str());
        std::string got_out = testutil::read_file(out + ".out"), got_err = testutil::read_file(out + ".err");
        ::unlink((out + ".out").c_str());
        ::unlink((out + ".err").c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << cmd;
        EXPECT_EQ(WEXITSTATUS(rc), row.status) << row.choice << "\n" << got_out << got_err;
        EXPECT_NE(got_out.find(row.out), std::string::npos) << got_out;
        EXPECT_NE(got_err.find(row.err), std::string::npos) << got_err;
    }
}

#ifdef HAVE_PACKAGE_BUILDER
// A power cut in the middle of the file-level delta: the guard sends the device
// to the mirror, copies it back, and the re-run ends with the new release.
TEST_F(BootModelTest, RealAgentRecoversFromACutInTheRootfsDeltaThroughTheMirror) {
    std::string rels = dev().dir() + "-releases";
    dirs_.push_back(rels);
    std::string v1 = write_release(rels + "/v1", "WEP_V1.0.0", 1), v2 = write_release(rels + "/v2", "WEP_V2.0.0", 2);
    pack::BuildOptions bo;
    bo.old_dir = v1;
    bo.new_dir = v2;
    bo.output = rels + "/delta.package";
    pack::build_package(bo);
    // The package is a delta from release 1 to release 2, so the device must hold release 1 before
    // the package is staged.
    sim::install_release(dev(), v1);
    sim::stage_package(dev(), bo.output);

    sim::BootOptions opt;
    opt.agent_path = FOTA_AGENT_PATH;
    opt.timeout_seconds = 60;
    // Boot 1 hands over to recovery, boot 2 asks for the rootfs backup, boot 3 patches.
    opt.cuts.push_back({3, 1, sim::PowerCut::after_nth_write("/dev/shm/new_rootfs.bin", 3)});
    sim::BootReport r = sim::boot_device(dev(), opt);
    // The whole boot history as text, built before the checks so that each failure below can show
    // it.
    std::string story;
    for (const auto& b : r.boots) story += sim::format_boot(b);
    ASSERT_TRUE(r.settled) << r.outcome << "\n" << story;
    ASSERT_GE(r.boots.size(), 3u);
    // The device's boots are numbered from 1, so index 2 is boot 3, the one the cut names.
    EXPECT_EQ(r.boots[2].end, BootRecord::End::power_cut) << story;
    bool from_mirror = false;
    // Which boot uses the mirror is left open; the test asks only that one of them started from
    // mtd7.
    for (const auto& b : r.boots) from_mirror = from_mirror || b.mtd_num == 7;
    EXPECT_TRUE(from_mirror) << story;
    // The final state is compared with release 2 itself. Settling alone would not show that the
    // patched files are right after the cut and the re-run.
    sim::ReleaseDiff d = sim::compare_release(dev(), v2);
    std::string diffs;
    for (const auto& l : d.rootfs_lines) diffs += l + "\n";
    EXPECT_TRUE(d.equal()) << diffs << story;
}

// A clean road gives a sweep its cuts; each one comes in its own step.
TEST_F(BootModelTest, EveryWritePointOfACleanRoadIsACutThatComes) {
    std::string rels = dev().dir() + "-points";
    dirs_.push_back(rels);
    std::string v1 = write_release(rels + "/v1", "WEP_V1.0.0", 1, {true, true});
    std::string v2 = write_release(rels + "/v2", "WEP_V2.0.0", 2, {true, true});
    pack::BuildOptions bo;
    bo.old_dir = v1;
    bo.new_dir = v2;
    bo.output = rels + "/delta.package";
    pack::build_package(bo);
    // Each call starts from a new device with the same release, package and options. A cut run
    // therefore repeats the clean one up to its cut, and the boot and step numbers taken from the
    // clean report fit it.
    auto road = [&](const std::vector<sim::PlannedCut>& cuts) {
        sim::Device d = make_device(sim::default_profile());
        sim::install_release(d, v1);
        sim::stage_package(d, bo.output);
        sim::BootOptions opt;
        opt.agent_path = FOTA_AGENT_PATH;
        opt.timeout_seconds = 60;
        opt.lose_unsynced = true;
        opt.cuts = cuts;
        return sim::boot_device(d, opt);
    };
    sim::BootReport clean = road({});
    ASSERT_TRUE(clean.settled) << clean.outcome;
    std::vector<sim::PlannedCut> cuts = sim::every_write_point(clean);
    // The sum of the points of all steps must equal the number of cuts: one cut for each point,
    // none left out and none twice.
    uint64_t total = 0;
    for (const auto& b : clean.boots)
        for (const auto& st : b.steps) total += st.result.points;
    ASSERT_EQ(cuts.size(), total);
    // Keeps the equality from passing on next to nothing, since 0 equals 0 as well, and makes sure
    // that the last index below does not wrap around.
    ASSERT_GT(total, 50u);
    // The first, a middle and the last cut stand for the rest, as each one costs a whole run with
    // the real agent. With 101 cuts these would be 0, 50 and 100.
    for (size_t k : {size_t(0), cuts.size() / 2, cuts.size() - 1}) {
        sim::BootReport r = road({cuts[k]});
        const sim::StepRecord* cut_step = nullptr;
        // Finds the record of the step the cut names. Steps count from 1, so step 1 is steps[0],
        // and a boot with too few steps leaves the pointer null for the check below. It points
        // into this round's report and must not outlive it.
        for (const auto& b : r.boots)
            if (b.number == cuts[k].boot && cuts[k].step <= static_cast<int>(b.steps.size()))
                cut_step = &b.steps[static_cast<size_t>(cuts[k].step) - 1];
        ASSERT_NE(cut_step, nullptr) << k;
        EXPECT_TRUE(cut_step->cut_planned) << k;
        EXPECT_TRUE(cut_step->result.power_cut) << "cut " << k << " at point " << cuts[k].cut.point;
        // The power must go exactly at the planned point: a step that stopped earlier or later
        // would mean the two runs do not count alike.
        EXPECT_EQ(cut_step->result.points, cuts[k].cut.point) << k;
    }
}
#endif

}  // namespace
