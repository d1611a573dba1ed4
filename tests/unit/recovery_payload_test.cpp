// The recovery filesystem's agent program replaced from its raw member.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "fota/dua.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "file_size_limit.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::write_file;

namespace {

const char* const kPackage = "/tmp/recovery.package";
const char* const kLog = "/tmp/recovery_log";
const char* const kInstalled = "installed agent program";
const char* const kSuccess = "************update recoveryfs success!*****************\n";

using testutil::contains;

// A failed stat gives 0xFFFFFFFF, which no real mode can equal because the mask leaves at most
// 07777. A missing file therefore fails a mode comparison instead of matching one.
unsigned mode_of(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

struct Outcome {
    int result;
    std::string err;
    std::string log;
};

class RecoveryPayloadTest : public ::testing::Test {
protected:
    // The installed program starts with mode 0700 while a successful update must give 0755, so the
    // mode shows whether the file was replaced just as its content does.
    void SetUp() override {
        ASSERT_TRUE(testutil::make_dirs("/recovery/bin"));
        write_file(FOTA_RECOVERY_PROGRAM_PATH, kInstalled);
        chmod(FOTA_RECOVERY_PROGRAM_PATH, 0700);
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
    }
    // One failure case removes /recovery/bin, so the directory is made again before it is emptied.
    // The log is closed here because run() leaves it open.
    void TearDown() override {
        close_and_release_message_file();
        unlink(kPackage);
        testutil::make_dirs("/recovery/bin");
        testutil::clear_dir("/recovery/bin");
    }

    // Writes a one-member package to kPackage, then calls the update on `package`, which may name
    // another path or be null. An absent offset or size is filled in from the member itself, so a
    // case overrides just the value it is about.
    Outcome run(const std::string& data, std::optional<int32_t> offset = {}, std::optional<uint32_t> size = {},
                const char* package = kPackage, rlim_t file_size_limit = RLIM_INFINITY) {
        testutil::PackageSpec pkg;
        pkg.version = "V1";
        testutil::PackageMember m;
        m.name = "recovery";
        m.data = data;
        pkg.members.push_back(m);
        EXPECT_TRUE(testutil::write_package(kPackage, pkg));
        int32_t off = offset.value_or(static_cast<int32_t>(testutil::member_data_offset(pkg, 0)));
        testutil::CaptureOutput capture;
        int result;
        {
            // The limit lives in this inner scope: the package is written in full before it
            // starts, and it ends with the call, before the log is read and reopened.
            testutil::FileSizeLimit limited(file_size_limit);
            result = wep_fota_update_recoveryfs("recovery", package, off,
                                                size.value_or(static_cast<uint32_t>(data.size())), 0);
        }
        capture.finish();
        // The log is closed before it is read back, then opened again so that a further run() in
        // the same test, and TearDown, find it open.
        close_and_release_message_file();
        std::string log = read_file(kLog);
        EXPECT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
        return {result, capture.err(), log};
    }
};

TEST_F(RecoveryPayloadTest, InstallsExactBytesExecutable) {
    const std::string program = testutil::noise(1000, 3);
    Outcome o = run(program);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(read_file(FOTA_RECOVERY_PROGRAM_PATH), program);
    EXPECT_EQ(mode_of(FOTA_RECOVERY_PROGRAM_PATH), 0755u);
    EXPECT_EQ(o.err, std::string(kSuccess) + kSuccess + kSuccess + "\n");
    EXPECT_EQ(o.log,
              "wep_fota_update_recoveryfs : fopen and offset delta file success for recovery!\n"
              "wep_fota_update_recoveryfs : update recoveryfs success!\n");
    // Nothing is left beside the program.
    EXPECT_FALSE(file_exists("/recovery/bin/wep_fota_reco.new"));
}

TEST_F(RecoveryPayloadTest, InstallsWhereNoProgramWasBefore) {
    unlink(FOTA_RECOVERY_PROGRAM_PATH);
    Outcome o = run("new program");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(read_file(FOTA_RECOVERY_PROGRAM_PATH), "new program");
    EXPECT_EQ(mode_of(FOTA_RECOVERY_PROGRAM_PATH), 0755u);
}

TEST_F(RecoveryPayloadTest, SizeZeroLeavesProgramUntouched) {
    // Empty data makes the size 0, and the path names no package. Result 0 thus shows that the
    // size is tested before the package is opened.
    Outcome o = run("", {}, {}, "/tmp/no-such.package");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log, "wep_fota_update_recoveryfs : wep_fota_reco no need update. ignore\n");
    EXPECT_EQ(read_file(FOTA_RECOVERY_PROGRAM_PATH), kInstalled);
    EXPECT_EQ(mode_of(FOTA_RECOVERY_PROGRAM_PATH), 0700u);
}

TEST_F(RecoveryPayloadTest, FailuresLeaveProgramUnchanged) {
    // Seeking past the end of a file succeeds, so an offset of 1 << 20 shows up as a read error,
    // whereas -5 already fails in the seek.
    struct Case {
        const char* label;
        std::optional<int32_t> offset;
        std::optional<uint32_t> size;
        const char* package;
        bool remove_dir;
        const char* message;
    } cases[] = {
        {"missing_package", {}, {}, "/tmp/no-such.package", false, "fopen delta file error\n"},
        {"no_package", {}, {}, nullptr, false, "fopen delta file error\n"},
        {"negative_offset", -5, {}, kPackage, false, "offset delta file error!\n"},
        {"offset_past_end", 1 << 20, {}, kPackage, false, "read recovery data from delta file error!\n"},
        {"size_past_end", {}, 1u << 20, kPackage, false, "read recovery data from delta file error!\n"},
        {"missing_recovery_bin", {}, {}, kPackage, true, "open wep_fota_reco error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The row that removes the directory has to stay last: nothing in the loop puts the
        // directory or the installed program back for a later row.
        if (c.remove_dir) testutil::remove_tree("/recovery/bin");
        Outcome o = run(testutil::noise(1000, 4), c.offset, c.size, c.package);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, c.message);
        EXPECT_TRUE(contains(o.log, std::string("wep_fota_update_recoveryfs : ") + c.message)) << o.log;
        if (!c.remove_dir) {
            EXPECT_EQ(read_file(FOTA_RECOVERY_PROGRAM_PATH), kInstalled);
            EXPECT_EQ(mode_of(FOTA_RECOVERY_PROGRAM_PATH), 0700u);
            EXPECT_FALSE(file_exists("/recovery/bin/wep_fota_reco.new"));
        } else {
            EXPECT_FALSE(file_exists("/recovery/bin"));
        }
    }
}

// The old program stays whole until the new one is complete: a write that
// stops part way (here: the file size limit) keeps it.
TEST_F(RecoveryPayloadTest, WriteStoppedPartWayKeepsOldProgram) {
    // A program of 4096 bytes meets a limit of 1000, so the write can begin but not finish. The
    // old content and mode must survive, and the partial new file must be gone.
    Outcome o = run(testutil::noise(4096, 5), {}, {}, kPackage, 1000);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "write wep_fota_reco error\n");
    EXPECT_EQ(read_file(FOTA_RECOVERY_PROGRAM_PATH), kInstalled);
    EXPECT_EQ(mode_of(FOTA_RECOVERY_PROGRAM_PATH), 0700u);
    EXPECT_FALSE(file_exists("/recovery/bin/wep_fota_reco.new"));
}

}  // namespace
