// The image registry: the tables, bits and paths derived from its rows are the
// ones the device's update road and its stored records rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fota/image_registry.h"

namespace {

std::vector<std::string> names_of(const image_table* table) {
    std::vector<std::string> names;
    for (; table->image != nullptr; ++table) names.push_back(table->image->name);
    return names;
}

TEST(ImageRegistry, TablesKeepTheirOrder) {
    EXPECT_EQ(names_of(system_image_table),
              (std::vector<std::string>{"uboot", "rootfs", "userdata", "kloader", "cpurpm", "nvro", "nvrw",
                                        "cpuphy", "cpuap", "recovery-kernel"}));
    EXPECT_EQ(names_of(recovery_image_table), (std::vector<std::string>{"recovery"}));
    EXPECT_EQ(names_of(recovery_kernel_image_table), (std::vector<std::string>{"recovery-kernel"}));
}

// The bits are stored in the updated-partition record of devices in the field.
TEST(ImageRegistry, PartitionBitsAreTheStoredOnes) {
    const struct {
        const char* name;
        uint32_t bit;
    } bits[] = {{"rootfs", 0x001}, {"userdata", 0x002}, {"kloader", 0x004},  {"cpurpm", 0x008},
                {"nvro", 0x010},   {"nvrw", 0x020},     {"cpuphy", 0x040},   {"cpuap", 0x080},
                {"uboot", 0x100},  {"recovery", 0x200}, {"recovery-kernel", 0x400}};
    for (const auto& b : bits) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(partition_bit_of(b.name), b.bit);
        ASSERT_NE(find_image_kind_by_bit(b.bit), nullptr);
        EXPECT_STREQ(find_image_kind_by_bit(b.bit)->name, b.name);
    }
    // Exact names only, and no bit for the image no table walks.
    EXPECT_EQ(partition_bit_of("nvrwo"), 0u);
    EXPECT_EQ(partition_bit_of("uboot2"), 0u);
    EXPECT_EQ(partition_bit_of("UBOOT"), 0u);
    EXPECT_EQ(partition_bit_of(nullptr), 0u);
    EXPECT_EQ(find_image_kind_by_bit(0), nullptr);
}

// Each handler kind finds the paths it works on in its row.
TEST(ImageRegistry, RowsCarryWhatTheirHandlerUses) {
    for (const image_kind& k : image_kinds) {
        SCOPED_TRACE(k.name);
        switch (k.handler) {
            case HANDLER_IMAGE_FILE:
                EXPECT_NE(k.image_file, nullptr);
                EXPECT_NE(k.new_file, nullptr);
                EXPECT_NE(k.backup_file, nullptr);
                break;
            case HANDLER_OVERRIDE:
                EXPECT_NE(k.image_file, nullptr);
                break;
            case HANDLER_KLOADER:
                EXPECT_NE(k.backup_file, nullptr);
                break;
            case HANDLER_UBOOT:
            case HANDLER_ROOTFS:
            case HANDLER_RECOVERYFS:
            case HANDLER_NONE:
                EXPECT_EQ(k.image_file, nullptr);
                break;
        }
    }
    EXPECT_STREQ(find_image_kind("cpuap")->ram_new_file, FOTA_CPUAP_NEW_SHM_PATH);
    EXPECT_STREQ(find_image_kind("nvrwo")->image_file, "/mnt/imagefs/nvrwoall.bin");
}

}  // namespace
