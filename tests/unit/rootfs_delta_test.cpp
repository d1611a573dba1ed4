// The file-level root filesystem delta: each operation code on its own, the
// record walk, checksum failures, repeated runs, hostile names and malformed
// members.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "delta_writer.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"

using testutil::add_record;
using testutil::DeltaRecord;
using testutil::file_exists;
using testutil::modify_record;
using testutil::plain_record;
using testutil::read_file;
using testutil::write_file;

namespace {

const char* const kPackage = "/tmp/rootfs.package";
const char* const kLog = "/tmp/rootfs_log";
// Outside the device's own mounts (/tmp among them), where no record may go.
const char* const kRoot = "/rfs";
// Current directory during each fixture test. A command that split a name or mode at a shell
// character and redirected output to a relative path would leave its file here, so the tests
// expect it to stay empty.
const char* const kCwd = "/tmp/rfs_cwd";
const char* const kSuccessEnd =
    "*************update rootfs success!*****************\n"
    "*************update rootfs success!*****************\n"
    "*************update rootfs success!*****************\n";

using testutil::contains;

// The parts appear in `text` in this order (other lines may lie between).
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes behind the previous match, so two equal parts need two separate
    // occurrences, and a part that appears too early does not count.
    size_t pos = 0;
    for (const std::string& part : parts) {
        size_t at = text.find(part, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing in order: [" << part << "] in\n" << text;
        pos = at + part.size();
    }
    return ::testing::AssertionSuccess();
}

// Joins without tidying: at("f") is "/rfs/f", and at("/x") is "/rfs//x", which the malformed-name
// cases use to get an empty component.
std::string at(const std::string& rel) { return std::string(kRoot) + "/" + rel; }

// The failure value lies outside the 07777 mask, so a missing path cannot match an expected mode.
unsigned mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

// Names come in directory order, so a caller that compares a whole list must sort it. A directory
// that cannot be opened also gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
}

const std::string kOld = testutil::noise(5000, 7);
// Replaces 30 bytes at offset 1000 with 30 others and adds 8 at the end, so 5000 bytes become
// 5008. A patch between the two has to cover unchanged, changed and added data.
std::string new_content() {
    std::string s = kOld;
    s.replace(1000, 30, "thirty bytes of changed text..");
    return s + "appended";
}

struct Outcome {
    int result;
    std::string out;
    std::string log;
};

class RootfsDeltaTest : public ::testing::Test {
protected:
    // The tree and the working directory are rebuilt from nothing for each test. chdir comes after
    // the rebuild, since a process that stayed in the removed directory would not be in the new
    // one.
    void SetUp() override {
        ASSERT_TRUE(testutil::make_dirs(FOTA_WORK_DIR));
        testutil::remove_tree(kRoot);
        ASSERT_TRUE(testutil::make_dirs(kRoot));
        testutil::remove_tree(kCwd);
        ASSERT_TRUE(testutil::make_dirs(kCwd));
        ASSERT_EQ(chdir(kCwd), 0);
        // This file is the marker of an unfinished update: the tests expect a successful run to
        // remove it and a failed one to leave it.
        write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs");
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
    }
    // Leaves the target tree in place, since SetUp removes it anyway, but clears the work
    // directory and /dev/shm, where the update puts its temporary files.
    void TearDown() override {
        close_and_release_message_file();
        unlink(kPackage);
        testutil::clear_dir(FOTA_WORK_DIR);
        testutil::clear_dir("/dev/shm");
        (void)chdir("/");
    }

    // Runs the member in a package; count and length default to the member's.
    Outcome run(const std::string& member, uint32_t count, std::optional<int32_t> len = {},
                std::optional<int32_t> offset = {}, const char* package = kPackage) {
        // The count goes both into the package's member entry and into the call. The package is
        // written to kPackage whatever `package` says, so a wrong or null path tests the argument
        // and not the contents.
        testutil::PackageSpec pkg;
        pkg.version = "V1";
        testutil::PackageMember m;
        m.name = "rootfs";
        m.data = member;
        m.file_count = count;
        pkg.members.push_back(m);
        EXPECT_TRUE(testutil::write_package(kPackage, pkg));
        int32_t off = offset.value_or(static_cast<int32_t>(testutil::member_data_offset(pkg, 0)));
        testutil::CaptureOutput capture;
        int result = wep_fota_update_rootfs("rootfs", package, off, len.value_or(static_cast<int32_t>(member.size())),
                                            count, 0);
        capture.finish();
        // Closing the log before reading it back and opening it again afterwards lets a test call
        // run() repeatedly and leaves TearDown a log to close.
        close_and_release_message_file();
        std::string log = read_file(kLog);
        EXPECT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
        return {result, capture.out(), log};
    }
    // Suits well-formed members, where the count equals the number of records. Tests that need a
    // wrong count or length pass the encoded bytes to the other overload.
    Outcome run(const std::vector<DeltaRecord>& records) {
        return run(testutil::build_delta(records), static_cast<uint32_t>(records.size()));
    }
};

// ---- one record per operation code --------------------------------------------

struct OpCase {
    const char* label;
    std::function<void()> before;
    std::function<std::vector<DeltaRecord>()> records;
    // Compared as one unbroken piece between the name line and the success line, unlike the log
    // lines, between which others may lie. An empty string means that nothing is announced.
    const char* console;            // the operation's announcement
    std::vector<std::string> log;  // the operation's log lines, tag omitted, in order
    std::function<void()> check;
};

TEST_F(RootfsDeltaTest, EachOperationCodeOnItsOwn) {
    // The modify case's lambda captures this by reference, so it has to outlive the loop that
    // calls it.
    const std::string patch = testutil::make_patch(kOld, new_content());
    const OpCase cases[] = {
        {"modify", [] { write_file(at("f"), kOld); },
         [&] { return std::vector<DeltaRecord>{modify_record(at("f"), kOld, new_content(), patch, "600")}; },
         "file_head->operate : modify\n",
         {"file_head->operate : modify\n", "\napply patch start!\n", "apply patch success!\n"},
         [] {
             EXPECT_EQ(read_file(at("f")), new_content());
             EXPECT_EQ(mode_of(at("f")), 0600u);
         }},
        {"modify_of_empty_old_is_an_add", [] {},
         [] {
             // An add record relabelled as modify. The target does not exist, yet the run must
             // succeed: with an old size of 0 the record takes the add path, and the data is the
             // whole file and not a patch.
             DeltaRecord r = add_record(at("f"), "whole new file", "640");
             r.operate = FILE_OP_MODIFY;
             return std::vector<DeltaRecord>{r};
         },
         "file_head->operate : modify\nold file size is 0, goto add flow!add_flow handle this time\n",
         {"file_head->operate : modify\n", "old file size is 0, goto add flow!", "add_flow handle this time\n",
          "fopen new_file success\n", "file dir /rfs/\n", "chmod sys_cmd chmod 640 /rfs/f\n"},
         [] {
             EXPECT_EQ(read_file(at("f")), "whole new file");
             EXPECT_EQ(mode_of(at("f")), 0640u);
         }},
        {"add_replaces", [] { write_file(at("f"), "older and longer content"); },
         [] { return std::vector<DeltaRecord>{add_record(at("f"), "abc", "751")}; }, "file_head->operate : add\n",
         {"file_head->operate : add\n", "fopen new_file success\n", "file dir /rfs/\n",
          "chmod sys_cmd chmod 751 /rfs/f\n"},
         [] {
             // The earlier content was longer than three bytes, so an exact match also shows that
             // no tail of it is left behind.
             EXPECT_EQ(read_file(at("f")), "abc");
             EXPECT_EQ(mode_of(at("f")), 0751u);
         }},
        {"add_empty", [] {}, [] { return std::vector<DeltaRecord>{add_record(at("empty"), "")}; },
         "file_head->operate : add\nnew file /rfs/empty size is 0\nfile size = 0, check sum = 0\n",
         {"file_head->operate : add\n", "fopen new_file success\n", "new file /rfs/empty size is 0\n",
          "file dir /rfs/\n"},
         [] {
             // Existence is checked apart from the content, because empty content alone would not
             // show that a file was created.
             EXPECT_TRUE(file_exists(at("empty")));
             EXPECT_EQ(read_file(at("empty")), "");
         }},
        {"add_under_missing_parents", [] {}, [] { return std::vector<DeltaRecord>{add_record(at("a/b/c/f"), "x")}; },
         "file_head->operate : add\n",
         {"file_head->operate : add\n", "file dir /rfs/a/b/c/\n", "mkdir success!\n", "chmod sys_cmd chmod "},
         [] { EXPECT_EQ(read_file(at("a/b/c/f")), "x"); }},
        {"delete", [] { write_file(at("f"), "x"); },
         [] { return std::vector<DeltaRecord>{plain_record(at("f"), FILE_OP_DELETE)}; },
         "file_head->operate : delete\n", {"file_head->operate : delete\n"},
         [] { EXPECT_FALSE(file_exists(at("f"))); }},
        {"delete_of_missing_file", [] {},
         [] { return std::vector<DeltaRecord>{plain_record(at("f"), FILE_OP_DELETE)}; },
         "file_head->operate : delete\n", {"file_head->operate : delete\n"},
         [] { EXPECT_FALSE(file_exists(at("f"))); }},
        {"modify_dir", [] { testutil::make_dirs(at("d")); },
         [] { return std::vector<DeltaRecord>{plain_record(at("d"), FILE_OP_MODIFY_DIR, "700")}; },
         "file_head->operate : modify dir\n", {"file_head->operate : modify dir\n"}, [] { EXPECT_EQ(mode_of(at("d")), 0700u); }},
        {"add_dir_with_parents", [] {},
         [] { return std::vector<DeltaRecord>{plain_record(at("d/e/f"), FILE_OP_ADD_DIR, "751")}; },
         "file_head->operate : add dir\n", {"file_head->operate : add dir\n"}, [] { EXPECT_EQ(mode_of(at("d/e/f")), 0751u); }},
        {"delete_dir_tree",
         [] {
             // The directory is given a child directory and a file, so removing it requires a
             // recursive delete.
             testutil::make_dirs(at("d/e"));
             write_file(at("d/e/f"), "x");
         },
         [] { return std::vector<DeltaRecord>{plain_record(at("d"), FILE_OP_DELETE_DIR)}; },
         "file_head->operate : delete dir\n", {"file_head->operate : delete dir\n"}, [] { EXPECT_FALSE(file_exists(at("d"))); }},
        {"code_7_does_nothing",
         [] {
             write_file(at("f"), "x");
             // Mode 0604 differs from the record's "000", so a mode applied by mistake would show
             // in the check.
             chmod(at("f").c_str(), 0604);
         },
         [] { return std::vector<DeltaRecord>{plain_record(at("f"), 7, "000")}; }, "", {},
         [] {
             EXPECT_EQ(read_file(at("f")), "x");
             EXPECT_EQ(mode_of(at("f")), 0604u);
         }},
    };
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::clear_dir(kRoot);
        // The previous case succeeded and removed the marker, so it is written again; otherwise
        // the check that it is gone would prove nothing.
        write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs");
        // A file that the run did not create itself: it must still be gone afterwards, so the
        // clean-up has to empty /dev/shm and not just remove the run's own files.
        write_file("/dev/shm/leftover", "x");
        c.before();
        std::vector<DeltaRecord> records = c.records();
        Outcome o = run(records);
        EXPECT_EQ(o.result, 0) << o.out << o.log;
        c.check();
        const std::string& name = records[0].name;
        // For the delete case this expects the line naming /rfs/f, then "file_head->operate :
        // delete", then "update /rfs/f<1th> success!" and the closing lines, with nothing in
        // between. For code 7 the success line directly follows the name.
        EXPECT_TRUE(contains(o.out, "\nfile_head->name : " + name + "\n" + c.console +
                                        "*************update " + name + "<1th> success!*****************\n\n" +
                                        kSuccessEnd))
            << o.out;
        // Each expected line gets the function's tag in front, and the list is framed by the name
        // line and the success line, so the operation's own lines must fall between them.
        std::vector<std::string> log_lines{"wep_fota_update_rootfs : file_head->name : " + name + "\n"};
        for (const std::string& line : c.log) log_lines.push_back("wep_fota_update_rootfs : " + line);
        log_lines.push_back("wep_fota_update_rootfs : *************update " + name +
                            "<1th> success!*****************\n\n");
        EXPECT_TRUE(in_order(o.log, log_lines));
        EXPECT_FALSE(file_exists(FOTA_ROOTFS_INFO_PATH));
        EXPECT_TRUE(entries("/dev/shm").empty());
        EXPECT_TRUE(entries(kCwd).empty());
    }
}

TEST_F(RootfsDeltaTest, CountZeroReadsMemberAndFinishes) {
    write_file("/dev/shm/leftover", "x");
    // The member does hold an add record, but a count of 0 means that it is not carried out. The
    // finishing steps still run: the marker and the leftover file are removed.
    Outcome o = run(testutil::build_delta({add_record(at("f"), "x")}), 0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, kSuccessEnd);
    EXPECT_FALSE(file_exists(at("f")));
    EXPECT_FALSE(file_exists(FOTA_ROOTFS_INFO_PATH));
    EXPECT_TRUE(entries("/dev/shm").empty());
}

// Modify and add are followed by their data; every other record by the next
// head, whatever its data_len says.
TEST_F(RootfsDeltaTest, RecordWalkSkipsDataOnlyAfterModifyAndAdd) {
    const std::string patch = testutil::make_patch(kOld, new_content());
    write_file(at("m"), kOld);
    write_file(at("gone"), "x");
    DeltaRecord unknown = plain_record(at("m"), 7);
    // No data follows this record in the member. A walk that trusted the field would jump 5000
    // bytes ahead and miss the next head.
    unknown.data_len = 5000;
    DeltaRecord del = plain_record(at("gone"), FILE_OP_DELETE);
    del.data_len = 12345;
    // A modify that takes the add path is still followed by its data, so the walk must skip these
    // bytes before it looks for the next head.
    DeltaRecord redirected = add_record(at("r"), "redirected content");
    redirected.operate = FILE_OP_MODIFY;
    Outcome o = run({modify_record(at("m"), kOld, new_content(), patch), unknown, del, redirected,
                     add_record(at("a"), "added"), plain_record(at("d"), FILE_OP_ADD_DIR)});
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(read_file(at("m")), new_content());
    EXPECT_FALSE(file_exists(at("gone")));
    EXPECT_EQ(read_file(at("r")), "redirected content");
    EXPECT_EQ(read_file(at("a")), "added");
    // Being the last record, this directory exists with its mode only if all five heads before it
    // were stepped over correctly.
    EXPECT_EQ(mode_of(at("d")), 0755u);
    EXPECT_TRUE(contains(o.out, "update " + at("d") + "<6th> success!")) << o.out;
}

// ---- failures -----------------------------------------------------------------

TEST_F(RootfsDeltaTest, FailureStopsAndKeepsEarlierRecordsAndMarker) {
    const std::string patch = testutil::make_patch(kOld, new_content());
    // An empty patch gives a record with data_len 0 although its old content is not empty, so it
    // cannot take the add path and fails when the patch file is written.
    DeltaRecord empty_patch = modify_record(at("t"), kOld, new_content(), "");
    DeltaRecord wrong_new = modify_record(at("t"), kOld, new_content(), patch);
    // The patch itself is correct, so it applies and yields the right bytes. Just the recorded
    // checksum is off by one, which makes the comparison of the result the step that fails.
    wrong_new.new_checksum += 1;
    DeltaRecord wrong_add = add_record(at("t"), "new bytes");
    wrong_add.new_checksum += 1;
    struct Case {
        const char* label;
        bool target_is_old;  // else the target holds other bytes
        DeltaRecord record;
        const char* console;  // null: none expected
        const char* log;      // null: none expected
    } cases[] = {
        {"modify_data_len_0", true, empty_patch, nullptr, "fwrite patch file error!\n"},
        {"new_checksum_mismatch", true, wrong_new, "/dev/shm/new_rootfs.bin checks are not equal\n", nullptr},
        {"add_new_checksum_mismatch", true, wrong_add, "/dev/shm/new_rootfs.bin checks are not equal\n", nullptr},
        {"patch_not_applicable", true, modify_record(at("t"), kOld, new_content(), "BSDIFF40 broken"), nullptr,
         "apply patch error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::clear_dir(kRoot);
        const std::string target_before = c.target_is_old ? kOld : "other bytes";
        write_file(at("t"), target_before);
        // The faulty record stands between two good ones: the first must stay applied, the target
        // must keep its bytes, and the third must not start.
        Outcome o = run({add_record(at("first"), "applied"), c.record, add_record(at("third"), "never")});
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(read_file(at("first")), "applied");
        // The target is unchanged even when the new file was fully built, which requires its
        // checksum to be compared before anything is copied over the target.
        EXPECT_EQ(read_file(at("t")), target_before);
        EXPECT_FALSE(file_exists(at("third")));
        // No case in this loop succeeds, so the marker written by SetUp is enough for all of them.
        EXPECT_TRUE(file_exists(FOTA_ROOTFS_INFO_PATH));
        EXPECT_FALSE(contains(o.out, "<2th> success"));
        EXPECT_FALSE(contains(o.out, "update rootfs success"));
        if (c.console != nullptr) {
            EXPECT_TRUE(contains(o.out, c.console)) << o.out;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(contains(o.log, std::string("wep_fota_update_rootfs : ") + c.log)) << o.log;
        }
    }
}

// A tree that is not the release's is found before the first record changes
// it: every modify target must hold the old content, or the new one.
TEST_F(RootfsDeltaTest, TargetsAreCheckedBeforeTheFirstRecord) {
    const std::string patch = testutil::make_patch(kOld, new_content());
    struct Case {
        const char* label;
        DeltaRecord record;
        const char* target;  // null: the target is missing
    } cases[] = {
        {"other_content", modify_record(at("t"), kOld, new_content(), patch), "other bytes"},
        {"missing_target", modify_record(at("t"), kOld, new_content(), patch), nullptr},
        // A single NUL byte has the checksum of an empty (missing) file.
        {"missing_target_with_new_checksum_0",
         modify_record(at("t"), kOld, std::string(1, '\0'), testutil::make_patch(kOld, std::string(1, '\0'))),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::clear_dir(kRoot);
        write_file(at("gone"), "to be deleted");
        if (c.target != nullptr) write_file(at("t"), c.target);
        // The bad record comes third, behind an add and a delete that would both work. If targets
        // were checked one at a time as the records run, "first" would exist and "gone" would be
        // missing.
        Outcome o = run({add_record(at("first"), "x"), plain_record(at("gone"), FILE_OP_DELETE), c.record});
        const std::string line = "record 3 " + at("t") + " holds neither the old nor the new content\n";
        EXPECT_EQ(o.result, -1);
        // Exact equality: the refusal is the whole console output, so no record was even
        // announced. Records are numbered from 1 in the message.
        EXPECT_EQ(o.out, line);
        EXPECT_TRUE(contains(o.log, "wep_fota_update_rootfs : " + line)) << o.log;
        EXPECT_FALSE(file_exists(at("first")));
        EXPECT_TRUE(file_exists(at("gone")));
        EXPECT_EQ(c.target != nullptr ? read_file(at("t")) : "", c.target != nullptr ? c.target : "");
        EXPECT_TRUE(file_exists(FOTA_ROOTFS_INFO_PATH));
    }
    // Already the new content (a run cut off after this record): accepted.
    testutil::clear_dir(kRoot);
    // The patch would not fit this content, as it was made for the old one, so success depends on
    // the target being recognised as already updated.
    write_file(at("t"), new_content());
    Outcome o = run({modify_record(at("t"), kOld, new_content(), patch)});
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(read_file(at("t")), new_content());
}

// A command that runs and fails fails its record: its work is not done, and the
// records after it must not run on a tree it left behind.
TEST_F(RootfsDeltaTest, CommandThatFailsFailsTheRecord) {
    struct Case {
        const char* label;
        DeltaRecord record;
        const char* log;
    } cases[] = {
        {"add_under_a_file", add_record(at("file/x"), "x"), "mkdir error!\n"},
        {"add_dir_over_a_file", plain_record(at("file"), FILE_OP_ADD_DIR), "mkdir error!\n"},
        {"delete_names_a_directory", plain_record(at("dir"), FILE_OP_DELETE), "rm file error!\n"},
        {"add_with_a_bad_mode", add_record(at("a"), "x", "zz"), "chmod error!\n"},
        {"dir_with_a_bad_mode", plain_record(at("dir"), FILE_OP_MODIFY_DIR, "zz"), "dir chmod error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::clear_dir(kRoot);
        // A regular file where a directory is wanted makes mkdir fail, both below it and on its
        // own name. A directory where a file is wanted makes a plain, non-recursive rm fail.
        write_file(at("file"), "a file");
        testutil::make_dirs(at("dir/sub"));
        // The second record would succeed on its own, so its missing file shows that the run
        // stopped at the failure.
        Outcome o = run({c.record, add_record(at("after"), "never")});
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(contains(o.log, std::string("wep_fota_update_rootfs : ") + c.log)) << o.log;
        EXPECT_FALSE(file_exists(at("after")));
        EXPECT_FALSE(contains(o.out, "update rootfs success"));
        EXPECT_TRUE(file_exists(FOTA_ROOTFS_INFO_PATH));
    }
}

// A file command that cannot be started fails its record with the record's
// own message. PATH holds only the tools a case lets start.
TEST_F(RootfsDeltaTest, CommandThatCannotRunFailsTheRecord) {
    const std::string patch = testutil::make_patch(kOld, new_content());
    const std::string tools = "/tmp/rfs_tools";
    struct Case {
        const char* label;
        // Listing a tool moves the failure one command further: with no tools an add to /rfs/t
        // fails at cp, with cp present it fails at chmod. It fails at cp and not at mkdir because
        // its parent directory exists.
        std::vector<std::string> startable;
        DeltaRecord record;
        const char* log;
    } cases[] = {
        {"add_parent_mkdir", {}, add_record(at("a/b/f"), "x"), "mkdir error!\n"},
        {"add_cp", {}, add_record(at("t"), "x"), "cp new file error!\n"},
        {"add_chmod", {"cp"}, add_record(at("t"), "x"), "chmod error!\n"},
        {"modify_cp_old", {}, modify_record(at("t"), kOld, new_content(), patch), "touch old file error!\n"},
        {"modify_chmod", {"cp"}, modify_record(at("t"), kOld, new_content(), patch), "file chmod error!\n"},
        {"delete", {}, plain_record(at("t"), FILE_OP_DELETE), "rm file error!\n"},
        {"modify_dir", {}, plain_record(at("d"), FILE_OP_MODIFY_DIR), "dir chmod error!\n"},
        {"add_dir_mkdir", {}, plain_record(at("n"), FILE_OP_ADD_DIR), "mkdir error!\n"},
        {"add_dir_chmod", {"mkdir"}, plain_record(at("n"), FILE_OP_ADD_DIR), "dir chmod error!\n"},
        {"delete_dir", {}, plain_record(at("d"), FILE_OP_DELETE_DIR), "rm dir error!\n"},
    };
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved_path = getenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::clear_dir(kRoot);
        // Links of the previous case are removed first, or a tool it allowed would still be found
        // in this one.
        testutil::remove_tree(tools);
        ASSERT_TRUE(testutil::make_dirs(tools));
        for (const std::string& tool : c.startable) {
            // The tool is looked up in /bin and otherwise taken from /usr/bin. The link carries
            // the tool's bare name, which is what a search through PATH looks for.
            const std::string real = access(("/bin/" + tool).c_str(), X_OK) == 0 ? "/bin/" + tool : "/usr/bin/" + tool;
            ASSERT_EQ(symlink(real.c_str(), (tools + "/" + tool).c_str()), 0);
        }
        // The target holds the old content in every case, so the modify records pass the check of
        // targets and get as far as their commands.
        write_file(at("t"), kOld);
        testutil::make_dirs(at("d"));
        write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs");
        const std::string member = testutil::build_delta({c.record});
        // PATH is narrowed just around the call and restored before the checks. No assertion that
        // could leave the test stands in between, so the reduced value does not leak into later
        // cases or tests.
        setenv("PATH", tools.c_str(), 1);
        Outcome o = run(member, 1);
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(contains(o.log, std::string("wep_fota_update_rootfs : ") + c.log)) << o.log;
        EXPECT_FALSE(contains(o.out, "success")) << o.out;
        EXPECT_TRUE(file_exists(FOTA_ROOTFS_INFO_PATH));
    }
    testutil::remove_tree(tools);
}

TEST_F(RootfsDeltaTest, UnreadableMember) {
    const std::string member = testutil::build_delta({add_record(at("f"), "x")});
    // As with the recovery member, a seek past the end succeeds and the read reports the error. A
    // length that is negative or larger than the file ends in the same message.
    struct Case {
        const char* label;
        std::optional<int32_t> len, offset;
        const char* package;
        const char* log;
    } cases[] = {
        {"no_package", {}, {}, nullptr, "wep_fota_update_userdata input error!\n"},
        {"missing_package", {}, {}, "/tmp/no-such.package",
         "open delta file error: No such file or directory\n"},
        {"negative_offset", {}, -1, kPackage, "offset delta file error!\n"},
        {"offset_past_end", {}, 1 << 20, kPackage, "read patch len from delta file error!\n"},
        {"length_past_end", 1 << 20, {}, kPackage, "read patch len from delta file error!\n"},
        {"negative_length", -1, {}, kPackage, "read patch len from delta file error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome o = run(member, 1, c.len, c.offset, c.package);
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(contains(o.log, std::string("wep_fota_update_rootfs : ") + c.log)) << o.log;
        // The member holds one valid add record, so this file would appear if its records were
        // carried out in spite of the failed read.
        EXPECT_FALSE(file_exists(at("f")));
        EXPECT_TRUE(file_exists(FOTA_ROOTFS_INFO_PATH));
    }
}

// A malformed member is refused before any record is carried out.
TEST_F(RootfsDeltaTest, MalformedMembersAreRefusedWhole) {
    const DeltaRecord good = add_record(at("good"), "x");
    // One head plus one data byte. The expected message gives 289 bytes for it, so a head takes
    // 288. Two heads need 576 bytes and do not fit in 289, and a length of 200 is too short even
    // for one.
    const std::string good_bytes = testutil::encode_delta_record(good);
    // Takes 288 + 400 = 688 bytes. With the length cut to 900, two heads still pass the count
    // check (576), but the second would start at 688 with 212 bytes left, so the walk itself must
    // refuse it.
    DeltaRecord long_data = add_record(at("long"), std::string(400, 'y'));
    DeltaRecord data_past_end = add_record(at("f"), "ten bytes.");
    data_past_end.data_len = 1000;
    DeltaRecord huge_data = add_record(at("f"), "x");
    // Tests for wrap-around: the second head ends at 289 + 288 = 577, and adding 0xFFFFFFFF in 32
    // bits would give 576, which seems to lie inside the 578-byte member.
    huge_data.data_len = 0xFFFFFFFFu;
    // The slash and 255 letters fill all 256 bytes of the name field, leaving no room for the
    // terminating NUL.
    DeltaRecord no_nul_name = plain_record("/" + std::string(255, 'n'), FILE_OP_DELETE);
    DeltaRecord no_slash = plain_record("relative", FILE_OP_DELETE);
    // Contains a slash, so it passes the test for one, but a command such as rm would read it as
    // options.
    DeltaRecord dash = plain_record("-rf/x", FILE_OP_DELETE);
    // Eight characters fill the mode field completely, again without room for a NUL.
    DeltaRecord no_nul_mode = plain_record(at("d"), FILE_OP_ADD_DIR, "12345678");
    auto deleting = [](const std::string& name) {
        return testutil::encode_delta_record(plain_record(name, FILE_OP_DELETE));
    };
    struct Case {
        const char* label;
        std::string member;
        uint32_t count;
        // An absent length stands for the member's full size. A given one cuts the member short,
        // although all its bytes are in the package.
        std::optional<int32_t> len;
        std::string message;
    } cases[] = {
        {"count_beyond_member", good_bytes, 2, {}, "file count 2 does not fit in 289 bytes\n"},
        {"member_shorter_than_head", good_bytes, 1, 200, "file count 1 does not fit in 200 bytes\n"},
        {"data_past_end", good_bytes + testutil::encode_delta_record(data_past_end), 2, {},
         "record 2 runs past the end of the member\n"},
        {"huge_data_len", good_bytes + testutil::encode_delta_record(huge_data), 2, {},
         "record 2 runs past the end of the member\n"},
        {"next_head_past_end", testutil::build_delta({long_data, good}), 2, 900,
         "record 2 runs past the end of the member\n"},
        {"name_without_nul", good_bytes + testutil::encode_delta_record(no_nul_name), 2, {},
         "record 2 name is not terminated within 256 bytes\n"},
        {"name_without_slash", good_bytes + testutil::encode_delta_record(no_slash), 2, {},
         "record 2 name has no '/'\n"},
        {"name_taken_as_option", good_bytes + testutil::encode_delta_record(dash), 2, {},
         "record 2 name starts with '-'\n"},
        {"mode_without_nul", good_bytes + testutil::encode_delta_record(no_nul_mode), 2, {},
         "record 2 mode is not terminated within 8 bytes\n"},
        {"relative_name", good_bytes + deleting("rfs/x"), 2, {}, "record 2 name is not an absolute path\n"},
        {"double_slash", good_bytes + deleting(at("/x")), 2, {}, "record 2 name has an empty component\n"},
        {"trailing_slash", good_bytes + deleting(at("x/")), 2, {}, "record 2 name has an empty component\n"},
        {"dot", good_bytes + deleting(at("./x")), 2, {}, "record 2 name has a \".\" or \"..\" component\n"},
        {"climbs_out", good_bytes + deleting(at("../cache/wep_fota/update_status")), 2, {},
         "record 2 name has a \".\" or \"..\" component\n"},
        {"work_area", good_bytes + deleting("/cache/wep_fota/update_status"), 2, {},
         "record 2 name lies on one of the device's own mounts\n"},
        {"flash_node", good_bytes + deleting("/dev/mtd0"), 2, {}, "record 2 name lies on one of the device's own mounts\n"},
        {"image_filesystem", good_bytes + deleting("/mnt/imagefs/fotaflag"), 2, {},
         "record 2 name lies on one of the device's own mounts\n"},
        {"mount_itself", good_bytes + deleting("/tmp"), 2, {}, "record 2 name lies on one of the device's own mounts\n"},
        {"kernel_files", good_bytes + deleting("/proc/sys/kernel/x") + deleting("/sys/x"), 3, {},
         "record 2 name lies on one of the device's own mounts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::clear_dir(kRoot);
        Outcome o = run(c.member, c.count, c.len);
        EXPECT_EQ(o.result, -1);
        // One message and nothing else, even where two records are bad: the kernel_files case has
        // faulty records 2 and 3, and the check ends at the first.
        EXPECT_EQ(o.out, c.message);
        EXPECT_TRUE(contains(o.log, "wep_fota_update_rootfs : " + c.message)) << o.log;
        // In most cases a valid add comes before the bad record, so an empty tree shows that the
        // whole member was checked before the first record ran.
        EXPECT_TRUE(entries(kRoot).empty());
        EXPECT_TRUE(file_exists(FOTA_ROOTFS_INFO_PATH));
    }
}

// Names that only look like the refused ones are the root filesystem's own.
TEST(RootfsRecordNames, LookalikesAreAccepted) {
    // Each name misses a refusal by a little: "/cachex" and "/devices" merely begin like a mount,
    // "..x" and ".hidden" merely begin with dots, and in "/m/mnt/dev" the mount names stand deeper
    // in the path.
    for (const char* name : {"/cachex/a", "/rfs/..x", "/rfs/.hidden", "/devices/tmp", "/m/mnt/dev"}) {
        SCOPED_TRACE(name);
        const std::string member = testutil::encode_delta_record(plain_record(name, FILE_OP_DELETE));
        // Calls the checker directly, because a full run would act on these paths outside the test
        // tree.
        EXPECT_EQ(check_delta_records(reinterpret_cast<const unsigned char*>(member.data()), member.size(), 1), 0);
    }
}

// ---- names and modes reach commands as single arguments --------------------------

TEST_F(RootfsDeltaTest, HostileNamesReachTheirOwnFileAndRunNothing) {
    // Each name breaks a different way of building a command line: word splitting, quotes, command
    // separators, substitution, wildcards, a newline and variable expansion. Those with
    // "echo>canary" would create a file in the current directory if a shell ran them.
    const char* const names[] = {
        "with space",     "two  spaces ", "quote'single",  "quote\"double", "semi;echo>canary",
        "$(echo>canary)", "`echo>canary`", "pipe|echo>canary", "amp&&echo>canary", "star*",
        "nl\necho>canary", "dollar$HOME",
    };
    const std::string patch = testutil::make_patch(kOld, new_content());
    for (const char* rel : names) {
        SCOPED_TRACE(rel);
        testutil::clear_dir(kRoot);
        const std::string name = at(rel);
        // Every operation gets its own path built from the same name, so modify, delete, recursive
        // delete and directory creation all receive the special characters, as does the add.
        write_file(name + ".m", kOld);
        write_file(name + ".gone", "x");
        testutil::make_dirs(name + ".dir/sub");
        Outcome o = run({add_record(name, "content", "600"), modify_record(name + ".m", kOld, new_content(), patch),
                         plain_record(name + ".gone", FILE_OP_DELETE), plain_record(name + ".dir", FILE_OP_DELETE_DIR),
                         plain_record(name + ".new/d", FILE_OP_ADD_DIR, "700")});
        EXPECT_EQ(o.result, 0) << o.out;
        EXPECT_EQ(read_file(name), "content");
        EXPECT_EQ(mode_of(name), 0600u);
        EXPECT_EQ(read_file(name + ".m"), new_content());
        EXPECT_FALSE(file_exists(name + ".gone"));
        EXPECT_FALSE(file_exists(name + ".dir"));
        EXPECT_EQ(mode_of(name + ".new/d"), 0700u);
        // A file here would mean that part of a name was run as a command.
        EXPECT_TRUE(entries(kCwd).empty());
        std::vector<std::string> left = entries(kRoot);
        std::sort(left.begin(), left.end());
        // Sorting makes the order predictable: the bare name is a prefix of the other two, and
        // ".m" sorts before ".new". The full list also reveals files created under a mangled name.
        EXPECT_EQ(left, (std::vector<std::string>{rel, std::string(rel) + ".m", std::string(rel) + ".new"}));
    }
}

TEST_F(RootfsDeltaTest, ModeTextIsOneArgument) {
    write_file(at("f"), "x");
    chmod(at("f").c_str(), 0604);
    // Handed to a shell, this text would end the chmod command at the semicolon and create an
    // empty file "c" in the current directory.
    Outcome o = run({add_record(at("g"), "y", "0;>c")});
    // chmod refuses the text as a mode: the record fails, and nothing else ran.
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(entries(kCwd).empty());
    // The two lines must be adjacent: the mode is logged exactly as it stands in the record, and
    // the failure follows at once.
    EXPECT_TRUE(contains(o.log, "wep_fota_update_rootfs : chmod sys_cmd chmod 0;>c /rfs/g\n"
                                "wep_fota_update_rootfs : chmod error!\n"))
        << o.log;
    o = run({plain_record(at("f"), FILE_OP_MODIFY_DIR, "7;>c")});
    EXPECT_EQ(o.result, -1);
    // Split at the semicolon, the text would have set mode 7. The mode chosen above is still
    // there, so chmod received the text whole and refused it.
    EXPECT_EQ(mode_of(at("f")), 0604u);
    EXPECT_TRUE(entries(kCwd).empty());
}

TEST_F(RootfsDeltaTest, LongestLegalName) {
    // 255 characters: the longest name the 256-byte field can hold.
    const std::string dir = at(std::string(200, 'd'));
    // The directory path has 5 + 200 = 205 characters, so with the slash there are 255 - 205 - 1 =
    // 49 left for the file name.
    const std::string name = dir + "/" + std::string(255 - dir.size() - 1, 'f');
    ASSERT_EQ(name.size(), 255u);
    Outcome o = run({add_record(name, "long"), plain_record(dir + "/x", FILE_OP_ADD_DIR)});
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(read_file(name), "long");
    // The parent part is logged with its closing slash, which shows that a long path is cut at the
    // last slash and not shortened by a smaller buffer.
    EXPECT_TRUE(contains(o.log, "wep_fota_update_rootfs : file dir " + dir + "/\n")) << o.log;
}

// ---- a run cut off and started again ----------------------------------------------

TEST_F(RootfsDeltaTest, RepeatedRunCountsUpdatedFilesAsDone) {
    const std::string patch = testutil::make_patch(kOld, new_content());
    write_file(at("m"), kOld);
    write_file(at("gone"), "x");
    testutil::make_dirs(at("old_dir"));
    // Each record must also succeed when its work is already done: the modify target holds the new
    // content, the add overwrites the same file, and both deletes find nothing to remove.
    const std::vector<DeltaRecord> records = {
        modify_record(at("m"), kOld, new_content(), patch, "600"), add_record(at("a"), "added"),
        plain_record(at("gone"), FILE_OP_DELETE), plain_record(at("d"), FILE_OP_ADD_DIR, "700"),
        plain_record(at("d"), FILE_OP_MODIFY_DIR, "750"), plain_record(at("old_dir"), FILE_OP_DELETE_DIR)};
    ASSERT_EQ(run(records).result, 0);
    // Cut off after the copy, before the mode was set.
    chmod(at("m").c_str(), 0644);
    // The first run succeeded and removed the marker. It is put back to imitate an interrupted
    // update, and the second run has to remove it again.
    write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs");
    Outcome o = run(records);
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(read_file(at("m")), new_content());
    // The content was already new, so the copy could be skipped, but the mode had been reset to
    // 0644. Setting it must therefore not depend on the patch being applied.
    EXPECT_EQ(mode_of(at("m")), 0600u);
    EXPECT_EQ(read_file(at("a")), "added");
    EXPECT_FALSE(file_exists(at("gone")));
    // On the second run the add sets the directory back to 700 and the later modify raises it to
    // 750 again, so the records must be repeated in their order.
    EXPECT_EQ(mode_of(at("d")), 0750u);
    EXPECT_FALSE(file_exists(at("old_dir")));
    EXPECT_TRUE(contains(o.log, "wep_fota_update_rootfs : " + at("m") + " already updated\n")) << o.log;
    EXPECT_FALSE(file_exists(FOTA_ROOTFS_INFO_PATH));
}

}  // namespace
