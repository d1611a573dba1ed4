// Partition lookup by name over crafted /proc/mtd texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fota/flash.h"
#include "fota/log.h"
#include "fs_util.h"

namespace {

const char* const kProcMtd = "/proc/mtd";
const char* const kLog = "/tmp/mtd_find_log";
const std::string kHeading = "dev:    size   erasesize  name\n";

std::string row(int number, const std::string& name) {
    return "mtd" + std::to_string(number) + ": 00400000 00020000 \"" + name + "\"\n";
}

class MtdFindTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = testutil::read_file(kProcMtd);
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
    }
    void TearDown() override {
        close_and_release_message_file();
        unlink(kLog);
        testutil::write_file(kProcMtd, saved_);
    }
    std::string saved_;
};

struct FindCase {
    const char* label;
    std::string proc_mtd;
    const char* name;
    int type;
    unsigned buf_len;
    int expected;
    // The buffer's text afterwards; nullopt: untouched (still all 'Z').
    std::optional<std::string> path;
    std::string log;  // the whole log
};

std::vector<FindCase> find_cases() {
    const std::string both = kHeading + row(7, "rootfs-mirror") + row(5, "rootfs");
    const std::string std_list = kHeading + row(0, "uboot") + row(5, "rootfs") + row(12, "userdata");
    const std::string T = "kvo_dua_mtd_find : ";
    // 25 characters before the name: a 60-character name runs past one read.
    // Static: the cases keep a pointer to its text after this function returns.
    static const std::string long_name(60, 'a');
    return {
        {"exact name, mirror listed first", both, "rootfs", 0, 128, 0, "/dev/mtd5", ""},
        {"mirror by its own name", both, "rootfs-mirror", 0, 128, 0, "/dev/mtd7", ""},
        {"capitals find lower case", std_list, "ROOTFS", 0, 128, 0, "/dev/mtd5", ""},
        {"equal apart from case: first wins", kHeading + row(3, "Data") + row(4, "data"), "DATA", 0, 128, 0,
         "/dev/mtd3", ""},
        {"two-digit number", std_list, "userdata", 0, 128, 0, "/dev/mtd12", ""},
        {"block device", std_list, "rootfs", 1, 128, 0, "/dev/mtdblock5", ""},
        {"translation layer device", std_list, "rootfs", 2, 128, 0, "/dev/kftl5", ""},
        {"block, 14 bytes never fit", std_list, "rootfs", 1, 14, -1, "/dev/mtdblock", T + "o_mtd_path_len too small 3\n"},
        {"block, 15 bytes take one digit", std_list, "rootfs", 1, 15, 0, "/dev/mtdblock5", ""},
        {"block, 15 bytes refuse two digits", std_list, "userdata", 1, 15, -1, "/dev/mtdblock",
         T + "o_mtd_path_len too small 3\n"},
        {"block, 16 bytes take two digits", std_list, "userdata", 1, 16, 0, "/dev/mtdblock12", ""},
        {"char, 13 bytes below the minimum", std_list, "rootfs", 0, 13, -1, "", T + "o_mtd_path_len too small 1\n"},
        {"unknown type, listed name", std_list, "rootfs", 3, 128, -1, "", T + "unknown device type 3"},
        {"unknown type, unlisted name", std_list, "nvro", 3, 128, -1, std::nullopt, ""},
        {"unlisted name", std_list, "rootf", 0, 128, -1, std::nullopt, ""},
        {"heading only", kHeading, "rootfs", 0, 128, -1, std::nullopt, ""},
        {"name longer than one read is never matched", kHeading + row(3, long_name) + row(4, "after"),
         long_name.c_str(), 0, 128, -1, std::nullopt, ""},
        {"lines after an overlong one still match", kHeading + row(3, long_name) + row(4, "after"), "after", 0, 128,
         0, "/dev/mtd4", ""},
    };
}

TEST_F(MtdFindTest, Table) {
    for (const FindCase& c : find_cases()) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(testutil::write_file(kProcMtd, c.proc_mtd));
        close_and_release_message_file();
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);

        std::vector<char> buf(c.buf_len + 8, 'Z');
        testutil::CaptureOutput cap;
        int rc = kvo_dua_mtd_find(c.name, buf.data(), c.type, c.buf_len);
        cap.finish();

        EXPECT_EQ(rc, c.expected);
        if (c.path) {
            // The whole given length is cleared and nothing past it is touched.
            EXPECT_EQ(std::string(buf.data()), *c.path);
            for (size_t i = c.path->size(); i < c.buf_len; ++i) ASSERT_EQ(buf[i], '\0') << i;
        } else {
            for (unsigned i = 0; i < c.buf_len; ++i) ASSERT_EQ(buf[i], 'Z') << i;
        }
        for (size_t i = c.buf_len; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << i;
        EXPECT_EQ(cap.out(), rc == 0 ? "o_mtd_path = " + *c.path + "\n" : "");
        EXPECT_EQ(testutil::read_file(kLog), c.log);
    }
}

TEST_F(MtdFindTest, MissingListOrZeroLengthIsAnOpenError) {
    ASSERT_TRUE(testutil::write_file(kProcMtd, kHeading + row(5, "rootfs")));
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(kvo_dua_mtd_find("rootfs", buf, 0, 0), -1);
    EXPECT_EQ(testutil::read_file(kLog).rfind("kvo_dua_mtd_find : open file error:", 0), 0u);

    ASSERT_EQ(unlink(kProcMtd), 0);
    EXPECT_EQ(kvo_dua_mtd_find("rootfs", buf, 0, sizeof buf), -1);
    EXPECT_NE(testutil::read_file(kLog).find("kvo_dua_mtd_find : open file error:No such file or directory\n"),
              std::string::npos);
    for (char c : buf) EXPECT_EQ(c, 'Z');
}

}  // namespace
