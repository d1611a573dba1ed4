// The generator against Debian's bsdiff and the applier against Debian's
// bspatch (and against decoding the patch's streams alone), pair by pair.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench_env.h"

namespace bench {

namespace {

double mib(double kib) { return kib / 1024; }

// Cost of one pair: bytes is the size of the new file, and ms_per_mb counts an MB as 1e6 bytes,
// unlike mib above, which divides by 1024.
struct PerMb {
    std::string subject;
    double bytes = 0, ms_per_mb = 0;
};

// Cost per MB of the largest subject against the smallest: 1 is linear.
void linearity_row(Env& env, const std::string& goal, std::vector<PerMb> v) {
    // One point gives no ratio, so the row is reported as not run, which does not count as a miss.
    if (v.size() < 2) {
        add_row(env, not_run_row(goal, "the pairs", "needs two pairs"));
        return;
    }
    // Sorting by size puts the smallest subject at the front and the largest at the back. If 10 MB
    // cost 30 ms/MB and 100 MB cost 42 ms/MB, the value is 1.4 and stays within the limit of 1.5.
    std::sort(v.begin(), v.end(), [](const PerMb& a, const PerMb& b) { return a.bytes < b.bytes; });
    std::string detail = "ms/MB:";
    for (const PerMb& p : v) detail += printf_text(" %.1f MB %.2f,", p.bytes / 1e6, p.ms_per_mb);
    // Drops the comma after the last entry.
    detail.pop_back();
    Row r;
    r.goal = goal;
    r.subject = "largest/smallest";
    r.value = summarize({v.back().ms_per_mb / v.front().ms_per_mb});
    r.bound = Bound::at_most;
    r.limit = 1.5;
    r.detail = detail;
    add_row(env, r);
}

// Searches the help text of the diff command, with standard error merged in, for a jobs option.
// The exit status is not looked at, so only the wording of the help decides whether generator
// passes -j and whether jobs_row measures anything.
bool pack_takes_jobs(const Env& env) {
    const std::string help = shell_output(quoted(env.pack) + " diff --help 2>&1");
    return help.find(" -j ") != std::string::npos || help.find(" -j,") != std::string::npos ||
           help.find("--jobs") != std::string::npos;
}

// Patch from bspatch applied to old equals new.
bool applies(const Env& env, const Pair& p, const std::string& patch) {
    const std::string out = env.work + "/check.out";
    int status = 0;
    shell_output("bspatch " + quoted(p.old_path) + " " + quoted(out) + " " + quoted(patch) + " 2>&1", &status);
    // An exit status of 0 is not enough: the output must also match the new file byte for byte.
    const bool ok = status == 0 && same_file(out, p.new_path);
    unlink(out.c_str());
    return ok;
}

// Results of one pair for the two linearity rows. generator creates it and applier fills in its
// own half; a figure counts only when its flag is set.
struct PairFigures {
    PerMb generator, applier;
    bool generator_ok = false, applier_ok = false;
};

// Times our generator against bsdiff on one pair and adds the time, memory and size rows. Both
// patches stay on disk when it returns, because patch_rows passes the one from bsdiff on to
// applier and deletes them afterwards.
PairFigures generator(Env& env, const Pair& p, bool jobs, const std::string& ours_patch,
                      const std::string& peer_patch) {
    PairFigures f;
    std::vector<std::string> ours = {env.pack, "diff"};
    // Holds our side to one job, as both commands are pinned to env.cpu. The option is left out
    // when the help text does not list it.
    if (jobs) ours.insert(ours.end(), {"-j", "1"});
    ours.insert(ours.end(), {p.old_path, p.new_path, ours_patch});
    const std::vector<Command> cmds = {{ours, env.cpu, ""},
                                       {{"bsdiff", p.old_path, p.new_path, peer_patch}, env.cpu, ""}};
    const auto m = alternate(env.launcher, cmds, env.rounds, "generator on " + p.label);
    const std::string g_time = "generator time / bsdiff", g_mem = "generator memory / bsdiff",
                      g_size = "patch size / bsdiff";
    // Each goal still gets a row when a run fails, so the failure shows under all three names and
    // not as a gap in the table.
    if (!all_ok(m, env.rounds)) {
        for (const std::string& g : {g_time, g_mem, g_size})
            add_row(env, failed_row(g, p.label, p.new_bytes, "a run failed"));
        return f;
    }
    // Checks the patch left by the last round, outside the timed runs. Good figures count for
    // nothing if bspatch cannot rebuild the new file from it.
    if (!applies(env, p, ours_patch)) {
        for (const std::string& g : {g_time, g_mem, g_size})
            add_row(env, failed_row(g, p.label, p.new_bytes, "our patch does not give the new file with bspatch"));
        return f;
    }
    // The indices follow the order of cmds: 0 is our generator, 1 is bsdiff.
    const std::vector<double> ts = ms_of(m[0]), tp = ms_of(m[1]), ks = kib_of(m[0]), kp = kib_of(m[1]);
    add_row(env, ratio_row(g_time, p.label, p.new_bytes, ts, tp, Bound::at_most, 0.2,
                           printf_text("ours %.0f ms, bsdiff %.0f ms", median_of(ts), median_of(tp))));
    add_row(env, ratio_row(g_mem, p.label, p.new_bytes, ks, kp, Bound::at_most, 0.6,
                           printf_text("ours %.1f MiB, bsdiff %.1f MiB", mib(median_of(ks)), mib(median_of(kp)))));
    // Sizes are read once, from the files the last round left, so this ratio has one value where
    // time and memory have one per round.
    const double so = file_bytes(ours_patch), sp = file_bytes(peer_patch);
    add_row(env, ratio_row(g_size, p.label, p.new_bytes, {so}, {sp}, Bound::at_most, 0.95,
                           printf_text("ours %.0f B, bsdiff %.0f B", so, sp)));
    // A median of 450 ms on a new file of 1.5e6 bytes gives 300 ms per MB.
    f.generator = {p.label, p.new_bytes, median_of(ts) / (p.new_bytes / 1e6)};
    f.generator_ok = true;
    return f;
}

// Times our applier, bspatch and a bare decode of the same patch on env.cpu, then our applier and
// bspatch again on env.cpus. A failure in the first part returns before the second starts.
void applier(Env& env, const Pair& p, const std::string& patch, PairFigures& f) {
    const std::string ours_out = env.work + "/ours.out", peer_out = env.work + "/peer.out",
                      split = env.work + "/streams.txt";
    const std::vector<Command> cmds = {{{env.applier, p.old_path, ours_out, patch}, env.cpu, ""},
                                       {{"bspatch", p.old_path, peer_out, patch}, env.cpu, ""},
                                       {{env.bz_streams, patch}, env.cpu, split}};
    const auto m = alternate(env.launcher, cmds, env.rounds, "applier on " + p.label);
    const std::string a_time = "applier time / bspatch, 1 core", a_mem = "applier memory / bspatch, 1 core",
                      a_floor = "applier time / bzip2 decode";
    // The output files are overwritten in each round, so the comparison covers what the last round
    // wrote.
    const bool right = all_ok(m, env.rounds) && same_file(ours_out, p.new_path) && same_file(peer_out, p.new_path);
    if (!right) {
        // The decode comparison has no limit to miss, so only the two judged goals get a failed
        // row.
        for (const std::string& g : {a_time, a_mem})
            add_row(env, failed_row(g, p.label, p.new_bytes, "a run failed or gave another file"));
        return;
    }
    const std::vector<double> ts = ms_of(m[0]), tp = ms_of(m[1]), tf = ms_of(m[2]);
    const std::vector<double> ks = kib_of(m[0]), kp = kib_of(m[1]);
    add_row(env, ratio_row(a_time, p.label, p.new_bytes, ts, tp, Bound::at_most, 0.85,
                           printf_text("ours %.1f ms, bspatch %.1f ms", median_of(ts), median_of(tp))));
    add_row(env, ratio_row(a_mem, p.label, p.new_bytes, ks, kp, Bound::at_most, 1.05,
                           printf_text("ours %.1f MiB, bspatch %.1f MiB", mib(median_of(ks)), mib(median_of(kp)))));
    // The third command's output holds one number for each stream. Values of 1, 6 and 3 print as
    // 10%, 60% and 30%. If the text does not parse or the sum is zero, the shares are left out and
    // the row is still added.
    double c = 0, d = 0, e = 0;
    const std::string streams = shell_output("cat " + quoted(split));
    std::string how;
    if (std::sscanf(streams.c_str(), "%lf %lf %lf", &c, &d, &e) == 3 && c + d + e > 0)
        how = printf_text(", streams: control %.0f%%, diff %.0f%%, extra %.0f%%", 100 * c / (c + d + e),
                          100 * d / (c + d + e), 100 * e / (c + d + e));
    // Bound::none makes this a context row: it shows how our time compares with decoding alone and
    // cannot affect the exit status.
    add_row(env, ratio_row(a_floor, p.label, p.new_bytes, ts, tf, Bound::none, 0,
                           printf_text("decode %.1f ms", median_of(tf)) + how));
    f.applier = {p.label, p.new_bytes, median_of(ts) / (p.new_bytes / 1e6)};
    // Set before the multi-core runs, so a failure there does not take this pair out of the
    // one-core linearity row.
    f.applier_ok = true;

    // Where there are several cores the applier may use them; bspatch gets the same ones.
    const std::vector<Command> multi = {{{env.applier, p.old_path, ours_out, patch}, env.cpus, ""},
                                        {{"bspatch", p.old_path, peer_out, patch}, env.cpus, ""}};
    const std::string n = std::to_string(env.cpus_count);
    const auto mm = alternate(env.launcher, multi, env.rounds, "applier on " + n + " cores on " + p.label);
    const std::string m_time = "applier time / bspatch, " + n + " cores",
                      m_mem = "applier memory / bspatch, " + n + " cores";
    if (!all_ok(mm, env.rounds) || !same_file(ours_out, p.new_path)) {
        for (const std::string& g : {m_time, m_mem})
            add_row(env, failed_row(g, p.label, p.new_bytes, "a run failed or gave another file"));
        return;
    }
    // There are only two commands this time, 0 for ours and 1 for bspatch, and no decode run.
    const std::vector<double> mts = ms_of(mm[0]), mtp = ms_of(mm[1]);
    const std::vector<double> mks = kib_of(mm[0]), mkp = kib_of(mm[1]);
    add_row(env, ratio_row(m_time, p.label, p.new_bytes, mts, mtp, Bound::at_most, 0.6,
                           printf_text("ours %.1f ms, bspatch %.1f ms", median_of(mts), median_of(mtp))));
    add_row(env,
            ratio_row(m_mem, p.label, p.new_bytes, mks, mkp, Bound::at_most, 1.1,
                      printf_text("ours %.1f MiB, bspatch %.1f MiB", mib(median_of(mks)), mib(median_of(mkp)))));
}

// -j N against -j 1 on the largest pair: the speed-up and the same bytes.
void jobs_row(Env& env, const Pair& p, bool jobs) {
    const std::string goal = "generator -j " + std::to_string(env.cpus_count) + " speed-up over -j 1";
    if (!jobs) {
        // A missing option is recorded as failed, not as not run, so it makes the exit status
        // nonzero.
        add_row(env, failed_row(goal, p.label, p.new_bytes, "wep_fota_pack diff takes no -j"));
        return;
    }
    // Each command writes its own file, so that the two patches can be compared after the runs.
    const std::string one = env.work + "/j1.patch", many = env.work + "/jn.patch";
    const std::vector<Command> cmds = {
        {{env.pack, "diff", "-j", "1", p.old_path, p.new_path, one}, env.cpu, ""},
        {{env.pack, "diff", "-j", std::to_string(env.cpus_count), p.old_path, p.new_path, many}, env.cpus, ""}};
    const auto m = alternate(env.launcher, cmds, env.rounds, "generator -j on " + p.label);
    if (!all_ok(m, env.rounds)) add_row(env, failed_row(goal, p.label, p.new_bytes, "a run failed"));
    else if (!same_file(one, many))
        add_row(env, failed_row(goal, p.label, p.new_bytes, "the patches of -j 1 and -j N differ"));
    else {
        const std::vector<double> t1 = ms_of(m[0]), tn = ms_of(m[1]);
        // Here the one-job time comes first and the bound is a minimum, the reverse of the other
        // time rows: 8000 ms with one job and 2000 ms with N is a speed-up of 4, which meets 3.0.
        add_row(env, ratio_row(goal, p.label, p.new_bytes, t1, tn, Bound::at_least, 3.0,
                               printf_text("-j 1 %.0f ms, -j %d %.0f ms, same patch", median_of(t1),
                                           env.cpus_count, median_of(tn))));
    }
    // Reached by failed and successful runs alike; only the early return above, which creates no
    // files, skips it.
    unlink(one.c_str());
    unlink(many.c_str());
}

}  // namespace

// Runs generator and then applier on each pair, collects the per-MB costs for the two linearity
// rows, and ends with the jobs comparison on the pair with the largest new file.
void patch_rows(Env& env, const std::vector<Pair>& pairs) {
    const bool jobs = pack_takes_jobs(env);
    std::vector<PerMb> gen, app;
    const std::string ours_patch = env.work + "/ours.patch", peer_patch = env.work + "/peer.patch";
    for (const Pair& p : pairs) {
        PairFigures f = generator(env, p, jobs, ours_patch, peer_patch);
        // The applier's input is bsdiff's patch, so its figures do not move with our generator.
        if (file_bytes(peer_patch) > 0) applier(env, p, peer_patch, f);
        // The two flags are independent: the applier can be measured on a pair where our generator
        // failed, as long as bsdiff left a patch.
        if (f.generator_ok) gen.push_back(f.generator);
        if (f.applier_ok) app.push_back(f.applier);
        // All pairs use the same paths. A patch left behind by one pair could otherwise pass the
        // size test for the next, even if bsdiff had written nothing.
        for (const char* name : {"/ours.patch", "/peer.patch", "/ours.out", "/peer.out", "/streams.txt"})
            unlink((env.work + name).c_str());
    }
    linearity_row(env, "generator time per MB", gen);
    linearity_row(env, "applier time per MB, 1 core", app);
    // Must stay the same text as the goal in jobs_row, so the row has one name whether or not it
    // ran.
    const std::string jgoal = "generator -j " + std::to_string(env.cpus_count) + " speed-up over -j 1";
    // An empty list has to stop here too, because max_element would return end(), which must not
    // be dereferenced.
    if (env.quick || pairs.empty()) add_row(env, not_run_row(jgoal, "the largest pair", "bench-quick"));
    else
        jobs_row(env, *std::max_element(pairs.begin(), pairs.end(),
                                        [](const Pair& a, const Pair& b) { return a.new_bytes < b.new_bytes; }),
                 jobs);
}

}  // namespace bench
