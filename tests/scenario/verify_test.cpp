// The "verify" command of the agent on a simulated device: exit status,
// stored status, console and message file, and the quarantined package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device.h"
#include "package_writer.h"
#include "run.h"

using testutil::PackageMember;
using testutil::PackageSpec;

namespace {

const char* const kPackage = "/cache/wep_fota/delta.package";
const char* const kQuarantine = "/cache/wep_fota/delta.package.verifyFailed";

// True when every line of `lines` appears in `text` as a whole line, in order.
::testing::AssertionResult lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (const std::string& line : lines) {
        size_t at = pos;
        for (;;) {
            at = text.find(line + "\n", at);
            if (at == std::string::npos)
                return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"\nin:\n" << text;
            if (at == 0 || text[at - 1] == '\n') break;
            ++at;
        }
        pos = at + line.size() + 1;
    }
    return ::testing::AssertionSuccess();
}

class VerifyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/verify_scenario.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        rmdir(dir_.c_str());
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
    }
    void TearDown() override { sim::remove_device_dir(dir_); }

    PackageSpec package(std::initializer_list<PackageMember> members) const {
        PackageSpec pkg;
        pkg.version = dev_->profile().version;
        pkg.members = members;
        return pkg;
    }
    sim::RunResult verify(const PackageSpec& pkg) {
        dev_->write_file(kPackage, testutil::build_package(pkg));
        return sim::run_agent(*dev_, FOTA_AGENT_PATH, "verify");
    }
    std::string log() const { return dev_->read_file("/cache/wep_fota/log_kvo"); }

    std::string dir_;
    std::unique_ptr<sim::Device> dev_;
};

PackageMember member(const std::string& name, const std::string& data) {
    PackageMember m;
    m.name = name;
    m.data = data;
    return m;
}

TEST_F(VerifyCommand, AcceptedPackageStaysAndStatusIsZero) {
    PackageSpec pkg = package({member("uboot", "patch-1"), member("rootfs", "delta-2")});
    sim::RunResult r = verify(pkg);
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/update_status"), "0");
    EXPECT_EQ(dev_->read_file(kPackage), testutil::build_package(pkg));
    EXPECT_FALSE(dev_->exists(kQuarantine));
    EXPECT_TRUE(lines_in_order(r.out, {"part_head.name=uboot", "part_head.name=rootfs",
                                       "wep_package_number_verify success", "delta verify is OK"}));
    // Logged before the message file is open, so on standard error.
    EXPECT_TRUE(lines_in_order(r.err, {"main : verify start to prepare_work"}));
    EXPECT_TRUE(lines_in_order(log(), {"prepare_work : prepare success!",
                                       "wep_dua_verify_delta : wep_dua_verify_delta start",
                                       "wep_package_size_verify : open package file success!",
                                       "wep_package_size_verify : wep_package_number_verify success",
                                       "kvo_dua_set_update_status : kvo_dua_set_update_status end, i_update_status = 0.",
                                       "wep_dua_verify_delta : wep_dua_verify_delta success",
                                       "do_verify : delta verify is OK"}));
}

TEST_F(VerifyCommand, RejectedPackageIsQuarantinedAndStatusIsOne) {
    // Offset and size of 0x80000000 wrap to 0 in 32 bits; the entry lies outside the file.
    PackageSpec pkg = package({member("uboot", "patch-1")});
    pkg.members[0].offset = INT32_MIN;
    pkg.members[0].size = INT32_MIN;
    sim::RunResult r = verify(pkg);
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/update_status"), "1");
    EXPECT_FALSE(dev_->exists(kPackage));
    EXPECT_EQ(dev_->read_file(kQuarantine), testutil::build_package(pkg));
    EXPECT_TRUE(lines_in_order(r.out, {"part_head.offset+part_head.size=0", "wep_package_number_verify error!",
                                       "file_number error=0", "wep_package_number_verify error",
                                       "wep_package_number_verify error", "delta verify is failed!!!",
                                       "backup verify failed package for analyse", "backup delta.package succeed!"}));
    EXPECT_TRUE(lines_in_order(log(), {"wep_package_size_verify : wep_package_number_verify error!",
                                       "wep_package_size_verify : wep_package_number_verify error",
                                       "wep_dua_verify_delta : wep_package_number_verify error",
                                       "kvo_dua_set_update_status : kvo_dua_set_update_status end, i_update_status = 1.",
                                       "wep_dua_verify_delta : wep_dua_verify_delta error",
                                       "do_verify : delta verify is failed!!!",
                                       "main : backup verify failed package for analyse",
                                       "main : backup delta.package succeed!"}));
}

TEST_F(VerifyCommand, WrongVersionRejected) {
    PackageSpec pkg = package({member("cpuap", "x")});
    pkg.version += " ";
    sim::RunResult r = verify(pkg);
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/update_status"), "1");
    EXPECT_TRUE(dev_->exists(kQuarantine));
    const std::string len = std::to_string(dev_->profile().version.size());
    EXPECT_TRUE(lines_in_order(r.out, {"package head version len not equal current version len! (" + len + ")!=(" +
                                       std::to_string(pkg.version.size()) + ")"}));
}

TEST_F(VerifyCommand, MissingPackageFailsTheRenameAndTheCommand) {
    sim::RunResult r = sim::run_agent(*dev_, FOTA_AGENT_PATH, "verify");
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/update_status"), "1");
    EXPECT_TRUE(lines_in_order(r.out, {"delta verify is failed!!!", "backup delta.package failed!"}));
}

TEST_F(VerifyCommand, RenameBlockedByADirectoryExitsWithFailure) {
    // A non-empty directory under the quarantine name makes rename() fail;
    // the "mv" fallback then moves the package into it.
    dev_->write_file(std::string(kQuarantine) + "/keep", "x");
    PackageSpec pkg = package({member("uboot", "patch-1")});
    pkg.crc = 1;
    sim::RunResult r = verify(pkg);
    ASSERT_TRUE(r.exited) << r.end();
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(dev_->read_file("/cache/wep_fota/update_status"), "1");
    EXPECT_NE(r.out.find(" not equal crc(1)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"delta verify is failed!!!", "backup delta.package failed!"}));
    EXPECT_TRUE(lines_in_order(log(), {"main : backup delta.package failed!"}));
    EXPECT_FALSE(dev_->exists(kPackage));
    EXPECT_EQ(dev_->read_file(std::string(kQuarantine) + "/delta.package"), testutil::build_package(pkg));
}

}  // namespace
