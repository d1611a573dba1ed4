// `make bench`: every program of the tree timed as a whole process against its
// peer on real file pairs, in alternating pinned rounds, with one table of
// goals and verdicts on standard output, results.json and ratios.png in the
// output directory, and exit status 1 when a goal is missed.
//   fota_bench [--quick] [--out DIR]
// Environment: FOTA_BENCH_CACHE (pair cache, default
// ${XDG_CACHE_HOME:-$HOME/.cache}/wep_fota_bench), FOTA_BENCH_ROUNDS (>= 7),
// FOTA_BENCH_CPU (the one core), FOTA_BENCH_CPUS (the cores of multi-core runs).
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bench_env.h"

namespace {

using namespace bench;

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// taskset's list syntax ("3", "8-15", "1,4-6"): how many cores it names.
int cpu_count(const std::string& list) {
    // For "1,4-6" the part "1" fills one number and adds 1, and "4-6" fills two and adds 6 - 4 + 1
    // = 3, which makes 4.
    int n = 0;
    std::istringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        int a = 0, b = 0;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) n += b - a + 1;
        else n += 1;
    }
    return n;
}

// The last core we may run on, and the last eight (fewer where there are fewer).
void pick_cpus(Env& env) {
    cpu_set_t set;
    std::vector<int> ours;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) ours.push_back(c);
    // When the affinity call fails, core 0 stands in, so that ours.back() below has an element to
    // return.
    if (ours.empty()) ours.push_back(0);
    std::string many;
    // With cores 0 to 11 the loop starts at index 4 and yields "4,5,6,7,8,9,10,11". The size test
    // keeps the unsigned subtraction from wrapping when there are fewer than eight.
    for (size_t i = ours.size() > 8 ? ours.size() - 8 : 0; i < ours.size(); ++i)
        many += (many.empty() ? "" : ",") + std::to_string(ours[i]);
    env.cpu = env_or("FOTA_BENCH_CPU", std::to_string(ours.back()));
    env.cpus = env_or("FOTA_BENCH_CPUS", many);
    // Counted from the final list, so an override through FOTA_BENCH_CPUS changes the count as
    // well.
    env.cpus_count = cpu_count(env.cpus);
}

std::vector<Pair> fetch_pairs(Env& env) {
    std::fprintf(stderr, "bench: pairs in %s\n", env.cache.c_str());
    int status = 0;
    std::istringstream lines(shell_output(quoted(env.source_dir + "/pairs.sh") + " " + quoted(env.cache) + " " +
                                              (env.quick ? "quick" : "full"),
                                          &status));
    std::vector<Pair> pairs;
    for (std::string line; std::getline(lines, line);) {
        // A line holds label, old path and new path separated by tabs; lines with fewer than two
        // tabs are skipped.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        Pair p{line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1), 0};
        p.new_bytes = file_bytes(p.new_path);
        pairs.push_back(p);
    }
    // A failing script adds a failed row, yet the pairs it did print are still returned.
    if (status != 0) add_row(env, failed_row("the pairs from Debian's registry", env.cache, 0, "a pair is missing"));
    return pairs;
}

// "WHAT ratio M (median of N alternating pairs, range A-B" of update_bench's lines.
bool ratio_line(const std::string& text, const std::string& what, Range* r) {
    const size_t at = text.find(what + " ratio ");
    if (at == std::string::npos) return false;
    // The name becomes part of the scanf format, so it must not contain a percent sign. For
    // "manifest/without ratio 1.04 (median of 7 alternating pairs, range 1.01-1.08" the four
    // conversions give 1.04, 7, 1.01 and 1.08.
    const std::string format = what + " ratio %lf (median of %zu alternating pairs, range %lf-%lf";
    // A partial match may already have written some fields of *r, so the caller must drop the
    // range on false; in_process_rows does so by building a fresh failed row.
    return std::sscanf(text.c_str() + at, format.c_str(), &r->median, &r->n, &r->min, &r->max) == 4;
}

// The in-process benches that measure what no whole-process run does.
void in_process_rows(Env& env) {
    int status = 0;
    std::fprintf(stderr, "bench: a whole system update with and without its manifest (update_bench)\n");
    const std::string update = shell_output("taskset -c " + env.cpu + " " + quoted(env.sim) +
                                                " exec --fresh -- " + quoted(FOTA_BENCH_UPDATE) + " 2>&1",
                                            &status);
    std::fputs(update.c_str(), stderr);
    const struct {
        const char *goal, *subject, *what;
        Bound bound;
        double limit;
    } lines[] = {{"update with manifest / without", "simulated update", "manifest/without", Bound::at_most, 1.1},
                 {"rootfs guard copy / erase and dd bs=128k", "rootfs partition", "rootfs guard copy/dd", Bound::none,
                  0}};
    // A nonzero exit fails both rows, while a missing ratio line fails just its own.
    for (const auto& l : lines) {
        Row r;
        r.goal = l.goal;
        r.subject = l.subject;
        r.bound = l.bound;
        r.limit = l.limit;
        if (status == 0 && ratio_line(update, l.what, &r.value)) add_row(env, r);
        else add_row(env, failed_row(r.goal, r.subject, 0, "update_bench failed"));
    }

    std::fprintf(stderr, "bench: the file-level rootfs delta (rootfs_delta_bench)\n");
    const std::string delta = shell_output("taskset -c " + env.cpu + " " + quoted(env.sim) + " exec --fresh -- " +
                                               quoted(FOTA_BENCH_ROOTFS_DELTA) + " 2>&1",
                                           &status);
    std::fputs(delta.c_str(), stderr);
    const size_t per = delta.find("time per record");
    double ms = 0;
    if (status == 0 && per != std::string::npos && std::sscanf(delta.c_str() + per, "time per record %lf", &ms) == 1) {
        Row d;
        d.goal = "rootfs delta ms per record";
        d.subject = "1000 records";
        // There is a single reading, so the median and both ends of the range are the same figure
        // and the count is 1.
        d.value = {ms, ms, ms, 1};
        add_row(env, d);
    } else {
        add_row(env, failed_row("rootfs delta ms per record", "1000 records", 0, "rootfs_delta_bench failed"));
    }
}

// ratios.dat (one block per goal with a peer: pair size in MB, ratio) drawn by chart.gp.
bool write_chart(const Env& env, const std::string& out_dir) {
    // The map gathers the points of a goal into one block even when its rows are scattered through
    // env.rows. A row for a 2,400,000 byte file with median 0.85 becomes the point "2.4 0.85".
    std::map<std::string, std::vector<std::pair<double, double>>> series;
    for (const Row& r : env.rows)
        if (r.new_bytes > 0 && r.value.n > 0 && r.verdict != Verdict::failed && r.verdict != Verdict::not_run)
            series[r.goal].push_back({r.new_bytes / 1e6, r.value.median});
    const std::string data = out_dir + "/ratios.dat", png = out_dir + "/ratios.png";
    std::ofstream out(data);
    for (const auto& [goal, points] : series) {
        out << "\"" << goal << "\" 0\n";
        for (const auto& [mb, ratio] : points) out << mb << " " << ratio << "\n";
        // Two blank lines end a data set in gnuplot; with fewer, neighbouring goals would run
        // together.
        out << "\n\n";
    }
    // Closing flushes the data to disk before gnuplot, a separate process, opens the file.
    out.close();
    int status = 0;
    // The gnuplot assignments contain single quotes of their own, so the whole -e argument goes
    // through quoted to reach gnuplot as one word.
    const std::string msg = shell_output("gnuplot -e " + quoted("datafile='" + data + "'; output='" + png +
                                                                "'; blocks=" + std::to_string(series.size())) +
                                             " " + quoted(env.source_dir + "/chart.gp") + " 2>&1",
                                         &status);
    if (status != 0) std::fprintf(stderr, "bench: no chart: %s\n", msg.c_str());
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the option loop, which would reject this argument with the usage text.
    if (argc > 1 && std::strcmp(argv[1], "--inner-rounds") == 0) return inner_rounds(argc, argv);
    Env env;
    std::string out_dir = ".";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) env.quick = true;
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out_dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: fota_bench [--quick] [--out DIR]\n");
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so such a value is refused by the minimum below.
    env.rounds = std::atoi(env_or("FOTA_BENCH_ROUNDS", "7").c_str());
    if (env.rounds < 7) {
        std::fprintf(stderr, "fota_bench: FOTA_BENCH_ROUNDS must be 7 or more\n");
        return 2;
    }
    env.launcher = FOTA_BENCH_LAUNCHER;
    env.pack = FOTA_BENCH_PACK;
    env.applier = FOTA_BENCH_APPLIER;
    env.bz_streams = FOTA_BENCH_BZ_STREAMS;
    env.package_tool = FOTA_BENCH_PACKAGE;
    env.sim = FOTA_BENCH_SIM;
    env.agent = FOTA_BENCH_AGENT;
    env.self = FOTA_BENCH_SELF;
    env.source_dir = FOTA_BENCH_SOURCE_DIR;
    const std::string home = env_or("HOME", "/tmp");
    // FOTA_BENCH_CACHE is used as it stands, while the fallbacks get the subdirectory appended:
    // with HOME=/home/u and neither cache variable set, the result is
    // /home/u/.cache/wep_fota_bench.
    env.cache = env_or("FOTA_BENCH_CACHE", env_or("XDG_CACHE_HOME", home + "/.cache") + "/wep_fota_bench");
    pick_cpus(env);
    // Checked before any pair is fetched or timed, so a missing tool ends the run at once and not
    // halfway through.
    for (const char* tool : {"bsdiff", "bspatch", "dd", "taskset", "gnuplot", "apt-get", "dpkg-deb"}) {
        int status = 0;
        shell_output(std::string("command -v ") + tool + " >/dev/null", &status);
        if (status != 0) {
            std::fprintf(stderr, "fota_bench: %s is needed (scripts/bootstrap.sh installs it)\n", tool);
            return 1;
        }
    }
    // /dev/shm is memory-backed, which keeps disk speed out of the timings; otherwise the scratch
    // directory goes under TMPDIR or /tmp.
    const bool shm = access("/dev/shm", W_OK) == 0;
    std::string work = (shm ? std::string("/dev/shm") : env_or("TMPDIR", "/tmp")) + "/wep_fota_bench.XXXXXX";
    // mkdtemp replaces the X characters inside work itself, so env.work can be set only after this
    // call.
    if (mkdtemp(work.data()) == nullptr) {
        std::perror("fota_bench: scratch directory");
        return 1;
    }
    env.work = work;
    std::fprintf(stderr, "bench: %s set, %d rounds, one core %s, multi-core runs on %s, scratch %s\n",
                 env.quick ? "quick" : "full", env.rounds, env.cpu.c_str(), env.cpus.c_str(), env.work.c_str());

    // The pairs are fetched as an argument, so a failed row for them precedes whatever patch_rows
    // adds.
    patch_rows(env, fetch_pairs(env));
    verify_rows(env);
    if (env.quick) {
        // The goal and subject texts match those in in_process_rows, so quick and full runs name
        // these rows alike.
        add_row(env, not_run_row("update with manifest / without", "simulated update", "bench-quick"));
        add_row(env, not_run_row("rootfs guard copy / erase and dd bs=128k", "rootfs partition", "bench-quick"));
    } else {
        in_process_rows(env);
    }
    // The sections have finished with their scratch files here; the results below go to out_dir.
    shell_output("rm -rf " + quoted(env.work));

    std::fputs(table(env.rows).c_str(), stdout);
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the chart is drawn.
    std::ofstream(out_dir + "/results.json") << json(env.rows, env.quick ? "quick" : "full", env.rounds);
    const bool chart = write_chart(env, out_dir);
    std::printf("figures: %s/results.json, chart: %s\n", out_dir.c_str(),
                chart ? (out_dir + "/ratios.png").c_str() : "none (gnuplot failed)");
    const std::string missed = misses(env.rows);
    if (!missed.empty()) std::printf("\n%s", missed.c_str());
    // The conditional binds more loosely than ||, so either a nonzero exit_status or a failed
    // chart makes the program return 1.
    return exit_status(env.rows) != 0 || !chart ? 1 : 0;
}
