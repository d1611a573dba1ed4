// What flash does to an update besides a clean cut, on the whole road: blocks
// of the boot partitions that go bad during the update, cuts that lose what
// was not synced right after a record says an image is done, and cuts all
// through the writing of the recovery kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fota/paths.h"
#include "fs_util.h"
#include "road_fixture.h"

namespace {

class FlashStories : public road::RoadTest {
public:
    // A copy of the start of `road` to run on.
    std::string new_device(int road) {
        std::string dir = device_dir();
        roads().copy_start(road, dir);
        return dir;
    }
    // The console of every command of the road.
    static std::string consoles(const std::string& dir) {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/.sim/boot"))
            if (e.path().extension() == ".out") all += testutil::read_file(e.path().string());
        return all;
    }

    // Boots and commands of the uncut road 1 that run "update_system".
    std::vector<std::pair<int, int>> update_system_steps() {
        std::string dir = device_dir();
        roads().copy_start(1, dir);
        sim::BootReport r = roads().boot(dir, 1);
        std::vector<std::pair<int, int>> out;
        for (const auto& b : r.boots)
            for (size_t s = 0; s < b.steps.size(); ++s)
                if (b.steps[s].command == "update_system") out.push_back({b.number, static_cast<int>(s + 1)});
        EXPECT_FALSE(out.empty()) << road::story(r);
        return out;
    }

    // Cuts each of those commands right after its Nth write to `path`, N from
    // 1 by `every` until a run writes it fewer times, unsynced data lost each
    // time.
    void cut_after_writes_to(const std::string& path, uint64_t every) {
        int cuts = 0;
        for (auto [boot, step] : update_system_steps()) {
            for (uint64_t n = 1;; n += every) {
                SCOPED_TRACE(path + " write " + std::to_string(n) + " in boot " + std::to_string(boot));
                std::string dir = device_dir();
                roads().copy_start(1, dir);
                sim::BootOptions opt;
                opt.cuts = {{boot, step, sim::PowerCut::after_nth_write(path, n)}};
                opt.lose_unsynced = true;
                sim::BootReport r = roads().boot(dir, 1, opt);
                bool came = false;
                for (const auto& b : r.boots)
                    if (b.number == boot && step <= static_cast<int>(b.steps.size()))
                        came = b.steps[step - 1].result.power_cut;
                roads().expect_one_release(1, dir, r);
                EXPECT_EQ(r.update, sim::UpdateResult::succeeded) << road::story(r);
                if (HasFailure()) return;
                if (!came) break;
                ++cuts;
            }
        }
        EXPECT_GT(cuts, 0) << "no run wrote " << path;
    }

};

// A record that says an image is done must find the image's writes on
// flash: the root filesystem's files, the new image files, their names.
TEST_F(FlashStories, EveryRecordCutWithUnsyncedDataLostResumesToTheNewRelease) {
    cut_after_writes_to(FOTA_PART_UPDATED_FLAG_PATH ".tmp", 1);
}

// The recovery kernel is replaced through a file beside it and a rename: no
// cut while it is written (at every fifth of its writes) leaves a torn kernel
// for the recovery boot.
TEST_F(FlashStories, CutsWhileTheRecoveryKernelIsWrittenNeverTearIt) {
    cut_after_writes_to("/mnt/imagefs/ap_recovery.bin.new", 5);
}

// Road 1 with `block` of partition `mtd` failing its first erase and bad from
// then on; the agent must have tried to put `image` back from its backup.
sim::BootReport road_with_a_block_going_bad(FlashStories& t, int mtd, int64_t block, const std::string& image,
                                            std::string& dir) {
    dir = t.new_device(1);
    sim::BootOptions opt;
    sim::BlockFailure f;
    f.mtd = mtd;
    f.block = block;
    opt.block_failures = {f};
    sim::BootReport r = t.roads().boot(dir, 1, opt);
    std::string out = FlashStories::consoles(dir);
    EXPECT_NE(out.find(image + " was erased but not written: restoring it from its backup"), std::string::npos) << out;
    return r;
}

// A block of the boot loader that goes bad at its erase: the agent puts the
// old boot loader back from the mirror and fails the update. The block stays
// bad, so that copy fails too, and "uboot" is left torn; the boot ROM then
// starts the mirror, which still holds the old boot loader: the device boots
// on, with the failure reported.
TEST_F(FlashStories, ABootLoaderBlockGoingBadFailsTheUpdateAndTheMirrorBoots) {
    std::string dir;
    sim::BootReport r = road_with_a_block_going_bad(*this, 0, 2, "uboot", dir);
    EXPECT_TRUE(r.bricked.empty()) << road::story(r);
    EXPECT_TRUE(r.settled) << road::story(r);
    EXPECT_EQ(r.update, sim::UpdateResult::failed) << road::story(r);
    std::vector<unsigned char> mirror = sim::Device::open(dir).read_partition(1);
    std::string old = testutil::read_file(roads().release[1] + "/uboot.bin");
    EXPECT_EQ(std::string(mirror.begin(), mirror.begin() + static_cast<long>(old.size())), old);
}

// A block of kloader that goes bad at its erase: kloader has no second copy a
// boot ROM could read. The agent tries to put the old one back from its copy
// in /cache, the bad block fails that too, and the simulator reports the
// device bricked (never "settled").
TEST_F(FlashStories, AKloaderBlockGoingBadIsReportedAsABrick) {
    std::string dir;
    sim::BootReport r = road_with_a_block_going_bad(*this, 2, 1, "kloader", dir);
    EXPECT_FALSE(r.settled) << road::story(r);
    EXPECT_EQ(r.bricked.rfind("kloader (mtd2)", 0), 0u) << road::story(r);
}

}  // namespace
