// The boot-time rootfs guard through the agent binary: the marker and the
// UBI attachment decide between running the command, a mirror copy, and a
// reboot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs_util.h"
#include "image_fixture.h"
#include "scenario_device.h"

using namespace testutil;

namespace {

// The marker carries a request from one start to the next. The tests plant it before a run and
// read it back afterwards, because the text left there decides what the next start does.
const char* const kMarker = "/cache/wep_fota/rootfs-info";
const char* const kFlag = "/mnt/imagefs/fotaflag";

// The copy a case expects, proved by partition contents: `none` requires both partitions
// unchanged, the other two check the partition copied onto.
enum class Copy { none, to_mirror, to_rootfs };

// One start of the agent and what it must leave behind. `command_runs` and `reboots` are never
// both true; both false means the guard itself ended the run with status 1, as with attachment 6.
struct GuardCase {
    const char* label;
    // 5 is the rootfs partition and 7 its mirror, the same numbers the test passes to `put_part`;
    // 6 is neither, so the guard refuses it.
    int mtd_num;
    const char* marker;  // null: absent
    const char* command;
    // Outcome: the command ran ("Input error!" for the bad word), or the run
    // ended by reboot, or with exit status 1.
    bool command_runs;
    bool reboots;
    Copy copy;
    const char* marker_after;  // null: absent
    const char* flag_after;    // null: untouched (absent)
    const char* line;          // on standard output
};

// gtest finds this overload by argument lookup and prints the label in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.label; }

class Guard : public SimDevice, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guard, ActsOnMarkerAndAttachment) {
    const GuardCase& c = GetParam();
    // Different seeds and lengths make a copy in either direction visible. After a copy back to
    // rootfs, for example, the 200000 mirror bytes must be followed by padding, with nothing left
    // of the old rootfs bytes up to 300000.
    const std::string rootfs = noise(300000, 1), mirror = noise(200000, 2);
    put_part(5, rootfs);
    put_part(7, mirror);
    dev().set_ubi_mtd_num(c.mtd_num);
    // A null marker leaves the file absent, while "" creates an empty one. The two end
    // differently: without a marker the command runs, with an empty one the run stops with status
    // 1.
    if (c.marker) dev().write_file(kMarker, c.marker);

    sim::RunResult r = agent(c.command);
    SCOPED_TRACE(r.out);
    EXPECT_TRUE(contains(r.out, c.line));
    // "bogus" is not a command, so this message shows that the guard let the run through to the
    // command line. Comparing for equality also catches a command reached when the guard should
    // have stopped.
    EXPECT_EQ(contains(r.out, "Input error!"), c.command_runs);
    if (c.reboots) {
        EXPECT_TRUE(r.rebooted);
        EXPECT_EQ(reboot_calls(), "1 0 2 reboot");
    } else if (c.command_runs) {
        // The rejected command word ends with 255 and the guard's own refusal with 1, so the
        // status tells which of them ended the run.
        EXPECT_EQ(r.exit_status, 255);
    } else {
        EXPECT_EQ(r.exit_status, 1);
    }
    // Read after the run, at full partition length. The expected mirror contents are padded to
    // this size too, so the comparison relies on both partitions having the same length.
    const std::string rootfs_full = part("rootfs");
    switch (c.copy) {
    case Copy::none:
        EXPECT_TRUE(same_bytes(part("rootfs-mirror"), padded(mirror, rootfs_full.size())));
        EXPECT_TRUE(same_bytes(rootfs_full, padded(rootfs, rootfs_full.size())));
        break;
    case Copy::to_mirror:
        EXPECT_TRUE(same_bytes(part("rootfs-mirror"), padded(rootfs, rootfs_full.size())));
        break;
    case Copy::to_rootfs:
        EXPECT_TRUE(same_bytes(rootfs_full, padded(mirror, rootfs_full.size())));
        break;
    }
    EXPECT_EQ(dev().exists(kMarker), c.marker_after != nullptr);
    if (c.marker_after) {
        EXPECT_EQ(dev().read_file(kMarker), c.marker_after);
    }
    if (c.flag_after) {
        // The flag text is followed by NUL bytes in the file, so only its prefix is compared.
        EXPECT_EQ(dev().read_file(kFlag).substr(0, strlen(c.flag_after)), c.flag_after);
    }
}

// A copy goes onto the partition that is not attached. Recovery therefore takes two starts: on
// mtd5 the guard writes FOTA-POWER-FAIL, keeps the marker and reboots; on mtd7 it copies the
// mirror back, records "recovery success" and reboots with FOTA-RECOVERY. Requests match by
// prefix: "backup rootfsXYZ" agrees in its first 13 bytes and counts, "backup success" does not.
const GuardCase kGuardCases[] = {
    {"no_marker", 5, nullptr, "bogus", true, false, Copy::none, nullptr, nullptr,
     "/cache/wep_fota/rootfs-info not exist!"},
    {"backup_on_rootfs_then_command", 5, "backup rootfs\n", "bogus", true, false, Copy::to_mirror,
     "backup success\n", nullptr, "copy rootfs to rootfs-mirror"},
    {"backup_compared_on_13_bytes", 5, "backup rootfsXYZ", "bogus", true, false, Copy::to_mirror,
     "backup success\n", nullptr, "Read:backup rootfsXYZ"},
    {"recovery_on_rootfs_reboots_on_mirror", 5, "recovery rootfs\n", "bogus", false, true, Copy::none,
     "recovery rootfs\n", "FOTA-POWER-FAIL", "fota flag is FOTA-POWER-FAIL"},
    {"recovery_on_mirror_copies_back", 7, "recovery rootfs\n", "bogus", false, true, Copy::to_rootfs,
     "recovery success\n", "FOTA-RECOVERY", "copy rootfs-mirror to rootfs"},
    {"other_text_on_rootfs", 5, "backup success\n", "bogus", true, false, Copy::none, "backup success\n", nullptr,
     "mtd5 rootfs-info is backup success"},
    {"backup_on_mirror_is_other_text", 7, "backup rootfs\n", "bogus", true, false, Copy::none, "backup rootfs\n",
     nullptr, "mtd7 rootfs-info is backup rootfs"},
    {"recovery_compared_on_15_bytes", 7, "recovery rootfs!", "bogus", false, true, Copy::to_rootfs,
     "recovery success\n", "FOTA-RECOVERY", "Read:recovery rootfs!"},
    {"attachment_6_before_bad_command_line", 6, "backup rootfs\n", "bogus", false, false, Copy::none,
     "backup rootfs\n", nullptr, "mtd_num is error"},
    {"empty_marker", 5, "", "bogus", false, false, Copy::none, "", nullptr,
     "Read file /cache/wep_fota/rootfs-info error."},
};

// Labels become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scenario, Guard, ::testing::ValuesIn(kGuardCases),
                         [](const ::testing::TestParamInfo<GuardCase>& i) { return std::string(i.param.label); });

class GuardFaults : public SimDevice {};

TEST_F(GuardFaults, RebootThatNeverComesEndsWithStatusOne) {
    dev().write_file(kMarker, "recovery rootfs\n");
    sim::RunOptions opt;
    opt.reboot_comes = false;
    sim::RunResult r = agent("update_system", opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(contains(r.out, "reboot did not come within 60 seconds, exit!"));
    // The command must not start while a recovery is pending, even if the reboot fails to come.
    EXPECT_FALSE(contains(r.out, "Begin to update system"));
    EXPECT_EQ(events("sleep").size(), 60u);
}

TEST_F(GuardFaults, FailedBackupCopyIsNotRecordedAsBackup) {
    dev().write_file(kMarker, "backup rootfs\n");
    sim::RunOptions opt;
    // Block 3 of the mirror, the target of this copy, is bad.
    opt.bad_blocks = {{7, 3}};
    sim::RunResult r = agent("bogus", opt);
    EXPECT_TRUE(contains(r.out, "copy rootfs to rootfs-mirror failed")) << r.out;
    // The request stays in place, so a later start on rootfs tries the copy again. Unlike a failed
    // restore, this failure still lets the command run.
    EXPECT_EQ(dev().read_file(kMarker), "backup rootfs\n");
    EXPECT_TRUE(contains(r.out, "Input error!"));
}

TEST_F(GuardFaults, FailedRestoreKeepsTheDeviceOnTheMirror) {
    dev().set_ubi_mtd_num(7);
    dev().write_file(kMarker, "recovery rootfs\n");
    dev().write_file(kFlag, "FOTA-POWER-FAIL");
    sim::RunOptions opt;
    opt.bad_blocks = {{5, 2}};
    sim::RunResult r = agent("update_system", opt);
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "copy rootfs-mirror to rootfs failed"));
    EXPECT_EQ(dev().read_file(kMarker), "recovery rootfs\n");
    // With flag and marker both unchanged, the next start on the mirror finds the same request and
    // can retry the restore.
    EXPECT_EQ(dev().read_file(kFlag).substr(0, 15), "FOTA-POWER-FAIL");
    EXPECT_TRUE(events("reboot").empty());
}

// The console lines of one start in full: the UBI attachment as a character
// code, then the marker as read, then the action.
TEST_F(GuardFaults, BackupStartPrintsWhatItRead) {
    dev().write_file(kMarker, "backup rootfs\n");
    sim::RunResult r = agent("bogus");
    // 53 is the character code of '5'. The blank line after the marker comes from its own newline
    // followed by the one printed after it.
    EXPECT_TRUE(contains(r.out, ">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<\n"
                                "Read mtd_num is 53\n"
                                "Read:backup rootfs\n\n"
                                "copy rootfs to rootfs-mirror\n"))
        << r.out;
}

// The flag file is read back into the buffer that holds the marker: when
// the read fails, the marker's text is what is shown.
TEST_F(GuardFaults, UnreadableFlagFileShowsTheMarkerBuffer) {
    dev().write_file(kMarker, "recovery rootfs\n");
    ASSERT_EQ(mkdir(dev().host_path(kFlag).c_str(), 0755), 0);  // neither writable nor readable as a file
    sim::RunResult r = agent("bogus");
    EXPECT_TRUE(contains(r.out, "write FOTA_BOOT_RECOVERY_FAIL\nfota flag is recovery rootfs\n\n")) << r.out;
    // Failing to write the flag does not hold back the reboot.
    EXPECT_TRUE(r.rebooted);
    EXPECT_EQ(reboot_calls(), "1 0 2 reboot");
}

// Every read that fails ends the run with status 1 before the command line
// is looked at; the line names the step.
TEST_F(GuardFaults, UnreadableInputsEndWithStatusOne) {
    // The empty file reports "Success" because reading zero bytes at end of file is not an error
    // and sets no errno.
    struct Case {
        const char* label;
        bool mtd_num_present;
        const char* mtd_num;  // content when present
        bool marker_is_dir;
        const char* line;
    } cases[] = {
        {"no mtd_num", false, "", false, "Open mtd_num file fail. err:<No such file or directory>\n"},
        {"empty mtd_num", true, "", false, "Read mtd_num file error. err:<Success>\n"},
        {"marker not a file", true, "5\n", true, "Open file fail. err:<Is a directory>\n"},
    };
    const std::string mtd_num_path = "/sys/devices/virtual/ubi/ubi0/mtd_num";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // gtest calls these only around the whole test, so each case renews the device by hand;
        // otherwise a directory or missing file would carry over.
        TearDown();
        SetUp();
        if (c.marker_is_dir) {
            make_dirs(dev().host_path(kMarker));
        } else {
            // This marker would start a copy if the guard got past the attachment, which gives the
            // "copy rootfs" check below its force.
            dev().write_file(kMarker, "backup rootfs\n");
        }
        if (c.mtd_num_present) {
            dev().write_file(mtd_num_path, c.mtd_num);
        } else {
            // The device comes with this file, so the case has to remove it.
            ASSERT_EQ(unlink(dev().host_path(mtd_num_path).c_str()), 0);
        }
        sim::RunResult r = agent("bogus");
        ASSERT_TRUE(r.exited) << r.end();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        EXPECT_FALSE(contains(r.out, "Input error!"));
        EXPECT_FALSE(contains(r.out, "copy rootfs"));
    }
}

}  // namespace
