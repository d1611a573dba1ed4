// Whole roads on the simulated device: the demo's releases v1, v2 and v3,
// the packages v1 to v2 and v2 to v3, and the device at the start of each
// road, made once per test program; each run boots a copy of a start.
// Header only: unit tests do not link the simulator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "boot_model.h"
#include "boot_release.h"
#include "device.h"

namespace road {

inline void run_or_fail(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The boot report in words, for failure messages.
inline std::string story(const sim::BootReport& r) {
    std::string s = r.outcome + (r.bricked.empty() ? "" : "\nbricked: " + r.bricked) + "\n";
    for (const auto& b : r.boots) s += sim::format_boot(b);
    return s;
}

struct Roads {
    std::string dir, release[4], package[3], start[3];

    // The releases, packages and starts in a new directory under /tmp.
    void make() {
        char tmpl[] = "/tmp/road.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string profile = std::string(FOTA_SOURCE_DIR) + "/profile/default.profile";
        for (int g = 1; g <= 3; ++g) {
            release[g] = dir + "/v" + std::to_string(g);
            run_or_fail(std::string(FOTA_MAKE_RELEASE_PATH) + " " + release[g] + " " + std::to_string(g) +
                        " --profile " + profile + " --agent " + FOTA_AGENT_PATH + " > /dev/null");
        }
        for (int g = 1; g <= 2; ++g) {
            package[g] = dir + "/p" + std::to_string(g) + std::to_string(g + 1);
            run_or_fail(std::string(FOTA_PACK_PATH) + " build " + release[g] + " " + release[g + 1] + " -o " +
                        package[g] + " -q > /dev/null");
        }
        // The first road starts at the factory; the second where the first ends.
        start[1] = dir + "/start1";
        sim::install_release(sim::Device::create(start[1], sim::default_profile()), release[1]);
        start[2] = dir + "/start2";
        run_or_fail("cp -a " + start[1] + " " + start[2]);
        sim::BootReport first = boot(start[2], 1);
        ASSERT_TRUE(first.settled && first.update == sim::UpdateResult::succeeded) << story(first);
    }
    void remove() const {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // A copy of road's start at `device_dir`.
    void copy_start(int road, const std::string& device_dir) const {
        run_or_fail("rm -rf " + device_dir + " && cp -a " + start[road] + " " + device_dir);
    }

    // Hands the road's package to the device and boots it until it settles.
    sim::BootReport boot(const std::string& device_dir, int road, sim::BootOptions opt = {}) const {
        sim::Device dev = sim::Device::open(device_dir);
        sim::stage_package(dev, package[road]);
        opt.agent_path = FOTA_AGENT_PATH;
        opt.recovery_agent = sim::RecoveryAgent::installed;
        opt.timeout_seconds = 60;
        for (int g = 1; g <= 3; ++g) opt.known_releases.push_back(release[g]);
        return sim::boot_device(dev, opt);
    }

    // What of `release_dir` the device does not hold, one line each.
    static std::string differences(const std::string& device_dir, const std::string& release_dir) {
        sim::ReleaseDiff d = sim::compare_release(sim::Device::open(device_dir), release_dir);
        std::string lines;
        for (const auto& i : d.images)
            if (!i.equal) lines += i.image + ": " + i.detail + "\n";
        for (const auto& l : d.rootfs_lines) lines += l + "\n";
        return lines;
    }

    // The device settled unbricked holding exactly the road's new release,
    // or exactly its old one after a failure it reported.
    void expect_one_release(int road, const std::string& device_dir, const sim::BootReport& r) const {
        ASSERT_TRUE(r.bricked.empty()) << story(r);
        ASSERT_TRUE(r.settled) << story(r);
        bool ok = r.update == sim::UpdateResult::succeeded;
        if (!ok) {
            EXPECT_EQ(r.update, sim::UpdateResult::failed) << "no outcome reported\n" << story(r);
        }
        const std::string& expected = release[ok ? road + 1 : road];
        EXPECT_EQ(differences(device_dir, expected), "") << "not " << expected << "\n" << story(r);
    }
};

// A test suite whose tests share one set of roads; each run gets a device
// directory of its own.
class RoadTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        roads_ = new Roads;
        roads_->make();
    }
    static void TearDownTestSuite() {
        if (!::testing::UnitTest::GetInstance()->Failed()) roads_->remove();
        delete roads_;
        roads_ = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(roads_->start[2].empty()) << "the roads could not be made"; }

    static const Roads& roads() { return *roads_; }
    // A new directory for a device of this test, below the roads' directory.
    std::string device_dir() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        return roads_->dir + "/run-" + name + "-" + std::to_string(++runs_);
    }

private:
    static inline Roads* roads_ = nullptr;
    int runs_ = 0;
};

}  // namespace road
