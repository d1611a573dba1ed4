// The profile format: the default profile, the round trip, the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_profile.h"

namespace {

// Pins down the text form of a device profile and the built-in default. A profile goes out through
// format_profile and back in through parse_profile, and malformed text is fed to the same parser
// to fix the exact ProfileError message. The cases share no state, as each starts from a new
// default profile or its own text.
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
    // 31457280 is 30 MiB and the comparison is strict, so a default of exactly that size fails.
    EXPECT_GT(p.find(6)->sysfs_size, 31457280u);
}

TEST(Profile, FormatReadsBackEqual) {
    sim::Profile p = sim::default_profile();
    p.partitions[7].bad_blocks = {1, 30};
    p.partitions[6].sysfs_size = 31457280;
    sim::Profile q = sim::parse_profile(sim::format_profile(p), "round trip");
    // A field that format_profile left out would be missing from both texts and go unnoticed, so
    // the two changed fields are also checked directly below.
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
            // The "t" is the source name that opens each expected message.
            sim::parse_profile(c.text, "t");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const sim::ProfileError& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
}

}  // namespace
