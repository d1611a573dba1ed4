// Profiles and the device directory built from them.
#include <sys/stat.h>

#include "fs_util.h"
#include "profile.h"
#include "sim_fixture.h"

namespace {

using DeviceLayout = SimTest;

TEST(Profile, DefaultHasEveryPartitionTheAgentAddresses) {
    sim::Profile p = sim::default_profile();
    EXPECT_EQ(p.erase_size, 131072u);
    EXPECT_EQ(p.page_size, 2048u);
    const char* names[] = {"uboot", "uboot-mirr", "kloader", "nvro", "cache",
                           "rootfs", "imagefs", "rootfs-mirror", "userdata", "recovery"};
    ASSERT_EQ(p.partitions.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(p.partitions[static_cast<size_t>(i)].number, i);
        EXPECT_EQ(p.partitions[static_cast<size_t>(i)].name, names[i]);
    }
    EXPECT_EQ(p.find("rootfs")->size, 4u << 20);
    EXPECT_EQ(p.find("rootfs-mirror")->size, 4u << 20);
    EXPECT_GT(p.find(6)->sysfs_size, 31457280u);
}

TEST(Profile, FormatReadsBackEqual) {
    sim::Profile p = sim::default_profile();
    p.partitions[7].bad_blocks = {1, 30};
    p.partitions[6].sysfs_size = 31457280;
    sim::Profile q = sim::parse_profile(sim::format_profile(p), "round trip");
    EXPECT_EQ(sim::format_profile(q), sim::format_profile(p));
    EXPECT_EQ(q.find(7)->bad_blocks, (std::vector<uint32_t>{1, 30}));
    EXPECT_EQ(q.find(6)->sysfs_size, 31457280u);
}

TEST(Profile, ErrorsNameTheLineAndTheFault) {
    const std::string head = "version = V1\nerase_size = 128K\npage_size = 2K\n";
    struct Case {
        std::string text, want;
    } cases[] = {
        {"erase_size = 128K\npage_size = 2K\nmtd0 = a 128K\n", "t: missing version"},
        {head + "mtd0 = a 100K\n", "t: mtd0 size is not a positive multiple of erase_size"},
        {head + "mtd0 = a\n", "t:4: expected mtdN = NAME SIZE"},
        {head + "mtd0 = a 128K\nmtd1 = a 128K\n", "t: partition name 'a' repeated"},
        {head + "mtd0 = a 128K\nmtd0.bad_blocks = 1\n", "t: mtd0 bad block outside the partition"},
        {head + "mtd0.sysfs_size = 5\n", "t: mtd0 has no name and size"},
        {head + "colour = red\n", "t:4: unknown key 'colour'"},
        {head + "mtd0 = a 12Q\n", "t:4: bad size '12Q'"},
        {head + "mtdx = a 128K\n", "t:4: bad partition key 'mtdx'"},
        {head + "mtd0 = \"a 128K\n", "t:4: expected mtdN = NAME SIZE"},
        {"version = V1\nerase_size = 128K\npage_size = 3000\n", "t: erase_size is not a multiple of page_size"},
        {head + "just words\n", "t:4: expected key = value"},
    };
    for (const auto& c : cases) {
        try {
            sim::parse_profile(c.text, "t");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const sim::ProfileError& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
}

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
    EXPECT_THROW(sim::Device::open(dev().dir() + "/cache"), sim::Error);
    EXPECT_THROW(sim::Device::create(dev().dir(), sim::default_profile()), sim::Error);  // not empty
}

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
