// The bench's figures and verdicts: medians and ranges of per-round ratios,
// one row per goal, MET or MISSED, the table, the JSON and the exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Range {
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};

// Median (the mean of the middle two for an even count), min and max; n == 0
// when `v` is empty.
Range summarize(std::vector<double> v);

// a[i] / b[i] for every round both have.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b);

enum class Bound { at_most, at_least, none };

enum class Verdict {
    met,
    missed,
    failed,   // the measured program failed or gave a wrong result
    not_run,  // left out of this run (bench-quick, a pair that could not be fetched)
    context,  // a figure without a goal
};

struct Row {
    std::string goal;  // "applier time / bspatch"
    std::string subject;  // the pair or the package
    double new_bytes = 0;  // size of what the subject is about (the new file, the package)
    Range value;  // the judged figure is value.median
    Bound bound = Bound::none;
    double limit = 0;
    std::string detail;  // absolute figures, as context
    // Every round's raw figures by name ("ours_ms", "peer_kib", ...), for the JSON.
    std::vector<std::pair<std::string, std::vector<double>>> rounds;
    Verdict verdict = Verdict::context;
};

// MET when the median lies within the limit, MISSED otherwise; rows that
// failed, were not run or have no bound keep their verdict.
void judge(Row& row);

const char* verdict_name(Verdict v);

// 1 when any row is MISSED or FAILED, else 0.
int exit_status(const std::vector<Row>& rows);

// The lines naming each missed or failed goal ("" when none).
std::string misses(const std::vector<Row>& rows);

std::string table(const std::vector<Row>& rows);

std::string json(const std::vector<Row>& rows, const std::string& set_name, int rounds);

}  // namespace bench
