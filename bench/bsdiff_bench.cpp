// Our BSDIFF40 generator against Debian's bsdiff on the same pairs, one core
// each, in one run: time, peak memory and patch size as ratios ours/theirs.
// Pairs: libc.so.6 and libcrypto.so.3 of the two newest libc6 and libssl3
// versions apt offers (downloaded into a temporary directory); where none can
// be had, the system's libc against a simulated rebuild of it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bsdiff_gen.h"
#include "file_bytes.h"

namespace {

struct Run {
    double seconds = 0;
    long peak_kb = 0;
    size_t patch_size = 0;
    bool ok = false;
};

// Runs fn in a child process; its wall time and peak resident set.
template <typename Fn>
Run measure(Fn fn, const std::string& patch_path) {
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kb = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r.ok) r.patch_size = pack::read_bytes(patch_path).size();
    return r;
}

// The faster of two runs, with the higher peak of the two (a failed run wins).
Run keep_best(const Run& best, const Run& r, int round) {
    if (round == 0 || !r.ok) return r;
    if (!best.ok) return best;
    Run out = r.seconds < best.seconds ? r : best;
    out.peak_kb = std::max(best.peak_kb, r.peak_kb);
    return out;
}

std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

struct Pair {
    std::string label, old_path, new_path;
};

// A library from the two newest versions of its package the index offers.
bool debian_pair(const std::string& tmp, const std::string& package, const std::string& library, Pair* out) {
    std::string versions =
        sh("apt-cache madison " + package + " 2>/dev/null | awk '{print $3}' | sort -u -V | tail -2");
    std::vector<std::string> v;
    for (size_t at = 0; at < versions.size();) {
        size_t nl = versions.find('\n', at);
        v.push_back(versions.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? versions.size() : nl + 1;
    }
    if (v.size() != 2) return false;
    std::string dirs[2];
    for (int i = 0; i < 2; ++i) {
        dirs[i] = tmp + "/" + package + "_" + std::to_string(i);
        std::string cmd = "mkdir -p " + dirs[i] + " && cd " + dirs[i] + " && apt-get download -q '" + package + "=" +
                          v[i] + "' >/dev/null 2>&1 && dpkg-deb -x " + package + "_*.deb x";
        if (std::system(cmd.c_str()) != 0) return false;
    }
    for (const char* lib_dir : {"/x/lib/x86_64-linux-gnu/", "/x/usr/lib/x86_64-linux-gnu/"}) {
        std::string a = dirs[0] + lib_dir + library, b = dirs[1] + lib_dir + library;
        if (exists(a) && exists(b)) {
            *out = {library + " " + v[0] + " -> " + v[1], a, b};
            return true;
        }
    }
    return false;
}

// A rebuild: a function inserted a third of the way in, so code and the
// addresses in it move.
Pair simulated_rebuild(const std::string& tmp, const std::string& lib) {
    std::vector<unsigned char> b = pack::read_bytes(lib);
    std::vector<unsigned char> r(b.begin(), b.begin() + static_cast<long>(b.size() / 3));
    for (int i = 0; i < 4096; ++i) r.push_back(static_cast<unsigned char>((i * 2654435761u) >> 13));
    r.insert(r.end(), b.begin() + static_cast<long>(b.size() / 3), b.end());
    for (size_t at = 4096; at + 4 <= r.size(); at += 397) {
        uint32_t v;
        std::memcpy(&v, &r[at], 4);
        if (v > 0x1000 && v < 0x2000000) v += 0x1000;
        std::memcpy(&r[at], &v, 4);
    }
    std::string out = tmp + "/rebuilt_" + std::to_string(std::hash<std::string>{}(lib)) + ".so";
    pack::write_bytes(out, r);
    return {lib + " -> simulated rebuild", lib, out};
}

void report_line(const char* what, double ours, double theirs, const char* unit, double goal) {
    double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("  %-7s ours %10.3f %-3s bsdiff %10.3f %-3s ratio %.3f (goal <= %.2f)%s\n", what, ours, unit, theirs,
                unit, ratio, goal, ratio <= goal ? "" : "  MISSED");
}

}  // namespace

int main() {
    if (!exists("/usr/bin/bsdiff") || !exists("/usr/bin/bspatch")) {
        std::fprintf(stderr, "bsdiff_bench: Debian's bsdiff and bspatch are needed\n");
        return 1;
    }
    char tmpl[] = "/tmp/bsdiff_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string tmp = tmpl;

    std::vector<Pair> pairs;
    const char* const real[][2] = {{"libc6", "libc.so.6"}, {"libssl3", "libcrypto.so.3"}};
    for (const auto& r : real) {
        Pair p;
        if (debian_pair(tmp, r[0], r[1], &p)) pairs.push_back(p);
        else std::fprintf(stderr, "bsdiff_bench: cannot download two versions of %s\n", r[0]);
    }
    if (pairs.empty() && exists("/usr/lib/x86_64-linux-gnu/libc.so.6"))
        pairs.push_back(simulated_rebuild(tmp, "/usr/lib/x86_64-linux-gnu/libc.so.6"));

    int status = 0;
    for (const Pair& p : pairs) {
        std::string ours_patch = tmp + "/ours.patch", theirs_patch = tmp + "/theirs.patch";
        auto run_ours = [&] {
            return measure(
                [&] {
                    std::vector<unsigned char> o = pack::read_bytes(p.old_path), n = pack::read_bytes(p.new_path);
                    std::vector<unsigned char> patch = pack::bsdiff_make(o.data(), o.size(), n.data(), n.size());
                    pack::write_bytes(ours_patch, patch);
                    return 0;
                },
                ours_patch);
        };
        auto run_theirs = [&] {
            return measure(
                [&] {
                    execl("/usr/bin/bsdiff", "bsdiff", p.old_path.c_str(), p.new_path.c_str(), theirs_patch.c_str(),
                          static_cast<char*>(nullptr));
                    return 127;
                },
                theirs_patch);
        };
        // Rounds alternate between the two tools, so a change in the load of
        // the machine during the run falls on both.
        Run ours, theirs;
        for (int round = 0; round < 5 && (round == 0 || (ours.ok && theirs.ok)); ++round) {
            ours = keep_best(ours, run_ours(), round);
            theirs = keep_best(theirs, run_theirs(), round);
        }
        std::string check = "bspatch " + p.old_path + " " + tmp + "/applied " + ours_patch + " && cmp -s " + tmp +
                            "/applied " + p.new_path;
        bool applies = ours.ok && std::system(check.c_str()) == 0;
        std::printf("bsdiff_bench: %s (%zu -> %zu bytes)%s\n", p.label.c_str(), pack::read_bytes(p.old_path).size(),
                    pack::read_bytes(p.new_path).size(), applies ? "" : "  OUR PATCH DOES NOT APPLY");
        if (!ours.ok || !theirs.ok || !applies) {
            status = 1;
            continue;
        }
        report_line("time", ours.seconds, theirs.seconds, "s", 0.2);
        report_line("memory", ours.peak_kb / 1024.0, theirs.peak_kb / 1024.0, "MB", 0.5);
        report_line("size", static_cast<double>(ours.patch_size), static_cast<double>(theirs.patch_size), "B", 0.95);
    }
    std::system(("rm -rf " + tmp).c_str());
    return status;
}
