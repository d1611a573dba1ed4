// Image files patched from package members, copy_file and get_mtd_size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "fota/image_registry.h"
#include "fota/log.h"
#include "fota/io.h"
#include "fota/flash.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "file_size_limit.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::write_file;

namespace {

const char* const kPackage = "/tmp/partition.package";
const char* const kLog = "/tmp/partition_log";
// The size of partition six decides where cpuap's new image is built, so tests steer that choice
// by rewriting or removing this text.
const char* const kSizeFile = "/sys/devices/platform/spi-nand-dt/mtd/mtd6/size";

using testutil::contains;

// What one call left behind. The output holds standard output only, and the log is the text of the
// log file once it has been closed.
struct Outcome {
    int result;
    std::string out;
    std::string log;
};

// The tests put the old image in place themselves, then run() wraps the patch in a package, calls
// the updater and collects the result. The global log has to be open when run() is entered,
// because run() closes it to read it and opens it again for the next call.
class UpdatePartitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testutil::make_dirs(FOTA_WORK_DIR));
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
        // 33554432 is 32 MiB, above the 30 MiB limit, so by default cpuap's new image goes to the
        // cache directory. Writing it here also undoes what an earlier test did to the file, since
        // TearDown leaves it alone.
        write_file(kSizeFile, "33554432\n");
    }
    // The log is closed first, then everything an update may leave is cleared: backups and working
    // files, images, and shared memory, so that no test finds another's files.
    void TearDown() override {
        close_and_release_message_file();
        unlink(kPackage);
        testutil::clear_dir(FOTA_WORK_DIR);
        testutil::clear_dir("/mnt/imagefs");
        testutil::clear_dir("/dev/shm");
    }

    // Package with one member holding `data`; the member's offset and size
    // are given to the call unless overridden.
    Outcome run(const char* name, const std::string& data, std::optional<int32_t> offset = {},
                std::optional<int32_t> size = {}, rlim_t file_size_limit = RLIM_INFINITY) {
        testutil::PackageSpec pkg;
        pkg.version = "V1";
        testutil::PackageMember member;
        member.name = name;
        member.data = data;
        pkg.members.push_back(member);
        EXPECT_TRUE(testutil::write_package(kPackage, pkg));
        // Optional arguments keep "not given" apart from real values such as 0 and -1. A size of 0
        // is passed on as 0, while an absent size becomes the member's true length.
        int32_t off = offset.value_or(static_cast<int32_t>(testutil::member_data_offset(pkg, 0)));
        int32_t len = size.value_or(static_cast<int32_t>(data.size()));
        testutil::CaptureOutput capture;
        int result;
        {
            // The limit covers just the updater call. It ends with this block, after the package
            // has been written and before the log is opened again, so neither of those steps meets
            // it.
            testutil::FileSizeLimit limited(file_size_limit);
            result = wep_fota_update_partition(name, kPackage, off, len, 0);
        }
        capture.finish();
        // The log is closed before it is read, so that the text is complete, and opened again for
        // a further run() or for TearDown.
        close_and_release_message_file();
        std::string log = read_file(kLog);
        EXPECT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
        return {result, capture.out(), log};
    }
};

const std::string kOld = testutil::noise(30000, 1);
// Replaces bytes 100 to 149 with 50 others and appends 21 bytes, so 30000 bytes become 30021. The
// patch must therefore both change old content and make the file grow.
std::string new_image() {
    std::string s = kOld;
    s.replace(100, 50, testutil::noise(50, 2));
    return s + "tail of the new image";
}

// The new image takes the old one's place by rename: a cut during the copy
// leaves the old image whole, and whoever still holds the old file (here a
// second link) keeps it unchanged.
TEST_F(UpdatePartitionTest, TheNewImageReplacesTheOldOneWhole) {
    const char* const image = "/mnt/imagefs/evb_cpuphy.bin";
    const char* const held = "/mnt/imagefs/held_by_a_reader";
    write_file(image, kOld);
    // An unusual mode, so that the check at the end shows the replacement took over the old file's
    // permissions rather than default ones.
    chmod(image, 0640);
    // link() fails if the target name exists, so a leftover from an aborted run has to go first.
    unlink(held);
    ASSERT_EQ(link(image, held), 0);
    Outcome o = run("cpuphy", testutil::make_patch(kOld, new_image()));
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(read_file(image), new_image());
    // Both names started as one file. Writing into the image in place would have changed this
    // content too; a rename only moves the name to a new file.
    EXPECT_EQ(read_file(held), kOld);
    EXPECT_FALSE(file_exists(std::string(image) + ".new"));
    struct stat st;
    ASSERT_EQ(stat(image, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    unlink(held);
}

TEST_F(UpdatePartitionTest, PatchesEachTableImageAndRemovesWorkingFiles) {
    // One patch serves every image, because each is given the same old content below.
    const std::string patch = testutil::make_patch(kOld, new_image());
    for (const image_kind& e : image_kinds) {
        // Kinds with another handler are not updated through an image file, so they have no place
        // in this loop.
        if (e.handler != HANDLER_IMAGE_FILE) continue;
        SCOPED_TRACE(e.name);
        write_file(e.image_file, kOld);
        // The backup is put there only so that its removal after a successful update can be seen.
        write_file(e.backup_file, kOld);
        Outcome o = run(e.name, patch);
        EXPECT_EQ(o.result, 0) << o.out << o.log;
        EXPECT_EQ(read_file(e.image_file), new_image());
        EXPECT_FALSE(file_exists(FOTA_PATCH_WORK_PATH));
        EXPECT_FALSE(file_exists(e.new_file));
        EXPECT_FALSE(file_exists(FOTA_CPUAP_NEW_SHM_PATH));
        EXPECT_FALSE(file_exists(e.backup_file));
        std::string banner = std::string("****************update ") + e.name + " success!**************\n";
        EXPECT_TRUE(contains(o.out, std::string("old file=") + e.image_file + "\nnew file=" + e.new_file +
                                        "\nwep_fota_applypatch success\n" + banner + banner + banner + "\n"))
            << o.out;
        EXPECT_TRUE(contains(o.log, "wep_fota_update_partition : open delta file success!\n"
                                    "wep_fota_update_partition : seek delta file success!\n"))
            << o.log;
        EXPECT_TRUE(contains(o.log, "wep_fota_update_partition : wep_fota_applypatch success\n"
                                    "wep_fota_update_partition : update " +
                                        std::string(e.name) + " success!n"))
            << o.log;
    }
}

TEST_F(UpdatePartitionTest, UnreadableMemberLeavesImageUntouched) {
    // The log text is one line that must occur, while the output is compared whole. Seeking past
    // the end succeeds, so a too large offset shows up only at the read, as does a size of
    // 1048576, which is more than the package holds. A negative offset fails the seek and reaches
    // the log alone; a negative size passes the seek and fails at the allocation.
    struct Case {
        const char* label;
        std::optional<int32_t> offset, size;
        const char* log;
        const char* out;
    } cases[] = {
        {"length_0", {}, 0, "read patch len from delta file error!\n", "read patch len from delta file error!\n"},
        {"offset_past_end", 1 << 20, {}, "read patch len from delta file error!\n",
         "read patch len from delta file error!\n"},
        {"size_past_end", {}, 1 << 20, "read patch len from delta file error!\n",
         "read patch len from delta file error!\n"},
        {"negative_offset", -1, {}, "offset delta file error!\n", ""},
        {"negative_size", {}, -1, "seek delta file success!\n", "malloc patch buff failed\n"},
    };
    const std::string patch = testutil::make_patch(kOld, new_image());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("/mnt/imagefs/evb_cpuphy.bin", kOld);
        Outcome o = run("cpuphy", patch, c.offset, c.size);
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(contains(o.log, std::string("wep_fota_update_partition : ") + c.log)) << o.log;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(read_file("/mnt/imagefs/evb_cpuphy.bin"), kOld);
        EXPECT_FALSE(file_exists(FOTA_PATCH_WORK_PATH));
    }
}

// The working patch file cannot be written: the image stays as it was.
TEST_F(UpdatePartitionTest, PatchFileFailuresLeaveImageUntouched) {
    struct Case {
        const char* label;
        bool patch_path_is_dir;
        rlim_t file_size_limit;
        const char* message;
    } cases[] = {
        {"cannot_create", true, RLIM_INFINITY, "open patch file failed"},
        // Larger than the stream buffer, so the one write meets the limit.
        {"short_write", false, 1000, "write patch error!"},
    };
    // Not a patch at all: both cases must fail before the content is ever applied. Its 20000 bytes
    // are well over the 1000-byte limit of the second case.
    const std::string member = testutil::noise(20000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left, in particular the directory that stood in the file's
        // place.
        testutil::remove_tree(FOTA_PATCH_WORK_PATH);
        if (c.patch_path_is_dir) {
            // A directory under the patch file's name makes opening it for writing fail, even for
            // root, whom file permissions would not stop.
            ASSERT_TRUE(testutil::make_dirs(FOTA_PATCH_WORK_PATH));
        }
        write_file("/mnt/imagefs/evb_cpuphy.bin", kOld);
        Outcome o = run("cpuphy", member, {}, {}, c.file_size_limit);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out, std::string(c.message) + "\n");
        EXPECT_TRUE(contains(o.log, "wep_fota_update_partition : seek delta file success!\n"
                                    "wep_fota_update_partition : " +
                                        std::string(c.message) + "\n"))
            << o.log;
        EXPECT_EQ(read_file("/mnt/imagefs/evb_cpuphy.bin"), kOld);
    }
    testutil::remove_tree(FOTA_PATCH_WORK_PATH);
}

TEST_F(UpdatePartitionTest, MissingPackage) {
    // Called directly, since run() would write a package first.
    EXPECT_EQ(wep_fota_update_partition("cpuphy", nullptr, 0, 10, 0), -1);
    EXPECT_EQ(wep_fota_update_partition("cpuphy", "/tmp/no-such.package", 0, 10, 0), -1);
    close_and_release_message_file();
    // The whole log is compared: each call adds exactly one line, and the null path is refused
    // before any open is tried.
    EXPECT_EQ(read_file(kLog),
              "wep_fota_update_partition : wep_fota_update_partition input error!\n"
              "wep_fota_update_partition : open delta file error: No such file or directory\n");
}

// 30 MiB is 31457280 bytes, and that exact size still selects shared memory; one byte more selects
// the cache directory. A missing or empty size file counts as size 0 and so falls on the shared
// memory side.
TEST_F(UpdatePartitionTest, CpuapNewImagePlaceFollowsPartitionSix) {
    struct Case {
        const char* label;
        const char* size_text;  // null: no size file
        const char* new_file;
    } cases[] = {
        {"exactly_30_MiB", "31457280\n", FOTA_CPUAP_NEW_SHM_PATH},
        {"one_byte_more", "31457281\n", "/cache/wep_fota/ap_cpuap_new.bin"},
        {"missing_size_file", nullptr, FOTA_CPUAP_NEW_SHM_PATH},
        {"empty_size_file", "", FOTA_CPUAP_NEW_SHM_PATH},
    };
    const std::string patch = testutil::make_patch(kOld, new_image());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the 32 MiB text from SetUp, which the missing-file case would otherwise read.
        unlink(kSizeFile);
        if (c.size_text != nullptr) write_file(kSizeFile, c.size_text);
        write_file("/mnt/imagefs/ap_cpuap.bin", kOld);
        Outcome o = run("cpuap", patch);
        EXPECT_EQ(o.result, 0) << o.out;
        EXPECT_TRUE(contains(o.out, std::string("new file=") + c.new_file + "\n")) << o.out;
        EXPECT_EQ(read_file("/mnt/imagefs/ap_cpuap.bin"), new_image());
        EXPECT_FALSE(file_exists(c.new_file));
    }
}

TEST_F(UpdatePartitionTest, NameOutsideTableFailsAtApplier) {
    const std::string patch = testutil::make_patch(kOld, new_image());
    Outcome o = run("kloader", patch);
    EXPECT_EQ(o.result, -1);
    // The patch is copied out of the package before the name matters, so the working file exists
    // and stays after the failure.
    EXPECT_EQ(read_file(FOTA_PATCH_WORK_PATH), patch);
    EXPECT_TRUE(contains(o.out, "old file=\nnew file=\n")) << o.out;
    // The two spaces surround an empty file name: no paths were found for this name, as the empty
    // "old file=" line also shows.
    EXPECT_TRUE(contains(o.out, "open  error\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "wep_fota_applypatch error\n")) << o.out;
    EXPECT_TRUE(contains(o.log, "wep_fota_update_partition : wep_fota_applypatch error\n")) << o.log;
}

TEST_F(UpdatePartitionTest, BadPatchKeepsImageAndBackup) {
    write_file("/mnt/imagefs/ap_recovery.bin", kOld);
    write_file("/cache/wep_fota/ap_recovery_back.bin", kOld);
    // The text begins with the bsdiff magic but is 29 bytes long, shorter than the 32-byte header,
    // so it passes for a patch only at first sight.
    Outcome o = run("recovery-kernel", "BSDIFF40 but nothing after it");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(read_file("/mnt/imagefs/ap_recovery.bin"), kOld);
    // The backup has to outlive a failed update, as it is what a later attempt can restore from.
    EXPECT_TRUE(file_exists("/cache/wep_fota/ap_recovery_back.bin"));
    EXPECT_TRUE(file_exists(FOTA_PATCH_WORK_PATH));
}

// ---- copy_file ---------------------------------------------------------------

class CopyFileTest : public ::testing::Test {
protected:
    void TearDown() override {
        unlink("/tmp/copy_src");
        unlink("/tmp/copy_dst");
    }
};

TEST_F(CopyFileTest, CopiesWholeSourceOverLongerDestination) {
    // Sizes around the 10240-byte block.
    for (size_t len : {size_t{0}, size_t{1}, size_t{10240}, size_t{10241}, size_t{30000}}) {
        SCOPED_TRACE(len);
        const std::string data = testutil::noise(len, static_cast<uint32_t>(len));
        write_file("/tmp/copy_src", data);
        // Longer than every source, so a copy that did not cut the destination down would leave a
        // tail of x's.
        write_file("/tmp/copy_dst", std::string(40000, 'x'));
        EXPECT_EQ(copy_file("/tmp/copy_src", "/tmp/copy_dst"), 0);
        // Matters for length 0, where the copy must be an empty file and not a missing one.
        EXPECT_TRUE(file_exists("/tmp/copy_dst"));
        EXPECT_EQ(read_file("/tmp/copy_dst"), data);
    }
}

// Each failure returns -1 and prints exactly one line. The number 2 in the missing-source message
// is ENOENT. A directory can be opened for reading, so "/tmp" gets past the open and fails at the
// read.
TEST_F(CopyFileTest, Failures) {
    write_file("/tmp/copy_src", "abc");
    struct Case {
        const char* label;
        const char* src;
        const char* dst;
        const char* out;
    } cases[] = {
        {"no_source_name", nullptr, "/tmp/copy_dst", "NULL file name find. Abort.\n"},
        {"no_destination_name", "/tmp/copy_src", nullptr, "NULL file name find. Abort.\n"},
        {"missing_source", "/tmp/no-such", "/tmp/copy_dst", " Open /tmp/no-such errno=2\n"},
        {"destination_dir_missing", "/tmp/copy_src", "/tmp/no-dir/dst", "open /tmp/no-dir/dst error\n"},
        // A source that cannot be read is no empty copy.
        {"unreadable_source", "/tmp", "/tmp/copy_dst", "read /tmp failed: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::CaptureOutput capture;
        EXPECT_EQ(copy_file(c.src, c.dst), -1);
        capture.finish();
        EXPECT_EQ(capture.out(), c.out);
    }
}

// ---- get_mtd_size ------------------------------------------------------------

TEST(GetMtdSize, ReadsSysfsSizeText) {
    const char* const path = "/sys/devices/platform/spi-nand-dt/mtd/mtd3/size";
    // The raw text is echoed with its own newline, hence the blank line when the file ends in one.
    // 8589934592 is 2^33, whose low 32 bits are all zero: plain truncation would give 0, but the
    // expected result is the largest int, 2147483647. Text without a number, an empty file and a
    // missing file all give 0, so the return value alone does not tell them apart.
    struct Case {
        const char* label;
        const char* text;  // null: no file
        int expected;
        const char* out;
    } cases[] = {
        {"decimal_with_newline", "31457280\n", 31457280,
         "Read mtd3 size is 31457280\n\nmtd3 size is 31457280\n"},
        {"no_newline", "4096", 4096, "Read mtd3 size is 4096\nmtd3 size is 4096\n"},
        {"not_a_number", "abc\n", 0, "Read mtd3 size is abc\n\nmtd3 size is 0\n"},
        {"beyond_int_held_in_range", "8589934592\n", 2147483647,
         "Read mtd3 size is 8589934592\n\nmtd3 size is 2147483647\n"},
        {"empty", "", 0, "Read mtd3 size file error. err:<"},
        {"missing", nullptr, 0, "Open mtd3 size file fail. err:<No such file or directory>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path);
        if (c.text != nullptr) write_file(path, c.text);
        testutil::CaptureOutput capture;
        EXPECT_EQ(get_mtd_size(3), c.expected);
        capture.finish();
        // The error text after a read of nothing is whatever errno held.
        EXPECT_EQ(capture.out().substr(0, strlen(c.out)), c.out);
    }
}

}  // namespace
