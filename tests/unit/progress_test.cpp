// The build's progress on standard error: on a terminal one line rewritten in
// place for the running diffs, the largest of them named; steps on lines of
// their own that never run into the live line; elsewhere whole lines at every
// tenth; warnings in every mode.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"

namespace {

using Mode = pack::ProgressPrinter::Mode;

// What a terminal shows at the end: each \r returns to the line's start.
std::vector<std::string> screen(const std::string& written) {
    std::vector<std::string> lines{""};
    size_t col = 0;
    for (char c : written) {
        std::string& line = lines.back();
        if (c == '\n') {
            lines.push_back("");
            col = 0;
        } else if (c == '\r') {
            col = 0;
        } else {
            if (col < line.size()) line[col] = c;
            else line.push_back(c);
            ++col;
        }
    }
    for (std::string& l : lines) l.erase(l.find_last_not_of(' ') + 1);
    return lines;
}

TEST(Progress, LiveLineNamesTheLargestRunningDiff) {
    std::ostringstream out;
    pack::ProgressPrinter p(&out, Mode::Live);
    p.diff("cpuap", 10, 1000);
    p.diff("uboot", 5, 100);
    p.diff("cpuap", 450, 1000);
    EXPECT_EQ(screen(out.str()), (std::vector<std::string>{"diffing cpuap: 45% of the new image scanned (1 more running)"}));
    p.line("uboot: building bsdiff member");
    EXPECT_EQ(screen(out.str()), (std::vector<std::string>{"uboot: building bsdiff member",
                                                           "diffing cpuap: 45% of the new image scanned (1 more running)"}));
    p.diff("cpuap", 1000, 1000);  // done: the smaller one is what is left
    EXPECT_EQ(screen(out.str()).back(), "diffing uboot: 5% of the new image scanned");
    p.diff("uboot", 100, 100);
    p.finish();
    EXPECT_EQ(screen(out.str()).back(), "");
    EXPECT_EQ(out.str().back(), '\r');
}

TEST(Progress, LinesAtEveryTenthAndWarningsAlways) {
    std::ostringstream lines_out, off_out;
    pack::ProgressPrinter lines(&lines_out, Mode::Lines), off(&off_out, Mode::Off);
    for (pack::ProgressPrinter* p : {&lines, &off}) {
        for (uint64_t scanned = 0; scanned <= 1000; scanned += 50) p->diff("cpuphy", scanned, 1000);
        p->line("cpuphy: 123 bytes");
        p->warning("a downgrade");
    }
    std::string expected;
    for (int pct = 10; pct <= 100; pct += 10) expected += "cpuphy: " + std::to_string(pct) + "% of the new image scanned\n";
    EXPECT_EQ(lines_out.str(), expected + "cpuphy: 123 bytes\nwarning: a downgrade\n");
    EXPECT_EQ(off_out.str(), "warning: a downgrade\n");
}

// Diffs on several threads never tear each other's lines.
TEST(Progress, ThreadsKeepLinesWhole) {
    std::ostringstream out;
    pack::ProgressPrinter p(&out, Mode::Lines);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p, t] {
            const std::string name = "image" + std::to_string(t);
            for (uint64_t s = 0; s <= 100000; s += 1000) p.diff(name, s, 100000);
        });
    for (std::thread& t : threads) t.join();
    std::istringstream in(out.str());
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count)
        EXPECT_TRUE(line.size() > 8 && line.compare(line.size() - 26, 26, "% of the new image scanned") == 0) << line;
    EXPECT_EQ(count, 40u);
}

}  // namespace
