// Per-image handlers inside a simulated device: the raw-image override, the
// boot loader's raw write and the rootfs handler once the backup is taken.
#include <gtest/gtest.h>
#include <unistd.h>
#include <dirent.h>

#include <cstring>

#include <string>
#include <vector>

#include "fota/dua.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "bsdiff40_writer.h"
#include "image_fixture.h"
#include "package_writer.h"

using namespace testutil;

namespace {

const uint32_t kUbootSize = 512 * 1024;
const char* const kNvrw = "/mnt/imagefs/nvrwall.bin";

using testutil::contains;

// Each part found after the previous one.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    return testutil::find_in_order(text, parts) != std::string::npos;
}

bool shm_empty() {
    DIR* d = opendir("/dev/shm");
    if (d == nullptr) return false;
    int entries = 0;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries++;
    closedir(d);
    return entries == 0;
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        remove_tree("/cache/wep_fota");
        clear_dir("/dev/shm");
        make_dirs("/mnt/imagefs");
        prepare_work(0, 0);
    }
    void TearDown() override { close_and_release_message_file(); }

    // Package with the member under test followed by another member, so a
    // handler that reads past its member's size would see foreign bytes.
    static PackageSpec package_of(const std::string& name, const std::string& data) {
        PackageSpec pkg;
        pkg.version = "WEP_V1.0.0";
        pkg.members = {{name, data, {}, {}}, {"cpuphy", noise(5000, 99), {}, {}}};
        return pkg;
    }
    static file_info member(const PackageSpec& pkg) {
        return {{}, static_cast<int32_t>(pkg.members[0].data.size()),
                static_cast<int32_t>(member_data_offset(pkg, 0)), 0, 0};
    }
};

// ---- raw-image override -------------------------------------------------------

struct OverrideCase {
    const char* label;
    int size_delta;      // added to the member's size in the call
    bool corrupt;        // a byte of the deflate stream flipped
    bool target_is_dir;  // the target cannot be opened for writing
    int expected;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.label; }

class Override : public Handlers, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(Override, WritesTheUnpackedImageOrLeavesTheTarget) {
    const OverrideCase& c = GetParam();
    // 2 x 1024 + 952 bytes of gzip: incompressible data of a found length.
    std::string raw, gz;
    for (size_t n = 2900; gz.size() != 3000 && n < 3100; n++) gz = gzip_bytes(raw = noise(n, 21));
    ASSERT_EQ(gz.size(), 3000u);
    if (c.corrupt) gz[1500] = static_cast<char>(gz[1500] ^ 0x55);
    PackageSpec pkg = package_of("nvrw", gz);
    ASSERT_TRUE(write_package(FOTA_PACKAGE_PATH, pkg));
    remove_tree(kNvrw);
    if (c.target_is_dir)
        make_dirs(kNvrw);
    else
        write_file(kNvrw, "old image");
    file_info fi = member(pkg);

    CaptureOutput cap;
    int r = wep_fota_override_partition("nvrw", FOTA_PACKAGE_PATH, fi.offset, fi.size + c.size_delta, 0);
    cap.finish();
    EXPECT_EQ(r, c.expected) << cap.out();
    const std::string log = read_file(FOTA_LOG_KVO_PATH);
    EXPECT_TRUE(contains(log, "wep_fota_override_partition : get /dev/shm/new.gz success!\n")) << log;
    if (c.expected == 0) {
        EXPECT_EQ(read_file(kNvrw), raw);
        const std::string n = std::to_string(raw.size());
        const std::string banner = "*********************update nvrw success!!!******************\n";
        const std::string tail = "file name:/mnt/imagefs/nvrwall.bin\nnew file size:" + n + "\n" + banner + banner +
                                 banner + "\n";
        ASSERT_GE(cap.out().size(), tail.size());
        EXPECT_EQ(cap.out().substr(cap.out().size() - tail.size()), tail) << cap.out();
        EXPECT_TRUE(contains(log, "wep_fota_override_partition : write nvrw success! write len " + n +
                                      "\nwep_fota_override_partition : ******update nvrw success!!!******\n\n"))
            << log;
    } else if (c.target_is_dir) {
        EXPECT_TRUE(contains(cap.out(), "file name:/mnt/imagefs/nvrwall.bin\nopen file fail.\n")) << cap.out();
    } else {
        EXPECT_EQ(read_file(kNvrw), "old image");
    }
    EXPECT_TRUE(shm_empty());
    remove_tree(kNvrw);
}

// The package may change between "verify" and the update: a member that now
// runs past the end of the file is refused whole, never unpacked in part.
TEST_F(Handlers, OverrideRefusesAMemberPastTheEndOfThePackage) {
    PackageSpec pkg = package_of("nvrw", gzip_bytes(noise(3000, 22)));
    ASSERT_TRUE(write_package(FOTA_PACKAGE_PATH, pkg));
    write_file(kNvrw, "old image");
    file_info fi = member(pkg);
    ASSERT_EQ(truncate(FOTA_PACKAGE_PATH, fi.offset + fi.size - 1), 0);

    CaptureOutput cap;
    int r = wep_fota_override_partition("nvrw", FOTA_PACKAGE_PATH, fi.offset, fi.size, 0);
    cap.finish();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(cap.out(), "write nvrw partition error! strerror is No data available\n")) << cap.out();
    EXPECT_EQ(read_file(kNvrw), "old image");
    EXPECT_TRUE(shm_empty());
    remove_tree(kNvrw);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, Override,
    ::testing::Values(OverrideCase{"whole_member", 0, false, false, 0},
                      // Stopping one piece early leaves a truncated stream.
                      OverrideCase{"member_cut_short", -952, false, false, -1},
                      OverrideCase{"corrupt_stream", 0, true, false, -1},
                      OverrideCase{"target_not_writable", 0, false, true, -1}),
    [](const ::testing::TestParamInfo<OverrideCase>& i) { return std::string(i.param.label); });

// ---- boot loader ----------------------------------------------------------------

class Uboot : public Handlers {
protected:
    std::string old_full = padded(noise(200000, 31), kUbootSize);
    void SetUp() override {
        Handlers::SetUp();
        put_partition("uboot", old_full);
    }
    int update(const std::string& patch, std::string* out) {
        PackageSpec pkg = package_of("uboot", patch);
        EXPECT_TRUE(write_package(FOTA_PACKAGE_PATH, pkg));
        file_info fi = member(pkg);
        CaptureOutput cap;
        int r = wep_fota_update_uboot("uboot", FOTA_PACKAGE_PATH, fi.offset, fi.size, 0);
        cap.finish();
        *out = cap.out();
        return r;
    }
};

TEST_F(Uboot, WritesWholeBlocksPaddedAndNamesItselfAt160) {
    std::string new_image = noise(2 * 131072 + 500, 32);
    std::string out;
    ASSERT_EQ(update(make_patch(old_full, new_image), &out), 0) << out;
    EXPECT_EQ(read_partition_bytes("uboot"), padded(new_image, kUbootSize));
    const std::string node = partition_node("uboot");
    const std::string banner = "****************update uboot success!****************\n";
    EXPECT_TRUE(in_order(out, {"old file=" + node + "\n", "new file size:262644\n",
                               "erase device " + node + " successfully.\n", "write len:256 kb\n",
                               banner + banner + banner}))
        << out;
    const std::string T = "wep_fota_update_uboot : ";
    EXPECT_TRUE(in_order(read_file(FOTA_LOG_KVO_PATH),
                         {T + "open delta file success! fd_src = ", T + "lseek delta file success!\n",
                          T + "read patch " + std::to_string(make_patch(old_full, new_image).size()) +
                              " bytes from delta file success!\n",
                          T + "get patch file success!\n", T + "write patch file success!\n",
                          T + "wep_fota_applypatch success\n"}));
    EXPECT_EQ(read_file(FOTA_PART_UPDATED_FLAG_PATH).substr(160, 5), "uboot");
    EXPECT_TRUE(shm_empty());
}

TEST_F(Uboot, FailedFlagWriteFailsTheImage) {
    std::string new_image = noise(100000, 33);
    std::string record = read_file(FOTA_PART_UPDATED_FLAG_PATH);
    remove_tree(FOTA_PART_UPDATED_FLAG_PATH);
    make_dirs(FOTA_PART_UPDATED_FLAG_PATH);
    std::string out;
    int r = update(make_patch(old_full, new_image), &out);
    remove_tree(FOTA_PART_UPDATED_FLAG_PATH);
    write_file(FOTA_PART_UPDATED_FLAG_PATH, record);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read_partition_bytes("uboot"), padded(new_image, kUbootSize));
}

TEST_F(Uboot, PartitionMissingFromMtdListErasesNothing) {
    std::string mtd = read_file(FOTA_PROC_MTD_PATH);
    std::string without;
    size_t pos = 0;
    while (pos < mtd.size()) {
        size_t end = mtd.find('\n', pos);
        std::string line = mtd.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        if (!contains(line, "\"uboot\"")) without += line;
        pos = end == std::string::npos ? mtd.size() : end + 1;
    }
    std::string node = partition_node("uboot");
    write_file(FOTA_PROC_MTD_PATH, without);
    std::string out;
    int r = update(make_patch(old_full, noise(1000, 34)), &out);
    write_file(FOTA_PROC_MTD_PATH, mtd);
    EXPECT_EQ(r, -1);  // the lookup's -1 plus the flag write's 0
    EXPECT_EQ(read_file(node), old_full);
    EXPECT_EQ(read_file(FOTA_PART_UPDATED_FLAG_PATH).substr(160, 5), "uboot");
}

// /proc/mtd lists "uboot" on a node that is no MTD device: the geometry
// request fails with its own line and nothing is erased or written.
TEST_F(Uboot, GeometryFailureIsReportedAndErasesNothing) {
    const std::string mtd = read_file(FOTA_PROC_MTD_PATH);
    const std::string node = partition_node("uboot");
    ASSERT_FALSE(node.empty());
    const std::string old_key = node.substr(std::string("/dev/").size()) + ":";
    const size_t at = mtd.find(old_key);
    ASSERT_NE(at, std::string::npos);
    std::string moved = mtd;
    moved.replace(at, old_key.size(), "mtd99:");
    const char* fake = "/dev/mtd99";
    ASSERT_TRUE(write_file(fake, old_full));
    write_file(FOTA_PROC_MTD_PATH, moved);
    std::string out;
    int r = update(make_patch(old_full, noise(1000, 36)), &out);
    write_file(FOTA_PROC_MTD_PATH, mtd);
    const std::string fake_after = read_file(fake);
    remove_tree(fake);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(out, "get device /dev/mtd99 meminfo failed <err Inappropriate ioctl for device>\n")) << out;
    EXPECT_FALSE(contains(out, "erase device")) << out;
    EXPECT_EQ(fake_after, old_full);
    EXPECT_EQ(read_partition_bytes("uboot"), old_full);
}

// A new image that cannot be had must never cost the old boot loader.
TEST_F(Uboot, NoEraseWithoutAGoodNewImage) {
    struct {
        const char* label;
        std::string patch;
    } cases[] = {
        {"broken_patch", "BSDIFF40 not a patch at all, just text"},
        {"image_larger_than_partition", make_patch(old_full, noise(kUbootSize + 1, 35))},
        // A bare header: a valid patch to an empty image.
        {"empty_new_image", testutil::assemble_bsdiff40("", "", "", 0)},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(update(c.patch, &out), -1) << c.label;
        EXPECT_EQ(read_partition_bytes("uboot"), old_full) << c.label;
    }
}

// ---- root filesystem, backup taken ------------------------------------------------

TEST_F(Handlers, RootfsMarksThePatchingBeforeTheDelta) {
    // One modify record for a file that is not there: the delta fails after
    // the marker was rewritten.
    file_head head;
    memset(&head, 0, sizeof head);
    strcpy(head.name, "/no/such/file");
    head.operate = FILE_OP_MODIFY;
    head.old_size = 4;
    head.old_checksum = 1;
    head.new_checksum = 12345;
    head.data_len = 0;
    unsigned char raw[FOTA_FILE_HEAD_SIZE];
    encode_file_head(head, raw);
    PackageSpec pkg = package_of("rootfs", std::string(reinterpret_cast<char*>(raw), sizeof raw));
    ASSERT_TRUE(write_package(FOTA_PACKAGE_PATH, pkg));
    file_info fi = member(pkg);

    write_file(FOTA_ROOTFS_INFO_PATH, "backup success\n");
    CaptureOutput cap;
    int r = wep_fota_rootfs_handler("rootfs", FOTA_PACKAGE_PATH, fi.offset, fi.size, 1, 0);
    cap.finish();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(cap.out(), "echo recovert rootfs to rootfs-info"));
    EXPECT_EQ(read_file(FOTA_ROOTFS_INFO_PATH), "recovery rootfs\n");

    // A marker that still asks for the backup means the guard could not take
    // it: nothing is patched.
    write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs\n");
    EXPECT_EQ(wep_fota_rootfs_handler("rootfs", FOTA_PACKAGE_PATH, fi.offset, fi.size, 1, 0), -1);
    EXPECT_EQ(read_file(FOTA_ROOTFS_INFO_PATH), "backup rootfs\n");

    // Without the marker the guard could not put the mirror back after a cut
    // inside the delta: a marker that cannot be written stops the patching.
    remove_tree(FOTA_ROOTFS_INFO_PATH);
    make_dirs(std::string(FOTA_ROOTFS_INFO_PATH) + "/x");
    CaptureOutput cap2;
    r = wep_fota_rootfs_handler("rootfs", FOTA_PACKAGE_PATH, fi.offset, fi.size, 1, 0);
    cap2.finish();
    remove_tree(FOTA_ROOTFS_INFO_PATH);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(cap2.out(), "rootfs marker not written, not patching rootfs\n")) << cap2.out();
    EXPECT_FALSE(contains(cap2.out(), "file_head->name")) << cap2.out();
}

}  // namespace
