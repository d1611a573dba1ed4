/*
 * Reduces the values of each round to a median and range, judges rows against their limits, and
 * renders them as a text table, a list of misses or JSON. judge has to run on a measured row
 * before the rendering functions or exit_status see it, because they read the stored verdict and
 * do not work it out. A value count of zero means that there is no figure.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>

#include "json_writer.h"

namespace bench {

// Sorts its own copy, so the caller's round order is kept. An even count averages the two middle
// values: 0.7, 0.8, 0.9 and 1.2 give 0.85. Empty input returns with n at 0.
Range summarize(std::vector<double> v) {
    Range r;
    r.n = v.size();
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    r.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    r.min = v.front();
    r.max = v.back();
    return r;
}

// Divides round by round, so a slow spell of the machine that hits both sides of a round largely
// cancels out. Values of 100 and 120 over 500 and 400 give 0.2 and 0.3. Surplus entries of the
// longer list are dropped.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] / b[i]);
    return out;
}

void judge(Row& row) {
    // These verdicts are set by whoever made the row and must survive, as such a row has no
    // figures to judge.
    if (row.verdict == Verdict::failed || row.verdict == Verdict::not_run) return;
    if (row.bound == Bound::none || row.value.n == 0) {
        // Without a bound the row is context even if it is empty; with a bound, having no values
        // counts as a failure.
        row.verdict = row.bound == Bound::none ? Verdict::context : Verdict::failed;
        return;
    }
    // The limit itself passes in both directions, and only the median is judged, not the range.
    const bool ok = row.bound == Bound::at_most ? row.value.median <= row.limit : row.value.median >= row.limit;
    row.verdict = ok ? Verdict::met : Verdict::missed;
}

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::met: return "MET";
        case Verdict::missed: return "MISSED";
        case Verdict::failed: return "FAILED";
        case Verdict::not_run: return "not run";
        case Verdict::context: return "";
    }
    return "";
}

// Rows that are context or were not run leave the status at 0.
int exit_status(const std::vector<Row>& rows) {
    for (const Row& r : rows)
        if (r.verdict == Verdict::missed || r.verdict == Verdict::failed) return 1;
    return 0;
}

namespace {

std::string goal_text(const Row& r) {
    if (r.bound == Bound::none) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %.2f", r.bound == Bound::at_most ? "<=" : ">=", r.limit);
    return buf;
}

// Prints the range only when there is one: "0.850 (0.800-0.900)" for several differing values,
// "0.850" for one value or equal ones.
std::string value_text(const Row& r) {
    if (r.value.n == 0) return "-";
    char buf[64];
    if (r.value.n == 1 || r.value.min == r.value.max)
        std::snprintf(buf, sizeof buf, "%.3f", r.value.median);
    else
        std::snprintf(buf, sizeof buf, "%.3f (%.3f-%.3f)", r.value.median, r.value.min, r.value.max);
    return buf;
}

std::string size_text(double bytes) {
    if (bytes <= 0) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    return buf;
}

}  // namespace

// One line for each missed or failed row, and an empty string when there are none.
std::string misses(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows)
        if (r.verdict == Verdict::missed || r.verdict == Verdict::failed)
            out += std::string(verdict_name(r.verdict)) + ": " + r.goal + " on " + r.subject + ": " + value_text(r) +
                   (r.bound == Bound::none ? "" : ", goal " + goal_text(r)) +
                   (r.detail.empty() ? "" : " [" + r.detail + "]") + "\n";
    return out;
}

std::string table(const std::vector<Row>& rows) {
    size_t w_goal = 4, w_subject = 7, w_value = 5;
    for (const Row& r : rows) {
        w_goal = std::max(w_goal, r.goal.size());
        // The 3 is for the space and the two parentheses put around the size below.
        w_subject = std::max(w_subject, r.subject.size() + size_text(r.new_bytes).size() + 3);
        w_value = std::max(w_value, value_text(r).size());
    }
    std::string out;
    char line[1024];
    auto add = [&](const std::string& g, const std::string& s, const std::string& v, const std::string& goal,
                   const std::string& verdict, const std::string& detail) {
        // A row longer than the buffer is cut at 1023 characters.
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-*s  %-8s  %-7s  %s", static_cast<int>(w_goal), g.c_str(),
                      static_cast<int>(w_subject), s.c_str(), static_cast<int>(w_value), v.c_str(), goal.c_str(),
                      verdict.c_str(), detail.c_str());
        std::string l = line;
        // Removes the padding left by empty last columns. On a line of spaces only, npos + 1 wraps
        // to 0 and the whole line goes.
        l.erase(l.find_last_not_of(' ') + 1);
        out += l + "\n";
    };
    add("goal", "subject", "ratio (median, min-max)", "target", "verdict", "figures");
    for (const Row& r : rows) {
        std::string subject = r.subject;
        if (r.new_bytes > 0) subject += " (" + size_text(r.new_bytes) + ")";
        add(r.goal, subject, value_text(r), goal_text(r), verdict_name(r.verdict), r.detail);
    }
    return out;
}

std::string json(const std::vector<Row>& rows, const std::string& set_name, int rounds) {
    fota_json::JsonWriter w;
    w.begin_object().key("set").value(set_name).key("rounds").value(rounds);
    w.key("units").value("each row's rounds: times in ms, peak memory in KiB, patch sizes in bytes");
    w.key("rows").begin_array();
    for (const Row& r : rows) {
        w.begin_object().key("goal").value(r.goal).key("subject").value(r.subject);
        w.key("new_bytes").value(static_cast<int64_t>(r.new_bytes));
        w.key("median").value(r.value.median).key("min").value(r.value.min).key("max").value(r.value.max);
        w.key("n").value(static_cast<int64_t>(r.value.n));
        w.key("bound").value(r.bound == Bound::at_most ? "<=" : r.bound == Bound::at_least ? ">=" : "");
        // Writes null so that a reader cannot take the unused limit for a real goal.
        if (r.bound == Bound::none) w.key("limit").null();
        else w.key("limit").value(r.limit);
        // verdict_name gives an empty string for context, which suits the table; here the verdict
        // is spelled out.
        w.key("verdict").value(r.verdict == Verdict::context ? "context" : verdict_name(r.verdict));
        // Inside a row, "rounds" is an object of named value lists, while the top-level "rounds"
        // is a number.
        w.key("detail").value(r.detail).key("rounds").begin_object();
        for (const auto& [name, values] : r.rounds) {
            w.key(name).begin_array();
            for (double v : values) w.value(v);
            w.end_array();
        }
        w.end_object().end_object();
    }
    w.end_array().end_object();
    return w.text() + "\n";
}

}  // namespace bench
