// The fota-sim command line: subcommands, exit statuses and error messages.
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "cli_fixture.h"
#include "fs_util.h"
#include "json_parse.h"
#include "sim_fixture.h"

namespace {

using testutil::contains;

using CliTest = SimTest;
const std::string kProbe = FOTA_PROBE_PATH;

// Text without a newline comes back whole, since find then gives npos and substr takes all there
// is.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The project's version, as CMake has it.
std::string project_version() {
    std::string top = testutil::read_file(FOTA_SOURCE_DIR "/CMakeLists.txt");
    // The search starts at "project(" so that an earlier VERSION, such as the one in
    // cmake_minimum_required, is passed over. The 8 is the length of "VERSION ": from "project(x
    // VERSION 1.2)" this returns "1.2". The number must be followed directly by a space or a
    // closing parenthesis.
    size_t at = top.find("VERSION ", top.find("project("));
    return top.substr(at + 8, top.find_first_of(" )", at + 8) - at - 8);
}

// Each command line as a user or a pipeline gives it: its exit status and the
// first line it prints (standard output and error together).
TEST_F(CliTest, EachCommandLineGivesItsStatusAndFirstLine) {
    const std::string d = dev().dir();
    const std::string other = make_device(sim::default_profile()).dir();  // d fills up with files
    std::string bad_profile = d + "/bad.profile";
    // A size of 3 bytes is no multiple of the 128K erase size; the init row with this profile
    // expects exactly that complaint.
    testutil::write_file(bad_profile, "version = V\nerase_size = 128K\npage_size = 2K\nmtd0 = a 3\n");
    std::string script = d + "/script.sh";
    testutil::write_file(script, "#!/bin/sh\n");
    // The args go through a shell unquoted, so they must hold nothing the shell would split or
    // expand by mistake. Rows run in order and many share d; those that succeed in making or
    // writing something use a name of their own (d/made), the second device or --fresh, so that
    // they do not disturb the others.
    struct Case {
        std::string args;
        int status;
        std::string first_line;
    } cases[] = {
        // Help and version.
        {"", 2, "usage: fota-sim COMMAND [ARGS]   (fota-sim COMMAND --help for each)"},
        {"--help", 0, "usage: fota-sim COMMAND [ARGS]   (fota-sim COMMAND --help for each)"},
        {"--version", 0, "fota-sim (wep_fota_reco) " + project_version()},
        {"init --help", 0, "usage: fota-sim init DIR [--profile FILE]"},
        {"run -h", 0, "usage: fota-sim run DIR [--agent PATH] [OPTIONS] -- WORD"},
        {"exec --help", 0, "usage: fota-sim exec (--fresh | --device DIR) [OPTIONS] -- PROGRAM [ARGS]"},
        {"trace --help", 0, "usage: fota-sim trace DIR [--json]"},
        {"boot --help", 0, "usage: fota-sim boot DIR [OPTIONS]"},
        {"status -h", 0, "usage: fota-sim status DIR [--json]"},
        {"diff --help", 0, "usage: fota-sim diff DIR RELEASE_DIR [--json]"},
        {"boot " + d + " --json --help", 0, "usage: fota-sim boot DIR [OPTIONS]"},
        // Usage errors: 2, naming the subcommand.
        {"frobnicate", 2, "fota-sim: unknown command 'frobnicate'"},
        {"init", 2, "fota-sim init: init needs exactly one directory"},
        {"run", 2, "fota-sim run: run needs a device directory"},
        {"run " + d + " " + d + " -- verify", 2, "fota-sim run: run takes one device directory, then '--'"},
        {"run " + d + " verify", 2, "fota-sim run: missing '--' before the command word"},
        {"run " + d + " --timeout=soon -- verify", 2, "fota-sim run: bad timeout: 'soon'"},
        {"run " + d + " -- verify update_system", 2, "fota-sim run: run takes exactly one command word after '--'"},
        {"exec -- " + kProbe, 2, "fota-sim exec: exec needs exactly one of --fresh and --device DIR"},
        {"exec --fresh " + kProbe, 2, "fota-sim exec: unexpected '" + kProbe + "' (missing '--' before the program?)"},
        {"exec --fresh --cut-after /x -- " + kProbe, 2, "fota-sim exec: --cut-after wants PATH:N"},
        {"exec --fresh --cut-after=cache/x:1 -- " + kProbe, 2,
         "fota-sim exec: --cut-after wants an absolute path on the device, not 'cache/x'"},
        {"boot " + d + " --power-cut 2:1:dev/mtd5:1", 2,
         "fota-sim boot: --power-cut wants an absolute path on the device, not 'dev/mtd5'"},
        {"exec --fresh --cut -- " + kProbe, 2,
         "fota-sim exec: ambiguous option '--cut' (--cut-after, --cut-on-file, --cut-random, --cut-at-point)"},
        {"exec --device " + d + " --keep -- " + kProbe, 2, "fota-sim exec: --profile and --keep go with --fresh"},
        {"trace " + d + " --jsn", 2, "fota-sim trace: unknown option '--jsn'"},
        {"trace -x " + d, 2, "fota-sim trace: unknown option '-x'"},
        {"boot", 2, "fota-sim boot: boot needs a device directory"},
        {"boot " + d + " --max-boots", 2, "fota-sim boot: --max-boots needs a value (N)"},
        {"boot " + d + " --max-boots=many", 2, "fota-sim boot: bad boot count: 'many'"},
        {"boot " + d + " --json=yes", 2, "fota-sim boot: --json takes no value"},
        {"boot " + d + " --recovery-agent=mine", 2,
         "fota-sim boot: --recovery-agent wants installed or build, not 'mine'"},
        {"status", 2, "fota-sim status: status needs exactly one device directory"},
        {"diff " + d, 2, "fota-sim diff: diff needs a device directory and a release directory"},
        // Runtime errors: init, trace, boot, status, diff 1; run and exec 125-127, apart
        // from any status of the program's.
        {"trace /nonexistent/device", 1,
         "fota-sim trace: /nonexistent/device: not a simulated device (no .sim/profile); create one with "
         "`fota-sim init`"},
        {"status /nonexistent/device", 1, "fota-sim status: /nonexistent/device: not a simulated device"},
        {"boot /nonexistent/device", 1, "fota-sim boot: /nonexistent/device: not a simulated device"},
        {"diff " + d + " /nonexistent/release", 1, "fota-sim diff: cannot read /nonexistent/release/version"},
        {"init " + d + "/new --profile " + bad_profile, 1,
         "fota-sim init: " + bad_profile + ": mtd0 size is not a positive multiple of erase_size"},
        {"init " + d + "/new --profile=/nonexistent.profile", 1,
         "fota-sim init: /nonexistent.profile: cannot read profile"},
        {"run /nonexistent/device --agent " + kProbe + " -- verify", 125,
         "fota-sim run: /nonexistent/device: not a simulated device"},
        {"exec --fresh --profile /nonexistent.profile -- " + kProbe, 125,
         "fota-sim exec: /nonexistent.profile: cannot read profile"},
        {"run " + d + " --agent /nonexistent/agent -- verify", 127, "fota-sim run: /nonexistent/agent: not found"},
        {"exec --fresh -- /nonexistent/program", 127, "fota-sim exec: /nonexistent/program: not found"},
        {"run " + d + " --agent " FOTA_PROBE_STATIC_PATH " -- verify", 126,
         "fota-sim run: " FOTA_PROBE_STATIC_PATH
         ": not dynamically linked; the simulator's preload shim needs a dynamic program"},
        {"exec --device " + d + " -- " + script, 126, "fota-sim exec: " + script + ": not an executable file"},
        // Success, with either spelling of a value.
        {"init " + d + "/made --profile=" FOTA_SOURCE_DIR "/profile/default.profile", 0, "created device " + d + "/made"},
        {"exec --device=" + other + " -- " + kProbe + " write /cache/x y", 0, "ok"},
        {"exec --fresh --timeout=0.3 -- " + kProbe + " spin", 124, "fota-sim: timed out"},
        {"status " + d, 0, "device " + d},
    };
    // A failed row does not stop the loop, and each message carries the args and the full output,
    // so one run shows every row that is off.
    for (const auto& c : cases) {
        Cli r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        // The whole first line, or its start where it goes on with a path or a hint.
        EXPECT_EQ(first_line(r.output).substr(0, c.first_line.size()), c.first_line) << c.args << "\n" << r.output;
    }
}

// Each subcommand's help is its own: every option it takes, its exit statuses.
TEST_F(CliTest, EachHelpListsItsOwnOptionsAndExitStatuses) {
    // Fragments that must occur somewhere in the help of that subcommand; their order is not
    // checked. The exit statuses are among them because scripts rely on their meaning.
    struct Case {
        std::string command;
        std::vector<std::string> says;
    } cases[] = {
        {"init", {"--profile FILE", "Exit status: 0 done, 1 an error"}},
        {"run", {"--agent PATH", "--cut-after PATH:N", "--lose-unsynced", "125 the run could not be", "127 it is not"}},
        {"exec", {"--fresh", "--keep", "--device DIR", "--cut-random SEED[:MAX]", "137 after a power cut"}},
        {"trace", {"--json", "Exit status: 0 done"}},
        {"boot",
         {"--factory RELEASE", "--stage PACKAGE", "--power-cut B:S:PATH:N", "--power-cut-point B:S:N", "--wear-out", "--expect RELEASE",
          "  3  the device settled after a reported failure", "  6  the device is bricked"}},
        {"status", {"--json", "Exit status: 0 shown"}},
        {"diff", {"--json", "5 the device differs from the release"}},
    };
    for (const auto& c : cases) {
        Cli r = cli(c.command + " --help");
        EXPECT_EQ(r.status, 0) << c.command;
        for (const auto& s : c.says) EXPECT_TRUE(contains(r.output, s)) << c.command << ": " << s << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, "  -h, --help")) << c.command;
        for (const auto& line : lines_of(r.output)) EXPECT_LE(line.size(), 80u) << c.command << ": " << line;
    }
    // at(1) throws when there is no second line, which fails the test instead of reading past the
    // end.
    Cli v = cli("--version");
    EXPECT_EQ(lines_of(v.output).at(1), "reads device profiles of format " + std::to_string(sim::kProfileFormatVersion));
}

// Without --agent and $FOTA_AGENT, run and boot take the build's agent beside
// the program; a copy of the program elsewhere has none.
TEST_F(CliTest, RunFindsTheBuildsAgentAsBootDoes) {
    // The second argument lands in front of the program's path, so "env -u" runs the program with
    // FOTA_AGENT removed, even if whoever started the tests had it set. The exit status is left
    // unchecked; what counts is which agent was started.
    Cli r = cli("run " + dev().dir() + " -- verify", "env -u FOTA_AGENT");
    EXPECT_EQ(events("run").at(0), std::string("run ") + FOTA_AGENT_PATH + " verify");
    EXPECT_TRUE(contains(r.output, ">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<")) << r.output;
    // The copy sits in a new directory tree with nothing else in it, so a search relative to the
    // program's own place finds no agent.
    std::string lone = dev().dir() + "-lone";
    dirs_.push_back(lone);
    ASSERT_TRUE(testutil::make_dirs(lone + "/sim"));
    ASSERT_EQ(std::system(("cp " FOTA_SIM_PATH " " + lone + "/sim/fota-sim").c_str()), 0);
    // The same error has two statuses: run keeps 1 free for the program it starts and reports its
    // own failures as 125, while boot uses 1.
    struct Case {
        std::string sub;
        int status;
    } cases[] = {{"run " + dev().dir() + " -- verify", 125}, {"boot " + dev().dir(), 1}};
    for (const auto& [sub, status] : cases) {
        // cli() always starts the program at FOTA_SIM_PATH, so the copy needs a command line built
        // by hand.
        std::string cmd = "env -u FOTA_AGENT " + lone + "/sim/fota-sim " + sub + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[512] = "";
        // One byte less than the buffer is read, which leaves room for the terminator set at n.
        // The message has to appear within these first 511 bytes.
        size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        buf[n] = 0;
        EXPECT_EQ(WEXITSTATUS(::pclose(p)), status) << sub;
        EXPECT_TRUE(contains(buf, "agent not found beside fota-sim; give --agent PATH or set FOTA_AGENT")) << buf;
    }
}

TEST_F(CliTest, ExecEndsWithTheProgramsStatusOrHowTheDeviceEnded) {
    // The probe's steps are separated by "--", and a later step shows whether the program was
    // still running. A reboot ends the run with 0 before the rest counts; with --no-reboot the
    // probe goes on to its "exit 6". The cut after the first write to /cache/x gives 137, although
    // the next step would have exited with 0. A timeout gives 124.
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"exec --fresh -- " + kProbe + " exit 5", 5},
        {"exec --fresh -- " + kProbe + " shell reboot -- sleep 1", 0},
        {"exec --fresh --no-reboot -- " + kProbe + " shell reboot -- sleep 1 -- exit 6", 6},
        {"exec --fresh --cut-after /cache/x:1 -- " + kProbe + " write /cache/x y -- exit 0", 137},
        {"exec --fresh --timeout 0.3 -- " + kProbe + " spin", 124},
    };
    for (const auto& c : cases) {
        Cli r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    }
}

// Takes one device through init, run, exec and trace. The steps build on each other: the trace at
// the end is expected to hold both runs, so another run added in between changes its line count
// and the indices.
TEST_F(CliTest, InitRunAndTraceOnOneDevice) {
    // A relative directory, its parents made.
    Cli r = cli("init new/parent/d", "cd " + dev().dir() + " &&");
    ASSERT_EQ(r.status, 0) << r.output;
    // The directory was given relative to the cd, but it is reported as an absolute path.
    EXPECT_EQ(r.output, "created device " + dev().dir() + "/new/parent/d\n");
    std::string dir = dev().dir() + "/d";
    r = cli("init " + dir);
    ASSERT_EQ(r.status, 0) << r.output;
    r = cli("run " + dir + " --agent " + kProbe + " -- pids");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "ok 2 1")) << r.output;
    // The erase starts at offset 0 of mtd5, which lies in the block declared bad, so it must fail
    // with EIO. The same block turns up as "bad_block mtd5 0" in the trace below.
    r = cli("exec --device " + dir + " --bad-block 5:0 -- " + kProbe + " erase /dev/mtd5 0 131072");
    EXPECT_TRUE(contains(r.output, "error EIO")) << r.output;
    r = cli("trace " + dir);
    EXPECT_EQ(r.status, 0);
    auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 5u) << r.output;
    EXPECT_EQ(lines[1], "end exit 0");
    EXPECT_EQ(lines[3], "bad_block mtd5 0");
    // A kept fresh device stays for inspection.
    r = cli("exec --fresh --keep -- " + kProbe + " write /cache/kept x");
    size_t at = r.output.find("device kept in ");
    // Must stop the test here: with npos the offset below would wrap round and cut a path out of
    // unrelated text, and that path is later removed from the disk.
    ASSERT_NE(at, std::string::npos) << r.output;
    // 15 is the length of "device kept in "; the path runs from there to the end of the line.
    std::string kept = r.output.substr(at + 15);
    kept = kept.substr(0, kept.find('\n'));
    EXPECT_EQ(testutil::read_file(kept + "/cache/kept"), "x");
    // With --keep the program leaves the directory behind, so the test has to remove it itself.
    sim::remove_device_dir(kept);
}

TEST_F(CliTest, TraceAsJsonNamesEachEventsFields) {
    std::string dir = dev().dir();
    // The blank in "/cache/a b" is the point: in the plain text trace a path with a blank is hard
    // to tell from two fields, and the JSON must give it back whole. The double quotes are for the
    // outer shell, the single ones for the shell that the probe starts.
    Cli r = cli("exec --device " + dir + " -- " + kProbe +
                " write \"/cache/a b\" xyz -- pwrite /dev/mtd1 2048 2048 1 -- shell \"mv '/cache/a b' /cache/c\"");
    ASSERT_EQ(r.status, 0) << r.output;
    // Standard error is dropped here, because a message mixed into the output would break the
    // JSON.
    r = cli("trace " + dir + " --json", "", "2>/dev/null");
    ASSERT_EQ(r.status, 0);
    JsonValue v = JsonReader::parse(r.output);
    // A reference into v, and by_kind below points into the same items, so v must stay alive and
    // unchanged until the end of the test.
    const auto& events = v["events"].items;
    ASSERT_EQ(events.size(), sim::read_trace(dev()).size());
    std::map<std::string, const JsonValue*> by_kind;
    // emplace keeps the first event of each kind. That matters for "exec": the shell is started
    // first, and a program it starts in turn does not replace it.
    for (const auto& e : events) by_kind.emplace(e["kind"].s, &e);
    // Looking up a missing kind with [] would insert a null pointer, so presence is asserted
    // before the first one is followed.
    ASSERT_EQ(by_kind.count("file_write"), 1u) << r.output;
    const JsonValue& w = *by_kind["file_write"];
    EXPECT_EQ(w["path"].s, "/cache/a b");
    // Checks the JSON type as well as the value: the count of "xyz" must be the number 3, not the
    // string "3".
    EXPECT_EQ(w["bytes"].kind, JsonValue::number);
    EXPECT_EQ(w["bytes"].n, 3);
    EXPECT_EQ(w["args"][0].s, "/cache/a b");
    const JsonValue& m = *by_kind["mtd_write"];
    EXPECT_EQ(m["mtd"].s, "mtd1");
    EXPECT_EQ(m["offset"].n, 2048);
    EXPECT_EQ(m["length"].n, 2048);
    const JsonValue& mv = *by_kind["rename"];
    EXPECT_EQ(mv["from"].s, "/cache/a b");
    EXPECT_EQ(mv["to"].s, "/cache/c");
    const JsonValue& x = *by_kind["exec"];  // the shell
    EXPECT_EQ(x["path"].s, "/.sim/host/bin/sh");
    // The shell's command must arrive as a single argument, with its quotes and blanks unchanged.
    ASSERT_EQ(x["argv"].items.size(), 2u);
    EXPECT_EQ(x["argv"][1].s, "mv '/cache/a b' /cache/c");
    EXPECT_EQ(events.back()["kind"].s, "end");
    EXPECT_EQ(cli("trace " + dir + " --jsn").status, 2);
}

// A leftover device is removed only if its name starts as fota-sim's own do and its recorded owner
// process is gone. Each of the three other rows breaks one of these conditions and must survive.
TEST_F(CliTest, FreshDevicesOfKilledExecsAreSweptByTheNextOne) {
    std::string tmp = dev().dir() + "/tmpdir";
    ASSERT_TRUE(testutil::make_dirs(tmp));
    // Makes a process ID that belongs to no running process. The child leaves through _exit so
    // that it does not run the parent's exit handlers or flush its copied output buffers. The wait
    // is needed too, since an unreaped child still holds its ID and would look alive.
    pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ::waitpid(gone, nullptr, 0);
    struct Left {
        std::string name, owner;
        bool swept;
    } left[] = {{"fota-sim.dead01", std::to_string(gone), true},
                {"fota-sim.live01", std::to_string(::getpid()), false},
                {"fota-sim.kept01", "", false},          // --keep: no owner
                {"other.dead01", std::to_string(gone), false}};
    for (const auto& l : left) {
        sim::Device d = sim::Device::create(tmp + "/" + l.name, sim::default_profile());
        // Stands in for what an exec killed midway leaves: the owner's process ID on a line of its
        // own. An empty owner writes no file, as for a device that was kept.
        if (!l.owner.empty()) d.write_file("/.sim/owner", l.owner + "\n");
    }
    // TMPDIR points the exec at the prepared directory, so the sweep works on these leftovers and
    // not on those in the machine's real temporary directory.
    Cli r = cli("exec --fresh -- " + kProbe + " exit 0", "TMPDIR=" + tmp);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& l : left) EXPECT_EQ(!testutil::file_exists(tmp + "/" + l.name), l.swept) << l.name;
}

TEST_F(CliTest, WithoutRootASandboxNeedsAUserNamespaceOrSaysSo) {
    // Root is needed in order to give it up: only root may switch to another user with setpriv.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    // Clearing the supplementary groups matters as well as changing the IDs, because otherwise the
    // command would keep the access that root's groups give.
    const std::string as_nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Tries, as the unprivileged user, whether both programs can be run and /tmp written. Without
    // this a build tree below a private home directory would fail the test for a reason that has
    // nothing to do with the sandbox.
    std::string reach = as_nobody + "/bin/sh -c 'test -x " FOTA_SIM_PATH " && test -x " + kProbe +
                        " && test -w /tmp' 2>/dev/null";
    if (::system(reach.c_str()) != 0) GTEST_SKIP() << "the build tree is out of reach for an unprivileged user";
    std::string cmd = as_nobody + FOTA_SIM_PATH " exec --fresh -- " + kProbe +
                      " pids -- stat /run -- write /usr/x y -- write /cache/x y 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    // Both outcomes are right, depending on the host: where unprivileged user namespaces are off,
    // the program must fail and give that reason; elsewhere the checks after this block apply.
    if (contains(out, "cannot create the sandbox")) {
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_TRUE(contains(out, "not root and unprivileged user namespaces are not available")) << out;
        return;
    }
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    // One line for each of the four probe steps, in order: the process IDs, /run not there, /usr
    // refusing a write as read-only, and /cache accepting one. An unprivileged user thus sees the
    // same device layout.
    EXPECT_EQ(out, "ok 2 1\nerror ENOENT\nerror EROFS\nok\n");
}

}  // namespace
