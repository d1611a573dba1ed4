// Our BSDIFF40 applier against Debian's bspatch on the same patch, in one run.
//
// The pair is libc.so.6 from two versions of Debian's libc6 package, fetched
// with apt-get into a temp dir; when that is not possible, the installed
// libc.so.6 and a simulated rebuild of it (moved sections, changed constants).
// The patch is made by Debian's bsdiff. Each applier runs as a fresh process
// (ours: fota_bspatch, the applier linked like the agent), alternating, and is measured
// by wait4(): wall time (median) and peak resident memory (largest).
//
//   applypatch_bench [--rounds N] [--dir DIR]     (N default 21; DIR default /dev/shm, else /tmp)
//
// Fixed-path free: the applier only touches the paths it is given.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fota/log.h"

extern char** environ;

namespace {

struct Measure {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = -1;
};

Measure spawn_measured(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    Measure m;
    pid_t pid;
    const auto start = std::chrono::steady_clock::now();
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4 failed");
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.max_rss_kb = ru.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

void run_or_throw(const std::vector<std::string>& args) {
    if (spawn_measured(args, true).status != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed");
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool safe_version(const std::string& v) {
    return !v.empty() && v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+:~-") ==
                             std::string::npos;
}

// libc.so.6 of libc6=version, extracted under dir; "" when not to be had.
std::string fetch_libc(const std::string& dir, const std::string& version) {
    const std::string sub = dir + "/libc6-" + std::to_string(std::hash<std::string>()(version));
    mkdir(sub.c_str(), 0755);
    const std::string cmd = "cd '" + sub + "' && apt-get download -q libc6='" + version +
                            "' >/dev/null 2>&1 && dpkg-deb -x libc6_*.deb x >/dev/null 2>&1 && "
                            "find x -name libc.so.6 -type f | head -n 1";
    std::string rel = command_output(cmd);
    rel.erase(rel.find_last_not_of("\n") + 1);
    return rel.empty() ? "" : sub + "/" + rel;
}

// A rebuild of a binary: sections moved by an inserted block, constants
// changed every few hundred bytes, a few new functions' worth of bytes.
std::string simulated_rebuild(std::string s) {
    std::mt19937 rng(42);
    for (size_t i = 0; i + 4 < s.size(); i += 200 + rng() % 600) s[i] = static_cast<char>(s[i] + 1 + rng() % 16);
    std::string block(64 * 1024, '\0');
    for (char& c : block) c = static_cast<char>(rng());
    s.insert(s.size() / 4, block);
    s.insert(s.size() / 2, s.substr(s.size() / 8, 32 * 1024));
    return s;
}

struct Pair {
    std::string old_path, new_path, what;
};

Pair make_pair_in(const std::string& dir) {
    std::string versions = command_output("apt-cache madison libc6 2>/dev/null | awk -F'|' '{gsub(/ /,\"\",$2); print $2}'");
    std::vector<std::string> list;
    std::istringstream in(versions);
    for (std::string v; std::getline(in, v);)
        if (safe_version(v) && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    if (list.size() >= 2) {
        // The older one is listed second.
        const std::string old_lib = fetch_libc(dir, list[1]);
        const std::string new_lib = fetch_libc(dir, list[0]);
        if (!old_lib.empty() && !new_lib.empty() && read_all(old_lib) != read_all(new_lib))
            return {old_lib, new_lib, "libc.so.6 " + list[1] + " -> " + list[0]};
    }
    const char* installed[] = {"/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                               "/lib/aarch64-linux-gnu/libc.so.6", "/usr/lib/aarch64-linux-gnu/libc.so.6"};
    for (const char* p : installed) {
        const std::string bytes = read_all(p);
        if (bytes.empty()) continue;
        write_all(dir + "/old.so", bytes);
        write_all(dir + "/new.so", simulated_rebuild(bytes));
        return {dir + "/old.so", dir + "/new.so", std::string(p) + " -> simulated rebuild"};
    }
    throw std::runtime_error("no libc.so.6 to benchmark with");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int bench(int rounds, const std::string& base) {
    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/applypatch_bench.XXXXXX", base.c_str());
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temp dir under " + base);
    const std::string dir = tmpl;
    const Pair pair = make_pair_in(dir);
    const std::string patch = dir + "/delta.patch", ours_out = dir + "/ours.out", peer_out = dir + "/peer.out";
    run_or_throw({"bsdiff", pair.old_path, pair.new_path, patch});
    const std::string expected = read_all(pair.new_path);

    std::vector<double> t_ours, t_peer;
    long rss_ours = 0, rss_peer = 0;
    const std::string ours = FOTA_BSPATCH_RUNNER;
    for (int r = 0; r < rounds; ++r) {
        unlink(ours_out.c_str());
        unlink(peer_out.c_str());
        // Alternate which goes first so cache warmth does not favour one.
        for (int k = 0; k < 2; ++k) {
            const bool ours_turn = (k == 0) == (r % 2 == 0);
            const Measure m = ours_turn ? spawn_measured({ours, pair.old_path, ours_out, patch}, true)
                                        : spawn_measured({"bspatch", pair.old_path, peer_out, patch}, true);
            if (m.status != 0) throw std::runtime_error(ours_turn ? "our applier failed" : "bspatch failed");
            (ours_turn ? t_ours : t_peer).push_back(m.seconds);
            long& rss = ours_turn ? rss_ours : rss_peer;
            rss = std::max(rss, m.max_rss_kb);
        }
        if (read_all(ours_out) != expected || read_all(peer_out) != expected)
            throw std::runtime_error("an applier produced the wrong file");
    }

    // Process start alone (ours links the C++ runtime, bspatch only libc):
    // the same measurement of a run that does nothing.
    std::vector<double> s_ours, s_peer;
    for (int r = 0; r < rounds; ++r) {
        s_ours.push_back(spawn_measured({ours}, true).seconds);
        s_peer.push_back(spawn_measured({"bspatch"}, true).seconds);
    }
    const double net_ours = median(t_ours) - median(s_ours), net_peer = median(t_peer) - median(s_peer);

    struct stat st_old, st_new, st_patch;
    stat(pair.old_path.c_str(), &st_old);
    stat(pair.new_path.c_str(), &st_new);
    stat(patch.c_str(), &st_patch);
    printf("applypatch: %s\n", pair.what.c_str());
    printf("  old %lld B, new %lld B, patch %lld B (Debian bsdiff), files in %s, %d rounds\n",
           static_cast<long long>(st_old.st_size), static_cast<long long>(st_new.st_size),
           static_cast<long long>(st_patch.st_size), base.c_str(), rounds);
    printf("  wall time  ours %.1f ms  bspatch %.1f ms  ratio ours/bspatch %.3f (goal <= 1.0)\n",
           median(t_ours) * 1e3, median(t_peer) * 1e3, median(t_ours) / median(t_peer));
    printf("  net of process start (ours %.2f ms, bspatch %.2f ms): ours %.1f ms  bspatch %.1f ms  ratio %.3f\n",
           median(s_ours) * 1e3, median(s_peer) * 1e3, net_ours * 1e3, net_peer * 1e3, net_ours / net_peer);
    printf("  peak RSS   ours %ld KiB  bspatch %ld KiB  ratio ours/bspatch %.3f (goal <= 1.05)\n", rss_ours, rss_peer,
           static_cast<double>(rss_ours) / static_cast<double>(rss_peer));
    command_output("rm -rf '" + dir + "'");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    }
    try {
        return bench(rounds, base);
    } catch (const std::exception& e) {
        fprintf(stderr, "applypatch_bench: %s\n", e.what());
        return 1;
    }
}
