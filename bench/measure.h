// Whole-process measurements through the launcher (fota_launch): one program
// at a time, pinned, and rounds that alternate the programs compared.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Measure {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;  // exit status; 128 + signal; -1 when it could not be started
};

struct Command {
    std::vector<std::string> argv;
    std::string cpus;    // taskset's CPU list; "" keeps the caller's affinity
    std::string stdout_file;  // where the program's output goes; "" is /dev/null
};

// Runs `cmd` under the launcher at `launcher` and returns its figures.
Measure measure(const std::string& launcher, const Command& cmd);

// `rounds` rounds of every command, the order rotated each round so that
// neither side always runs first; result[c][r] is command c in round r.
// `progress` names the rounds on standard error. Stops at the first run
// that fails (its status is in the last figure).
std::vector<std::vector<Measure>> alternate(const std::string& launcher, const std::vector<Command>& cmds,
                                            int rounds, const std::string& progress);

// True when every figure of every command exited 0 in all `rounds`.
bool all_ok(const std::vector<std::vector<Measure>>& m, int rounds);

// Wall times in milliseconds, peaks in KiB.
std::vector<double> ms_of(const std::vector<Measure>& m);
std::vector<double> kib_of(const std::vector<Measure>& m);

}  // namespace bench
