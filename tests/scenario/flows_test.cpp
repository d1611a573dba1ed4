// The three update flows through the agent binary: what each leaves for the
// next boot on success and on each failure, and re-runs after power cuts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fota/paths.h"
#include "fota/records.h"
#include "delta_writer.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"
#include "scenario_device.h"

using namespace testutil;

namespace {

const std::string kCleared = std::string(31, '\xFF') + '\0';
const std::string kRecoveryFlag = "FOTA-RECOVERY" + std::string(19, '\0');
const uint32_t kUbootSize = 512 * 1024;
const uint32_t kKloaderSize = 256 * 1024;
const char* const kCpuphy = "/mnt/imagefs/evb_cpuphy.bin";
const char* const kCpuap = "/mnt/imagefs/ap_cpuap.bin";
const char* const kNvrw = "/mnt/imagefs/nvrwall.bin";
const char* const kKernel = "/mnt/imagefs/ap_recovery.bin";

class Flows : public SimDevice {
protected:
    std::string status() const { return dev().read_file(FOTA_UPDATE_STATUS_PATH); }
    int boot_mode() const {
        std::string rec = dev().read_file(FOTA_PART_UPDATED_FLAG_PATH);
        return rec.size() > 68 ? static_cast<unsigned char>(rec[68]) : -1;
    }
    uint32_t status_word() const {
        std::string rec = dev().read_file(FOTA_PART_UPDATED_FLAG_PATH);
        return rec.size() >= 36 ? fota::get_le32(reinterpret_cast<const unsigned char*>(rec.data()) + 32) : 0;
    }
    std::string flag() const { return dev().read_file(FOTA_FLAG_FILE_PATH); }
    std::string log() const { return dev().read_file(FOTA_LOG_KVO_PATH); }
    std::string reco_log() const { return dev().read_file(FOTA_LOG_KVO_RECO_PATH); }
    bool package_in_place() const { return dev().exists(FOTA_PACKAGE_PATH); }
    bool quarantined(const char* suffix) const { return dev().exists(std::string(FOTA_PACKAGE_PATH) + suffix); }
    void put_package(const std::vector<PackageMember>& members) const {
        PackageSpec pkg;
        pkg.version = "WEP_V1.0.0";
        pkg.members = members;
        make_dirs(dev().host_path(FOTA_WORK_DIR));
        ASSERT_TRUE(write_package(dev().host_path(FOTA_PACKAGE_PATH), pkg));
    }
    // The recovery system's state when "update_system" starts.
    void in_recovery() const {
        dev().write_file(FOTA_UPDATE_STATUS_PATH, "4");
        dev().write_file(FOTA_FLAG_FILE_PATH, kRecoveryFlag);
    }
};

// ---- update_recoveryfs -------------------------------------------------------------

TEST_F(Flows, RecoveryfsHandsOverToTheRecoverySystem) {
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    put_package({{"recovery", "#!/bin/sh\necho new agent\n", {}, {}}});
    sim::RunResult r = agent("update_recoveryfs");
    EXPECT_TRUE(asked_reboot(r)) << r.end();
    if (r.exited) {
        EXPECT_EQ(r.exit_status, 4);
    }
    EXPECT_EQ(dev().read_file(FOTA_RECOVERY_PROGRAM_PATH), "#!/bin/sh\necho new agent\n");
    EXPECT_EQ(status(), "4");
    EXPECT_EQ(boot_mode(), 1);
    EXPECT_EQ(flag(), kRecoveryFlag);
    EXPECT_EQ(dev().read_file(FOTA_ENTER_RECOVERY_MARKER), "ENTER_RECOVERY\n");
    EXPECT_EQ(status_word(), 0u);  // the reco bit and the image bit are gone
    EXPECT_TRUE(package_in_place());
    EXPECT_TRUE(contains(r.out, "recovery update success! Now will reboot to enter recovery system!"));
    EXPECT_EQ(reboot_calls(), "1 0 0 reboot");  // vendor calls around the flag write only
}

// A cut at the status that ends "update_recoveryfs": the hand-over is already
// on flash, so the recovery system comes up and carries out the update; the
// status claiming a hand-over is never there without it (which no start
// would take up: the update would stall without a word).
TEST_F(Flows, RecoveryfsCutAtItsStatusStillHandsOver) {
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    put_package({{"recovery", "agent", {}, {}}});
    sim::RunOptions cut;
    cut.power_cut = sim::PowerCut::after_nth_write(FOTA_UPDATE_STATUS_PATH ".tmp", 1);
    cut.lose_unsynced = true;  // what was not synced before the cut is gone
    sim::RunResult r = agent("update_recoveryfs", cut);
    ASSERT_TRUE(r.power_cut) << r.end();
    EXPECT_EQ(flag(), kRecoveryFlag);
    EXPECT_EQ(boot_mode(), 1);
    EXPECT_EQ(dev().read_file(FOTA_ENTER_RECOVERY_MARKER), "ENTER_RECOVERY\n");
    EXPECT_TRUE(status() == "0" || status() == "4") << status();
}

TEST_F(Flows, RecoveryfsLoopFailureStores5AndClearsTheFlag) {
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    dev().write_file(FOTA_FLAG_FILE_PATH, kRecoveryFlag);
    dev().write_file(FOTA_PACKAGE_PATH, "not a package");
    sim::RunResult r = agent("update_recoveryfs");
    EXPECT_TRUE(contains(r.out, "update recoveryfs error")) << r.out;
    EXPECT_EQ(status(), "5");
    EXPECT_EQ(boot_mode(), 2);
    EXPECT_EQ(flag(), kCleared);
    EXPECT_EQ(status_word(), 0u);
    EXPECT_TRUE(quarantined(".recoFailed"));
}

TEST_F(Flows, RecoveryfsGivesUpAfterThreeFailedReadBacks) {
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    put_package({{"recovery", "agent", {}, {}}});
    // Writes land, reads give zeros: the flag never reads "FOTA-RECOVERY".
    ASSERT_EQ(symlink("/dev/zero", dev().host_path(FOTA_FLAG_FILE_PATH).c_str()), 0);
    sim::RunResult r = agent("update_recoveryfs");
    std::string log = reco_log();
    for (int attempt : {2, 3, 4})
        EXPECT_TRUE(contains(log, "try to write update flag the " + std::to_string(attempt) + " time")) << log;
    EXPECT_FALSE(contains(log, "try to write update flag the 5 time"));
    // Boot-mode byte and marker are written again on every attempt.
    size_t writes = 0;
    for (size_t at = r.out.find("wep set RECOVERY_SYSTEM to flash\n"); at != std::string::npos;
         at = r.out.find("wep set RECOVERY_SYSTEM to flash\n", at + 1))
        writes++;
    EXPECT_EQ(writes, 3u);
    EXPECT_EQ(events("sleep"), (std::vector<std::string>{"1", "1", "1", "2"}));
    EXPECT_TRUE(contains(r.out, "fota-flag readback check failed more than 3 times!"));
    // A failed hand-over is a failed recovery update, not status 4 that claims
    // a hand-over nobody made.
    EXPECT_EQ(status(), "5");
    EXPECT_EQ(boot_mode(), 1);
    EXPECT_TRUE(quarantined(".recoFailed"));
    unlink(dev().host_path(FOTA_FLAG_FILE_PATH).c_str());
}

// The flag file cannot be written at all: one attempt, then the failure
// tail, whose own clear fails the same way.
TEST_F(Flows, RecoveryfsHandOverWriteFailureEndsAtOnce) {
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    put_package({{"recovery", "agent", {}, {}}});
    ASSERT_EQ(mkdir(dev().host_path(FOTA_FLAG_FILE_PATH).c_str(), 0755), 0);  // a directory in its place
    sim::RunOptions opt;
    opt.reboot_comes = false;
    sim::RunResult r = agent("update_recoveryfs", opt);
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 0);  // the package was renamed aside
    const std::string line = "kvo_dua_recoveryfs_update kvo_set_fota_update_flag faild: -1 Is a directory\n";
    EXPECT_TRUE(contains(r.out, line)) << r.out;
    const std::string log = reco_log();
    EXPECT_TRUE(contains(log, "wep_dua_recoveryfs_update : " + line)) << log;
    EXPECT_TRUE(contains(log, "wep_dua_recoveryfs_update : error0: " + line));
    EXPECT_FALSE(contains(log, "try to write update flag"));
    EXPECT_EQ(events("sleep"), std::vector<std::string>{"2"});  // none before a read-back
    EXPECT_TRUE(contains(r.out, "kvo_dua_recoveryfs_update error\n"
                                "recovery update failed! Now will reboot to try to update again!\n"));
    EXPECT_EQ(status(), "5");
    EXPECT_EQ(boot_mode(), 1);
    EXPECT_EQ(dev().read_file(FOTA_ENTER_RECOVERY_MARKER), "ENTER_RECOVERY\n");
    EXPECT_TRUE(quarantined(".recoFailed"));
}

// ---- update_recovery_kernel -----------------------------------------------------------

TEST_F(Flows, RecoveryKernelSuccessAndFailure) {
    const std::string kernel = noise(30000, 1), new_kernel = revised(kernel, 2);
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    dev().write_file(FOTA_FLAG_FILE_PATH, kRecoveryFlag);
    dev().write_file(kKernel, kernel);
    put_package({{"recovery-kernel", make_patch(kernel, new_kernel), {}, {}, 30000}});
    sim::RunResult r = agent("update_recovery_kernel");
    EXPECT_TRUE(contains(r.out, "recovery update success! Now will reboot to enter normal system!")) << r.out;
    EXPECT_TRUE(same_bytes(dev().read_file(kKernel), new_kernel));
    EXPECT_EQ(status(), "2");
    EXPECT_EQ(flag(), kRecoveryFlag);  // untouched
    EXPECT_EQ(boot_mode(), -1);        // never written
    EXPECT_EQ(status_word(), 0u);

    put_package({{"recovery-kernel", "BSDIFF40 broken", {}, {}, 30000}});
    dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
    r = agent("update_recovery_kernel");
    EXPECT_TRUE(contains(r.out, "update recovery kernel error")) << r.out;
    EXPECT_EQ(status(), "5");
    EXPECT_EQ(flag(), kCleared);
    EXPECT_TRUE(same_bytes(dev().read_file(kKernel), new_kernel));
    EXPECT_TRUE(quarantined(".recoFailed"));
    EXPECT_EQ(reboot_calls(), "reboot reboot");  // this flow makes no vendor calls
}

// ---- update_system ---------------------------------------------------------------------

// Old and new images of a small release: uboot, cpuphy, cpuap, nvrw.
struct Release {
    // New versions share most bytes with the old ones, as releases do: a
    // patch applied to anything but its old image gives garbage.
    std::string uboot_base = noise(150000, 10);
    std::string uboot_old = padded(uboot_base, kUbootSize), uboot_new = revised(uboot_base, 11, 20000);
    std::string kloader_base = noise(90000, 19);
    std::string kloader_old = padded(kloader_base, kKloaderSize), kloader_new = revised(kloader_base, 20, 30000);
    std::string cpuphy_old = noise(40000, 12), cpuphy_new = revised(cpuphy_old, 13);
    std::string cpuap_old = noise(60000, 14), cpuap_new = revised(cpuap_old, 15);
    std::string nvrw_new = noise(5000, 16);
};

class SystemUpdate : public Flows {
protected:
    Release rel;
    void install_old(bool stale_mirror = false) const {
        put_part(0, rel.uboot_old);
        put_part(1, stale_mirror ? noise(120000, 17) : rel.uboot_old);
        put_part(2, rel.kloader_old);
        dev().write_file(kCpuphy, rel.cpuphy_old);
        dev().write_file(kCpuap, rel.cpuap_old);
        dev().write_file(kNvrw, "old nv");
        put_package({{"uboot", make_patch(rel.uboot_old, rel.uboot_new), {}, {}},
                     {"kloader", make_patch(rel.kloader_old, rel.kloader_new), {}, {}},
                     {"cpuphy", make_patch(rel.cpuphy_old, rel.cpuphy_new), {}, {}, 40000},
                     {"cpuap", make_patch(rel.cpuap_old, rel.cpuap_new), {}, {}, 60000},
                     {"nvrw", gzip_bytes(rel.nvrw_new), {}, {}}});
        in_recovery();
    }
    void expect_new() const {
        EXPECT_TRUE(same_bytes(part("uboot"), padded(rel.uboot_new, kUbootSize)));
        EXPECT_TRUE(same_bytes(part("kloader"), padded(rel.kloader_new, kKloaderSize)));
        EXPECT_TRUE(same_bytes(dev().read_file(kCpuphy), rel.cpuphy_new));
        EXPECT_TRUE(same_bytes(dev().read_file(kCpuap), rel.cpuap_new));
        EXPECT_TRUE(same_bytes(dev().read_file(kNvrw), rel.nvrw_new));
    }
    void expect_success_state() const {
        EXPECT_EQ(status(), "2");
        EXPECT_EQ(boot_mode(), 0);
        EXPECT_EQ(flag(), kCleared);
        EXPECT_EQ(status_word(), 0u);
        EXPECT_TRUE(package_in_place());
    }
};

TEST_F(SystemUpdate, SuccessLeavesStatus2AndTheNormalSystem) {
    install_old();
    sim::RunResult r = agent("update_system");
    EXPECT_TRUE(asked_reboot(r)) << r.end() << r.out;
    expect_new();
    expect_success_state();
    EXPECT_TRUE(contains(r.out, "system update success! Now will reboot to main system!"));
}

TEST_F(SystemUpdate, LoopFailureLeavesStatus3AndTheBackupSystem) {
    install_old();
    put_package({{"uboot", make_patch(rel.uboot_old, rel.uboot_new), {}, {}},
                 {"cpuphy", "BSDIFF40 broken", {}, {}, 40000}});
    sim::RunResult r = agent("update_system");
    EXPECT_TRUE(contains(r.out, "update system error")) << r.out;
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(boot_mode(), 2);
    EXPECT_EQ(flag(), kCleared);
    EXPECT_EQ(status_word(), 0u);
    EXPECT_TRUE(quarantined(".systemFailed"));
    EXPECT_TRUE(same_bytes(dev().read_file(kCpuphy), rel.cpuphy_old));
}

// The system is updated but the cleared flag file cannot be read back: the
// run ends as a failure with the new images, status 2 and the normal system.
TEST_F(SystemUpdate, UnconfirmedFlagClearQuarantinesThePackage) {
    install_old();
    unlink(dev().host_path(FOTA_FLAG_FILE_PATH).c_str());
    ASSERT_EQ(symlink("/dev/null", dev().host_path(FOTA_FLAG_FILE_PATH).c_str()), 0);  // reads give nothing
    sim::RunOptions opt;
    opt.reboot_comes = false;
    sim::RunResult r = agent("update_system", opt);
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 0);
    const std::string line = "kvo_dua_recoveryfs_update kvo_get_fota_update_flag faild: -2 ";
    EXPECT_TRUE(contains(r.out, "update system is OK\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n" + line));
    EXPECT_TRUE(contains(log(), "do_update_system : " + line));
    EXPECT_TRUE(contains(r.out, "system update failed! Now will reboot to main system!\n"));
    EXPECT_FALSE(contains(r.out, "system update success!"));
    EXPECT_TRUE(contains(r.out, "wep_get_flag_from_flash:0x0\n"));
    expect_new();
    EXPECT_EQ(status(), "2");
    EXPECT_EQ(boot_mode(), 0);
    EXPECT_TRUE(quarantined(".systemFailed"));
    unlink(dev().host_path(FOTA_FLAG_FILE_PATH).c_str());
}

TEST_F(SystemUpdate, Status2GoesStraightToTheSuccessEnding) {
    install_old();
    ASSERT_TRUE(asked_reboot(agent("update_system")));
    // A cut right after status 2 was stored: bits left, flag file not cleared.
    dev().write_file(FOTA_FLAG_FILE_PATH, kRecoveryFlag);
    std::string rec = dev().read_file(FOTA_PART_UPDATED_FLAG_PATH);
    fota::put_le32(reinterpret_cast<unsigned char*>(&rec[32]), 0x1C0);
    dev().write_file(FOTA_PART_UPDATED_FLAG_PATH, rec);
    sim::RunResult r = agent("update_system");
    EXPECT_TRUE(contains(log(), "update status is 2, system update already done, skip it")) << r.out;
    EXPECT_FALSE(contains(r.out, "kvo_dua_update start"));
    expect_new();
    expect_success_state();
}

TEST_F(SystemUpdate, RootfsFirstPassAsksTheGuardForTheMirror) {
    install_old();
    put_package({{"uboot", make_patch(rel.uboot_old, rel.uboot_new), {}, {}}, {"rootfs", "", {}, {}, 0, 0}});
    put_part(5, noise(100000, 18));
    sim::RunResult r = agent("update_system");
    EXPECT_TRUE(asked_reboot(r)) << r.end();
    EXPECT_EQ(dev().read_file(FOTA_ROOTFS_INFO_PATH), "backup rootfs\n");
    EXPECT_TRUE(contains(r.out, "ready to reboot system and backup rootfs"));
    EXPECT_EQ(reboot_calls(), "1 0 2 reboot");
    EXPECT_EQ(status_word(), 0x100u);  // uboot done, rootfs not
    EXPECT_EQ(status(), "4");

    // Next start: the guard copies, the loop skips uboot and applies the delta.
    r = agent("update_system");
    EXPECT_TRUE(contains(r.out, "copy rootfs to rootfs-mirror")) << r.out;
    EXPECT_TRUE(contains(log(), "the partition: uboot was updated! continue!!!"));
    EXPECT_TRUE(same_bytes(part("rootfs-mirror"), part("rootfs")));
    EXPECT_FALSE(dev().exists(FOTA_ROOTFS_INFO_PATH));
    EXPECT_TRUE(same_bytes(part("uboot"), padded(rel.uboot_new, kUbootSize)));
    expect_success_state();
}

// A delta that fails after changing the tree: the failure ending asks the next
// boot for the mirror (power-fail flag), so the main system never runs the
// half-changed tree; the guard copies the mirror back at that boot.
TEST_F(SystemUpdate, AFailedDeltaSendsTheNextBootToTheMirror) {
    install_old();
    dev().write_file("/opt/plain", "a file where the delta wants a directory");
    const std::string delta = testutil::build_delta(
        {testutil::add_record("/opt/added", "applied"), testutil::add_record("/opt/plain/inner", "never")});
    put_package({{"rootfs", delta, {}, {}, 0, 2}});
    dev().write_file(FOTA_ROOTFS_INFO_PATH, "backup success\n");
    sim::RunResult r = agent("update_system");
    EXPECT_TRUE(asked_reboot(r)) << r.end();
    EXPECT_TRUE(contains(r.out, "the root filesystem was changed part-way, the next boot puts its mirror back"))
        << r.out;
    EXPECT_EQ(flag(), "FOTA-POWER-FAIL" + std::string(17, '\0'));
    EXPECT_EQ(dev().read_file(FOTA_ROOTFS_INFO_PATH), "recovery rootfs\n");
    EXPECT_EQ(status(), "3");
    EXPECT_TRUE(quarantined(".systemFailed"));

    // A failure that changed no tree still clears the flag, as before.
    install_old();
    unlink(dev().host_path(FOTA_ROOTFS_INFO_PATH).c_str());
    dev().write_file(FOTA_PACKAGE_PATH, "not a package");
    agent("update_system");
    EXPECT_EQ(flag(), kCleared);
}

// Power cuts anywhere in a run: re-running "update_system" until it is not
// cut any more must end with the new release, never with a patch applied
// twice or a boot loader restored from a stale mirror.
class SystemUpdateCut : public SystemUpdate, public ::testing::WithParamInterface<const char*> {};

TEST_P(SystemUpdateCut, EveryCutResumesToTheNewRelease) {
    const std::string path = GetParam();
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(path + " write " + std::to_string(n));
        TearDown();
        SetUp();
        install_old(/*stale_mirror=*/true);
        sim::RunOptions cut;
        cut.power_cut = sim::PowerCut::after_nth_write(path, n);
        sim::RunResult r = agent("update_system", cut);
        if (!r.power_cut) {
            EXPECT_GT(n, 1u) << "the run never wrote " << path;
            expect_new();
            expect_success_state();
            break;
        }
        for (int boot = 0; boot < 3 && !asked_reboot(r); boot++) r = agent("update_system");
        ASSERT_TRUE(asked_reboot(r)) << r.end();
        expect_new();
        expect_success_state();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenario, SystemUpdateCut,
                         ::testing::Values("/cache/wep_fota/updateflag.tmp", "/cache/wep_fota/update_status.tmp",
                                           "/cache/wep_fota/backup_info.tmp", "/dev/mtd0", "/dev/mtd1", "/dev/mtd2",
                                           "/cache/wep_fota/kloader_back.bin", "/mnt/imagefs/ap_cpuap.bin.new",
                                           "/mnt/imagefs/fotaflag.tmp"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string s = i.param;
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

// Cuts at writes drawn over every file and partition of the device.
TEST_F(SystemUpdate, RandomCutsResumeToTheNewRelease) {
    for (uint64_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TearDown();
        SetUp();
        install_old(/*stale_mirror=*/true);
        sim::RunOptions cut;
        cut.power_cut = sim::PowerCut::at_random_write(seed, 400);
        sim::RunResult r = agent("update_system", cut);
        for (int boot = 0; boot < 3 && !asked_reboot(r); boot++) r = agent("update_system");
        ASSERT_TRUE(asked_reboot(r)) << r.end();
        expect_new();
        expect_success_state();
        if (HasFailure()) break;
    }
}

}  // namespace
