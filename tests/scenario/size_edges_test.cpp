// Sizes and offsets at the edges of 32 bits (2^31 - 1, 2^31, 2^32) in the
// package's member table and in a patch, through the agent binary. On the
// device's 32-bit ARM, long, size_t and (without large-file support) off_t
// are 32 bits, so this table runs against both builds (make check-cross):
// each row's outcome is the one the x86-64 build gives. The fixtures only
// declare the sizes; no file is that large.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bsdiff40_writer.h"
#include "fota/paths.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"
#include "scenario_device.h"

using namespace testutil;

namespace {

const char* const kKernel = "/mnt/imagefs/ap_recovery.bin";
const std::string kRecoveryFlag = "FOTA-RECOVERY" + std::string(19, '\0');

class SizeEdges : public SimDevice {
protected:
    void put_package(const PackageSpec& pkg) const {
        make_dirs(dev().host_path(FOTA_WORK_DIR));
        ASSERT_TRUE(write_package(dev().host_path(FOTA_PACKAGE_PATH), pkg));
    }
    std::string status() const { return dev().read_file(FOTA_UPDATE_STATUS_PATH); }
};

PackageMember member(const std::string& name, const std::string& data) {
    PackageMember m;
    m.name = name;
    m.data = data;
    return m;
}

// ---- the member table: offset + size checked against the package file ----

struct TableCase {
    const char* name;
    int32_t offset, size;  // the entry's fields (signed 32 bits on disk)
    const char* line;      // the verifier's line: the sum as the device's 32 bits show it
};

TEST_F(SizeEdges, MemberTableOffsetsAndSizesPast31Bits) {
    const std::vector<TableCase> cases = {
        {"offset 2^31-1", INT32_MAX, 7, "part_head.offset+part_head.size=-2147483642"},
        {"size 2^31-1", 68, INT32_MAX, "part_head.offset+part_head.size=-2147483581"},
        {"offset and size 2^31-1: sum 2^32-2", INT32_MAX, INT32_MAX, "part_head.offset+part_head.size=-2"},
        {"offset 2^31 (negative)", INT32_MIN, 7, "part_head.offset+part_head.size=-2147483641"},
        {"size 2^31 (negative)", 68, INT32_MIN, "part_head.offset+part_head.size=-2147483580"},
        {"offset 2^32-1 (-1): sum 2^32 + 6", -1, 7, "part_head.offset+part_head.size=6"},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        PackageSpec pkg;
        pkg.version = dev().profile().version;
        pkg.members = {member("uboot", "patch-1")};
        pkg.members[0].offset = c.offset;
        pkg.members[0].size = c.size;
        put_package(pkg);
        dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
        sim::RunResult r = agent("verify");
        ASSERT_TRUE(r.exited) << r.end();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(status(), "1");  // refused, the package quarantined
        EXPECT_TRUE(contains(r.out, std::string(c.line) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "wep_package_number_verify error!\n")) << r.out;
        EXPECT_TRUE(dev().exists(std::string(FOTA_PACKAGE_PATH) + ".verifyFailed"));
    }
}

// ---- the patch: header lengths, new size and control values ----

struct PatchCase {
    const char* name;
    std::string patch;
    const char* line;  // the applier's line for the refusal; nullptr: the builds differ there
};

// A patch of the 16-byte old kernel with the given header fields and controls.
std::string patch_with(int64_t newsize, const std::vector<ControlTriple>& ctrl,
                       std::optional<std::string> ctrllen_field = std::nullopt) {
    Bsdiff40Spec s;
    s.ctrl = ctrl;
    s.diff = std::string(16, '\0');
    s.newsize = newsize;
    s.ctrllen_field = ctrllen_field;
    return build_bsdiff40(s);
}

TEST_F(SizeEdges, PatchSizesPast31BitsAreRefusedAlike) {
    const int64_t k2_31 = int64_t(1) << 31, k2_32 = int64_t(1) << 32;
    const std::vector<PatchCase> cases = {
        // The applier allocates the new size before it reads a control: the
        // 64-bit build gets its 2 GiB and fails at the missing control, the
        // 32-bit one fails the allocation. Same end, another step.
        {"new size 2^31 - 1, controls short of it", patch_with(INT32_MAX, {{16, 0, 0}}), nullptr},
        {"new size 2^31", patch_with(k2_31, {{16, 0, 0}}), "wep_fota_applypatch : len error!"},
        {"new size 2^32", patch_with(k2_32, {{16, 0, 0}}), "wep_fota_applypatch : len error!"},
        {"new size 2^32 + 16 (reads as 16 in 32 bits)", patch_with(k2_32 + 16, {{16, 0, 0}}), "wep_fota_applypatch : len error!"},
        {"control length 2^32", patch_with(16, {{16, 0, 0}}, patch_int(uint64_t(k2_32))), "wep_fota_applypatch : len error!"},
        {"add 2^31 - 1 past the new size", patch_with(16, {{INT32_MAX, 0, 0}}), "wep_fota_applypatch : newpos + ctrl[0] error!"},
        {"add 2^31", patch_with(16, {{k2_31, 0, 0}}), "wep_fota_applypatch : control value out of range!"},
        {"seek 2^32", patch_with(16, {{16, 0, k2_32}}), "wep_fota_applypatch : control value out of range!"},
        {"copy 2^31 - 1 past the new size", patch_with(16, {{0, INT32_MAX, 0}}), "newpos + ctrl[1] error!"},
    };
    const std::string kernel = noise(16, 3);
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        dev().write_file(FOTA_UPDATE_STATUS_PATH, "0");
        dev().write_file(FOTA_FLAG_FILE_PATH, kRecoveryFlag);
        dev().write_file(kKernel, kernel);
        PackageSpec pkg;
        pkg.version = dev().profile().version;
        PackageMember m = member("recovery-kernel", c.patch);
        m.image_size = 16;
        pkg.members = {m};
        put_package(pkg);
        sim::RunResult r = agent("update_recovery_kernel");
        if (c.line) {
            EXPECT_TRUE(contains(r.out, std::string(c.line) + "\n")) << r.out;
        }
        EXPECT_TRUE(contains(r.out, "update recovery kernel error")) << r.out;
        EXPECT_EQ(status(), "5");
        EXPECT_TRUE(same_bytes(dev().read_file(kKernel), kernel));  // the old kernel stays
    }
}

// The size sysfs reports for the root filesystem's partition, the length of
// the guard's copy to the mirror: read as atoi would, held at 2^31 - 1 on both
// builds (a 64-bit strtol alone would keep 2^32 + 4 MiB), so the copy is
// refused as larger than the partition and not recorded as a backup.
TEST_F(SizeEdges, SysfsSizesPast31BitsAreHeldAlike) {
    for (const char* text : {"2147483647", "2147483648", "4294967296", "4298162176"}) {
        SCOPED_TRACE(text);
        dev().write_file("/sys/devices/platform/spi-nand-dt/mtd/mtd5/size", std::string(text) + "\n");
        dev().write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs\n");
        sim::RunResult r = agent("bogus");
        EXPECT_TRUE(contains(r.out, "mtd5 size is 2147483647\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "copy rootfs to rootfs-mirror failed\n")) << r.out;
        EXPECT_EQ(dev().read_file(FOTA_ROOTFS_INFO_PATH), "backup rootfs\n");
    }
}

// The update status file holds a decimal number, read with strtol into a
// long: 32 bits on the device, 64 here. 2^31 - 1 is a status (an unknown one,
// which "set_update_flag" replaces by 7); 2^31 and 2^32 + 2 (2 in 32 bits) do
// not fit an int and are no status at all (-1 is stored) on both builds.
TEST_F(SizeEdges, UpdateStatusPast31BitsIsNoStatus) {
    struct StatusCase {
        const char* text;
        const char* line;
        const char* stored;
    } cases[] = {
        {"2147483647", "kvo_dua_get_update_status : update_status=2147483647", "7"},
        {"2147483648", "kvo_dua_get_update_status : kvo_dua_get_update_status error", "-1"},
        {"4294967298", "kvo_dua_get_update_status : kvo_dua_get_update_status error", "-1"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.text);
        make_dirs(dev().host_path(FOTA_WORK_DIR));
        dev().write_file(FOTA_UPDATE_STATUS_PATH, c.text);
        sim::RunResult r = agent("set_update_flag");
        ASSERT_TRUE(r.exited) << r.end();
        // Read before the message file is open, so on standard error.
        EXPECT_TRUE(contains(r.err, std::string(c.line) + "\n")) << r.err;
        EXPECT_EQ(status(), c.stored);
    }
}

}  // namespace
