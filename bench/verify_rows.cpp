// Package verification against reading the package with dd: the agent's
// "verify" on a simulated device (dd in the same sandbox), and
// `wep_fota_pack verify` on the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "bench_env.h"

namespace bench {

namespace {

const char* const kVersion = "WEP_V1.0.0";
const char* const kDevicePackage = "/cache/wep_fota/delta.package";
const int kSizes[] = {64, 512};

// The default device with a cache partition that holds the largest package.
const char* const kProfile =
    "version = WEP_V1.0.0\n"
    "erase_size = 128K\n"
    "page_size = 2K\n"
    "ubi_mtd_num = 5\n"
    "mtd0 = uboot 512K\n"
    "mtd1 = uboot-mirr 512K\n"
    "mtd2 = kloader 256K\n"
    "mtd3 = nvro 256K\n"
    "mtd4 = cache 576M\n"
    "mtd5 = rootfs 4M\n"
    "mtd6 = imagefs 1M\n"
    "mtd6.sysfs_size = 33554432\n"
    "mtd7 = rootfs-mirror 4M\n"
    "mtd8 = userdata 512K\n"
    "mtd9 = recovery 1M\n";

struct Sized {
    int mib = 0;
    double ms = 0, kib = 0;
};

void host_verify(Env& env, const std::string& package, int mib, std::vector<Sized>& out) {
    const std::string subject = std::to_string(mib) + " MiB package";
    const std::vector<Command> cmds = {
        {{env.pack, "verify", package, "--version", kVersion}, env.cpus, ""},
        {{"dd", "if=" + package, "of=/dev/null", "bs=256k"}, env.cpus, ""}};
    const auto m = alternate(env.launcher, cmds, env.rounds, "wep_fota_pack verify of " + subject);
    const std::string goal = "wep_fota_pack verify time / dd";
    if (!all_ok(m, env.rounds)) {
        add_row(env, failed_row(goal, subject, file_bytes(package), "a run failed or the package was rejected"));
        return;
    }
    const std::vector<double> ts = ms_of(m[0]), tp = ms_of(m[1]);
    add_row(env, ratio_row(goal, subject, file_bytes(package), ts, tp, Bound::at_most, 1.5,
                           printf_text("%d cores: ours %.1f ms, dd %.1f ms, ours peak %.1f MiB", env.cpus_count,
                                       median_of(ts), median_of(tp), median_of(kib_of(m[0])) / 1024)));
    out.push_back({mib, median_of(ts), median_of(kib_of(m[0]))});
}

// Alternating rounds of the agent's verify and dd inside one run of the
// simulated device: the sandbox (its preload shim, its tmpfs) is on both sides,
// its start and the copy of the device's files in and out on neither. Both
// sides run on cpus. False when a run failed.
bool inner_rounds_on(Env& env, const std::string& bin, const std::string& device, const std::string& cpus,
                     std::vector<double> t[2], std::vector<double> k[2]) {
    // The program's own directory is seen inside at /.sim/host followed by its host path.
    const std::string inside = "/.sim/host" + bin;
    const std::string cmd = "taskset -c " + cpus + " " + quoted(env.sim) + " exec --device " + quoted(device) +
                            " -- " + quoted(bin + "/fota_bench") + " --inner-rounds " +
                            std::to_string(env.rounds) + " " + quoted(inside + "/fota_launch") + " -- " +
                            quoted(inside + "/wep_fota_reco") + " verify : dd if=" + kDevicePackage +
                            " of=/dev/null bs=256k";
    int status = 0;
    std::istringstream lines(shell_output(cmd, &status));
    bool ok = status == 0;
    for (std::string line; std::getline(lines, line);) {
        int c = 0, r = 0, st = 0;
        double s = 0, kib = 0;
        if (std::sscanf(line.c_str(), "%d %d %lf %lf %d", &c, &r, &s, &kib, &st) != 5 || c < 0 || c > 1) continue;
        ok = ok && st == 0;
        t[c].push_back(s * 1e3);
        k[c].push_back(kib);
    }
    return ok && static_cast<int>(t[0].size()) == env.rounds && static_cast<int>(t[1].size()) == env.rounds;
}

// The goal on the cores of the multi-core runs, since the verifier spreads its
// pass over the cores it may use; one core beside it, for context.
void agent_verify(Env& env, const std::string& bin, const std::string& device, int mib, std::vector<Sized>& out) {
    const std::string subject = std::to_string(mib) + " MiB package";
    struct Variant {
        std::string goal, cpus;
        int cores;
        Bound bound;
    };
    const Variant variants[] = {
        {"agent verify time / dd in the device", env.cpus, env.cpus_count, Bound::at_most},
        {"agent verify / dd in the device, 1 core", env.cpu, 1, Bound::none},
    };
    for (const Variant& v : variants) {
        std::fprintf(stderr, "bench: agent verify of the %s on the simulated device, %d core(s), %d rounds\n",
                     subject.c_str(), v.cores, env.rounds);
        std::vector<double> t[2], k[2];
        if (!inner_rounds_on(env, bin, device, v.cpus, t, k)) {
            add_row(env, failed_row(v.goal, subject, mib * 1048576.0, "a run failed or the package was rejected"));
            continue;
        }
        add_row(env, ratio_row(v.goal, subject, mib * 1048576.0, t[0], t[1], v.bound, 1.2,
                               printf_text("%d core(s): agent %.1f ms, dd %.1f ms, agent peak %.1f MiB", v.cores,
                                           median_of(t[0]), median_of(t[1]), median_of(k[0]) / 1024)));
        if (v.bound == Bound::at_most) out.push_back({mib, median_of(t[0]), median_of(k[0])});
    }

    // The same with the sandbox's start and the copy of the device's files in
    // and out on both sides: each program in a run of its own.
    const std::vector<Command> whole = {
        {{env.sim, "exec", "--device", device, "--", env.agent, "verify"}, env.cpus, ""},
        {{env.sim, "exec", "--device", device, "--", "/usr/bin/dd", std::string("if=") + kDevicePackage,
          "of=/dev/null", "bs=256k"},
         env.cpus, ""}};
    const auto m = alternate(env.launcher, whole, env.rounds, "fota-sim exec of verify and of dd, " + subject);
    const std::string wgoal = "agent verify / dd, a fota-sim exec each";
    if (!all_ok(m, env.rounds)) {
        add_row(env, failed_row(wgoal, subject, mib * 1048576.0, "a run failed or the package was rejected"));
        return;
    }
    const std::vector<double> ws = ms_of(m[0]), wd = ms_of(m[1]);
    add_row(env, ratio_row(wgoal, subject, mib * 1048576.0, ws, wd, Bound::none, 0,
                           printf_text("agent %.1f ms, dd %.1f ms", median_of(ws), median_of(wd))));
}

void per_mb_row(Env& env, const std::string& goal, const std::vector<Sized>& v) {
    if (v.size() != 2) {
        add_row(env, not_run_row(goal, "64 and 512 MiB", "a size failed"));
        return;
    }
    const double small = v[0].ms / v[0].mib, large = v[1].ms / v[1].mib;
    Row r;
    r.goal = goal;
    r.subject = "512/64 MiB";
    r.value = summarize({large / small});
    r.bound = Bound::at_most;
    r.limit = 1.5;
    r.detail = printf_text("ms/MiB: 64 MiB %.3f, 512 MiB %.3f", small, large);
    add_row(env, r);
}

bool copy_file(const std::string& from, const std::string& to) {
    int status = 0;
    shell_output("cp " + quoted(from) + " " + quoted(to) + " 2>&1", &status);
    return status == 0;
}

// On a device the package has lain in /cache since its download; the agent
// reads only such a package before its start-up is over (docs/verify-pass.md).
bool settle(const std::string& path) {
    const struct timespec then[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    return utimensat(AT_FDCWD, path.c_str(), then, 0) == 0;
}

}  // namespace

void verify_rows(Env& env) {
    // The device and the copies of our programs that run inside it live on disk,
    // the packages on the scratch directory.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/wep_fota_bench_dev.XXXXXX";
    if (mkdtemp(dir_tmpl.data()) == nullptr) {
        add_row(env, failed_row("agent verify time / dd in the device", "the device", 0, "no temporary directory"));
        return;
    }
    const std::string base = dir_tmpl, device = base + "/device", bin = base + "/bin", profile = base + "/profile";
    std::ofstream(profile) << kProfile;
    mkdir(bin.c_str(), 0755);
    int status = 0;
    const std::string init = shell_output(quoted(env.sim) + " init " + quoted(device) + " --profile " +
                                              quoted(profile) + " 2>&1",
                                          &status);
    const bool ready = status == 0 && copy_file(env.agent, bin + "/wep_fota_reco") &&
                       copy_file(env.launcher, bin + "/fota_launch") && copy_file(env.self, bin + "/fota_bench") &&
                       mkdir((device + "/cache/wep_fota").c_str(), 0755) == 0;
    if (!ready) std::fprintf(stderr, "bench: cannot make the simulated device: %s\n", init.c_str());

    std::vector<Sized> host, agent;
    for (int mib : kSizes) {
        const std::string package = env.work + "/verify.package";
        std::fprintf(stderr, "bench: writing a %d MiB package\n", mib);
        shell_output(quoted(env.package_tool) + " " + quoted(package) + " " + std::to_string(mib) + " " + kVersion +
                         " 2>&1",
                     &status);
        const std::string subject = std::to_string(mib) + " MiB package";
        if (status != 0) {
            add_row(env, failed_row("wep_fota_pack verify time / dd", subject, 0, "cannot write the package"));
            continue;
        }
        host_verify(env, package, mib, host);
        if (ready && copy_file(package, device + kDevicePackage) && settle(device + kDevicePackage))
            agent_verify(env, bin, device, mib, agent);
        else add_row(env, failed_row("agent verify time / dd in the device", subject, 0, "no simulated device"));
        unlink(package.c_str());
    }
    if (host.size() == 2) {
        Row r;
        r.goal = "wep_fota_pack verify peak memory, 512/64 MiB";
        r.subject = "constant memory";
        r.value = summarize({host[1].kib / host[0].kib});
        r.bound = Bound::at_most;
        r.limit = 1.1;
        r.detail = printf_text("64 MiB %.1f MiB, 512 MiB %.1f MiB", host[0].kib / 1024, host[1].kib / 1024);
        add_row(env, r);
    }
    per_mb_row(env, "agent verify time per MiB", agent);
    per_mb_row(env, "wep_fota_pack verify time per MiB", host);
    shell_output("rm -rf " + quoted(base));
}

int inner_rounds(int argc, char** argv) {
    // fota_bench --inner-rounds N LAUNCHER -- CMD... : CMD...
    if (argc < 6 || std::strcmp(argv[4], "--") != 0) return 2;
    const int rounds = std::atoi(argv[2]);
    const std::string launcher = argv[3];
    std::vector<Command> cmds(1);
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], ":") == 0) cmds.emplace_back();
        else cmds.back().argv.push_back(argv[i]);
    }
    const auto m = alternate(launcher, cmds, rounds, "inside the device");
    for (size_t c = 0; c < m.size(); ++c)
        for (size_t r = 0; r < m[c].size(); ++r)
            std::printf("%zu %zu %.6f %ld %d\n", c, r, m[c][r].seconds, m[c][r].peak_kib, m[c][r].status);
    return all_ok(m, rounds) ? 0 : 1;
}

}  // namespace bench
