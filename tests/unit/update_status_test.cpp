// The FOTA flag file and the update status file: exact bytes written, what
// the readers return for missing, empty, short and non-numeric files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/dua.h"
#include "file_size_limit.h"
#include "fs_util.h"
#include "state_files.h"

namespace {

// Exercises the writers and readers of two small state files, the recovery flag block and the
// update status, through real files on disk. A test puts old contents or an obstacle in place,
// calls the function, then compares the return value, the stored bytes, the console text and the
// log with exact expectations. The fixture clears both the flag path and /cache/wep_fota and opens
// the log before each test. The log is one shared file, so the status loops reopen it in every
// round to see only their own lines.
const char* const kLog = "/tmp/update_status_log";

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes a whole tree because FlagWriteFailureIsReported leaves a directory at this path,
        // which a plain unlink would not clear for the next test.
        testutil::remove_tree(FOTA_FLAG_FILE_PATH);
        testutil::remove_tree("/cache/wep_fota");
        ASSERT_TRUE(testutil::make_dirs("/cache/wep_fota"));
        testutil::open_test_log(kLog);
    }
    void TearDown() override { testutil::close_test_log(); }
    static std::string log_text() { return testutil::read_file(kLog); }
};


// The zeros are added by count because a string built from C text stops at its first zero byte.
// For the recovery flag, 13 letters and 19 zeros make the 32-byte block.
std::string bytes(const char* text, size_t zeros) { return std::string(text) + std::string(zeros, '\0'); }
const std::string kCleared = std::string(31, '\xff') + std::string(1, '\0');

TEST_F(StateFileTest, FlagKindsWriteExactly32Bytes) {
    // Kinds 0 and 2 have a text of their own. Kinds 1, 3 and -1 all give the cleared block, so the
    // values outside 0 to 2 tried here clear the flag and still return 0.
    struct Case {
        int kind;
        std::string expected;
    } cases[] = {
        {0, bytes("FOTA-RECOVERY", 19)}, {2, bytes("FOTA-POWER-FAIL", 17)}, {1, kCleared},
        {3, kCleared},                   {-1, kCleared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A longer leftover must not survive the rewrite.
        ASSERT_TRUE(testutil::write_file(FOTA_FLAG_FILE_PATH, std::string(64, 'z')));
        testutil::CaptureOutput cap;
        EXPECT_EQ(kvo_set_fota_update_flag(c.kind), 0);
        cap.finish();
        EXPECT_EQ(testutil::read_file(FOTA_FLAG_FILE_PATH), c.expected);
        EXPECT_EQ(cap.out(), "write_size = 32, write fota_flag_file success!\n");
    }
}

TEST_F(StateFileTest, FlagWriteFailureIsReported) {
    ASSERT_TRUE(testutil::make_dirs(FOTA_FLAG_FILE_PATH));  // a directory cannot be opened for writing
    EXPECT_EQ(kvo_set_fota_update_flag(0), -1);
    EXPECT_EQ(log_text(), "kvo_set_fota_update_flag : ERROR!Fota flag file does not exist!\n");
}

// The bytes must reach the file: a write the file system refuses is a
// failure, no success line is printed, and no half flag block is left.
TEST_F(StateFileTest, FlagWriteThatDoesNotReachTheFileFails) {
    // Ten bytes are fewer than the 32 of a block, so the block cannot be stored whole. The log
    // lines of a limited run come back in run.err, not through log_text().
    testutil::LimitedRun run = testutil::run_with_file_size_limit(10, [] { return kvo_set_fota_update_flag(0); });
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.err, "kvo_set_fota_update_flag : ERROR! Write fota_flag_file failed!\n");
    EXPECT_EQ(run.out, "");
    EXPECT_NE(access(FOTA_FLAG_FILE_PATH, F_OK), 0);
    EXPECT_NE(access(FOTA_FLAG_FILE_PATH ".tmp", F_OK), 0);
}

// A longer file without a zero byte: only its first 32 bytes are read, shown
// and copied, however large the caller's buffer is.
TEST_F(StateFileTest, FlagReadNeverGoesPast32Bytes) {
    // 13 letters and 27 fillers make 40 bytes, 8 more than a block. The caller offers 48, so the
    // last 16 bytes of its buffer must keep their A filling.
    const std::string text = "FOTA-RECOVERY" + std::string(27, 'x');
    ASSERT_TRUE(testutil::write_file(FOTA_FLAG_FILE_PATH, text));
    char flag[48];
    memset(flag, 'A', sizeof(flag));
    testutil::CaptureOutput cap;
    EXPECT_EQ(kvo_get_fota_update_flag(flag, sizeof(flag)), 0);
    cap.finish();
    EXPECT_EQ(std::string(flag, sizeof(flag)), text.substr(0, 32) + std::string(16, 'A'));
    // With no zero byte in the block, the printed text has to be bounded at 32 characters. The hex
    // value is the first four bytes in file order: F, O, T, A are 46, 4f, 54, 41.
    EXPECT_EQ(cap.out(), "read_size = 32, buf:" + text.substr(0, 32) + "<464f5441>\n");
}

TEST_F(StateFileTest, ClearedFlagReadsAsUnterminatedRunOfFF) {
    ASSERT_TRUE(testutil::write_file(FOTA_FLAG_FILE_PATH, kCleared));
    char flag[24];
    memset(flag, 'A', sizeof(flag));
    testutil::CaptureOutput cap;
    EXPECT_EQ(kvo_get_fota_update_flag(flag, 20), 0);
    cap.finish();
    EXPECT_EQ(std::string(flag, 20), std::string(20, '\xff'));
    EXPECT_EQ(std::string(flag + 20, 4), "AAAA");  // nothing past len
    // The only zero of a cleared block is its 32nd byte, so the 20 copied bytes carry no
    // terminator. A caller has to compare with a length, as here; strcmp could run past the copied
    // bytes.
    EXPECT_NE(strncmp(flag, "FOTA-RECOVERY", 13), 0);
    EXPECT_EQ(cap.out(), "read_size = 32, buf:" + std::string(31, '\xff') + "<ffffffff>\n");
}

TEST_F(StateFileTest, FlagReadCopiesTextAndZeroFillsUpToLen) {
    ASSERT_TRUE(testutil::write_file(FOTA_FLAG_FILE_PATH, bytes("FOTA-RECOVERY", 19)));
    char flag[24];
    memset(flag, 'A', sizeof(flag));
    testutil::CaptureOutput cap;
    EXPECT_EQ(kvo_get_fota_update_flag(flag, 20), 0);
    cap.finish();
    // The seven zeros are the file's own padding: 20 bytes are copied, 13 letters and 7 of the 19
    // zeros. The short file below shows that the reader adds none itself, since the A after the
    // fifth byte stays.
    EXPECT_EQ(std::string(flag, 24), bytes("FOTA-RECOVERY", 7) + "AAAA");
    EXPECT_EQ(cap.out(), "read_size = 32, buf:FOTA-RECOVERY<464f5441>\n");

    // A short file: only as many bytes as were read are copied.
    ASSERT_TRUE(testutil::write_file(FOTA_FLAG_FILE_PATH, "FOTA-"));
    memset(flag, 'A', sizeof(flag));
    EXPECT_EQ(kvo_get_fota_update_flag(flag, 20), 0);
    EXPECT_EQ(std::string(flag, 6), "FOTA-A");
}

TEST_F(StateFileTest, FlagReadFailures) {
    char flag[20];
    // Null buffer: refused before the file is looked at (it does not exist).
    EXPECT_EQ(kvo_get_fota_update_flag(nullptr, 20), -3);
    EXPECT_EQ(kvo_get_fota_update_flag(flag, 20), -1);
    ASSERT_TRUE(testutil::write_file(FOTA_FLAG_FILE_PATH, ""));
    EXPECT_EQ(kvo_get_fota_update_flag(flag, 20), -2);
    EXPECT_EQ(testutil::read_file(FOTA_FLAG_FILE_PATH), "");
    // One line for each refused call, in call order: -3 for the null buffer, -1 for the missing
    // file, -2 for the empty one.
    EXPECT_EQ(log_text(),
              "kvo_get_fota_update_flag : kvo_get_fota_update_flag flag is NULL!\n"
              "kvo_get_fota_update_flag : kvo_get_fota_update_flag ERROR!Fota flag file does not exist!\n"
              "kvo_get_fota_update_flag : ERROR! read fota_flag_file failed!\n");
}

TEST_F(StateFileTest, StatusIsStoredAsBareDecimalText) {
    struct Case {
        int value;
        const char* text;
    } cases[] = {{-1, "-1"}, {0, "0"}, {6, "6"}, {7, "7"}, {2147483647, "2147483647"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Nine old digits expose a write that does not truncate: 6 stored over them would leave
        // 623456789, which reads back as a valid but wrong status.
        ASSERT_TRUE(testutil::write_file(FOTA_UPDATE_STATUS_PATH, "123456789"));
        // Reopening empties the log; otherwise the lines from the previous row's set and get would
        // still be in the text compared below.
        testutil::open_test_log(kLog);
        EXPECT_EQ(kvo_dua_set_update_status(c.value), 0);
        EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), c.text);
        EXPECT_EQ(log_text(), "kvo_dua_set_update_status : kvo_dua_set_update_status start\n"
                              "kvo_dua_set_update_status : kvo_dua_set_update_status end, i_update_status = " +
                                  std::string(c.text) + ".\n");
        // For the first row the value read back equals the reader's failure result, so the return
        // value alone cannot tell a stored -1 from a missing file.
        EXPECT_EQ(kvo_dua_get_update_status(), c.value);
    }
}

// A status that does not reach the file is no stored status: the writer
// fails and the status stored before is still there, whole.
TEST_F(StateFileTest, StatusWriteThatDoesNotReachTheFileFails) {
    ASSERT_TRUE(testutil::write_file(FOTA_UPDATE_STATUS_PATH, "4"));
    // A limit of 0 refuses even the single character of the new status.
    testutil::LimitedRun run = testutil::run_with_file_size_limit(0, [] { return kvo_dua_set_update_status(7); });
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.err, "kvo_dua_set_update_status : kvo_dua_set_update_status start\n"
                       "kvo_dua_set_update_status : write file error:File too large\n"
                       "kvo_dua_set_update_status : kvo_dua_set_update_status error\n");
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "4");
    EXPECT_EQ(kvo_dua_get_update_status(), 4);
}

TEST_F(StateFileTest, StatusWriteFailure) {
    ASSERT_TRUE(testutil::make_dirs(FOTA_UPDATE_STATUS_PATH));
    EXPECT_EQ(kvo_dua_set_update_status(7), -1);
    EXPECT_EQ(log_text(), "kvo_dua_set_update_status : kvo_dua_set_update_status start\n"
                          "kvo_dua_set_update_status : open file error:Is a directory\n"
                          "kvo_dua_set_update_status : kvo_dua_set_update_status error\n");
}

// Text that does not begin with a decimal number is no usable status.
TEST_F(StateFileTest, StatusReadOfStoredText) {
    // The error_lines column is needed because -1 is both a storable value and the failure result;
    // only the log tells them apart. Leading spaces and trailing characters are accepted, and a
    // number outside int is an error. The smallest int is written as -2147483647 - 1 because
    // 2147483648 does not fit an int.
    struct Case {
        const char* text;
        int expected;
        bool error_lines;
    } cases[] = {
        {"6", 6, false},   {"-1", -1, false},          {"7\n", 7, false},
        {" 3", 3, false},  {"2x", 2, false},           {"", -1, true},
        {"abc", -1, true}, {"\n", -1, true},           {"-", -1, true},
        {"x5", -1, true},  {"99999999999", -1, true},  {"-2147483648", -2147483647 - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        ASSERT_TRUE(testutil::write_file(FOTA_UPDATE_STATUS_PATH, c.text));
        testutil::open_test_log(kLog);
        EXPECT_EQ(kvo_dua_get_update_status(), c.expected);
        std::string log = log_text();
        const std::string start = "kvo_dua_get_update_status : kvo_dua_get_update_status start\n";
        if (c.error_lines) {
            const std::string error = "kvo_dua_get_update_status : get info from file error:";
            const std::string last = "kvo_dua_get_update_status : kvo_dua_get_update_status error\n";
            EXPECT_EQ(log.substr(0, start.size() + error.size()), start + error);
            // Without this guard, a log shorter than the last line would make the subtraction
            // below wrap around and substr throw.
            ASSERT_GE(log.size(), last.size());
            EXPECT_EQ(log.substr(log.size() - last.size()), last);
            EXPECT_EQ(log.find("update_status="), std::string::npos);
        } else {
            EXPECT_EQ(log, start + "kvo_dua_get_update_status : update_status=" + std::to_string(c.expected) +
                               "\nkvo_dua_get_update_status : kvo_dua_get_update_status end\n");
        }
        EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), c.text);  // a reader never writes
    }
}

TEST_F(StateFileTest, MissingStatusFileReadsAsMinusOne) {
    EXPECT_EQ(kvo_dua_get_update_status(), -1);
    EXPECT_EQ(log_text(), "kvo_dua_get_update_status : kvo_dua_get_update_status start\n"
                          "kvo_dua_get_update_status : open file error:No such file or directory\n"
                          "kvo_dua_get_update_status : kvo_dua_get_update_status error\n");
    EXPECT_FALSE(testutil::file_exists(FOTA_UPDATE_STATUS_PATH));
}

}  // namespace
