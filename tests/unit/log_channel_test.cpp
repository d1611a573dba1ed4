// The process-wide message file: line format, fallback to standard error,
// the size cap and the durable close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fota/log.h"
#include "fs_util.h"
#include "state_files.h"

namespace {

const char* const kDir = "/tmp/log_channel";
const std::string kLog = std::string(kDir) + "/log_kvo";

class LogChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::close_test_log();
        testutil::remove_tree(kDir);
        ASSERT_TRUE(testutil::make_dirs(kDir));
    }
    void TearDown() override { testutil::close_test_log(); }
};

TEST_F(LogChannelTest, LinesGoToStandardErrorWhileNoFileIsOpen) {
    testutil::CaptureOutput cap;
    log_message("main", "verify start to prepare_work\n");
    log_message("main", "status %d%s", 7, "\r\n");
    cap.finish();
    EXPECT_EQ(cap.err(), "main : verify start to prepare_work\nmain : status 7\r\n");
    EXPECT_EQ(cap.out(), "");
}

TEST_F(LogChannelTest, LineIsTagSeparatorAndTextWithNothingAdded) {
    ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 0), 0);
    testutil::CaptureOutput cap;
    log_message("prepare_work", "prepare success!\n");
    log_message("do_verify", "no newline");
    log_message("main", "%s=%d\n", "x", -1);
    cap.finish();
    EXPECT_EQ(testutil::read_file(kLog), "prepare_work : prepare success!\ndo_verify : no newlinemain : x=-1\n");
    EXPECT_EQ(cap.err(), "");
}

TEST_F(LogChannelTest, OpenModeTruncatesOrAppends) {
    struct Case {
        int append;
        const char* expected;
    } cases[] = {{0, "main : new\n"}, {1, "old line\nmain : new\n"}, {7, "old line\nmain : new\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.append);
        ASSERT_TRUE(testutil::write_file(kLog, "old line\n"));
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), c.append), 0);
        EXPECT_STREQ(g_log_info->log_file_name, kLog.c_str());
        log_message("main", "new\n");
        close_and_release_message_file();
        EXPECT_EQ(testutil::read_file(kLog), c.expected);
    }
}

TEST_F(LogChannelTest, OpenFailureLeavesHandleEmptyAndReportsOnStandardError) {
    log_info* handle = reinterpret_cast<log_info*>(0x1);
    testutil::CaptureOutput cap;
    int rc = kvo_open_message_file(&handle, "/tmp/log_channel/missing/log_kvo", 1);
    cap.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(cap.err(), "\x1b[47;34mkvo_open_message_file:\x1b[0mfile open: No such file or directory\n");
}

// The size is taken before each line: a file below the cap takes one more
// line even when that line crosses it; at the cap lines are dropped silently.
TEST_F(LogChannelTest, SizeCapIsMeasuredBeforeEachLine) {
    struct Case {
        size_t initial;
        size_t after_two_lines;
    } cases[] = {
        {4194303, 4194303 + 10},  // "main : ab\n" once, then dropped
        {4194304, 4194304},
        {4194293, 4194293 + 20},  // 4194303 after the first line: one more fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        ASSERT_TRUE(testutil::write_file(kLog, std::string(c.initial, 'x')));
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 1), 0);
        testutil::CaptureOutput cap;
        log_message("main", "ab\n");
        log_message("main", "ab\n");
        cap.finish();
        close_and_release_message_file();
        std::string text = testutil::read_file(kLog);
        EXPECT_EQ(text.size(), c.after_two_lines);
        for (size_t at = c.initial; at < text.size(); at += 10) EXPECT_EQ(text.substr(at, 10), "main : ab\n");
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(cap.out(), "");
    }
}

TEST_F(LogChannelTest, FileDeletedWhileOpenKeepsReceivingLines) {
    ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 0), 0);
    ASSERT_EQ(unlink(kLog.c_str()), 0);
    EXPECT_EQ(get_log_file_size(g_log_info), 0);
    testutil::CaptureOutput cap;
    log_message("main", "still here\n");
    cap.finish();
    struct stat st;
    ASSERT_EQ(fstat(fileno(g_log_info->fp), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof("main : still here\n") - 1));
    EXPECT_EQ(cap.err(), "");
}

TEST_F(LogChannelTest, SizeOfMissingRecordOrNameIsMinusOne) {
    log_info record{};
    testutil::CaptureOutput cap;
    EXPECT_EQ(get_log_file_size(nullptr), -1);
    EXPECT_EQ(get_log_file_size(&record), -1);
    cap.finish();
    const std::string& out = cap.out();
    ASSERT_EQ(out[0], '[');
    EXPECT_NE(out.find("log_message.cpp : "), std::string::npos);
    EXPECT_NE(out.find("] p_log_info = NULL\n["), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - sizeof("] log_file_name illegal.\n") + 1), "] log_file_name illegal.\n");
}

TEST_F(LogChannelTest, CloseAndReleaseAreSafeToRepeat) {
    ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 0), 0);
    log_info* record = g_log_info;
    close_message_file(record);
    EXPECT_EQ(record->fp, nullptr);
    EXPECT_EQ(std::string(record->log_file_name, sizeof(record->log_file_name)),
              std::string(sizeof(record->log_file_name), '\0'));
    close_message_file(record);
    close_message_file(nullptr);

    // A closed record sends lines to standard error again.
    testutil::CaptureOutput cap;
    log_message("main", "after close\n");
    cap.finish();
    EXPECT_EQ(cap.err(), "main : after close\n");

    release_message_file(&g_log_info);
    EXPECT_EQ(g_log_info, nullptr);
    release_message_file(&g_log_info);
    close_and_release_message_file();
    EXPECT_EQ(g_log_info, nullptr);
}

TEST_F(LogChannelTest, FsyncCloseWritesBufferedDataAndIgnoresNull) {
    fsync_close_file(nullptr);
    const std::string path = std::string(kDir) + "/state";
    FILE* fp = fopen(path.c_str(), "wb+");
    ASSERT_NE(fp, nullptr);
    fputs("6", fp);
    fsync_close_file(fp);
    EXPECT_EQ(testutil::read_file(path), "6");
}

}  // namespace
