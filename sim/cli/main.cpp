// fota-sim: the simulated device from the shell.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "boot_cli.h"
#include "cli_args.h"
#include "device.h"
#include "device_profile.h"
#include "run.h"
#include "trace.h"

namespace {

const char* const kUsage =
    "usage: fota-sim COMMAND [ARGS]   (fota-sim COMMAND --help for each)\n"
    "\n"
    "  init DIR [--profile FILE]        create a simulated device in DIR\n"
    "  run DIR [OPTIONS] -- WORD        run the agent with one command word\n"
    "  exec [--fresh | --device DIR] [--profile FILE] [--keep] [OPTIONS] -- PROGRAM [ARGS]\n"
    "                                   run any program inside a device's sandbox\n"
    "  trace DIR                        print the device's trace\n"
    "  boot DIR [OPTIONS]               boot the device until it settles\n"
    "  status DIR                       the state the agent left, in words\n"
    "  diff DIR RELEASE_DIR             compare the device with a release\n";

#define RUN_OPTIONS                                                                              \
    "  --timeout SECONDS       end the run after this long (0: never)\n"                         \
    "  --no-reboot             \"reboot\" is recorded but the reboot never comes\n"               \
    "  --bad-block MTD:BLOCK   erase of that block fails with EIO (repeatable)\n"                \
    "  --cut-after PATH:N      power cut right after the Nth write to PATH\n"                    \
    "  --cut-on-file PATH      power cut when PATH appears\n"                                    \
    "  --cut-random SEED[:MAX] power cut at a write drawn from [1, MAX] (default 100)\n"         \
    "  --lose-unsynced         a power cut also loses what was not synced: file data and\n"     \
    "                          directory changes (created, renamed, removed names)\n"         \
    "  --cut-at-point N        power cut at write point N: a write call, a page of a\n"        \
    "                          partition write, an erase block while and after it is\n"      \
    "                          erased (docs/simulator.md)\n"                                  \
    "  --wear-out MTD:BLOCK:OPS:AFTER  the block (or \"any\") fails its erase, program\n"      \
    "                          or both with EIO after AFTER successes, and stays bad\n"      \
    "  --points                print the write points the run passed on standard error\n"   \
    "\n"                                                                                         \
    "Exit status: the program's own; 0 when it was ended by its reboot, 137 after a\n"          \
    "power cut, 124 after a timeout, 1 for an error, 2 for a usage error.\n"

const char* const kInitUsage =
    "usage: fota-sim init DIR [--profile FILE]\n"
    "\n"
    "Creates a simulated device in DIR (created with its parents; it must be new or\n"
    "empty) from the profile FILE, or the built-in default profile.\n"
    "Exit status 0, 1 for an error, 2 for a usage error.\n";

const char* const kRunUsage =
    "usage: fota-sim run DIR [--agent PATH] [OPTIONS] -- WORD\n"
    "\n"
    "Runs the agent in the device's sandbox with one command word.\n"
    "\n"
    "  --agent PATH            the agent (default $FOTA_AGENT, else the build's\n"
    "                          src/wep_fota_reco beside this program)\n" RUN_OPTIONS;

const char* const kExecUsage =
    "usage: fota-sim exec (--fresh [--profile FILE] [--keep] | --device DIR) [OPTIONS] -- PROGRAM [ARGS]\n"
    "\n"
    "Runs any dynamically linked program inside a device's sandbox: a throw-away\n"
    "device in $TMPDIR (--fresh; --keep leaves it and prints its path) or DIR.\n"
    "\n" RUN_OPTIONS;

const char* const kTraceUsage =
    "usage: fota-sim trace DIR [--json]\n"
    "\n"
    "Prints the device's trace (.sim/trace), one event a line; with --json, one\n"
    "object {\"events\": [{\"kind\", \"args\", and the kind's named fields}...]}.\n"
    "Exit status 0, 1 for an error, 2 for a usage error.\n";

using sim::is_help;
using sim::number;
using sim::Usage;

// --points: the run's write points are printed at its end.
bool g_print_points = false;

// Parses run options from args[i...] up to "--"; returns the index after "--".
size_t parse_run_options(const std::vector<std::string>& args, size_t i, sim::RunOptions& opt,
                         std::vector<std::string>& rest_of_options) {
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return i + 1;
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw Usage(a + " needs a value");
            return args[++i];
        };
        if (a == "--timeout") {
            opt.timeout_seconds = std::atof(value().c_str());
        } else if (a == "--no-reboot") {
            opt.reboot_comes = false;
        } else if (a == "--lose-unsynced") {
            opt.lose_unsynced = true;
        } else if (a == "--bad-block") {
            std::string v = value();
            size_t c = v.find(':');
            if (c == std::string::npos) throw Usage("--bad-block wants MTD:BLOCK");
            opt.bad_blocks.emplace_back(static_cast<int>(number(v.substr(0, c), "mtd")),
                                        static_cast<uint32_t>(number(v.substr(c + 1), "block")));
        } else if (a == "--cut-after") {
            std::string v = value();
            size_t c = v.rfind(':');
            if (c == std::string::npos) throw Usage("--cut-after wants PATH:N");
            opt.power_cut = sim::PowerCut::after_nth_write(v.substr(0, c), number(v.substr(c + 1), "N"));
        } else if (a == "--points") {
            g_print_points = true;
        } else if (a == "--cut-at-point") {
            opt.power_cut = sim::PowerCut::at_write_point(number(value(), "write point"));
        } else if (a == "--wear-out") {
            opt.block_failures.push_back(sim::block_failure(value()));
        } else if (a == "--cut-on-file") {
            opt.power_cut = sim::PowerCut::when_file_appears(value());
        } else if (a == "--cut-random") {
            std::string v = value();
            size_t c = v.find(':');
            opt.power_cut = sim::PowerCut::at_random_write(number(v.substr(0, c), "seed"),
                                                           c == std::string::npos ? 100 : number(v.substr(c + 1), "MAX"));
        } else {
            rest_of_options.push_back(a);
        }
    }
    throw Usage("missing '--' before the program or command word");
}

int finish(const sim::RunResult& r, bool captured) {
    if (captured) {
        std::fwrite(r.out.data(), 1, r.out.size(), stdout);
        std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    }
    std::fflush(stdout);
    if (g_print_points) std::fprintf(stderr, "fota-sim: %llu write points\n", static_cast<unsigned long long>(r.points));
    for (const auto& b : r.grown_bad_blocks) std::fprintf(stderr, "fota-sim: mtd%d block %u went bad\n", b.first, b.second);
    if (r.rebooted) {
        std::fprintf(stderr, "fota-sim: the device rebooted\n");
        return 0;
    }
    if (r.power_cut) {
        std::fprintf(stderr, "fota-sim: power cut\n");
        return 137;
    }
    if (r.timed_out) {
        std::fprintf(stderr, "fota-sim: timed out\n");
        return 124;
    }
    return r.exit_status;
}

sim::Profile profile_from(const std::string& path) {
    return path.empty() ? sim::default_profile() : sim::load_profile(path);
}

int cmd_init(const std::vector<std::string>& args) {
    std::string dir, profile;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--profile" && i + 1 < args.size()) profile = args[++i];
        else if (dir.empty() && args[i][0] != '-') dir = args[i];
        else throw Usage("unexpected argument '" + args[i] + "'");
    }
    if (dir.empty()) throw Usage("init needs a directory");
    sim::Device dev = sim::Device::create(dir, profile_from(profile));
    std::printf("created device %s\n", dev.dir().c_str());
    return 0;
}

int cmd_run(const std::vector<std::string>& args) {
    if (args.empty()) throw Usage("run needs a device directory");
    sim::RunOptions opt;
    opt.capture_output = false;
    std::vector<std::string> rest;
    size_t i = parse_run_options(args, 1, opt, rest);
    std::string agent;
    for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == "--agent" && k + 1 < rest.size()) agent = rest[++k];
        else throw Usage("unknown option '" + rest[k] + "'");
    }
    if (i + 1 != args.size()) throw Usage("run takes exactly one command word after '--'");
    sim::Device dev = sim::Device::open(args[0]);
    if (agent.empty()) agent = sim::default_agent();
    if (::access(agent.c_str(), F_OK) != 0) throw sim::Error("agent not found: " + agent);
    return finish(sim::run_agent(dev, agent, args[i], opt), false);
}

// A throw-away device names the exec that owns it; one whose owner was killed
// (a test's timeout) is removed by the next exec. Kept devices name no owner.
constexpr const char* kFreshPrefix = "fota-sim.";
constexpr const char* kOwnerFile = ".sim/owner";

void sweep_abandoned(const std::string& parent) {
    DIR* d = ::opendir(parent.c_str());
    if (!d) return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, kFreshPrefix, std::strlen(kFreshPrefix)) != 0) continue;
        std::string dir = parent + "/" + e->d_name;
        FILE* f = std::fopen((dir + "/" + kOwnerFile).c_str(), "r");
        if (!f) continue;
        long pid = 0;
        bool named = std::fscanf(f, "%ld", &pid) == 1 && pid > 0;
        std::fclose(f);
        if (named && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(dir);
    }
    ::closedir(d);
    for (const auto& dir : dead) {
        try {
            sim::remove_device_dir(dir);
        } catch (const sim::Error&) {
            // still in use after all; leave it
        }
    }
}

int cmd_exec(const std::vector<std::string>& args) {
    sim::RunOptions opt;
    opt.capture_output = false;
    opt.timeout_seconds = 0;
    std::vector<std::string> rest;
    size_t i = parse_run_options(args, 0, opt, rest);
    bool fresh = false, keep = false;
    std::string device, profile;
    for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == "--fresh") fresh = true;
        else if (rest[k] == "--keep") keep = true;
        else if (rest[k] == "--device" && k + 1 < rest.size()) device = rest[++k];
        else if (rest[k] == "--profile" && k + 1 < rest.size()) profile = rest[++k];
        else throw Usage("unknown option '" + rest[k] + "'");
    }
    if (fresh == !device.empty()) throw Usage("exec needs exactly one of --fresh and --device DIR");
    if (!fresh && (keep || !profile.empty())) throw Usage("--profile and --keep go with --fresh");
    if (i >= args.size()) throw Usage("exec needs a program after '--'");
    std::vector<std::string> argv(args.begin() + static_cast<long>(i), args.end());
    if (!device.empty()) return finish(sim::run_program(sim::Device::open(device), argv, opt), false);

    sim::Profile p = profile_from(profile);
    const char* tmp = std::getenv("TMPDIR");
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    sweep_abandoned(parent);
    std::string templ = parent + "/" + kFreshPrefix + "XXXXXX";
    if (!::mkdtemp(&templ[0])) throw sim::Error("cannot create a directory in " + templ);
    int status;
    try {
        sim::Device dev = sim::Device::create(templ, p);
        if (!keep) dev.write_file(std::string("/") + kOwnerFile, std::to_string(::getpid()) + "\n");
        opt.host_view = true;  // a throw-away device has no tree of its own
        status = finish(sim::run_program(dev, argv, opt), false);
    } catch (...) {
        if (!keep) sim::remove_device_dir(templ);
        throw;
    }
    if (keep) std::fprintf(stderr, "fota-sim: device kept in %s\n", templ.c_str());
    else sim::remove_device_dir(templ);
    return status;
}

int cmd_trace(const std::vector<std::string>& args) {
    std::vector<std::string> dirs;
    bool json = false;
    for (const auto& a : args) {
        if (a == "--json") json = true;
        else if (!a.empty() && a[0] == '-') throw Usage("unknown option '" + a + "'");
        else dirs.push_back(a);
    }
    if (dirs.size() != 1) throw Usage("trace needs exactly one device directory");
    auto events = sim::read_trace(sim::Device::open(dirs[0]));
    if (json) std::fputs(sim::trace_json(events).c_str(), stdout);
    else
        for (const auto& e : events) std::printf("%s\n", e.line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || is_help(argv[1])) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    if (cmd == "boot") return sim::boot_main(argc - 2, argv + 2);
    if (cmd == "status") return sim::status_main(argc - 2, argv + 2);
    if (cmd == "diff") return sim::diff_main(argc - 2, argv + 2);
    std::vector<std::string> args(argv + 2, argv + argc);
    const char* usage = cmd == "init" ? kInitUsage : cmd == "run" ? kRunUsage : cmd == "exec" ? kExecUsage
                        : cmd == "trace" ? kTraceUsage : kUsage;
    for (const auto& a : args) {
        if (a == "--") break;
        if (is_help(a)) {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    try {
        if (cmd == "init") return cmd_init(args);
        if (cmd == "run") return cmd_run(args);
        if (cmd == "exec") return cmd_exec(args);
        if (cmd == "trace") return cmd_trace(args);
        throw Usage("unknown command '" + cmd + "'");
    } catch (const Usage& e) {
        std::string help = usage == kUsage ? "fota-sim --help" : "fota-sim " + cmd + " --help";
        std::fprintf(stderr, "fota-sim: %s\n(see %s)\n", e.what(), help.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fota-sim: %s\n", e.what());
        return 1;
    }
}
