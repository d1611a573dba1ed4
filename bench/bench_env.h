// What the bench's sections share: the programs of this build, where files
// go, the pinning, and the rows collected so far.
#pragma once

#include <string>
#include <vector>

#include "measure.h"
#include "stats.h"

namespace bench {

struct Env {
    std::string launcher, pack, applier, bz_streams, package_tool, sim, agent, self;
    std::string source_dir;  // bench/ of the source tree (pairs.sh, chart.gp)
    std::string cache, work;  // pair cache; scratch files (on /dev/shm when there is one)
    std::string cpu, cpus;  // one core; the cores of the multi-core runs
    int cpus_count = 1;
    int rounds = 7;
    bool quick = false;
    std::vector<Row> rows;
};

struct Pair {
    std::string label, old_path, new_path;
    double new_bytes = 0;
};

// A row of `goal` on `subject` from per-round figures: the ratio ours/peer of
// each round, median and range.
Row ratio_row(const std::string& goal, const std::string& subject, double bytes, const std::vector<double>& ours,
              const std::vector<double>& peer, Bound bound, double limit, const std::string& detail);
Row failed_row(const std::string& goal, const std::string& subject, double bytes, const std::string& why);
Row not_run_row(const std::string& goal, const std::string& subject, const std::string& why);
void add_row(Env& env, Row row);

// The output of a command line run by the shell (its exit status in *status).
std::string shell_output(const std::string& cmd, int* status = nullptr);
std::string quoted(const std::string& s);
double file_bytes(const std::string& path);
bool same_file(const std::string& a, const std::string& b);
double median_of(const std::vector<double>& v);
std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The sections; each adds its rows to env.rows.
void patch_rows(Env& env, const std::vector<Pair>& pairs);
void verify_rows(Env& env);
// Inside a simulated device: alternating rounds of the commands after
// "--" separated by ":", one "COMMAND ROUND SECONDS KIB STATUS" line each.
int inner_rounds(int argc, char** argv);

}  // namespace bench
