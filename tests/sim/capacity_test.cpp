// The file systems the agent writes hold no more than their partitions: the
// root filesystem, /cache and /mnt/imagefs are size-limited inside a run, and
// what reached them stays between runs, after a power cut and a hang too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capacity.h"
#include "fs_util.h"
#include "sim_fixture.h"

namespace {

using testutil::contains;

// rootfs 1 MiB (31/32 of it for the tree), cache 256 KiB, imagefs 1 MiB
// allocated and 512 KiB in sysfs.
sim::Profile small_profile() {
    return sim::parse_profile("version = V\nerase_size = 128K\npage_size = 2K\n"
                              "mtd4 = cache 256K\nmtd5 = rootfs 1M\nmtd6 = imagefs 1M\n"
                              "mtd6.sysfs_size = 524288\nmtd7 = rootfs-mirror 1M\n",
                              "small");
}

class CapacityTest : public SimTest {};

uint64_t host_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST_F(CapacityTest, EachFileSystemEndsWithENOSPCAtItsPartitionsSize) {
    struct Case {
        std::string file;
        uint64_t bytes;
    } cases[] = {{"/cache/fill", 256 * 1024}, {"/mnt/imagefs/fill", 512 * 1024}, {"/opt/fill", 1015808}};
    const std::string page(4096, 'x');
    for (const auto& c : cases) {
        sim::Device d = make_device(small_profile());
        ::mkdir(d.host_path("/opt").c_str(), 0755);
        // One page more than the partition: the last write finds no room.
        sim::RunResult r = probe_on(d, {"append", c.file, page, std::to_string(c.bytes / 4096 + 1)});
        EXPECT_EQ(r.out, "error ENOSPC\n") << c.file << r.err;
        uint64_t kept = host_size(d.host_path(c.file));
        EXPECT_GT(kept, c.bytes - 64 * 1024) << c.file;  // all but the file system's own pages
        EXPECT_LE(kept, c.bytes) << c.file;
        // Freed space is there again in the next run; the file was kept until then.
        r = probe_on(d, {"write", c.file, "y", "--", "append", c.file, page, "8"});
        EXPECT_EQ(r.out, "ok\nok\n") << c.file;
        EXPECT_EQ(host_size(d.host_path(c.file)), 1u + 8 * 4096) << c.file;
    }
}

TEST_F(CapacityTest, WhatReachedTheFileSystemStaysAfterAPowerCutAndAHang) {
    sim::RunOptions cut;
    cut.power_cut = sim::PowerCut::after_nth_write("/cache/first", 1);
    sim::RunResult r = probe({"write", "/cache/first", "1", "--", "write", "/opt/second", "2"}, cut);
    EXPECT_TRUE(r.power_cut);
    EXPECT_EQ(testutil::read_file(dev().host_path("/cache/first")), "1");
    EXPECT_FALSE(dev().exists("/opt/second"));

    sim::RunOptions hang;
    hang.timeout_seconds = 0.5;
    r = probe({"write", "/mnt/imagefs/before-hang", "3", "--", "write", "/etc_ro/too", "4", "--", "spin"}, hang);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.power_cut);
    EXPECT_EQ(r.end(), "timeout");
    EXPECT_EQ(testutil::read_file(dev().host_path("/mnt/imagefs/before-hang")), "3");
    EXPECT_EQ(testutil::read_file(dev().host_path("/etc_ro/too")), "4");
}

// The root filesystem's tmpfs is entered by the device's path: a device below
// directories only the host's root may search keeps its root's size too.
TEST_F(CapacityTest, ADeviceBelowDirectoriesOnlyRootMaySearchKeepsItsRootsSize) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the host's root has such directories to pass";
    std::string hidden = make_device(small_profile()).dir() + "-below";
    dirs_.push_back(hidden);
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((hidden + "/private").c_str(), 0700), 0);
    sim::Device d = sim::Device::create(hidden + "/private/device", small_profile());
    ::mkdir(d.host_path("/opt").c_str(), 0755);
    const std::string page(4096, 'x');
    sim::RunResult r = probe_on(d, {"write", "/etc_ro/kept", "k", "--", "append", "/opt/fill", page, "249"});
    EXPECT_EQ(r.out, "ok\nerror ENOSPC\n") << r.err;
    EXPECT_EQ(testutil::read_file(d.host_path("/etc_ro/kept")), "k");
}

TEST_F(CapacityTest, ADeviceHoldingMoreThanAPartitionDoesNotStart) {
    sim::Device d = make_device(small_profile());
    testutil::write_file(d.host_path("/cache/big"), std::string(300 * 1024, 'b'));
    EXPECT_THROW(
        {
            try {
                probe_on(d, {"exit", "0"});
            } catch (const sim::Error& e) {
                EXPECT_TRUE(contains(e.what(), "/cache holds more than the 262144 bytes of partition cache")) << e.what();
                throw;
            }
        },
        sim::Error);
}

TEST(Capacity, SpaceIsCountedInWholePages) {
    EXPECT_EQ(sim::space_of(0), 0u);
    EXPECT_EQ(sim::space_of(1), 4096u);
    EXPECT_EQ(sim::space_of(4096), 4096u);
    EXPECT_EQ(sim::space_of(4097), 8192u);
    std::vector<sim::SizedFilesystem> fs = sim::sized_filesystems(small_profile());
    ASSERT_EQ(fs.size(), 3u);
    EXPECT_EQ(fs[0].path + " " + std::to_string(fs[0].bytes), "/ 1015808");
    EXPECT_EQ(fs[1].path + " " + std::to_string(fs[1].bytes), "/cache 262144");
    EXPECT_EQ(fs[2].path + " " + std::to_string(fs[2].bytes), "/mnt/imagefs 524288");
}

}  // namespace
