// The agent's entry on a simulated device: command-line checks, prefix
// matching of the command words, and the two flag-setting commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "fs_util.h"
#include "run.h"
#include "trace.h"

namespace {

// The banner, then the rootfs guard finding no marker.
const char* const kBanner =
    ">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<\n"
    "/cache/wep_fota/rootfs-info not exist!\n";
// These are paths on the device. The Device methods take them as they are, while host calls such
// as unlink or mkdir need dev_->host_path first. The status is stored as plain text, such as "6"
// or "-1".
const char* const kStatus = "/cache/wep_fota/update_status";
const char* const kLog = "/cache/wep_fota/log_kvo";

// The log lines of a first preparation on an empty cache, appending.
const char* const kFirstPrepareLog =
    "kvo_dua_set_update_status : kvo_dua_set_update_status start\n"
    "kvo_dua_set_update_status : kvo_dua_set_update_status end, i_update_status = 6.\n"
    "prepare_work : KVO_DUA_PART_UPDATED_FLAG doesn't exist\n"
    "prepare_work : create KVO_DUA_PART_UPDATED_FLAG success!\n"
    "prepare_work : prepare success!\n";
// Lines of a preparation that finds the status and flag files already there. It reads the flag
// file back, whose zero bytes give status=0x0, and stores no status of its own.
const char* const kLaterPrepareLog =
    "prepare_work : check partition flag!!\n"
    "kvo_dua_check_part_flag : check status value if correct\n"
    "kvo_dua_check_part_flag : open KVO_DUA_PART_UPDATED_FLAG rb+ success!\n"
    "kvo_dua_check_part_flag : read success!status=0x0\n"
    "prepare_work : prepare success!\n";

// Builds the two lines that one successful status write leaves in the message file;
// status_write_log(7) ends in "i_update_status = 7.".
std::string status_write_log(int value) {
    return "kvo_dua_set_update_status : kvo_dua_set_update_status start\n"
           "kvo_dua_set_update_status : kvo_dua_set_update_status end, i_update_status = " +
           std::to_string(value) + ".\n";
}

using testutil::contains;

// Gives each test its own simulated device in a temporary directory and runs the agent against it.
// Results are read from three places: the RunResult, the files on the device and its event trace.
// Loops that need a clean start rebuild the device for each case, while others build on what the
// previous round left behind.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/dispatcher_scenario.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp is used for the unique name. The directory is removed again so that
        // Device::create starts from a path that does not exist.
        rmdir(dir_.c_str());
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
    }
    void TearDown() override { sim::remove_device_dir(dir_); }

    // Puts the agent's path in front as argv[0] and passes the rest on unchanged, so a test can
    // give no argument, an empty one or several.
    sim::RunResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{FOTA_AGENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return sim::run_program(*dev_, argv);
    }
    sim::RunResult command(const std::string& word) { return sim::run_agent(*dev_, FOTA_AGENT_PATH, word); }
    // Trace events of one kind, each as its arguments joined by blanks.
    std::vector<std::string> events(const std::string& kind) const {
        std::vector<std::string> found;
        for (const sim::TraceEvent& e : sim::read_trace(*dev_)) {
            if (e.kind != kind) continue;
            std::string joined;
            // The blank is added only once joined holds text, so the arguments "a" and "b" become
            // "a b" with no blank in front.
            for (const std::string& a : e.args) joined += (joined.empty() ? "" : " ") + a;
            // An event without arguments still adds an empty string, so the size of the result is
            // the number of events.
            found.push_back(joined);
        }
        return found;
    }

    std::string dir_;
    std::unique_ptr<sim::Device> dev_;
};

// Three wrong argument counts and four unknown words must end alike, apart from the pause.
// "update_sys" shows that a command word has to be there in full: extra characters after it are
// accepted, missing ones are not.
TEST_F(Dispatcher, BadCommandLinesAreRejected) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool pauses;  // an unrecognised word costs one second first
    } cases[] = {
        {"no argument", {}, false},
        {"two arguments", {"verify", "now"}, false},
        {"two words", {"clear_update_flag", "clear_update_flag"}, false},
        {"capital letter", {"Verify"}, true},
        {"unknown word", {"reboot"}, true},
        {"empty word", {""}, true},
        {"word cut short", {"update_sys"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The trace belongs to the device, so a new device keeps the exact mount and sleep lists
        // below free of events from earlier cases.
        sim::remove_device_dir(dir_);
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
        sim::RunResult r = run(c.args);
        ASSERT_TRUE(r.exited) << r.end();
        // A result of -1 is seen as 255, since an exit status keeps only the low eight bits.
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.out, std::string(kBanner) + "Input error!\n");
        EXPECT_EQ(r.err, "main : Input error!\n");
        // The remounts ran before the argument was looked at; nothing else did.
        EXPECT_EQ(events("mount"), (std::vector<std::string>{"-o remount, rw /", "-o remount, rw /mnt/imagefs"}));
        EXPECT_EQ(events("sleep"), c.pauses ? std::vector<std::string>{"1"} : std::vector<std::string>{});
        EXPECT_TRUE(events("reboot").empty());
        // clear_update_flag leaves files in this directory even on an empty cache, so its absence
        // shows that a rejected command line prepares nothing.
        EXPECT_FALSE(dev_->exists("/cache/wep_fota"));
    }
}

TEST_F(Dispatcher, ClearUpdateFlagStoresSixAndAppendsToTheMessageFile) {
    sim::RunResult r = command("clear_update_flag");
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "main : clear update result start to prepare_work\n");
    EXPECT_EQ(dev_->read_file(kStatus), "6");
    // The length is given explicitly because a string built from a literal would stop at the first
    // zero byte.
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/updateflag"), std::string(36, '\0'));
    // On an empty cache 6 is stored twice, first by the preparation and then by the command
    // itself, so the write lines appear twice in the log.
    const std::string first = std::string(kFirstPrepareLog) + status_write_log(6);
    EXPECT_EQ(dev_->read_file(kLog), first);

    // With 3 in the file, a 6 afterwards can only come from the second run.
    dev_->write_file(kStatus, "3");
    r = command("clear_update_flag");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(dev_->read_file(kStatus), "6");
    // The first run's text must still be in front, which shows that the message file is appended
    // to and not started afresh.
    EXPECT_EQ(dev_->read_file(kLog), first + kLaterPrepareLog + status_write_log(6));
    EXPECT_TRUE(events("reboot").empty());
}

// A directory cannot be opened for writing even by root, so this failure does not depend on the
// user running the tests, as a permission bit would. The message file beside it stays writable,
// which is why the error is looked for there.
TEST_F(Dispatcher, ClearUpdateFlagFailsWhenTheStatusCannotBeWritten) {
    ASSERT_EQ(system(("mkdir -p " + dev_->host_path(kStatus)).c_str()), 0);  // a directory in its place
    sim::RunResult r = command("clear_update_flag");
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_TRUE(contains(dev_->read_file(kLog), "kvo_dua_set_update_status : kvo_dua_set_update_status error\n"));
}

TEST_F(Dispatcher, SetUpdateFlagRequestsAnUpdate) {
    struct Case {
        const char* stored;
        const char* expected;
    } cases[] = {{"6", "7"}, {"7", "7"}, {"0", "7"}, {"3", "7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Puts the status and flag files in place, so that the run under test logs
        // kLaterPrepareLog. The 6 it stores is then replaced by the status of the case.
        ASSERT_EQ(command("clear_update_flag").exit_status, 0);
        dev_->write_file(kStatus, c.stored);
        // The device is kept through all the cases and its log grows, so the new lines are
        // compared against the text as it stood just before the command.
        const std::string before = dev_->read_file(kLog);
        sim::RunResult r = command("set_update_flag");
        ASSERT_TRUE(r.exited) << r.end();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(dev_->read_file(kStatus), c.expected);
        // The status is read before the message file is open.
        EXPECT_EQ(r.err, "kvo_dua_get_update_status : kvo_dua_get_update_status start\n"
                         "kvo_dua_get_update_status : update_status=" + std::string(c.stored) + "\n"
                         "kvo_dua_get_update_status : kvo_dua_get_update_status end\n"
                         "main : set update result start to prepare_work\n");
        EXPECT_EQ(dev_->read_file(kLog), before + kLaterPrepareLog + status_write_log(7));
    }
}

// After a finished update (2), or with no usable status, the request is
// declined: -1 is stored and no message file is opened.
TEST_F(Dispatcher, SetUpdateFlagDeclinesAfterFinishedUpdate) {
    // This run creates the cache directory, without which the -1 could not be stored, as the
    // empty-cache test shows.
    ASSERT_EQ(command("clear_update_flag").exit_status, 0);
    // The log of the setup run is removed so that a log found later must come from
    // set_update_flag.
    ASSERT_EQ(unlink(dev_->host_path(kLog).c_str()), 0);
    dev_->write_file(kStatus, "2");
    // The rounds depend on each other: the first finds 2 and stores -1, and the next two find that
    // -1 and store it again. Resetting the status between rounds would break the expected text.
    for (const char* found : {"2", "-1", "-1"}) {
        SCOPED_TRACE(found);
        sim::RunResult r = command("set_update_flag");
        ASSERT_TRUE(r.exited) << r.end();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, std::string(kBanner) + "update status:" + found + ", return\n");
        EXPECT_TRUE(contains(r.err, "main : update status:" + std::string(found) + ", return\n"));
        EXPECT_EQ(dev_->read_file(kStatus), "-1");
        EXPECT_FALSE(dev_->exists(kLog));
        EXPECT_FALSE(dev_->exists("/cache/wep_fota/log_kvo_reco"));
    }
}

// A missing status file reads as -1, so the request is declined. Declining comes before any
// preparation, so the directory does not exist, storing -1 fails and the result is 255 instead of
// 0.
TEST_F(Dispatcher, SetUpdateFlagOnEmptyCacheCannotStoreItsAnswer) {
    sim::RunResult r = command("set_update_flag");
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, std::string(kBanner) + "update status:-1, return\n");
    // The message file is not open on this path, so the error goes to standard error and not to
    // the log.
    EXPECT_TRUE(contains(r.err, "kvo_dua_set_update_status : kvo_dua_set_update_status error\n"));
    EXPECT_FALSE(dev_->exists("/cache/wep_fota"));
}

// The first characters of the argument select the word; what follows is
// ignored, and the two recovery words never select each other.
TEST_F(Dispatcher, CommandWordsMatchByPrefix) {
    struct Case {
        const char* arg;
        const char* selected_line;  // on standard error, before the message file opens
        const char* not_line;
    } cases[] = {
        {"verify9", "main : verify start to prepare_work\n", nullptr},
        {"clear_update_flag_x", "main : clear update result start to prepare_work\n", nullptr},
        {"update_recovery_kernel", "main : update recovery kernel start to prepare_work\n",
         "main : update recoveryfs start to prepare_work\n"},
        {"update_recoveryfs", "main : update recoveryfs start to prepare_work\n",
         "main : update recovery kernel start to prepare_work\n"},
        {"update_recoveryfs_kernel", "main : update recoveryfs start to prepare_work\n",
         "main : update recovery kernel start to prepare_work\n"},
        {"update_system2", "main : update system start to prepare_work\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        sim::remove_device_dir(dir_);
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
        // The exit status is not checked, because a word that was selected correctly can still
        // fail later: "verify" without a package ends with 255.
        sim::RunResult r = command(c.arg);
        EXPECT_TRUE(contains(r.err, c.selected_line)) << r.err;
        if (c.not_line != nullptr) {
            EXPECT_FALSE(contains(r.err, c.not_line));
        }
        EXPECT_FALSE(contains(r.out, "Input error!"));
        // A first sleep of one second is the mark of an unrecognised word. Other sleeps may occur,
        // such as the two seconds seen with "update_system". The empty() test has to come first,
        // as front() on an empty vector is undefined.
        EXPECT_TRUE(events("sleep").empty() || events("sleep").front() != "1");
    }
}

TEST_F(Dispatcher, RecoveryfsWordWritesBackupModeOthersDoNot) {
    sim::RunResult r = command("update_recovery_kernel");
    EXPECT_FALSE(contains(r.out, "wep set BACKUP_SYSTEM to flash"));
    EXPECT_FALSE(contains(r.err, "Begin to update recoveryfs"));

    // The second word needs a device on which "update_recovery_kernel" has left nothing behind.
    sim::remove_device_dir(dir_);
    dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
    r = command("update_recoveryfs");
    EXPECT_TRUE(contains(r.out, "wep set BACKUP_SYSTEM to flash\n"));
    const std::string banner = std::string(36, '>') + "Begin to update recoveryfs................\n";
    EXPECT_TRUE(contains(r.err, banner + banner + banner + banner));
    // The boot-mode byte sits at offset 68, past the 36 bytes that a first preparation writes, so
    // the file must have grown to at least 69 bytes. On a file shorter than 68 bytes substr
    // throws, which also fails the test.
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/updateflag").substr(68, 1), "\x02");
}

// A rejected package is renamed aside; when the rename fails the result is
// -1 and "mv" gets its turn (here it can move the package into a directory
// that stands in the way of the rename).
TEST_F(Dispatcher, RejectedPackageIsQuarantined) {
    const char* const package = "/cache/wep_fota/delta.package";
    const char* const target = "/cache/wep_fota/delta.package.verifyFailed";
    struct Case {
        const char* label;
        bool package_present, target_is_dir;
        int exit_status;
        const char* outcome;
        const char* moved_to;  // where the package ends up, or null
    } cases[] = {
        {"renamed", true, false, 0, "backup delta.package succeed!", target},
        {"no package", false, false, 255, "backup delta.package failed!", nullptr},
        {"moved by mv", true, true, 255, "backup delta.package failed!",
         "/cache/wep_fota/delta.package.verifyFailed/delta.package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::remove_device_dir(dir_);
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
        ASSERT_EQ(system(("mkdir -p " + dev_->host_path("/cache/wep_fota")).c_str()), 0);
        if (c.package_present) dev_->write_file(package, "not a package");
        if (c.target_is_dir) {
            ASSERT_EQ(system(("mkdir -p " + dev_->host_path(target)).c_str()), 0);
        }
        sim::RunResult r = command("verify");
        ASSERT_TRUE(r.exited) << r.end();
        // The exit status follows the rename and not the verification, which fails in all three
        // cases. It is 0 once the package has been renamed, and 255 when the rename failed, even
        // if "mv" moved the package afterwards.
        EXPECT_EQ(r.exit_status, c.exit_status);
        const std::string tail = std::string("delta verify is failed!!!\nbackup verify failed package for analyse\n") +
                                 c.outcome + "\n";
        // Compares only the end of the output. The min keeps the start position from wrapping
        // below zero: for 10 characters of output and a longer tail it is 10 - 10 = 0, so the
        // whole output is compared and the mismatch is printed.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
        const std::string log_tail = std::string("do_verify : delta verify is failed!!!\n"
                                                 "main : backup verify failed package for analyse\n"
                                                 "main : ") + c.outcome + "\n";
        const std::string log = dev_->read_file(kLog);
        EXPECT_EQ(log.substr(log.size() - std::min(log.size(), log_tail.size())), log_tail);
        EXPECT_FALSE(dev_->exists(package));
        if (c.moved_to != nullptr) {
            EXPECT_EQ(dev_->read_file(c.moved_to), "not a package");
        }
        EXPECT_TRUE(events("reboot").empty());
    }
}

// "update_system" with nothing requested is handled like a failed update:
// the flag file is cleared, the package moved aside, and the device reboots.
TEST_F(Dispatcher, UpdateSystemRefusedWithoutARequest) {
    const char* const flag = "/mnt/imagefs/fotaflag";
    // 13 characters and 19 zero bytes make a record of 32 bytes, the same length as the cleared
    // record expected further down.
    const std::string recovery_flag = "FOTA-RECOVERY" + std::string(19, '\0');
    // "6" after "clear_update_flag"; text that is no number reads as -1.
    for (const char* stored : {"6", "abc"}) {
        SCOPED_TRACE(stored);
        sim::remove_device_dir(dir_);
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
        ASSERT_EQ(system(("mkdir -p " + dev_->host_path("/cache/wep_fota")).c_str()), 0);
        dev_->write_file("/cache/wep_fota/delta.package", "package");
        dev_->write_file(flag, recovery_flag);
        dev_->write_file(kStatus, stored);
        sim::RunOptions opt;
        opt.reboot_comes = false;  // let the agent return its result
        sim::RunResult r = sim::run_agent(*dev_, FOTA_AGENT_PATH, "update_system", opt);
        ASSERT_TRUE(r.exited) << r.end();
        EXPECT_EQ(r.exit_status, 0);

        // The dispatcher's own console lines, in order, with other lines between.
        const std::vector<std::string> lines = {
            "No need to update system\n",
            "system update failed! Now will reboot to main system!\n",
            "System update failed!Backup package for analyse\n",
            "backup delta.package succeed!\n",
            "wep_get_flag_from_flash:0xff\n",
            "reboot...\n",
        };
        // Each search starts behind the previous match, which enforces the order while allowing
        // other lines between. When a line is missing the position stays put, so the lines after
        // it are still checked on their own.
        size_t at = 0;
        for (const std::string& line : lines) {
            size_t found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in order in\n" << r.out;
            if (found != std::string::npos) at = found + line.size();
        }
        // 10 is the length of "reboot...\n", so nothing may be printed after it. The ul suffix
        // gives std::min two arguments of the same type.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), 10ul)), "reboot...\n");
        EXPECT_FALSE(contains(r.out, "update system is"));

        const std::string banner = std::string(31, '>') + "Begin to update system................\n";
        EXPECT_TRUE(contains(r.err, banner + banner + banner + banner)) << r.err;
        // The message file is closed before the quarantine: its outcome is only
        // printed, and the boot-mode line reaches standard error.
        EXPECT_FALSE(contains(r.err, "backup delta.package"));
        // 36 is the length of the expected line, which must be the last one on standard error.
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), 36ul)),
                  "main : wep_get_flag_from_flash:0xff\n");
        const std::string log = dev_->read_file(kLog);
        EXPECT_TRUE(contains(log, "do_update_system : No need to update system\n"
                                  "do_update_system : system update failed! Now will reboot to main system!\n"))
            << log;
        EXPECT_FALSE(contains(log, "backup delta.package"));
        EXPECT_FALSE(contains(log, "kvo_dua_system_update"));

        // Clearing overwrites the record with 31 bytes of 0xFF and a final zero byte; the file is
        // neither deleted nor shortened.
        EXPECT_EQ(dev_->read_file(flag), std::string(31, '\xFF') + '\0');
        EXPECT_FALSE(dev_->exists("/cache/wep_fota/delta.package"));
        EXPECT_EQ(dev_->read_file("/cache/wep_fota/delta.package.systemFailed"), "package");
        // The 6 that a preparation stores on an empty cache must not replace a status that is
        // already there. Even "abc" stays as it was, unlike with "set_update_flag", which stores
        // -1 when it declines.
        EXPECT_EQ(dev_->read_file(kStatus), stored);
        // A byte at offset 68 would have made the file longer than this.
        EXPECT_EQ(dev_->read_file("/cache/wep_fota/updateflag").size(), 36u);  // no boot-mode byte written
        EXPECT_EQ(events("vendor_call"), (std::vector<std::string>{"1", "0", "0"}));
        EXPECT_EQ(events("sleep"), std::vector<std::string>{"2"});
        // The reboot is requested once and not repeated, although in this run it does not come.
        EXPECT_EQ(events("reboot").size(), 1u);
    }
}

}  // namespace
