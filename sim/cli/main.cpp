// fota-sim: the simulated device from the shell.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot_cli.h"
#include "cli_args.h"
#include "device.h"
#include "device_profile.h"
#include "run.h"
#include "trace.h"

namespace {

using sim::CommandLine;
using sim::Option;
using sim::Usage;

// Lists boot, status and diff too, which main() dispatches by itself and not through kSubcommands.
// A new command needs a line here as well as its dispatch.
const char* const kUsage =
    "usage: fota-sim COMMAND [ARGS]   (fota-sim COMMAND --help for each)\n"
    "       fota-sim --version\n"
    "\n"
    "  init DIR [--profile FILE]        create a simulated device in DIR\n"
    "  run DIR [OPTIONS] -- WORD        run the agent with one command word\n"
    "  exec (--fresh | --device DIR) [OPTIONS] -- PROGRAM [ARGS]\n"
    "                                   run any program inside a device's sandbox\n"
    "  trace DIR [--json]               print the device's trace\n"
    "  boot DIR [OPTIONS]               boot the device until it settles\n"
    "  status DIR [--json]              the state the agent left, in words\n"
    "  diff DIR RELEASE_DIR [--json]    compare the device with a release\n"
    "\n"
    "Exit status: each command's --help; 2 for a usage error.\n";

const char* const kPlainExit =
    "Exit status: 0 done, 1 an error (message on standard error), 2 a usage error.\n";

// These numbers are written out by hand and have to agree with the sim::kExit constants that
// finish() and check_runnable() return.
const char* const kRunExit =
    "Exit status: the program's own; 0 when it was ended by its reboot, 124 after a\n"
    "timeout, 137 after a power cut; 2 a usage error; 125 the run could not be\n"
    "made (no such device, a bad profile, no sandbox), 126 the program cannot run\n"
    "in the sandbox (not an executable, not dynamically linked), 127 it is not\n"
    "there (message on standard error).\n";

// --points: the run's write points are printed at its end.
bool g_print_points = false;

// The rows shared by run and exec. The handlers hold a reference to opt, so it must outlive both
// the rows and the parsing; each caller keeps it as a local beside them. The cut options all
// assign the one power_cut, so the last handler called decides, while --bad-block and --wear-out
// add to a list.
std::vector<Option> run_option_rows(sim::RunOptions& opt) {
    return {
        {"timeout", 0, "SECONDS", "end the run after this long (0: never)",
         [&opt](const std::string& v) { opt.timeout_seconds = sim::seconds(v, "timeout"); }},
        {"no-reboot", 0, nullptr, "\"reboot\" is recorded but the reboot never comes",
         [&opt](const std::string&) { opt.reboot_comes = false; }},
        {"bad-block", 0, "MTD:BLOCK", "erase of that block fails with EIO (repeatable)",
         [&opt](const std::string& v) {
             // "5:12" is block 12 of mtd 5. A value without a colon is a usage error, not a block
             // 0.
             size_t c = v.find(':');
             if (c == std::string::npos) throw Usage("--bad-block wants MTD:BLOCK");
             opt.bad_blocks.emplace_back(static_cast<int>(sim::number(v.substr(0, c), "mtd")),
                                         static_cast<uint32_t>(sim::number(v.substr(c + 1), "block")));
         }},
        {"cut-after", 0, "PATH:N", "power cut right after the Nth write to PATH",
         [&opt](const std::string& v) {
             // Splits at the last colon, since a path may contain colons itself: "/data/a:b:3" is
             // the third write to "/data/a:b".
             size_t c = v.rfind(':');
             if (c == std::string::npos) throw Usage("--cut-after wants PATH:N");
             opt.power_cut = sim::PowerCut::after_nth_write(sim::device_path(v.substr(0, c), "--cut-after"),
                                                            sim::number(v.substr(c + 1), "N"));
         }},
        {"cut-on-file", 0, "PATH", "power cut when PATH appears",
         [&opt](const std::string& v) {
             opt.power_cut = sim::PowerCut::when_file_appears(sim::device_path(v, "--cut-on-file"));
         }},
        {"cut-random", 0, "SEED[:MAX]", "power cut at a write drawn from [1, MAX] (default 100)",
         [&opt](const std::string& v) {
             // "7:20" is seed 7 with a write from 1 to 20. For a plain "7", c is npos, so substr
             // takes the whole value as the seed and MAX is 100.
             size_t c = v.find(':');
             opt.power_cut = sim::PowerCut::at_random_write(
                 sim::number(v.substr(0, c), "seed"),
                 c == std::string::npos ? 100 : sim::number(v.substr(c + 1), "MAX"));
         }},
        {"lose-unsynced", 0, nullptr,
         "a power cut also loses what was not synced: file data and directory changes (created, renamed, "
         "removed names)",
         [&opt](const std::string&) { opt.lose_unsynced = true; }},
        {"cut-at-point", 0, "N",
         "power cut at write point N: a write call, a page of a partition write, an erase block while and "
         "after it is erased (docs/simulator.md)",
         [&opt](const std::string& v) { opt.power_cut = sim::PowerCut::at_write_point(sim::number(v, "write point")); }},
        {"wear-out", 0, "MTD:BLOCK:OPS:AFTER",
         "the block (or \"any\") fails its erase, program or both (OPS) with EIO after AFTER successes, "
         "and stays bad",
         [&opt](const std::string& v) { opt.block_failures.push_back(sim::block_failure(v)); }},
        {"points", 0, nullptr, "print the write points the run passed on standard error",
         [](const std::string&) { g_print_points = true; }},
    };
}

// Turns the result of a run into this program's exit status. The order of the tests matters when
// more than one flag is set: a reboot comes before a power cut, a power cut before a timeout, and
// the program's own status counts only when none of them is set.
int finish(const sim::RunResult& r) {
    // Pushes out what this process has buffered on stdout, so it comes before the messages below
    // when both streams go to the same place.
    std::fflush(stdout);
    if (g_print_points) std::fprintf(stderr, "fota-sim: %llu write points\n", static_cast<unsigned long long>(r.points));
    for (const auto& b : r.grown_bad_blocks) std::fprintf(stderr, "fota-sim: mtd%d block %u went bad\n", b.first, b.second);
    if (r.rebooted) {
        std::fprintf(stderr, "fota-sim: the device rebooted\n");
        return sim::kExitOk;
    }
    if (r.power_cut) {
        std::fprintf(stderr, "fota-sim: power cut\n");
        return sim::kExitPowerCut;
    }
    if (r.timed_out) {
        std::fprintf(stderr, "fota-sim: timed out\n");
        return sim::kExitTimedOut;
    }
    return r.exit_status;
}

// The program must be one the sandbox can start: 127 when it is not there,
// 126 when it cannot run, as a shell says.
int check_runnable(const char* command, const std::string& program) {
    // kExitOk means go on: callers write `if (int st = check_runnable(...)) return st;`, which
    // relies on that constant being 0.
    try {
        sim::check_program(program);
        return sim::kExitOk;
    } catch (const sim::Error& e) {
        std::fprintf(stderr, "fota-sim %s: %s\n", command, e.what());
        // check_program reports both cases as an Error, so the file's mere existence decides
        // between the two statuses.
        return ::access(program.c_str(), F_OK) == 0 ? sim::kExitCannotExecute : sim::kExitNotFound;
    }
}

sim::Profile profile_from(const std::string& path) {
    return path.empty() ? sim::default_profile() : sim::load_profile(path);
}

// One subcommand: its help, and what it does once its options are parsed.
struct Subcommand {
    const char* name;
    const char* usage;
    const char* about;
    const char* exit_status;
    int error_status;  // of a runtime error
    // Each function is handed its own row, from which parse_or_help takes the texts for --help.
    int (*main)(const std::vector<std::string>& args, const Subcommand& self);
};

// Parses args; prints the help and returns true when it was asked for.
bool parse_or_help(const Subcommand& c, const std::vector<Option>& rows, const std::vector<std::string>& args,
                   CommandLine& cl) {
    // Callers test the result before they check the arguments, so "fota-sim run --help" prints the
    // help though the device directory is missing.
    cl = sim::parse_command_line(rows, args);
    if (cl.help) std::fputs(sim::help_text(c.usage, c.about, rows, c.exit_status).c_str(), stdout);
    return cl.help;
}

int cmd_init(const std::vector<std::string>& args, const Subcommand& self) {
    std::string profile;
    std::vector<Option> rows = {{"profile", 0, "FILE", "the device profile (default: the built-in one)",
                                 [&](const std::string& v) { profile = v; }}};
    CommandLine cl;
    if (parse_or_help(self, rows, args, cl)) return sim::kExitOk;
    // init takes nothing after "--", so even a bare "--" is refused.
    if (cl.dashes || cl.positional.size() != 1) throw Usage("init needs exactly one directory");
    sim::Device dev = sim::Device::create(cl.positional[0], profile_from(profile));
    std::printf("created device %s\n", dev.dir().c_str());
    return sim::kExitOk;
}

int cmd_run(const std::vector<std::string>& args, const Subcommand& self) {
    sim::RunOptions opt;
    opt.capture_output = false;
    std::string agent;
    std::vector<Option> rows = {
        {"agent", 0, "PATH",
         "the agent (default $FOTA_AGENT, else the build's src/wep_fota_reco beside this program)",
         [&](const std::string& v) { agent = v; }}};
    for (auto& r : run_option_rows(opt)) rows.push_back(std::move(r));
    CommandLine cl;
    if (parse_or_help(self, rows, args, cl)) return sim::kExitOk;
    // The usage checks stand before Device::open, so a badly formed command line ends with status
    // 2 whatever state the device is in. What fails from there on is a runtime error and ends with
    // the row's error_status.
    if (cl.positional.empty()) throw Usage("run needs a device directory");
    if (!cl.dashes) throw Usage("missing '--' before the command word");
    if (cl.positional.size() > 1)
        throw Usage("run takes one device directory, then '--' and the command word");
    if (cl.after_dashes.size() != 1) throw Usage("run takes exactly one command word after '--'");
    sim::Device dev = sim::Device::open(cl.positional[0]);
    // The default is looked up only when --agent gave nothing, so an explicit agent does not
    // depend on $FOTA_AGENT or the build tree.
    if (agent.empty()) agent = sim::default_agent();
    if (int st = check_runnable("run", agent)) return st;
    return finish(sim::run_agent(dev, agent, cl.after_dashes[0], opt));
}

// A throw-away device names the exec that owns it; one whose owner was killed
// (a test's timeout) is removed by the next exec. Kept devices name no owner.
constexpr const char* kFreshPrefix = "fota-sim.";
// Kept relative because it is used in two ways: below the host directory in sweep_abandoned(), and
// with a slash in front as a device path in cmd_exec().
constexpr const char* kOwnerFile = ".sim/owner";

// Looks through `parent` for names such as "fota-sim.a1B2c3", reads the process id in each owner
// file and removes the devices whose process is gone. It is best effort: a parent that cannot be
// opened or a device that cannot be removed does not stop the new exec.
void sweep_abandoned(const std::string& parent) {
    DIR* d = ::opendir(parent.c_str());
    if (!d) return;
    // Collected first and removed after closedir, so the directory does not change while it is
    // being read.
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, kFreshPrefix, std::strlen(kFreshPrefix)) != 0) continue;
        std::string dir = parent + "/" + e->d_name;
        FILE* f = std::fopen((dir + "/" + kOwnerFile).c_str(), "r");
        // Without an owner file there is nothing to judge by. This also spares a directory that
        // another exec has just made and not yet marked.
        if (!f) continue;
        long pid = 0;
        // kill takes 0 and negative numbers as process groups, so only a positive number counts as
        // an owner.
        bool named = std::fscanf(f, "%ld", &pid) == 1 && pid > 0;
        std::fclose(f);
        // Signal 0 is not delivered; it only asks whether the process exists. ESRCH alone means it
        // is gone, while EPERM means it is alive under another user, and its device stays.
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

int cmd_exec(const std::vector<std::string>& args, const Subcommand& self) {
    sim::RunOptions opt;
    opt.capture_output = false;
    // No time limit unless --timeout asks for one; set before parsing, so the option can still
    // replace it.
    opt.timeout_seconds = 0;
    bool fresh = false, keep = false;
    std::string device, profile;
    std::vector<Option> rows = {
        {"fresh", 0, nullptr, "a throw-away device in $TMPDIR (or /tmp), removed afterwards",
         [&](const std::string&) { fresh = true; }},
        {"keep", 0, nullptr, "with --fresh: leave the device and print its path",
         [&](const std::string&) { keep = true; }},
        {"profile", 0, "FILE", "with --fresh: the device profile (default: the built-in one)",
         [&](const std::string& v) { profile = v; }},
        {"device", 0, "DIR", "run in the device DIR (made with fota-sim init)",
         [&](const std::string& v) { device = v; }},
    };
    for (auto& r : run_option_rows(opt)) rows.push_back(std::move(r));
    CommandLine cl;
    if (parse_or_help(self, rows, args, cl)) return sim::kExitOk;
    if (!cl.positional.empty())
        throw Usage("unexpected '" + cl.positional[0] + "' (missing '--' before the program?)");
    // The two sides are equal in just the two wrong cases: --fresh with --device (true, true) and
    // neither of them (false, false). An empty DIR counts as not given.
    if (fresh == !device.empty()) throw Usage("exec needs exactly one of --fresh and --device DIR");
    if (!fresh && (keep || !profile.empty())) throw Usage("--profile and --keep go with --fresh");
    if (!cl.dashes) throw Usage("missing '--' before the program");
    if (cl.after_dashes.empty()) throw Usage("exec needs a program after '--'");
    const std::vector<std::string>& argv = cl.after_dashes;
    if (!device.empty()) {
        sim::Device dev = sim::Device::open(device);
        if (int st = check_runnable("exec", argv[0])) return st;
        return finish(sim::run_program(dev, argv, opt));
    }

    // The profile is loaded and the program checked before mkdtemp, so a mistake in either leaves
    // no directory behind.
    sim::Profile p = profile_from(profile);
    if (int st = check_runnable("exec", argv[0])) return st;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the device would be made directly under "/".
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    sweep_abandoned(parent);
    std::string templ = parent + "/" + kFreshPrefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so from here on templ is the path of the real, empty
    // directory, and the cleanup below relies on that.
    if (!::mkdtemp(&templ[0])) throw sim::Error("cannot create a directory in " + templ);
    int status;
    try {
        sim::Device dev = sim::Device::create(templ, p);
        // Marks this process as the owner. It must stay the process that waits for the run: once
        // this id is gone, the next exec may remove the device.
        if (!keep) dev.write_file(std::string("/") + kOwnerFile, std::to_string(::getpid()) + "\n");
        opt.host_view = true;  // a throw-away device has no tree of its own
        status = finish(sim::run_program(dev, argv, opt));
    } catch (...) {
        // Reached when creating, marking or running the device throws. The directory is removed
        // here because the code after the block is then not run; the rethrow leaves the message
        // and the status to main().
        if (!keep) sim::remove_device_dir(templ);
        throw;
    }
    if (keep)
        std::fprintf(stderr, "fota-sim: device kept in %s\n", templ.c_str());
    else
        sim::remove_device_dir(templ);
    return status;
}

int cmd_trace(const std::vector<std::string>& args, const Subcommand& self) {
    bool json = false;
    std::vector<Option> rows = {{"json", 0, nullptr, "one JSON object instead of the lines",
                                 [&](const std::string&) { json = true; }}};
    CommandLine cl;
    if (parse_or_help(self, rows, args, cl)) return sim::kExitOk;
    if (cl.dashes || cl.positional.size() != 1) throw Usage("trace needs exactly one device directory");
    auto events = sim::read_trace(sim::Device::open(cl.positional[0]));
    if (json)
        std::fputs(sim::trace_json(events).c_str(), stdout);
    else
        for (const auto& e : events) std::printf("%s\n", e.line.c_str());
    return sim::kExitOk;
}

// The values follow the order of Subcommand's members. run and exec use kExitRunFailed for their
// own errors because they pass on the program's status, where a plain 1 could be the program's.
const Subcommand kSubcommands[] = {
    {"init", "usage: fota-sim init DIR [--profile FILE]",
     "Creates a simulated device in DIR (created with its parents; it must be new or\n"
     "empty) from the profile FILE, or the built-in default profile.\n",
     kPlainExit, sim::kExitError, cmd_init},
    {"run", "usage: fota-sim run DIR [--agent PATH] [OPTIONS] -- WORD",
     "Runs the agent in the device's sandbox with one command word.\n", kRunExit, sim::kExitRunFailed,
     cmd_run},
    {"exec", "usage: fota-sim exec (--fresh | --device DIR) [OPTIONS] -- PROGRAM [ARGS]",
     "Runs any dynamically linked program inside a device's sandbox: a throw-away\n"
     "device (--fresh) or the device DIR.\n",
     kRunExit, sim::kExitRunFailed, cmd_exec},
    {"trace", "usage: fota-sim trace DIR [--json]",
     "Prints the device's trace (.sim/trace), one event a line; with --json, one\n"
     "object {\"events\": [{\"kind\", \"args\", and the kind's named fields}...]}.\n",
     kPlainExit, sim::kExitError, cmd_trace},
};

int version() {
    std::printf("fota-sim (wep_fota_reco) %s\n", FOTA_PROJECT_VERSION);
    std::printf("reads device profiles of format %d\n", sim::kProfileFormatVersion);
    return sim::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] is read only when it exists. Help that was asked for goes to stdout with status 0; a
    // missing command gets the same text on stderr as a usage error.
    const std::string cmd = argc < 2 ? "" : argv[1];
    if (argc < 2 || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? sim::kExitUsage : sim::kExitOk;
    }
    if (cmd == "--version") return version();
    // These three get the raw arguments after the command word and return their status directly,
    // without passing through the table or the handlers below.
    if (cmd == "boot") return sim::boot_main(argc - 2, argv + 2);
    if (cmd == "status") return sim::status_main(argc - 2, argv + 2);
    if (cmd == "diff") return sim::diff_main(argc - 2, argv + 2);
    const Subcommand* sub = nullptr;
    for (const auto& c : kSubcommands)
        if (cmd == c.name) sub = &c;
    if (!sub) {
        std::fprintf(stderr, "fota-sim: unknown command '%s'\n(see fota-sim --help)\n", cmd.c_str());
        return sim::kExitUsage;
    }
    try {
        // argc is at least 2 here, so the range is valid; with no further arguments the vector is
        // empty.
        return sub->main(std::vector<std::string>(argv + 2, argv + argc), *sub);
    } catch (const Usage& e) {
        // A usage error ends with kExitUsage for whichever subcommand threw it, and points to that
        // subcommand's help. Other exceptions end with the status from its row, so the same bad
        // profile gives kExitError under init and kExitRunFailed under exec.
        std::fprintf(stderr, "fota-sim %s: %s\n(see fota-sim %s --help)\n", sub->name, e.what(), sub->name);
        return sim::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fota-sim %s: %s\n", sub->name, e.what());
        return sub->error_status;
    }
}
