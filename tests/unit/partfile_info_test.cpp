// Member lookup by name in the package table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fota/log.h"
#include "fota/package.h"
#include "fota/records.h"
#include "fs_util.h"
#include "package_writer.h"

using testutil::PackageMember;
using testutil::PackageSpec;

namespace {

// Exercises wep_get_partfile_info, which walks a package's member table and returns the 1-based
// position of the first entry with the given name, 0 if none matches, or -1 if the file cannot be
// opened or ends too early. Cases describe a package as a PackageSpec, often bent out of shape by
// small helpers, write it to disk and look a name up. The result is judged by the return value,
// the filled file_info and the log. Since the lookup logs a line per entry, counting those lines
// shows where the walk stopped.
const char* const kPackage = "/tmp/lookup.package";
const char* const kLog = "/tmp/lookup_log";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0); }
    void TearDown() override {
        close_and_release_message_file();
        unlink(kPackage);
    }
    static std::string log_text() { return testutil::read_file(kLog); }
    // Closing and reopening starts an empty log, so that one test can compare the full text of
    // several lookups in turn.
    static void restart_log() {
        close_and_release_message_file();
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
    }
};

PackageMember member(const std::string& name, const std::string& data, uint32_t image_size = 0) {
    PackageMember m;
    m.name = name;
    m.data = data;
    m.image_size = image_size;
    return m;
}

struct LookupCase {
    const char* label;
    PackageSpec pkg;
    std::string query;
    int expected;
    size_t entries_read;  // "file_info.name=" lines logged
    const char* last_log_line;
};

// GoogleTest finds this overload by argument type and prints the label for a failing row instead
// of a dump of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class LookupTable : public LookupTest, public ::testing::WithParamInterface<LookupCase> {};

PackageSpec members_spec(std::initializer_list<PackageMember> members) {
    PackageSpec pkg;
    pkg.version = "V1";
    pkg.members = members;
    return pkg;
}

// Makes the header's entry count disagree with the members actually written. The spec is taken by
// value, so the change stays within one row.
PackageSpec with_filetotal(PackageSpec pkg, int32_t total) {
    pkg.filetotal = total;
    return pkg;
}

PackageSpec cut_to(PackageSpec pkg, size_t length) {
    pkg.truncate_to = length;
    return pkg;
}

PackageSpec broken_header(PackageSpec pkg) {
    pkg.magic = 0x12345678u;
    pkg.crc = 0xDEADBEEFu;
    return pkg;
}

// At 256 characters the name fills its field and leaves no room for a NUL, so matching must stop
// at the field's end. It has to be defined before kLookupCases, because globals in one file are
// initialised in order and the table copies it.
const std::string kLongName(256, 'n');

// The header takes 68 bytes and each entry 272. A cut at 68 + 272 * 2 + 100 = 712 leaves two whole
// entries and 100 bytes of the third: "b" is found at 2 before the cut matters, while "c" ends in
// -1. An entry is logged even when its read falls short, which is why that row counts 3 lines and
// the row whose filetotal exceeds its table counts 2.
const LookupCase kLookupCases[] = {
    {"first_of_duplicates", members_spec({member("a", "x"), member("rootfs", "111"), member("rootfs", "22222")}),
     "rootfs", 2, 2, "wep_get_partfile_info end"},
    {"last_of_five",
     members_spec({member("a", "1"), member("b", "2"), member("c", "3"), member("d", "4"), member("e", "5")}), "e", 5,
     5, "wep_get_partfile_info end"},
    {"absent_reads_whole_table", members_spec({member("a", "1"), member("b", "2")}), "c", 0, 2,
     "wep_get_partfile_info end"},
    {"filetotal_zero_reads_no_entry", with_filetotal(members_spec({member("a", "1")}), 0), "a", 0, 0,
     "wep_get_partfile_info end"},
    {"filetotal_negative_reads_no_entry", with_filetotal(members_spec({member("a", "1")}), -5), "a", 0, 0,
     "wep_get_partfile_info end"},
    {"case_differs", members_spec({member("rootfs", "1")}), "RootFS", 0, 1, "wep_get_partfile_info end"},
    {"name_is_prefix_of_entry", members_spec({member("rootfs-mirror", "1")}), "rootfs", 0, 1,
     "wep_get_partfile_info end"},
    {"entry_is_prefix_of_name", members_spec({member("rootfs", "1")}), "rootfs-mirror", 0, 1,
     "wep_get_partfile_info end"},
    {"unterminated_name_not_matched_by_shorter",
     members_spec({member(kLongName, "1")}), std::string(255, 'n'), 0, 1, "wep_get_partfile_info end"},
    {"unterminated_name_not_matched_by_longer",
     members_spec({member(kLongName, "1")}), kLongName + "n", 0, 1, "wep_get_partfile_info end"},
    {"unterminated_name_matches_all_256", members_spec({member(kLongName, "1")}), kLongName, 1, 1,
     "wep_get_partfile_info end"},
    {"wrong_magic_and_crc_still_served", broken_header(members_spec({member("cpuap", "1")})), "cpuap", 1, 1,
     "wep_get_partfile_info end"},
    {"shorter_than_header", cut_to(members_spec({}), 67), "a", -1, 0, "wep_get_partfile_info error"},
    {"cut_inside_table_before_match",
     cut_to(members_spec({member("a", ""), member("b", ""), member("c", "")}), 68 + 272 * 2 + 100), "c", -1, 3,
     "wep_get_partfile_info error"},
    {"cut_inside_table_after_match",
     cut_to(members_spec({member("a", ""), member("b", ""), member("c", "")}), 68 + 272 * 2 + 100), "b", 2, 2,
     "wep_get_partfile_info end"},
    {"table_shorter_than_filetotal", with_filetotal(members_spec({member("a", "")}), 2), "z", -1, 2,
     "wep_get_partfile_info error"},
};

// Drops one trailing newline before searching, so "a\nb\n" gives "b" and not an empty string. Text
// without a newline is returned whole.
std::string last_line(const std::string& text) {
    std::string body = text.substr(0, text.size() - (!text.empty() && text.back() == '\n' ? 1 : 0));
    size_t nl = body.rfind('\n');
    return nl == std::string::npos ? body : body.substr(nl + 1);
}

TEST_P(LookupTable, ResultAndEntriesRead) {
    const LookupCase& c = GetParam();
    ASSERT_TRUE(testutil::write_package(kPackage, c.pkg));
    file_info out;
    // The filler lets the test prove that the output is written only on a match: after a result of
    // 0 or -1 every byte must still be 0xAB.
    memset(&out, 0xAB, sizeof(out));
    EXPECT_EQ(wep_get_partfile_info(kPackage, c.query.c_str(), &out), c.expected);
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "file_info.name="), c.entries_read) << log;
    EXPECT_EQ(last_line(log), std::string("wep_get_partfile_info : ") + c.last_log_line) << log;
    if (c.expected <= 0) {
        file_info untouched;
        memset(&untouched, 0xAB, sizeof(untouched));
        EXPECT_EQ(memcmp(&out, &untouched, sizeof(out)), 0) << "output written without a match";
    } else {
        // Results count from 1 and members from 0. For the duplicates row the result 2 selects the
        // entry with 3 data bytes, so returning the later one with 5 would fail on the size too.
        const PackageMember& m = c.pkg.members[static_cast<size_t>(c.expected - 1)];
        EXPECT_EQ(std::string(out.name, strnlen(out.name, sizeof(out.name))), m.name);
        EXPECT_EQ(out.size, static_cast<int32_t>(m.data.size()));
        EXPECT_EQ(out.offset, static_cast<int32_t>(testutil::member_data_offset(c.pkg, static_cast<size_t>(c.expected - 1))));
    }
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LookupTable, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& row) { return row.param.label; });

TEST_F(LookupTest, CopiesEveryFieldOfTheEntry) {
    PackageSpec pkg = members_spec({member("cpuphy", "patch-bytes", 0x01020304u)});
    // These values do not describe the stored data. The lookup hands the fields over as they
    // stand, even a negative size or an offset close to the int32 maximum.
    pkg.members[0].file_count = 77;
    pkg.members[0].offset = 0x7FFFFFF0;
    pkg.members[0].size = -3;
    ASSERT_TRUE(testutil::write_package(kPackage, pkg));
    file_info out;
    ASSERT_EQ(wep_get_partfile_info(kPackage, "cpuphy", &out), 1);
    EXPECT_STREQ(out.name, "cpuphy");
    EXPECT_EQ(out.size, -3);
    EXPECT_EQ(out.offset, 0x7FFFFFF0);
    EXPECT_EQ(out.image_size, 0x01020304u);
    EXPECT_EQ(out.file_count, 77u);
    // The rest of the name field is copied as stored (zeros).
    for (size_t i = strlen("cpuphy"); i < sizeof(out.name); ++i) ASSERT_EQ(out.name[i], '\0');
}

TEST_F(LookupTest, LogsEachEntryReadThenTheEnd) {
    ASSERT_TRUE(testutil::write_package(kPackage, members_spec({member("uboot", "abc"), member("rootfs", "defgh")})));
    file_info out;
    ASSERT_EQ(wep_get_partfile_info(kPackage, "rootfs", &out), 2);
    // Member data follows the table: two entries put the first offset at 68 + 2 * 272 = 612, and
    // its 3 bytes put the second at 615.
    EXPECT_EQ(log_text(),
              "wep_get_partfile_info : file_info.name=uboot,file_info.size=3,file_info.offset=612\n"
              "wep_get_partfile_info : file_info.name=rootfs,file_info.size=5,file_info.offset=615\n"
              "wep_get_partfile_info : wep_get_partfile_info end\n");
}

TEST_F(LookupTest, FailureLinesNameTheStep) {
    file_info out;
    EXPECT_EQ(wep_get_partfile_info("/tmp/no-such.package", "rootfs", &out), -1);
    EXPECT_EQ(log_text(),
              "wep_get_partfile_info : open file error:No such file or directory\n"
              "wep_get_partfile_info : wep_get_partfile_info error\n");

    restart_log();
    // Ten bytes are fewer than the header needs. Running into the end of a file sets no errno,
    // hence the "Success" in the logged reason.
    ASSERT_TRUE(testutil::write_file(kPackage, std::string(10, '\0')));
    EXPECT_EQ(wep_get_partfile_info(kPackage, "rootfs", &out), -1);
    EXPECT_EQ(log_text(),
              "wep_get_partfile_info : read file block:Success\n"
              "wep_get_partfile_info : wep_get_partfile_info error\n");

    restart_log();
    // The header promises one entry but the file ends right after it, so a zeroed entry is logged
    // before the failed read is reported.
    ASSERT_TRUE(testutil::write_package(kPackage, with_filetotal(members_spec({}), 1)));
    EXPECT_EQ(wep_get_partfile_info(kPackage, "rootfs", &out), -1);
    EXPECT_EQ(log_text(),
              "wep_get_partfile_info : file_info.name=,file_info.size=0,file_info.offset=0\n"
              "wep_get_partfile_info : read file:Success\n"
              "wep_get_partfile_info : wep_get_partfile_info error\n");
}

}  // namespace
