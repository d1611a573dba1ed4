// Work-area preparation: the directory, the message file by (append, reco),
// the default status and the creation and repair of the record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/dua.h"
#include "fs_util.h"
#include "state_files.h"

namespace {

// Runs prepare_work and kvo_dua_check_part_flag on real files under /cache/wep_fota and compares
// return values, file contents, captured output and the exact text of the message file. A test
// begins with no work directory and no open message file, then builds the state it needs before
// the call. The handle g_log_info is process-wide, so it has to be closed between runs. Expected
// messages also fix the order of the steps: directory, message file, status, then record.
class WorkAreaTest : public ::testing::Test {
protected:
    // The handle is closed before the tree goes, or a later message would land in a file that no
    // longer has a name. Tests that expect g_log_info to be null after a failure also depend on
    // this.
    void SetUp() override {
        testutil::close_test_log();
        testutil::remove_tree("/cache/wep_fota");
    }
    void TearDown() override { testutil::close_test_log(); }
    // A failed assertion leaves only this helper, not the calling test, and ASSERT_TRUE compiles
    // here only because the function returns void.
    static void make_work_dir() { ASSERT_TRUE(testutil::make_dirs("/cache/wep_fota")); }
    static std::string log_kvo() { return testutil::read_file(FOTA_LOG_KVO_PATH); }
};

TEST_F(WorkAreaTest, EmptyCacheGetsDirectoryStatusAndFreshRecord) {
    testutil::CaptureOutput cap;
    EXPECT_EQ(prepare_work(0, 0), 0);
    cap.finish();
    struct stat st;
    ASSERT_EQ(stat("/cache/wep_fota", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps setuid, setgid and sticky, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "6");
    EXPECT_EQ(testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH), std::string(36, '\0'));
    ASSERT_NE(g_log_info, nullptr);
    EXPECT_STREQ(g_log_info->log_file_name, FOTA_LOG_KVO_PATH);
    // The file is read while still open, so every message must have reached it by the time
    // prepare_work returns.
    EXPECT_EQ(log_kvo(),
              "kvo_dua_set_update_status : kvo_dua_set_update_status start\n"
              "kvo_dua_set_update_status : kvo_dua_set_update_status end, i_update_status = 6.\n"
              "prepare_work : KVO_DUA_PART_UPDATED_FLAG doesn't exist\n"
              "prepare_work : create KVO_DUA_PART_UPDATED_FLAG success!\n"
              "prepare_work : prepare success!\n");
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
}

TEST_F(WorkAreaTest, SecondRunChangesNothingButTheMessageFile) {
    ASSERT_EQ(prepare_work(0, 0), 0);
    // Closing here makes the second call open the message file afresh, as a new process would.
    testutil::close_test_log();
    // Text that is no number shows that an existing status file is kept without being checked;
    // writing the default again would leave "6".
    ASSERT_TRUE(testutil::write_file(FOTA_UPDATE_STATUS_PATH, "not a number"));
    ASSERT_EQ(prepare_work(1, 0), 0);
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "not a number");
    EXPECT_EQ(testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH), std::string(36, '\0'));
    std::string log = log_kvo();
    // With append set, the file holds both runs. The first run created the record and never logged
    // this line, so find lands in the second. If the line is missing, find gives npos and substr
    // throws, which fails the test.
    EXPECT_EQ(log.substr(log.find("prepare_work : check partition flag!!\n")),
              "prepare_work : check partition flag!!\n"
              "kvo_dua_check_part_flag : check status value if correct\n"
              "kvo_dua_check_part_flag : open KVO_DUA_PART_UPDATED_FLAG rb+ success!\n"
              "kvo_dua_check_part_flag : read success!status=0x0\n"
              "prepare_work : prepare success!\n");
}

TEST_F(WorkAreaTest, InvalidWordIsResetAndEveryOtherByteKept) {
    make_work_dir();
    const std::string record = testutil::patterned_record(0xFFFFFFFFu);
    ASSERT_TRUE(testutil::write_file(FOTA_PART_UPDATED_FLAG_PATH, record));
    ASSERT_TRUE(testutil::write_file(FOTA_UPDATE_STATUS_PATH, "0"));
    EXPECT_EQ(prepare_work(1, 0), 0);
    // Only the word may change: a repair that wrote a fresh record of zeros would fail here.
    EXPECT_EQ(testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH), testutil::with_word(record, 0));
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "0");
    std::string log = log_kvo();
    EXPECT_EQ(log.substr(log.find("kvo_dua_check_part_flag : read success!")),
              "kvo_dua_check_part_flag : read success!status=0xffffffff\n"
              "kvo_dua_check_part_flag : status value error!reset it\n"
              "kvo_dua_check_part_flag : open KVO_DUA_PART_UPDATED_FLAG wb+ success!\n"
              "prepare_work : prepare success!\n");
}

TEST_F(WorkAreaTest, AnyOtherWordIsAccepted) {
    // The check must be for equality with 0xFFFFFFFF, not for sign or range: as signed 32-bit
    // values 0xFFFFFFFE is -2 and 0x80000000 is the minimum, so a test for negative would wrongly
    // reset both.
    for (uint32_t word : {0xFFFFFFFEu, 0x00100141u, 0x80000000u}) {
        SCOPED_TRACE(word);
        // SetUp runs once per test, not once per pass, so each pass clears the tree itself.
        testutil::remove_tree("/cache/wep_fota");
        make_work_dir();
        const std::string record = testutil::patterned_record(word, 36);
        ASSERT_TRUE(testutil::write_file(FOTA_PART_UPDATED_FLAG_PATH, record));
        EXPECT_EQ(prepare_work(0, 0), 0);
        testutil::close_test_log();
        EXPECT_EQ(testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH), record);
    }
}

// A record too short to hold the word is neither repaired nor extended.
TEST_F(WorkAreaTest, ShortRecordFailsAndIsLeftAsItIs) {
    // 35 is the boundary, one byte short of the 36-byte record that the test above accepts.
    for (size_t size : {0u, 20u, 35u}) {
        SCOPED_TRACE(size);
        testutil::remove_tree("/cache/wep_fota");
        make_work_dir();
        const std::string record(size, '\x5a');
        ASSERT_TRUE(testutil::write_file(FOTA_PART_UPDATED_FLAG_PATH, record));
        testutil::CaptureOutput cap;
        EXPECT_EQ(prepare_work(0, 0), -1);
        cap.finish();
        testutil::close_test_log();
        EXPECT_EQ(testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH), record);
        EXPECT_EQ(cap.out(), "prepare error 2!\n");
        std::string log = log_kvo();
        // The comparison runs to the end of the file, so it also proves that no repair or success
        // message follows the failed read.
        EXPECT_EQ(log.substr(log.find("kvo_dua_check_part_flag : open")),
                  "kvo_dua_check_part_flag : open KVO_DUA_PART_UPDATED_FLAG rb+ success!\n"
                  "kvo_dua_check_part_flag : read KVO_DUA_PART_UPDATED_FLAG failed!\n");
        // The steps before the failure stay done.
        EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "6");
    }
}

// The rows cover all four pairs: reco alone picks the file, append alone decides whether its old
// text stays, and the other file must keep its contents.
TEST_F(WorkAreaTest, MessageFileByAppendAndReco) {
    struct Case {
        int append, reco;
        const char* opened;
        const char* untouched;
        bool keeps_old;
    } cases[] = {
        {0, 0, FOTA_LOG_KVO_PATH, FOTA_LOG_KVO_RECO_PATH, false},
        {1, 0, FOTA_LOG_KVO_PATH, FOTA_LOG_KVO_RECO_PATH, true},
        {0, 1, FOTA_LOG_KVO_RECO_PATH, FOTA_LOG_KVO_PATH, false},
        {1, 1, FOTA_LOG_KVO_RECO_PATH, FOTA_LOG_KVO_PATH, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.append) + "," + std::to_string(c.reco));
        testutil::remove_tree("/cache/wep_fota");
        make_work_dir();
        ASSERT_TRUE(testutil::write_file(FOTA_LOG_KVO_PATH, "old kvo\n"));
        ASSERT_TRUE(testutil::write_file(FOTA_LOG_KVO_RECO_PATH, "old reco\n"));
        // Read before the call, because a run without append discards this text.
        const std::string old_opened = testutil::read_file(c.opened);
        ASSERT_EQ(prepare_work(c.append, c.reco), 0);
        testutil::close_test_log();
        std::string text = testutil::read_file(c.opened);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind(old_opened, 0) == 0, c.keeps_old);
        EXPECT_NE(text.find("prepare_work : prepare success!\n"), std::string::npos);
        EXPECT_EQ(testutil::read_file(c.untouched), c.reco ? "old kvo\n" : "old reco\n");
    }
}

TEST_F(WorkAreaTest, RecoveryFileReplacesAnOpenHandle) {
    make_work_dir();
    ASSERT_EQ(kvo_open_message_file(&g_log_info, FOTA_LOG_KVO_PATH, 0), 0);
    ASSERT_EQ(prepare_work(0, 1), 0);
    EXPECT_STREQ(g_log_info->log_file_name, FOTA_LOG_KVO_RECO_PATH);
    log_message("main", "after\n");
    testutil::close_test_log();
    EXPECT_EQ(log_kvo(), "");
    std::string reco = testutil::read_file(FOTA_LOG_KVO_RECO_PATH);
    // "main : after\n" is 13 characters. If the file were shorter, the unsigned subtraction would
    // wrap and substr would throw.
    EXPECT_EQ(reco.substr(reco.size() - 13), "main : after\n");
}

TEST_F(WorkAreaTest, DirectoryThatCannotBeMadeFails) {
    // A dangling link: not readable, and mkdir finds the name taken.
    ASSERT_EQ(symlink("/tmp/no/such/dir", "/cache/wep_fota"), 0);
    testutil::CaptureOutput cap;
    EXPECT_EQ(prepare_work(0, 0), -1);
    cap.finish();
    unlink("/cache/wep_fota");
    EXPECT_EQ(cap.out(), "mkdir /cache/wep_fota/ error\nprepare error 2!\n");
    // No message file is open this early, so the message goes to standard error with its function
    // prefix.
    EXPECT_EQ(cap.err(), "prepare_work : mkdir /cache/wep_fota/ error\n");
    EXPECT_EQ(g_log_info, nullptr);
}

TEST_F(WorkAreaTest, MessageFileThatCannotBeOpenedFails) {
    struct Case {
        int reco;
        const char* path;
        const char* line;
    } cases[] = {{0, FOTA_LOG_KVO_PATH, "create message file error"},
                 {1, FOTA_LOG_KVO_RECO_PATH, "create reco message file error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reco);
        testutil::remove_tree("/cache/wep_fota");
        // This also creates the parent, so the directory step passes and the failure comes from
        // opening a directory for writing, which fails even for root.
        ASSERT_TRUE(testutil::make_dirs(c.path));  // a directory in its place
        testutil::CaptureOutput cap;
        EXPECT_EQ(prepare_work(0, c.reco), -1);
        cap.finish();
        EXPECT_EQ(g_log_info, nullptr);
        EXPECT_EQ(cap.out(), std::string(c.line) + "\nprepare error 2!\n");
        EXPECT_NE(cap.err().find("prepare_work : " + std::string(c.line) + "\n"), std::string::npos);
        // The run stops at the message file, before the record is created.
        EXPECT_FALSE(testutil::file_exists(FOTA_PART_UPDATED_FLAG_PATH));
    }
}

TEST_F(WorkAreaTest, RecordThatCannotBeCreatedFails) {
    make_work_dir();
    // A dangling link: absent for the existence test, and its target's
    // directory is missing, so the creation fails too.
    ASSERT_EQ(symlink("/tmp/no/such/dir/updateflag", FOTA_PART_UPDATED_FLAG_PATH), 0);
    testutil::CaptureOutput cap;
    EXPECT_EQ(prepare_work(0, 0), -1);
    cap.finish();
    testutil::close_test_log();
    EXPECT_EQ(cap.out(), "prepare error 2!\n");
    std::string log = log_kvo();
    EXPECT_EQ(log.substr(log.find("prepare_work : KVO_DUA")),
              "prepare_work : KVO_DUA_PART_UPDATED_FLAG doesn't exist\n"
              "prepare_work : open file error:No such file or directory\n");
    // The status is written before the record is tried, and the failure does not undo it.
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "6");
}

TEST_F(WorkAreaTest, CheckOfMissingRecordFails) {
    make_work_dir();
    testutil::CaptureOutput cap;
    // Called directly, without prepare_work, so no message file is open and the messages go to
    // standard error.
    EXPECT_EQ(kvo_dua_check_part_flag(), -1);
    cap.finish();
    EXPECT_EQ(cap.err(), "kvo_dua_check_part_flag : check status value if correct\n"
                         "kvo_dua_check_part_flag : open KVO_DUA_PART_UPDATED_FLAG error:No such file or directory\n");
    // The check alone never creates a record; that is left to prepare_work.
    EXPECT_FALSE(testutil::file_exists(FOTA_PART_UPDATED_FLAG_PATH));
}

}  // namespace
