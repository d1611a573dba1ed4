// The bench's own arithmetic and verdicts, and the launcher's peak memory:
// a child that touches N MiB reports about N MiB, not its parent's size.
//   bench_stats_test                 the tests
//   bench_stats_test --touch N CODE  (as the measured child) touches N MiB, exits CODE
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_parse.h"
#include "measure.h"
#include "stats.h"

using namespace bench;

namespace {

std::string self_path;

TEST(Summarize, MedianMinMax) {
    struct Case {
        std::vector<double> v;
        double median, min, max;
    } cases[] = {
        {{3}, 3, 3, 3},
        {{5, 1, 3}, 3, 1, 5},
        {{4, 1, 3, 2}, 2.5, 1, 4},  // even count: the mean of the middle two
        {{0.9, 0.7, 1.4, 0.8, 0.75, 0.85, 0.8}, 0.8, 0.7, 1.4},
    };
    for (const Case& c : cases) {
        const Range r = summarize(c.v);
        EXPECT_DOUBLE_EQ(r.median, c.median);
        EXPECT_DOUBLE_EQ(r.min, c.min);
        EXPECT_DOUBLE_EQ(r.max, c.max);
        EXPECT_EQ(r.n, c.v.size());
    }
    EXPECT_EQ(summarize({}).n, 0u);
}

TEST(Ratios, PerRoundNotOfMedians) {
    // The median of per-round ratios differs from the ratio of medians when a
    // load falls on one round of both sides.
    const std::vector<double> ours = {1, 2, 10}, peer = {2, 4, 20};
    const std::vector<double> r = ratios(ours, peer);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_DOUBLE_EQ(summarize(r).median, 0.5);
    EXPECT_DOUBLE_EQ(summarize(r).max, 0.5);
    EXPECT_EQ(ratios({1, 2, 3}, {1}).size(), 1u);
}

Row row(Bound b, double limit, std::vector<double> v, Verdict given = Verdict::context) {
    Row r;
    r.goal = "applier time / bspatch";
    r.subject = "libc";
    r.bound = b;
    r.limit = limit;
    r.value = summarize(std::move(v));
    r.verdict = given;
    return r;
}

TEST(Judge, Verdicts) {
    struct Case {
        Row r;
        Verdict want;
    } cases[] = {
        {row(Bound::at_most, 0.85, {0.85}), Verdict::met},  // at the limit
        {row(Bound::at_most, 0.85, {0.86}), Verdict::missed},
        {row(Bound::at_most, 0.85, {0.5, 0.9, 0.9}), Verdict::missed},  // the median, not the best round
        {row(Bound::at_least, 3, {3.2}), Verdict::met},
        {row(Bound::at_least, 3, {2.9}), Verdict::missed},
        {row(Bound::none, 0, {7}), Verdict::context},
        {row(Bound::at_most, 1, {}), Verdict::failed},  // no figure at all is not a pass
        {row(Bound::at_most, 1, {0.1}, Verdict::failed), Verdict::failed},
        {row(Bound::at_most, 1, {}, Verdict::not_run), Verdict::not_run},
    };
    for (Case& c : cases) {
        judge(c.r);
        EXPECT_EQ(verdict_name(c.r.verdict), std::string(verdict_name(c.want))) << c.r.value.median;
    }
}

TEST(ExitStatus, MissedOrFailedFails) {
    std::vector<Row> rows = {row(Bound::at_most, 1, {0.5}), row(Bound::none, 0, {2}),
                             row(Bound::at_most, 1, {}, Verdict::not_run)};
    for (Row& r : rows) judge(r);
    EXPECT_EQ(exit_status(rows), 0);
    EXPECT_EQ(misses(rows), "");

    rows.push_back(row(Bound::at_least, 3, {2.5}));
    rows.back().subject = "kernel modules";
    judge(rows.back());
    EXPECT_EQ(exit_status(rows), 1);
    EXPECT_NE(misses(rows).find("MISSED: applier time / bspatch on kernel modules: 2.500, goal >= 3.00"),
              std::string::npos)
        << misses(rows);

    std::vector<Row> failed = {row(Bound::at_most, 1, {0.2}, Verdict::failed)};
    judge(failed[0]);
    EXPECT_EQ(exit_status(failed), 1);
    EXPECT_NE(misses(failed).find("FAILED"), std::string::npos);
}

TEST(Output, TableAndJsonCarryEveryRow) {
    std::vector<Row> rows = {row(Bound::at_most, 0.85, {0.8, 0.9, 0.7}), row(Bound::at_most, 1.05, {1.2})};
    rows[1].goal = "applier memory / bspatch";
    rows[1].rounds = {{"ours", {12.5, 13}}, {"peer", {10, 10}}};
    for (Row& r : rows) judge(r);
    const std::string t = table(rows);
    EXPECT_NE(t.find("0.800 (0.700-0.900)"), std::string::npos) << t;
    EXPECT_NE(t.find("MET"), std::string::npos) << t;
    EXPECT_NE(t.find("MISSED"), std::string::npos) << t;

    const JsonValue j = JsonReader::parse(json(rows, "quick", 7));
    EXPECT_EQ(j["set"].s, "quick");
    ASSERT_EQ(j["rows"].items.size(), 2u);
    EXPECT_EQ(j["rows"][0]["verdict"].s, "MET");
    EXPECT_DOUBLE_EQ(j["rows"][0]["min"].n, 0.7);
    EXPECT_EQ(j["rows"][1]["verdict"].s, "MISSED");
    EXPECT_DOUBLE_EQ(j["rows"][1]["rounds"]["ours"][1].n, 13);
}

std::string launcher() {
    const std::string dir = self_path.substr(0, self_path.rfind('/') + 1);
    return dir + FOTA_BENCH_LAUNCHER_NAME;
}

Command toucher(int mib, int code) { return {{self_path, "--touch", std::to_string(mib), std::to_string(code)}, "", ""}; }

TEST(Launcher, PeakIsTheChildsNotTheParents) {
    // This process holds 256 MiB while it starts the launcher with posix_spawn.
    std::vector<char> big(256u << 20);
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = 1;

    const Measure small = measure(launcher(), toucher(0, 0));
    ASSERT_EQ(small.status, 0);
    EXPECT_LT(small.peak_kib, 32 * 1024);

    const Measure m = measure(launcher(), toucher(64, 0));
    ASSERT_EQ(m.status, 0);
    EXPECT_GE(m.peak_kib, 64 * 1024);
    EXPECT_LT(m.peak_kib, (64 + 32) * 1024);
    EXPECT_GT(m.seconds, 0);
    EXPECT_NE(big[4096], 0);
}

TEST(Launcher, ExitStatusAndFailedRounds) {
    EXPECT_EQ(measure(launcher(), toucher(1, 3)).status, 3);
    EXPECT_EQ(measure(launcher(), {{"/nonexistent/program"}, "", ""}).status, 127);

    // A failing side stops the rounds; nothing of them counts as measured.
    const auto m = alternate(launcher(), {toucher(1, 0), toucher(1, 4)}, 7, "test");
    EXPECT_FALSE(all_ok(m, 7));
    EXPECT_EQ(m[1].back().status, 4);
    EXPECT_TRUE(all_ok(alternate(launcher(), {toucher(1, 0), toucher(1, 0)}, 7, "test"), 7));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--touch") == 0) {
        const size_t bytes = static_cast<size_t>(std::atoi(argv[2])) << 20;
        volatile char* p = static_cast<char*>(std::malloc(bytes + 1));
        for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
        return std::atoi(argv[3]);
    }
    // Inside the simulated device the program runs through the host's loader,
    // so its own path is the one it was started by.
    self_path = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
