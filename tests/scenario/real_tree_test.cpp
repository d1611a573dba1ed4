// A release whose root filesystem is laid out like a device's own (/bin,
// /sbin, /lib, /usr, /etc with busybox links and programs for the device's
// ARM CPU) on the whole road: factory install, package, boots until the
// device settles, and the device equal to the new release; also with the
// power cut at writes all along the update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_model.h"
#include "boot_release.h"
#include "fs_util.h"
#include "scenario_device.h"

#if __has_include("package_builder.h")
#include "package_builder.h"
#define HAVE_PACKAGE_BUILDER 1
#endif

#ifdef HAVE_PACKAGE_BUILDER
namespace {

// A program for the device's CPU: a 32-bit little-endian ARM ELF header,
// then bytes that differ by name and generation.
std::string arm_program(const std::string& name, int generation, size_t size = 6000) {
    std::string elf = std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(9, '\0');
    elf += std::string("\x02\x00\x28\x00\x01\x00\x00\x00", 8);  // ET_EXEC, EM_ARM, version 1
    uint32_t x = 2166136261u;
    for (char c : name + std::to_string(generation)) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    while (elf.size() < size) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        elf.push_back(static_cast<char>(x % 7 == 0 ? x >> 8 : 0x20 + x % 60));
    }
    return elf;
}

void put(const std::string& path, const std::string& bytes, mode_t mode) {
    ASSERT_TRUE(testutil::write_file(path, bytes)) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void link_to(const std::string& target, const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path; }

// Generation 2 changes something in each of /bin, /sbin, /lib, /usr and
// /etc: modified, added, deleted and re-moded files, a new directory. The
// links are the same in both (the delta format carries no link changes).
void make_release(const std::string& dir, int gen) {
    const std::string version = "WEP_V" + std::to_string(gen) + ".0.0";
    const std::string r = dir + "/rootfs";
    for (const char* d : {"bin", "sbin", "lib", "usr/bin", "usr/lib", "usr/share/app", "etc/init.d", "etc_ro", "dev",
                          "proc", "sys", "tmp", "mnt/imagefs"})
        ASSERT_TRUE(testutil::make_dirs(r + "/" + d));
    ASSERT_TRUE(testutil::write_file(dir + "/version", version + "\n"));
    put(r + "/etc_ro/wep_version", "wep_version=" + version + "\n", 0644);
    put(r + "/bin/busybox", arm_program("busybox", gen, 20000), 04755);  // setuid, as shipped
    for (const char* applet : {"sh", "cp", "ls", "mv"}) link_to("busybox", r + "/bin/" + applet);
    for (const char* applet : {"init", "reboot", "mount"}) link_to("../bin/busybox", r + "/sbin/" + applet);
    link_to("../../bin/busybox", r + "/usr/bin/awk");
    put(r + "/lib/libc.so.6", arm_program("libc", gen, 30000), 0755);
    link_to("libc.so.6", r + "/lib/ld-linux-armhf.so.3");
    if (gen == 1) put(r + "/lib/libold.so.1", arm_program("libold", 1), 0644);
    if (gen == 2) put(r + "/lib/libnew.so.1", arm_program("libnew", 2), 0644);
    if (gen == 2) put(r + "/sbin/fw_setenv", arm_program("fw_setenv", 2), 0755);
    put(r + "/usr/bin/app", arm_program("app", gen), 0755);
    put(r + "/usr/lib/libapp.so", arm_program("libapp", 1), gen == 1 ? 0644 : 0755);
    put(r + "/usr/share/app/strings", "hello\n", 0644);
    if (gen == 2) {
        ASSERT_TRUE(testutil::make_dirs(r + "/usr/share/app/lang"));
        put(r + "/usr/share/app/lang/de", "hallo\n", 0644);
    }
    put(r + "/etc/inittab", gen == 1 ? "::sysinit:/etc/init.d/rcS\n" : "::sysinit:/etc/init.d/rcS\n::respawn:/usr/bin/app\n",
        0644);
    put(r + "/etc/init.d/rcS", "#!/bin/sh\nmount -a\n", 0755);
    put(r + "/etc/init.d/S50app", "#!/bin/sh\n/usr/bin/app &\n", gen == 1 ? 0644 : 0755);
    put(r + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    if (gen == 2) put(r + "/etc/myconf", "apn=internet\n", 0600);
}

class RealTree : public testutil::SimDevice {
protected:
    void SetUp() override {
        SimDevice::SetUp();
        rels_ = dir_ + "/releases";
        v1_ = rels_ + "/v1";
        v2_ = rels_ + "/v2";
        make_release(v1_, 1);
        make_release(v2_, 2);
        pack::BuildOptions bo;
        bo.old_dir = v1_;
        bo.new_dir = v2_;
        bo.output = package_ = rels_ + "/delta.package";
        pack::build_package(bo);
    }
    void TearDown() override {
        if (!HasFailure()) testutil::remove_tree(rels_);
        SimDevice::TearDown();
    }

    // Factory v1, the package handed over, boots until the device settles.
    sim::BootReport road(const std::vector<sim::PlannedCut>& cuts = {}) {
        sim::install_release(dev(), v1_);
        sim::stage_package(dev(), package_);
        sim::BootOptions opt;
        opt.agent_path = FOTA_AGENT_PATH;
        opt.timeout_seconds = 60;
        opt.cuts = cuts;
        return sim::boot_device(dev(), opt);
    }

    std::string differences() const {
        std::string out;
        for (const auto& l : sim::compare_release(dev(), v2_).rootfs_lines) out += l + "\n";
        return out;
    }

    static std::string story(const sim::BootReport& r) {
        std::string s = r.outcome + "\n";
        for (const auto& b : r.boots) s += sim::format_boot(b);
        return s;
    }

    std::string rels_, v1_, v2_, package_;
};

TEST_F(RealTree, TheDevicesOwnDirectoriesGoThroughTheRoadToTheNewRelease) {
    sim::BootReport r = road();
    ASSERT_TRUE(r.settled) << story(r);
    EXPECT_EQ(differences(), "") << story(r);
    EXPECT_TRUE(sim::compare_release(dev(), v2_).equal()) << story(r);
    const std::string diff = std::string(FOTA_SIM_PATH) + " diff " + dev().dir() + " " + v2_ + " > /dev/null";
    EXPECT_EQ(std::system(diff.c_str()), 0) << diff;
    // The agent's cp, chmod and shell ran as the host's; the device's busybox never ran.
    for (const auto& e : sim::read_trace(dev())) EXPECT_NE(e.kind, "exec_refused") << e.line;
    struct stat st;
    ASSERT_EQ(::lstat(dev().host_path("/bin/busybox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(::lstat(dev().host_path("/bin/sh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Each cut comes at another of the first 200 writes of the boot that applies
// the tree delta (boot 3: after the hand-over and the backup to the mirror),
// from the agent itself or the programs it starts; every one resumes to the
// new release.
TEST_F(RealTree, PowerCutsAllAlongTheUpdateResumeToTheNewRelease) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::remove_device_dir(dev().dir());
        dev_.reset(new sim::Device(sim::Device::create(dir_ + "/dev", sim::default_profile())));
        sim::BootReport r = road({{3, 1, sim::PowerCut::at_random_write(seed, 200)}});
        ASSERT_TRUE(r.settled) << story(r);
        ASSERT_GE(r.boots.size(), 3u);
        EXPECT_EQ(r.boots[2].end, sim::BootRecord::End::power_cut) << story(r);
        EXPECT_EQ(differences(), "") << story(r);
    }
}

// The device mounts its own filesystems at /cache, /mnt, /dev, /proc, /sys,
// /tmp and /recovery: a release holds only their mount point directories
// (the road above has them), never content there.
TEST_F(RealTree, ContentBelowTheDevicesOwnMountPointsIsRefused) {
    for (const std::string entry : {"tmp/leftover", "mnt/imagefs/ap_cpuap.bin", "dev/shm/x/y"}) {
        SCOPED_TRACE(entry);
        std::string rel = rels_ + "/bad";
        testutil::remove_tree(rel);
        make_release(rel, 1);
        std::string path = rel + "/rootfs/" + entry;
        ASSERT_TRUE(testutil::make_dirs(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(testutil::write_file(path, "x"));
        sim::remove_device_dir(dev().dir());
        dev_.reset(new sim::Device(sim::Device::create(dir_ + "/dev", sim::default_profile())));
        try {
            sim::install_release(dev(), rel);
            ADD_FAILURE() << "installed";
        } catch (const sim::Error& e) {
            EXPECT_NE(std::string(e.what()).find("rootfs/" + entry + ": the device mounts its own"),
                      std::string::npos)
                << e.what();
        }
    }
    // A link where the device mounts a filesystem is refused the same way.
    std::string rel = rels_ + "/link";
    make_release(rel, 1);
    testutil::remove_tree(rel + "/rootfs/tmp");
    link_to("var/tmp", rel + "/rootfs/tmp");
    EXPECT_THROW(sim::install_release(dev(), rel), sim::Error);
}

}  // namespace
#endif
