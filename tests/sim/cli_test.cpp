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

TEST_F(CliTest, HelpAndUsageErrors) {
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--help", 0, "usage: fota-sim COMMAND"},
        {"init --help", 0, "usage: fota-sim init DIR [--profile FILE]"},
        {"run --help", 0, "usage: fota-sim run DIR [--agent PATH] [OPTIONS] -- WORD"},
        {"exec --help", 0, "--cut-after PATH:N"},
        {"trace --help", 0, "usage: fota-sim trace DIR"},
        {"boot --help", 0, "--expect RELEASE"},
        {"status --help", 0, "usage: fota-sim status DIR [--json]"},
        {"diff -h", 0, "  5  the device differs from the release"},
        {"", 2, "usage: fota-sim COMMAND"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"exec -- " + kProbe, 2, "exactly one of --fresh and --device DIR"},
        {"exec --fresh " + kProbe, 2, "missing '--'"},
        {"exec --fresh --cut-after /x -- " + kProbe, 2, "--cut-after wants PATH:N"},
        {"run", 2, "run needs a device directory\n(see fota-sim run --help)"},
        {"init", 2, "init needs a directory"},
    };
    for (const auto& c : cases) {
        Cli r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << c.args << "\n" << r.output;
    }
}

TEST_F(CliTest, ClearErrorsForWhatCannotRun) {
    std::string bad_profile = dev().dir() + "/bad.profile";
    testutil::write_file(bad_profile, "version = V\nerase_size = 128K\npage_size = 2K\nmtd0 = a 3\n");
    struct Case {
        std::string args, says;
    } cases[] = {
        {"run /nonexistent/device --agent " + kProbe + " -- verify", "not a simulated device"},
        {"trace /nonexistent/device", "not a simulated device"},
        {"run " + dev().dir() + " --agent /nonexistent/agent -- verify", "agent not found: /nonexistent/agent"},
        {"run " + dev().dir() + " --agent " FOTA_PROBE_STATIC_PATH " -- verify", "not dynamically linked"},
        {"init " + dev().dir() + "/new --profile " + bad_profile, "bad.profile: mtd0 size is not a positive"},
        {"init " + dev().dir() + "/new --profile /nonexistent.profile", "cannot read profile"},
        {"exec --fresh -- /nonexistent/program", "/nonexistent/program: not found"},
    };
    for (const auto& c : cases) {
        Cli r = cli(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << c.args << "\n" << r.output;
    }
}

// Without --agent and $FOTA_AGENT, run and boot take the build's agent beside
// the program; a copy of the program elsewhere has none.
TEST_F(CliTest, RunFindsTheBuildsAgentAsBootDoes) {
    Cli r = cli("run " + dev().dir() + " -- verify", "env -u FOTA_AGENT");
    EXPECT_EQ(events("run").at(0), std::string("run ") + FOTA_AGENT_PATH + " verify");
    EXPECT_TRUE(contains(r.output, ">>>>>>>>>>>>>>>wep_fota_reco start!!<<<<<<<<<<<<<<<<")) << r.output;
    std::string lone = dev().dir() + "-lone";
    dirs_.push_back(lone);
    ASSERT_TRUE(testutil::make_dirs(lone + "/sim"));
    ASSERT_EQ(std::system(("cp " FOTA_SIM_PATH " " + lone + "/sim/fota-sim").c_str()), 0);
    for (const std::string& sub : {"run " + dev().dir() + " -- verify", "boot " + dev().dir()}) {
        std::string cmd = "env -u FOTA_AGENT " + lone + "/sim/fota-sim " + sub + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[512] = "";
        size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        buf[n] = 0;
        EXPECT_EQ(WEXITSTATUS(::pclose(p)), 1) << sub;
        EXPECT_TRUE(contains(buf, "agent not found beside fota-sim; give --agent PATH or set FOTA_AGENT")) << buf;
    }
}

TEST_F(CliTest, ExecEndsWithTheProgramsStatusOrHowTheDeviceEnded) {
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

TEST_F(CliTest, InitRunAndTraceOnOneDevice) {
    // A relative directory, its parents made.
    Cli r = cli("init new/parent/d", "cd " + dev().dir() + " &&");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "created device " + dev().dir() + "/new/parent/d\n");
    std::string dir = dev().dir() + "/d";
    r = cli("init " + dir);
    ASSERT_EQ(r.status, 0) << r.output;
    r = cli("run " + dir + " --agent " + kProbe + " -- pids");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "ok 2 1")) << r.output;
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
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string kept = r.output.substr(at + 15);
    kept = kept.substr(0, kept.find('\n'));
    EXPECT_EQ(testutil::read_file(kept + "/cache/kept"), "x");
    sim::remove_device_dir(kept);
}

TEST_F(CliTest, TraceAsJsonNamesEachEventsFields) {
    std::string dir = dev().dir();
    Cli r = cli("exec --device " + dir + " -- " + kProbe +
                " write \"/cache/a b\" xyz -- pwrite /dev/mtd1 2048 2048 1 -- shell \"mv '/cache/a b' /cache/c\"");
    ASSERT_EQ(r.status, 0) << r.output;
    r = cli("trace " + dir + " --json", "", "2>/dev/null");
    ASSERT_EQ(r.status, 0);
    JsonValue v = JsonReader::parse(r.output);
    const auto& events = v["events"].items;
    ASSERT_EQ(events.size(), sim::read_trace(dev()).size());
    std::map<std::string, const JsonValue*> by_kind;
    for (const auto& e : events) by_kind.emplace(e["kind"].s, &e);
    ASSERT_EQ(by_kind.count("file_write"), 1u) << r.output;
    const JsonValue& w = *by_kind["file_write"];
    EXPECT_EQ(w["path"].s, "/cache/a b");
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
    ASSERT_EQ(x["argv"].items.size(), 2u);
    EXPECT_EQ(x["argv"][1].s, "mv '/cache/a b' /cache/c");
    EXPECT_EQ(events.back()["kind"].s, "end");
    EXPECT_EQ(cli("trace " + dir + " --jsn").status, 2);
}

TEST_F(CliTest, FreshDevicesOfKilledExecsAreSweptByTheNextOne) {
    std::string tmp = dev().dir() + "/tmpdir";
    ASSERT_TRUE(testutil::make_dirs(tmp));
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
        if (!l.owner.empty()) d.write_file("/.sim/owner", l.owner + "\n");
    }
    Cli r = cli("exec --fresh -- " + kProbe + " exit 0", "TMPDIR=" + tmp);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& l : left) EXPECT_EQ(!testutil::file_exists(tmp + "/" + l.name), l.swept) << l.name;
}

TEST_F(CliTest, WithoutRootASandboxNeedsAUserNamespaceOrSaysSo) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const std::string as_nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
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
    if (contains(out, "cannot create the sandbox")) {
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_TRUE(contains(out, "not root and unprivileged user namespaces are not available")) << out;
        return;
    }
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_EQ(out, "ok 2 1\nerror ENOENT\nerror EROFS\nok\n");
}

}  // namespace
