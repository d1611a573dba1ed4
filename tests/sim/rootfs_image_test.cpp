// The root filesystem partition image: round trips, determinism, damage and
// hostile entries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fota/bytes.h"
#include "fs_util.h"
#include "rootfs_image.h"

namespace {

using sim::RootfsCheck;
using sim::RootfsEntry;

// Gives each test its own temporary directory, so source and target trees sit side by side under
// base_ and are removed together afterwards.
class RootfsImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/fota-rootfs.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
    }
    void TearDown() override { testutil::remove_tree(base_); }

    std::string dir(const std::string& name) {
        std::string d = base_ + "/" + name;
        testutil::make_dirs(d);
        return d;
    }
    // The chmod sets the exact mode, which the umask would otherwise narrow at creation. An ASSERT
    // here returns from this helper only; the calling test goes on with the failure recorded.
    static void put(const std::string& path, const std::string& data, mode_t mode) {
        ASSERT_TRUE(testutil::write_file(path, data));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static void mkdir_mode(const std::string& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // A tree with every kind of entry the image carries.
    void sample_tree(const std::string& root) {
        mkdir_mode(root + "/etc_ro", 0755);
        put(root + "/etc_ro/wep_version", "wep_version=V1\n", 0644);
        mkdir_mode(root + "/opt", 0755);
        mkdir_mode(root + "/opt/app", 0750);
        mkdir_mode(root + "/opt/app/bin", 0555);  // read-only dir still gets its children
        // The length is explicit because the data holds NUL bytes: 0x7f, E, L, F, 0, 0, 0xff, 0x01
        // make 8. The literal is split after \x7f since "E" is a hex digit and would join the
        // escape.
        put(root + "/opt/app/bin/tool", std::string("\x7f" "ELF\0\0\xff\x01", 8), 04755);
        put(root + "/opt/app/empty", "", 0600);
        put(root + "/opt/app/ro.pem", "cert", 0444);
        mkdir_mode(root + "/opt/app/deep", 01777);
        mkdir_mode(root + "/opt/app/deep/er", 0700);
        put(root + "/opt/app/deep/er/x", "xx", 0640);
        // The target is relative to /opt, so the link resolves inside whichever root the tree is
        // unpacked to.
        ASSERT_EQ(::symlink("../etc_ro/wep_version", (root + "/opt/version").c_str()), 0);
        mkdir_mode(root + "/www", 0755);
    }
    // Places an image at the start of an erased partition of the given size. The image must fit:
    // std::copy does not check the end of the vector.
    static std::vector<unsigned char> in_partition(const std::vector<unsigned char>& image, size_t size) {
        std::vector<unsigned char> part(size, 0xFF);
        std::copy(image.begin(), image.end(), part.begin());
        return part;
    }

    std::string base_;
};

// Compares position by position, so two trees match only if read_tree lists them in the same
// order.
bool same_entries(const std::vector<RootfsEntry>& a, const std::vector<RootfsEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].mode != b[i].mode || a[i].path != b[i].path || a[i].data != b[i].data)
            return false;
    return true;
}

TEST_F(RootfsImageTest, RoundTripKeepsContentModesNestingEmptyFilesAndSymlinks) {
    std::string src = dir("src"), dst = dir("dst");
    sample_tree(src);
    std::vector<unsigned char> part = in_partition(sim::pack_tree(src, {}), 1 << 20);
    sim::unpack_tree(part, dst, {});

    std::vector<RootfsEntry> before = sim::read_tree(src, {}), after = sim::read_tree(dst, {});
    EXPECT_TRUE(same_entries(before, after));
    // These checks ask the filesystem directly, because a mode that read_tree misreported would be
    // wrong on both sides of the comparison above and go unnoticed. lstat looks at the link itself
    // instead of following it.
    struct stat st;
    ASSERT_EQ(::lstat((dst + "/opt/app/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(::lstat((dst + "/opt/app/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(::lstat((dst + "/opt/version").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testutil::read_file(dst + "/opt/app/empty"), "");
}

// The target holds three kinds of leftovers: a skipped directory that must survive, a stale
// directory the image lacks, and a file named www where the image needs a directory.
TEST_F(RootfsImageTest, UnpackReplacesTheOldTreeButLeavesSkippedNamesAlone) {
    std::string src = dir("src"), dev = dir("dev");
    sample_tree(src);
    testutil::make_dirs(dev + "/cache/wep_fota");
    put(dev + "/cache/wep_fota/update_status", "7", 0644);
    testutil::make_dirs(dev + "/stale/sub");
    put(dev + "/stale/sub/old", "old", 0644);
    put(dev + "/www", "a file where the image has a directory", 0644);

    sim::unpack_tree(in_partition(sim::pack_tree(src, {}), 1 << 20), dev, {"cache"});
    EXPECT_FALSE(testutil::file_exists(dev + "/stale"));
    EXPECT_EQ(testutil::read_file(dev + "/cache/wep_fota/update_status"), "7");
    // cache is left out on the target side only, since the source tree has none.
    EXPECT_TRUE(same_entries(sim::read_tree(dev, {"cache"}), sim::read_tree(src, {})));
}

TEST_F(RootfsImageTest, PackIsDeterministicAndLeavesOutSkippedNames) {
    std::string a = dir("a"), b = dir("b");
    // Same tree, created in a different order.
    put(a + "/z", "1", 0644);
    put(a + "/a", "2", 0600);
    testutil::make_dirs(a + "/m/n");
    put(b + "/a", "2", 0600);
    testutil::make_dirs(b + "/m/n");
    put(b + "/z", "1", 0644);
    testutil::make_dirs(b + "/cache/x");
    put(b + "/cache/x/f", "not rootfs", 0644);
    EXPECT_EQ(sim::pack_tree(a, {}), sim::pack_tree(b, {"cache"}));
    // Without the skip list the images differ, which shows that the equality above depends on
    // leaving cache out.
    EXPECT_NE(sim::pack_tree(a, {}), sim::pack_tree(b, {}));
}

TEST_F(RootfsImageTest, CheckTellsValidErasedAndDamagedPartitions) {
    std::string src = dir("src");
    sample_tree(src);
    std::vector<unsigned char> image = sim::pack_tree(src, {});
    const size_t size = 256 * 1024;
    std::vector<unsigned char> good = in_partition(image, size);
    RootfsCheck ok = sim::check_rootfs(good);
    ASSERT_EQ(ok.state, RootfsCheck::State::valid) << ok.reason;
    EXPECT_EQ(ok.image_size, image.size());
    EXPECT_EQ(ok.entries, sim::read_tree(src, {}).size());

    auto half_copied = good;  // a copy cut off after erasing: the tail is still 0xFF
    std::fill(half_copied.begin() + static_cast<long>(image.size() / 2), half_copied.end(), 0xFF);
    auto flipped_payload = good;
    flipped_payload[image.size() - 1] ^= 0x01;
    auto flipped_header = good;
    flipped_header[13] ^= 0x01;  // entry count
    auto too_long = good;        // payload length beyond the partition, header checksum made to match
    too_long[19] = 0x7F;
    // The header checksum at offset 28 covers bytes 0 to 27. Recomputing it after the change means
    // the length itself has to be rejected; otherwise the checksum mismatch would hide a missing
    // bounds check.
    fota::put_le32(too_long.data() + 28, sim::crc32_bytes(too_long.data(), 28));
    // tiny is all 0xFF like erased, yet is expected to be damaged: ten bytes cannot hold a header,
    // and that outranks looking erased.
    std::vector<unsigned char> zeros(size, 0), erased(size, 0xFF), tiny(10, 0xFF);

    // The cases point at the vectors above, which must stay alive and unmoved until the loop ends.
    struct Case {
        const char* name;
        const std::vector<unsigned char>* part;
        RootfsCheck::State state;
    } cases[] = {
        {"half copied", &half_copied, RootfsCheck::State::damaged},
        {"payload bit flip", &flipped_payload, RootfsCheck::State::damaged},
        {"header bit flip", &flipped_header, RootfsCheck::State::damaged},
        {"length past the partition", &too_long, RootfsCheck::State::damaged},
        {"zeros", &zeros, RootfsCheck::State::damaged},
        {"erased", &erased, RootfsCheck::State::erased},
        {"smaller than a header", &tiny, RootfsCheck::State::damaged},
    };
    for (const auto& c : cases) {
        RootfsCheck r = sim::check_rootfs(*c.part);
        EXPECT_EQ(r.state, c.state) << c.name << ": " << r.reason;
        // A reason is required for the erased state as well, not just for damage.
        EXPECT_FALSE(r.reason.empty()) << c.name;
    }
}

TEST_F(RootfsImageTest, DamagedImageLeavesTheMountedTreeUntouched) {
    std::string src = dir("src"), dev = dir("dev");
    sample_tree(src);
    put(dev + "/keep", "current tree", 0644);
    std::vector<unsigned char> part = in_partition(sim::pack_tree(src, {}), 1 << 20);
    // Offset 100 is beyond the bytes the header checksum covers, so the header still matches and
    // the damage has to be found in what follows it.
    part[100] ^= 0x20;
    EXPECT_THROW(sim::unpack_tree(part, dev, {}), sim::Error);
    // Unpacking replaces the old tree, so this file survives only if the image is checked before
    // anything is removed.
    EXPECT_EQ(testutil::read_file(dev + "/keep"), "current tree");
}

TEST_F(RootfsImageTest, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
    std::string dev = dir("dev");
    put(dev + "/keep", "current tree", 0644);
    auto file = [](const std::string& path) {
        RootfsEntry e;
        e.kind = RootfsEntry::file;
        e.mode = 0644;
        e.path = path;
        e.data = "x";
        return e;
    };
    // A valid parent for the nested paths below, so that "a//b" and "a/./b" are refused for their
    // form and not for a missing directory.
    RootfsEntry d;
    d.kind = RootfsEntry::dir;
    d.mode = 0755;
    d.path = "a";
    // The cases are a climb out of the root, an absolute path, an empty and a "." component, a
    // child listed before its parent, a path under a skipped name, a duplicate and an empty path.
    const std::vector<std::vector<RootfsEntry>> images = {
        {file("../escape")}, {file("/abs")}, {d, file("a//b")}, {d, file("a/./b")}, {file("a/b"), d},
        {file("cache/evil")}, {file("dup"), file("dup")}, {file("")},
    };
    for (const auto& entries : images) {
        std::vector<unsigned char> part = in_partition(sim::encode_rootfs(entries), 64 * 1024);
        // The image is well formed and its checksums match, so check_rootfs accepts it. The
        // refusal below must come from unpack_tree's own look at the entries.
        ASSERT_EQ(sim::check_rootfs(part).state, RootfsCheck::State::valid);
        EXPECT_THROW(sim::unpack_tree(part, dev, {"cache"}), sim::Error) << entries.back().path;
        EXPECT_EQ(testutil::read_file(dev + "/keep"), "current tree") << entries.back().path;
    }
    // "../escape" taken from dev would land here, directly under base_.
    EXPECT_FALSE(testutil::file_exists(base_ + "/escape"));
    EXPECT_FALSE(testutil::file_exists(dev + "/cache/evil"));
}

// A FIFO has no content to store, and opening one to read can block until a writer appears.
// Packing has to fail instead of hanging or silently dropping the entry.
TEST_F(RootfsImageTest, SpecialFilesCannotBePacked) {
    std::string src = dir("src");
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
    EXPECT_THROW(sim::pack_tree(src, {}), sim::Error);
}

}  // namespace
