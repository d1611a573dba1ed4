// The device directory built from a profile.
#include <sys/stat.h>

#include "device_profile.h"
#include "fs_util.h"
#include "sim_fixture.h"

namespace {

using DeviceLayout = SimTest;

// Partition n sits at lines[n + 1], because the header takes lines[0]: mtd5 is at lines[6]. Eleven
// lines therefore mean ten partitions.
TEST_F(DeviceLayout, PlatformFilesAreInTheKernelsFormats) {
    EXPECT_EQ(dev().read_file("/etc_ro/wep_version"), "wep_version=" + dev().profile().version + "\n");
    std::string mtd = dev().read_file("/proc/mtd");
    auto lines = lines_of(mtd);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "dev:    size   erasesize  name");
    EXPECT_EQ(lines[1], "mtd0: 00080000 00020000 \"uboot\"");
    EXPECT_EQ(lines[6], "mtd5: 00400000 00020000 \"rootfs\"");
    EXPECT_EQ(lines[8], "mtd7: 00400000 00020000 \"rootfs-mirror\"");
    EXPECT_EQ(dev().read_file("/sys/devices/virtual/ubi/ubi0/mtd_num"), "5\n");
    // The same size as in /proc/mtd, in decimal here: 0x00400000 is 4194304.
    EXPECT_EQ(dev().read_file("/sys/devices/platform/spi-nand-dt/mtd/mtd5/size"), "4194304\n");
    // mtd6 reports its overridden size but allocates only its own.
    EXPECT_EQ(dev().read_file("/sys/devices/platform/spi-nand-dt/mtd/mtd6/size"),
              std::to_string(dev().profile().find(6)->sysfs_size) + "\n");
    EXPECT_EQ(dev().read_partition(6).size(), dev().profile().find(6)->size);
}

TEST_F(DeviceLayout, PartitionsStartErasedAndDirectoriesEmpty) {
    for (const auto& part : dev().profile().partitions) {
        auto bytes = dev().read_partition(part.number);
        ASSERT_EQ(bytes.size(), part.size);
        // std::count returns a signed number, hence the cast. A count equal to the size means that
        // no byte differs from 0xFF.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xFF), static_cast<long>(part.size)) << part.name;
    }
    for (const char* d : {"/cache", "/mnt/imagefs", "/recovery/bin", "/dev/shm", "/tmp"}) {
        struct stat st;
        ASSERT_EQ(::stat(dev().host_path(d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
}

TEST_F(DeviceLayout, OpenReadsTheProfileBackAndRefusesOtherDirectories) {
    sim::Device again = sim::Device::open(dev().dir());
    EXPECT_EQ(sim::format_profile(again.profile()), sim::format_profile(dev().profile()));
    // This directory exists, as the test above shows, so the refusal is not about a missing path.
    EXPECT_THROW(sim::Device::open(dev().dir() + "/cache"), sim::Error);
    EXPECT_THROW(sim::Device::create(dev().dir(), sim::default_profile()), sim::Error);  // not empty
}

// Partition 1 is written by number and read back by name, so both lookups must reach the same
// storage. Three bytes go in and the full 524288 (0x80000) come back, with 0xFF from offset 3 on.
// 524289 bytes is one too many and must throw rather than be cut short.
TEST_F(DeviceLayout, PartitionAccessorsPadAndCheckTheirBounds) {
    dev().write_partition(1, {1, 2, 3});
    auto p = dev().read_partition("uboot-mirr");
    EXPECT_EQ(p[2], 3);
    EXPECT_EQ(p[3], 0xFF);
    EXPECT_EQ(p.size(), 524288u);
    EXPECT_THROW(dev().write_partition(1, std::vector<unsigned char>(524289)), sim::Error);
    EXPECT_THROW(dev().read_partition(42), sim::Error);
    EXPECT_THROW(dev().read_partition("nope"), sim::Error);
    EXPECT_THROW(dev().host_path("relative"), sim::Error);
}

}  // namespace
