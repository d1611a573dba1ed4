// Power cuts all along the whole road, twice: v1 to v2, then v2 to v3, the
// main system's commands and every boot included. Each run is cut at one
// write point (a write call, a page of a partition write, an erase block)
// counted in the uncut road, in the model where every returned write is kept
// and in the one where unsynced data is lost; then runs with two and three
// cuts. Every run must end with the device holding exactly the new release,
// or exactly the old one after a reported failure: never a stall without a
// report, never a torn image at power-on, except where no software can help:
// "kloader" has no second copy the boot ROM could read, so a cut inside its
// erase or program leaves it torn. Those cuts are counted and shown, and no
// other image may ever be found torn.
//
// FOTA_SWEEP_STRIDE=1 cuts at every point (make sweep); by default every
// 25th, which keeps the suite within its time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "road_fixture.h"

namespace {

const int kChunks = 4;  // instances per road and model, so shards run side by side

uint64_t stride() {
    const char* s = std::getenv("FOTA_SWEEP_STRIDE");
    uint64_t v = s != nullptr ? std::strtoull(s, nullptr, 10) : 0;
    return v > 0 ? v : 25;
}

class RoadSweep : public road::RoadTest {
protected:
    // Write points of each command of the uncut road.
    struct StepPoints {
        int boot, step;
        uint64_t points;
    };
    std::vector<StepPoints> uncut_points(int road) {
        std::string dir = device_dir();
        roads().copy_start(road, dir);
        sim::BootReport r = roads().boot(dir, road);
        EXPECT_EQ(r.update, sim::UpdateResult::succeeded) << road::story(r);
        roads().expect_one_release(road, dir, r);
        std::vector<StepPoints> out;
        for (const auto& b : r.boots)
            for (size_t s = 0; s < b.steps.size(); ++s)
                out.push_back({b.number, static_cast<int>(s + 1), b.steps[s].result.points});
        std::system(("rm -rf " + dir).c_str());
        return out;
    }

    // Runs the road with the cuts. The first must come; gives back how many
    // came (a later one may find its boot otherwise than the plan guessed).
    // A torn kloader is counted in kloader_torn_, not failed.
    int cut_road(int road, const std::vector<sim::PlannedCut>& cuts, bool lossy, const std::string& what) {
        SCOPED_TRACE(what);
        std::string dir = device_dir();
        roads().copy_start(road, dir);
        sim::BootOptions opt;
        opt.cuts = cuts;
        opt.lose_unsynced = lossy;
        sim::BootReport r = roads().boot(dir, road, opt);
        int came = 0;
        for (size_t i = 0; i < cuts.size(); ++i) {
            bool this_came = false;
            for (const auto& b : r.boots)
                if (b.number == cuts[i].boot && cuts[i].step <= static_cast<int>(b.steps.size())) {
                    const sim::StepRecord& s = b.steps[cuts[i].step - 1];
                    this_came = s.cut_planned && s.result.power_cut;
                }
            if (i == 0) {
                EXPECT_TRUE(this_came) << "the cut never came\n" << road::story(r);
            }
            came += this_came ? 1 : 0;
        }
        if (r.bricked.rfind("kloader (mtd2)", 0) == 0) {
            ++kloader_torn_;
        } else {
            roads().expect_one_release(road, dir, r);
        }
        if (!HasFailure()) std::system(("rm -rf " + dir).c_str());
        return came;
    }

    int kloader_torn_ = 0;
};

struct SweepCase {
    int road;  // 1: v1 to v2, 2: v2 to v3
    bool lossy;
    int chunk;
};

class EveryPoint : public RoadSweep, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(EveryPoint, EndsWithExactlyOneRelease) {
    const SweepCase c = GetParam();
    const uint64_t every = stride();
    uint64_t index = 0, cut = 0;
    for (const StepPoints& s : uncut_points(c.road)) {
        for (uint64_t k = 1; k <= s.points; k += every, ++index) {
            if (index % kChunks != static_cast<uint64_t>(c.chunk)) continue;
            cut_road(c.road, {{s.boot, s.step, sim::PowerCut::at_write_point(k)}}, c.lossy,
                     "boot " + std::to_string(s.boot) + " command " + std::to_string(s.step) + " point " +
                         std::to_string(k));
            ++cut;
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(cut, 0u) << "no write point in the road";
    std::printf("%llu cuts, %d inside kloader's erase or program (torn: no second copy)\n",
                static_cast<unsigned long long>(cut), kloader_torn_);
}

std::vector<SweepCase> sweep_cases() {
    std::vector<SweepCase> v;
    for (int road : {1, 2})
        for (bool lossy : {false, true})
            for (int chunk = 0; chunk < kChunks; ++chunk) v.push_back({road, lossy, chunk});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Road, EveryPoint, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& i) {
                             return "v" + std::to_string(i.param.road) + "to" + std::to_string(i.param.road + 1) +
                                    (i.param.lossy ? "_unsynced_lost" : "_clean") + "_part" +
                                    std::to_string(i.param.chunk + 1);
                         });

// Cut again in the run that resumes after a cut: the first cut at a point
// of the uncut road, each next one early in the boot that follows (its
// start-up writes and first records), drawn from a fixed sequence.
class SeveralCuts : public RoadSweep, public ::testing::WithParamInterface<int> {};

TEST_P(SeveralCuts, EachResumedRunCutAgainStillEndsExact) {
    const int cuts = GetParam();
    for (int road : {1, 2}) {
        std::vector<StepPoints> steps = uncut_points(road);
        ASSERT_FALSE(steps.empty());
        uint64_t x = 88172645463325252ull + static_cast<uint64_t>(cuts * 7 + road);
        auto draw = [&x](uint64_t n) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            return 1 + x % n;
        };
        int all_came = 0;
        for (int run = 0; run < 6; ++run) {
            const StepPoints& s = steps[draw(steps.size()) - 1];
            if (s.points == 0) continue;
            std::vector<sim::PlannedCut> plan{{s.boot, s.step, sim::PowerCut::at_write_point(draw(s.points))}};
            for (int more = 1; more < cuts; ++more)
                plan.push_back({plan.back().boot + 1, 1, sim::PowerCut::at_write_point(draw(40))});
            std::string what = "road " + std::to_string(road) + ", cuts at";
            for (const auto& p : plan)
                what += " " + std::to_string(p.boot) + ":" + std::to_string(p.step) + ":" + std::to_string(p.cut.point);
            if (cut_road(road, plan, run % 2 == 1, what) == cuts) ++all_came;
            if (HasFailure()) return;
        }
        EXPECT_GT(all_came, 0) << "no run of road " << road << " had all its " << cuts << " cuts";
    }
}

INSTANTIATE_TEST_SUITE_P(Road, SeveralCuts, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "_cuts"; });

}  // namespace
