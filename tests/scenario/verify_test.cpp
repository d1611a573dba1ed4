// The "verify" command of the agent on a simulated device: exit status,
// stored status, console and message file, and the quarantined package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "device.h"
#include "fota/package.h"
#include "manifest.h"
#include "package_writer.h"
#include "run.h"

using testutil::PackageMember;
using testutil::PackageSpec;

namespace {

// Runs the agent's verify command on throwaway simulated devices and checks what it leaves behind:
// exit status, stored status, both console streams, the log and the place of the package. The
// fixture gives each test a new device; a test describes a package, verify() writes it there and
// starts the agent at once, so other files a test needs must be in place before that call.
// Expected output is matched through lines_in_order, which passes over lines a list does not name.
// The early-read test makes its own devices and compares pairs of runs.
const char* const kPackage = "/cache/wep_fota/delta.package";
const char* const kQuarantine = "/cache/wep_fota/delta.package.verifyFailed";

// True when every line of `lines` appears in `text` as a whole line, in order.
::testing::AssertionResult lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
    // End of the last match. The next line is searched from here, so a list must follow the order
    // of the text, but other lines may stand between.
    size_t pos = 0;
    for (const std::string& line : lines) {
        size_t at = pos;
        for (;;) {
            // The newline is part of the search, so a match ends where its line ends:
            // "wep_package_number_verify error" does not match "wep_package_number_verify error!".
            // A last line without a newline is not found.
            at = text.find(line + "\n", at);
            if (at == std::string::npos)
                return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"\nin:\n" << text;
            // A hit inside a line does not count, such as "delta verify is OK" in "do_verify :
            // delta verify is OK"; the search then goes on one byte further.
            if (at == 0 || text[at - 1] == '\n') break;
            ++at;
        }
        // The + 1 steps over the newline, so a line listed twice needs two occurrences in the
        // text, as in the rejected-package test.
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
        // Just the unique name is wanted: the empty directory goes again and Device::create starts
        // from a path that does not exist.
        rmdir(dir_.c_str());
        dev_ = std::make_unique<sim::Device>(sim::Device::create(dir_, sim::default_profile()));
    }
    void TearDown() override { sim::remove_device_dir(dir_); }

    // Takes the version from the device's profile, so a package built here fits the device until a
    // test alters the version, an offset or the checksum in the returned copy.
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
    // Packing the same spec again must give the same bytes, so this shows that verify left the
    // file unchanged.
    EXPECT_EQ(dev_->read_file(kPackage), testutil::build_package(pkg));
    EXPECT_FALSE(dev_->exists(kQuarantine));
    EXPECT_TRUE(lines_in_order(r.out, {"part_head.name=uboot", "part_head.name=rootfs",
                                       "wep_package_number_verify success", "delta verify is OK"}));
    // Logged before the message file is open, so on standard error.
    EXPECT_TRUE(lines_in_order(r.err, {"main : verify start to prepare_work"}));
    // Log lines carry a function's name in front where the console has the bare text ("do_verify :
    // delta verify is OK" against "delta verify is OK"). Matching is by whole lines, so the two
    // lists cannot be shared.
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
    // As signed values, -2147483648 + -2147483648 = -4294967296, whose low 32 bits are 0: a check
    // of the 32-bit sum alone against the file size would pass.
    pkg.members[0].offset = INT32_MIN;
    pkg.members[0].size = INT32_MIN;
    sim::RunResult r = verify(pkg);
    ASSERT_TRUE(r.exited) << r.end();
    // A refused package still ends with 0: the verdict is in update_status, and the exit status
    // turns to 255 in the tests where the package cannot be renamed.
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
    // One space more makes the lengths differ by one, so the length comparison refuses the
    // package. The console prints the device's length first, then the package's.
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

// The agent reads a package that has lain in place since before it started
// while its remounts and guard run. Read so or not, a run gives the same
// exit, console, log and files: for a package that stays; for one that
// verify's own clearing of the old logs removes after that read began (the
// package's name is a link to log_package); and when the rootfs guard ends
// the agent (an mtd_num it does not know) while the lanes still read.
TEST_F(VerifyCommand, EarlyReadChangesNothingTheDeviceShows) {
    sim::Profile profile = sim::default_profile();
    // The 24 MiB member would not fit the default cache partition of 8 MiB (8388608 bytes), so the
    // partition grows to 64 MiB.
    for (sim::Partition& p : profile.partitions)
        if (p.name == "cache") p.size = p.sysfs_size = 64u << 20;
    pack::Manifest manifest;
    manifest.from_version = profile.version;
    manifest.to_version = manifest.from_version + "-next";
    // The manifest member comes first but stays empty here, because its content is the hashes of
    // the members after it; it is filled in below, before the package is built.
    PackageSpec pkg = package({member(FOTA_MANIFEST_MEMBER, ""), member("uboot", std::string(24u << 20, 'u')),
                               member("rootfs", "delta-2")});
    for (size_t i = 1; i < pkg.members.size(); ++i)
        manifest.members.push_back({pkg.members[i].name, pack::sized_hash(reinterpret_cast<const unsigned char*>(
                                                                              pkg.members[i].data.data()),
                                                                          pkg.members[i].data.size())});
    const std::vector<unsigned char> encoded = pack::encode_manifest(manifest);
    pkg.members[0].data.assign(encoded.begin(), encoded.end());
    const std::string bytes = testutil::build_package(pkg);
    struct Setup {
        const char* label;
        bool through_link, guard_exits;
        int exit_status;
        const char* status;
        const char* line;
    };
    const Setup setups[] = {
        {"stays", false, false, 0, "0", "delta verify is OK"},
        {"removed after the early read", true, false, 0, "1", "delta verify is failed!!!"},
        {"the guard ends the agent", false, true, 1, "(none)", "mtd_num is error"},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.label);
        struct Seen {
            sim::RunResult r;
            std::string log, status, package, quarantine;
        } seen[2];
        for (bool settled : {true, false}) {
            // Each run on a device of its own, as it was before the first.
            char tmpl[] = "/tmp/verify_early.XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            rmdir(tmpl);
            const sim::Device dev = sim::Device::create(tmpl, profile);
            const std::string file = setup.through_link ? "/cache/wep_fota/log_package" : kPackage;
            dev.write_file(file, bytes);
            if (setup.through_link) {
                // A relative target is resolved from the link's own directory and so stays inside
                // the device's directory on the host; an absolute /cache path would leave it.
                ASSERT_EQ(symlink("log_package", dev.host_path(kPackage).c_str()), 0);
            }
            if (setup.guard_exits) {
                dev.write_file("/cache/wep_fota/rootfs-info", "backup rootfs");
                dev.write_file("/sys/devices/virtual/ubi/ubi0/mtd_num", "9\n");
            }
            // Stamps of a package written a minute ago; the early read takes no newer file.
            const struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
            if (settled) {
                ASSERT_EQ(utimensat(AT_FDCWD, dev.host_path(file).c_str(), old, 0), 0);
            }
            Seen& s = seen[settled ? 0 : 1];
            s.r = sim::run_agent(dev, FOTA_AGENT_PATH, "verify");
            auto file_or_none = [&](const char* path) { return dev.exists(path) ? dev.read_file(path) : "(none)"; };
            s.log = file_or_none("/cache/wep_fota/log_kvo");
            s.status = file_or_none("/cache/wep_fota/update_status");
            s.package = file_or_none(kPackage);
            s.quarantine = dev.exists(kQuarantine) ? "quarantined" : "(none)";
            // The results are all in s by now. Removing the device before the check keeps a failed
            // run from leaving its directory behind.
            sim::remove_device_dir(tmpl);
            ASSERT_TRUE(s.r.exited) << s.r.end();
        }
        // The two runs had different temporary directories, so output that named a host path would
        // fail here.
        EXPECT_EQ(seen[0].r.exit_status, seen[1].r.exit_status);
        EXPECT_EQ(seen[0].r.out, seen[1].r.out);
        EXPECT_EQ(seen[0].r.err, seen[1].r.err);
        EXPECT_EQ(seen[0].log, seen[1].log);
        EXPECT_EQ(seen[0].status, seen[1].status);
        // Compared as a bool so that a failure does not print two packages of 24 MiB.
        EXPECT_TRUE(seen[0].package == seen[1].package);
        EXPECT_EQ(seen[0].quarantine, seen[1].quarantine);
        EXPECT_EQ(seen[0].r.exit_status, setup.exit_status);
        EXPECT_EQ(seen[0].status, setup.status);
        EXPECT_TRUE(lines_in_order(seen[0].r.out, {setup.line}));
    }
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
    // The line begins with the sum the agent worked out, which the test does not know, so just its
    // end is searched for and lines_in_order cannot be used.
    EXPECT_NE(r.out.find(" not equal crc(1)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"delta verify is failed!!!", "backup delta.package failed!"}));
    EXPECT_TRUE(lines_in_order(log(), {"main : backup delta.package failed!"}));
    // The command reports failure although the package has left its place: "mv" onto a directory
    // puts the file inside it under its own name.
    EXPECT_FALSE(dev_->exists(kPackage));
    EXPECT_EQ(dev_->read_file(std::string(kQuarantine) + "/delta.package"), testutil::build_package(pkg));
}

}  // namespace
