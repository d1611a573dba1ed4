/*
 * Turns measured figures into rows and runs the shell commands the bench needs. A row is built
 * with its figures and bound, or with a preset verdict and a reason in detail. add_row then passes
 * it to judge, echoes it on standard error and appends it to env.rows, so rows keep the order in
 * which they were added. Paths placed in a command line go through quoted first, as same_file does
 * for cmp.
 */
#include "bench_env.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>

namespace bench {

Row ratio_row(const std::string& goal, const std::string& subject, double bytes, const std::vector<double>& ours,
              const std::vector<double>& peer, Bound bound, double limit, const std::string& detail) {
    Row r;
    r.goal = goal;
    r.subject = subject;
    r.new_bytes = bytes;
    r.value = summarize(ratios(ours, peer));
    r.bound = bound;
    r.limit = limit;
    r.detail = detail;
    r.rounds = {{"ours", ours}, {"peer", peer}};
    return r;
}

Row failed_row(const std::string& goal, const std::string& subject, double bytes, const std::string& why) {
    Row r;
    r.goal = goal;
    r.subject = subject;
    r.new_bytes = bytes;
    r.detail = why;
    r.verdict = Verdict::failed;
    return r;
}

Row not_run_row(const std::string& goal, const std::string& subject, const std::string& why) {
    Row r;
    r.goal = goal;
    r.subject = subject;
    r.detail = why;
    r.verdict = Verdict::not_run;
    return r;
}

void add_row(Env& env, Row row) {
    judge(row);
    std::fprintf(stderr, "bench: %s on %s: %.3f %s\n", row.goal.c_str(), row.subject.c_str(), row.value.median,
                 verdict_name(row.verdict));
    env.rows.push_back(std::move(row));
}

std::string shell_output(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    // A shell ended by a signal gives -1, like a failed popen, so a test for a nonzero status
    // covers both.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so it closes, escapes and reopens:
    // a'b becomes 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double file_bytes(const std::string& path) {
    struct stat st;
    // A missing file counts as 0 bytes.
    return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

bool same_file(const std::string& a, const std::string& b) {
    int status = 0;
    shell_output("cmp -s " + quoted(a) + " " + quoted(b), &status);
    // cmp also exits nonzero when it cannot read a file, so a missing output counts as different.
    return status == 0;
}

double median_of(const std::vector<double>& v) { return summarize(v).median; }

std::string printf_text(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace bench
