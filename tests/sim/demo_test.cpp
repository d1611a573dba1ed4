// The demo's timeline (scripts/demo_timeline.sh) on real roads through the
// simulator, and the demo itself: its own lines first, the build's log only
// when the build fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "fs_util.h"
#include "sim_fixture.h"
#include "sim_releases.h"

#if __has_include("package_builder.h")
#include "package_builder.h"
#define HAVE_PACKAGE_BUILDER 1
#endif

namespace {

using testutil::contains;

// The timeline's rows (boot, system, command, exit status), and each row's
// "what happened" joined into one line.
struct Timeline {
    std::vector<std::string> rows, what;
};
Timeline read_timeline(const std::string& text) {
    Timeline t;
    for (const auto& line : lines_of(text)) {
        if (line.size() > 2 && line[2] >= '0' && line[2] <= '9') {
            t.rows.push_back(line);
            t.what.emplace_back();
        } else if (!t.rows.empty() && line.compare(0, 18, std::string(18, ' ')) == 0) {
            t.what.back() += (t.what.back().empty() ? "" : " ") + line.substr(18);
        }
    }
    return t;
}

#ifdef HAVE_PACKAGE_BUILDER
class DemoTimelineTest : public SimTest {
   protected:
    void SetUp() override {
        SimTest::SetUp();
        rels_ = dev().dir() + "-releases";
        dirs_.push_back(rels_);
        v1_ = write_release(rels_ + "/v1", "WEP_V1.0.0", 1, {true, true});
        v2_ = write_release(rels_ + "/v2", "WEP_V2.0.0", 2, {true, true});
        pack::BuildOptions bo;
        bo.old_dir = v1_;
        bo.new_dir = v2_;
        bo.output = rels_ + "/delta.package";
        pack::build_package(bo);
        package_ = bo.output;
    }
    // Boots a new device with release 1, then with `package` handed over, as the
    // demo does, and prints the timeline of both calls.
    Timeline road(const std::string& package, sim::Device& d) {
        const std::string boot = "boot " + d.dir() + " --agent " FOTA_AGENT_PATH " ";
        const std::string report = rels_ + "/report-" + std::to_string(++roads_) + ".txt";
        EXPECT_EQ(cli(boot + "--factory " + v1_, "", "> " + report).status, 0);
        cli(boot + "--stage " + package, "", ">> " + report);
        Cli t = shell(FOTA_SOURCE_DIR "/scripts/demo_timeline.sh " + report + " " + d.dir() + " 2>&1");
        EXPECT_EQ(t.status, 0) << t.output;
        return read_timeline(t.output);
    }
    std::string rels_, v1_, v2_, package_;
    int roads_ = 0;
};

TEST_F(DemoTimelineTest, TheRoadOfASuccessfulUpdateReadsAsExpected) {
    sim::Device d = make_device(sim::default_profile());
    Timeline t = road(package_, d);
    std::vector<std::string> rows = {
        "  1     main      -                  -",
        "  2     main      clear_update_flag  exit 0 (success)",
        "  2     main      set_update_flag    exit 0 (success)",
        "  2     main      verify             exit 0 (success)",
        "  2     main      update_recoveryfs  exit 4 (hand-over to recovery), reboot",
        "  3     recovery  update_system      rebooted while waiting (expected)",
        "  4     recovery  update_system      exit 0 (success), reboot",
        "  5     main      set_update_flag    exit 0 (success)",
    };
    ASSERT_EQ(t.rows, rows);
    EXPECT_EQ(t.what[2], "the update is requested (status 7)");
    EXPECT_EQ(t.what[4], "hands over to the recovery system, reboot");
    EXPECT_EQ(
        t.what[5],
        "asks for a reboot so that the next start backs up the root filesystem before it is changed; the "
        "simulator ended it when that reboot came");
    EXPECT_TRUE(contains(t.what[6], "the guard copied rootfs to rootfs-mirror first; updated rootfs, cpuap;"))
        << t.what[6];
    EXPECT_EQ(t.what[7], "acknowledges the finished update: status 2 consumed, -1 stored (the normal end)");
    // status says the same of the end state.
    Cli st = cli("status " + d.dir());
    EXPECT_TRUE(contains(st.output,
                         "update status        -1 (no update pending: \"set_update_flag\" stores -1 "
                         "when it finds a finished update (status 2), the normal end"))
        << st.output;
}

// A refused package exits 0 from "verify" once it is set aside: the timeline
// reads the agent's own lines, not the exit status alone.
TEST_F(DemoTimelineTest, ARefusedPackageIsNotReadAsASuccess) {
    std::string empty = rels_ + "/empty.package";
    testutil::write_file(empty, "");
    sim::Device d = make_device(sim::default_profile());
    Timeline t = road(empty, d);
    ASSERT_GE(t.rows.size(), 4u);
    EXPECT_EQ(t.rows[3], "  2     main      verify             exit 0 (refused, package set aside)");
    EXPECT_EQ(
        t.what[3],
        "the package failed the agent's checks (status 1); set aside as delta.package.verifyFailed, nothing "
        "changed");
    for (const auto& r : t.rows) EXPECT_FALSE(contains(r, "update_recoveryfs")) << r;
}
#endif

// The whole demo, as `make demo` runs it after the build (about 5 s).
TEST(Demo, RunsTheRoadAndExplainsIt) {
    std::string work = "/tmp/fota-demotest.XXXXXX";
    ASSERT_TRUE(::mkdtemp(&work[0]));
    Cli r = shell("DEMO_DIR=" + work + " " FOTA_SOURCE_DIR "/scripts/demo.sh " FOTA_BINARY_DIR + " 2>&1");
    std::string order[] = {
        "== Releases",
        "== Device",
        "== Package",
        "== Boots",
        "== Timeline",
        "  5     main      set_update_flag    exit 0 (success)",
        "The road: ",
        "== Programs",
        "== Images",
        "== Device against WEP_V2.0.0",
        "== State the agent left",
        "update status        -1 (no update pending",
        "demo: the device went from WEP_V1.0.0 to WEP_V2.0.0 and holds the new release.",
    };
    size_t at = 0;
    for (const auto& part : order) {
        size_t found = r.output.find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << r.output;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.status, 0) << r.output;
    Timeline t = read_timeline(r.output.substr(r.output.find("== Timeline")));
    ASSERT_EQ(t.rows.size(), 8u) << r.output;
    // Its releases change every image: each step names the ones it finished.
    EXPECT_EQ(t.what[4], "updated recovery; hands over to the recovery system, reboot");
    EXPECT_EQ(t.what[5].rfind("updated uboot; asks for a reboot", 0), 0u) << t.what[5];
    shell("rm -rf " + work);
}

// --make: the demo's line comes first; the build's output only on failure.
TEST(Demo, TheBuildsOutputGoesToALogShownOnlyOnFailure) {
    std::string work = "/tmp/fota-demotest.XXXXXX";
    ASSERT_TRUE(::mkdtemp(&work[0]));
    std::string fake = work + "/make";
    testutil::write_file(fake, "#!/bin/sh\necho \"compiler says: $*\"\nexit 2\n");
    shell("chmod +x " + fake);
    Cli r = shell("MAKE=" + fake + " " FOTA_SOURCE_DIR "/scripts/demo.sh --make " + work + "/build 2>&1");
    EXPECT_EQ(r.status, 1) << r.output;
    auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 3u) << r.output;
    const std::string log = work + "/build/demo-build.log";
    EXPECT_EQ(lines[0], "demo: building the agent, the package builder and the simulator (log: " + log + ")");
    EXPECT_EQ(lines[1].rfind("compiler says: --no-print-directory -C " FOTA_SOURCE_DIR " build BUILD=", 0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[2], "demo: the build failed (the log above is " + log + ")");
    EXPECT_TRUE(contains(testutil::read_file(log), "compiler says:"));

    testutil::write_file(fake, "#!/bin/sh\nseq 500\n");  // a build that works, and talks
    r = shell("MAKE=" + fake + " " FOTA_SOURCE_DIR "/scripts/demo.sh --make " + work + "/build 2>&1");
    lines = lines_of(r.output);
    ASSERT_GE(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[1].rfind("demo: built in ", 0), 0u) << r.output;
    EXPECT_FALSE(contains(r.output, "\n250\n")) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;  // nothing was built in that directory
    EXPECT_TRUE(contains(r.output, "demo: cannot run, not built")) << r.output;
    shell("rm -rf " + work);
}

}  // namespace
