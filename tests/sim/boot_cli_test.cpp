// `fota-sim boot`, `status` and `diff` on real packages: the outcome in the
// exit status, --expect, and what is refused before the device is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cli_fixture.h"
#include "fota/paths.h"
#include "fs_util.h"
#include "json_parse.h"
#include "sim_releases.h"
#include "sim_fixture.h"

#if __has_include("package_builder.h")
#include "package_builder.h"
#include "signing.h"
// Writes small release trees, packs the update between two of them with the real builder and plays
// the boots of a simulated device through the command line, then judges by exit status, printed
// words and the files left on the device. The usual path is a factory boot of a release 1 tree,
// then damage or a staged package, then a second boot command that runs the update. SetUp makes
// v1_, v2_ and package_, which the tests read but do not change; further trees and packages go
// beside them under rels_. The tests are compiled only where package_builder.h can be included.
#define HAVE_PACKAGE_BUILDER 1
#endif

namespace {

using testutil::contains;

#ifdef HAVE_PACKAGE_BUILDER
class BootCliTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        rels_ = dev().dir() + "-releases";
        dirs_.push_back(rels_);
        ReleaseParts parts{true, true};
        v1_ = write_release(rels_ + "/v1", "WEP_V1.0.0", 1, parts);
        v2_ = write_release(rels_ + "/v2", "WEP_V2.0.0", 2, parts);
        package_ = build(v1_, v2_, "delta.package");
    }
    // Packs the update from one release tree to another as a file under rels_ and returns its
    // path, ready for --stage. A profile is written beside the package and handed over by path,
    // which lets the builder compare sizes with the partitions; notes receives its warnings.
    std::string build(const std::string& from, const std::string& to, const std::string& name,
                      const sim::Profile* profile = nullptr, std::vector<std::string>* notes = nullptr) {
        pack::BuildOptions bo;
        bo.old_dir = from;
        bo.new_dir = to;
        bo.output = rels_ + "/" + name;
        if (profile) {
            bo.profile = bo.output + ".profile";
            testutil::write_file(bo.profile, sim::format_profile(*profile));
        }
        pack::BuildSummary summary = pack::build_package(bo);
        if (notes) *notes = summary.notes;
        return bo.output;
    }
    std::string package_bytes() const { return testutil::read_file(package_); }
    std::string write_package(const std::string& name, const std::string& bytes) const {
        std::string path = rels_ + "/" + name;
        testutil::write_file(path, bytes);
        return path;
    }
    // A device that has booted release 1 as its factory firmware.
    sim::Device factory_device() {
        sim::Device d = make_device(sim::default_profile());
        Cli r = cli("boot " + d.dir() + " --agent " FOTA_AGENT_PATH " --factory " + v1_);
        // EXPECT and not ASSERT, which returns without a value and so does not compile in a
        // function that returns a device. A failed first boot is reported here and the caller goes
        // on.
        EXPECT_EQ(r.status, 0) << r.output;
        return d;
    }
    // Ends with a space so that callers can append options directly.
    std::string boot_args(const sim::Device& d) const { return "boot " + d.dir() + " --agent " FOTA_AGENT_PATH " "; }

    std::string rels_, v1_, v2_, package_;
};

TEST_F(BootCliTest, ExitStatusSaysWhatBecameOfTheUpdate) {
    std::string pkg = package_bytes();
    std::string flipped = pkg;
    flipped[pkg.size() / 2] = static_cast<char>(flipped[pkg.size() / 2] ^ 0x10);
    std::string v3 = write_release(rels_ + "/v3", "WEP_V3.0.0", 2, {true, true});
    struct Case {
        const char* what;
        std::string package;  // staged; empty: none
        // Runs after the factory boot and before the tested one; null leaves the device as it was.
        std::function<void(const sim::Device&)> before;
        std::string options;
        // The boot command's status as these rows use it: 0 settled (and equal to --expect, if
        // given), 3 the update failed, 4 the boots did not come to rest or the device could not
        // start, 5 settled but other than expected, 6 an image needed to boot is missing or
        // damaged.
        int status;
        std::string says;
    } cases[] = {
        {"success", package_, nullptr, "--expect " + v2_, 0, "the device holds the release"},
        // The new images are the package's results (its manifest): not a brick.
        {"success, nothing expected", package_, nullptr, "", 0, "settled"},
        {"success, but another release expected", package_, nullptr, "--expect " + v1_, 5,
         "the device differs from the release"},
        {"truncated", write_package("truncated", pkg.substr(0, pkg.size() - 100)), nullptr, "", 3,
         "update FAILED (update status 1, package quarantined as /cache/wep_fota/delta.package.verifyFailed)"},
        {"bit-flipped", write_package("flipped", flipped), nullptr, "", 3, "update status 1"},
        {"empty", write_package("empty", ""), nullptr, "", 3, "update status 1"},
        {"for another release", build(v2_, v3, "v2-v3.package"), nullptr, "", 3, "update status 1"},
        // What the boot ROM and loader read must be a release's image.
        {"main kernel missing on the device", package_,
         [](const sim::Device& d) { ::unlink(d.host_path("/mnt/imagefs/ap_cpuap.bin").c_str()); }, "", 6,
         "bricked: the device does not boot: /mnt/imagefs/ap_cpuap.bin (cpuap, the main system's kernel) is missing"},
        {"boot loader torn", "",
         [](const sim::Device& d) {
             // Bytes 2048 to 4095 get a pattern (byte 2048 is 14336 mod 256 = 0, byte 2049 is 7);
             // the 2048 bytes before and the 904 after stay 'U', so the start of the image looks
             // right. The mirror in mtd1 is whole, and the device settles.
             std::vector<unsigned char> torn(5000, 'U');
             for (size_t i = 2048; i < 4096; ++i) torn[i] = static_cast<unsigned char>(i * 7);
             d.write_partition(0, torn);
         },
         "", 0, "settled"},
        {"boot loader and its mirror torn", "",
         [](const sim::Device& d) {
             std::vector<unsigned char> torn(5000, 'U');
             for (size_t i = 2048; i < 4096; ++i) torn[i] = static_cast<unsigned char>(i * 7);
             d.write_partition(0, torn);
             // The same damage in the mirror takes the fallback away, and the outcome goes from 0
             // to 6.
             d.write_partition(1, torn);
         },
         "", 6, "uboot-mirr (mtd1), the fallback of a torn uboot, holds no image of a release"},
        {"boot loader erased, its mirror whole", "", [](const sim::Device& d) { d.write_partition(0, {}); }, "", 0,
         "settled"},
        {"boot loader erased, its mirror torn", "",
         [](const sim::Device& d) {
             d.write_partition(0, {});
             // With mtd0 erased the mirror is what remains, and it holds just 2048 bytes of 'U',
             // which is not accepted as an image.
             d.write_partition(1, std::vector<unsigned char>(2048, 'U'));
         },
         "", 6, "uboot-mirr (mtd1) holds no image"},
        {"boot bound", package_, nullptr, "--max-boots 1", 4, "did not settle within 1 boots"},
        {"root filesystem unmountable", "",
         [](const sim::Device& d) { d.write_partition(5, std::vector<unsigned char>(4096, 0x55)); }, "", 4,
         "cannot mount its root filesystem"},
        {"boot loader erased", "",
         [](const sim::Device& d) {
             d.write_partition(0, {});
             // Nothing is left to start from in either partition, which counts as a device that
             // does not start (4), not as one with a bad image (6).
             d.write_partition(1, {});
         },
         "", 4, "its boot loader cannot be read"},
        {"nothing staged", "", nullptr, "--expect " + v1_, 0, "the device holds the release"},
    };
    for (const auto& c : cases) {
        sim::Device d = factory_device();
        if (c.before) c.before(d);
        std::string args = boot_args(d) + c.options;
        // An empty string means no package at all. The "empty" row is another thing: its string is
        // the path of a file with no bytes.
        if (!c.package.empty()) args += " --stage " + c.package;
        Cli r = cli(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << c.what << "\n" << r.output;
    }
}

// The package's manifest and signature through the real agent: a device that
// does not hold the release, a package damaged where the sum cannot see, and a
// device that takes signed packages only, are all refused at "verify", before
// the first change; a package signed by the device's key goes through.
TEST_F(BootCliTest, TheManifestAndSignatureDecideAtVerify) {
    const std::string keys = rels_ + "/keys";
    testutil::make_dirs(keys);
    pack::generate_keypair(keys + "/k1", keys + "/k1.pub");
    std::string signed_pkg;
    {
        // build() has no parameter for a key, so the signed package is built here from the same
        // two releases.
        pack::BuildOptions bo;
        bo.old_dir = v1_;
        bo.new_dir = v2_;
        bo.output = rels_ + "/signed.package";
        bo.sign_key = keys + "/k1";
        pack::build_package(bo);
        signed_pkg = bo.output;
    }
    // Same version string as v1_, with one root file rewritten: the version check cannot tell the
    // two apart, so the refusal has to come from the content the manifest records.
    std::string other_root = write_release(rels_ + "/v1-edited", "WEP_V1.0.0", 1, {true, true});
    testutil::write_file(other_root + "/rootfs/opt/app/f0", std::string(3000, 'z'));
    std::string locked = write_release(rels_ + "/v1-locked", "WEP_V1.0.0", 1, {true, true});
    // This tree is v1_ plus the public key file. The package signed with the private half was
    // built from plain v1_ and still goes through, so the added file does not count as a
    // difference that verify refuses.
    testutil::write_file(locked + "/rootfs/etc_ro/fota_pubkeys", testutil::read_file(keys + "/k1.pub"));
    std::string swapped = package_bytes();
    size_t at = swapped.size() - 200;  // inside the last member, two bytes that differ
    while (swapped[at] == swapped[at + 1]) --at;
    // Swapping neighbours keeps a sum of bytes the same (3 + 9 = 9 + 3) but changes the content
    // and so its hash. Swapping equal bytes would change nothing, hence the loop above.
    std::swap(swapped[at], swapped[at + 1]);
    struct Case {
        const char* what;
        std::string factory;
        std::string package;
        int status;
        std::string says;
    } cases[] = {
        {"a root file of another release", other_root, package_, 3, "update status 1"},
        {"two bytes swapped in a member", v1_, write_package("swapped", swapped), 3, "update status 1"},
        {"unsigned, on a device with a key file", locked, package_, 3, "update status 1"},
        {"signed by the device's key", locked, signed_pkg, 0, "settled"},
    };
    for (const auto& c : cases) {
        // factory_device() installs v1_, and some of these rows need another factory tree.
        sim::Device d = make_device(sim::default_profile());
        Cli f = cli("boot " + d.dir() + " --agent " FOTA_AGENT_PATH " --factory " + c.factory);
        ASSERT_EQ(f.status, 0) << c.what << "\n" << f.output;
        Cli r = cli(boot_args(d) + "--stage " + c.package);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << c.what << "\n" << r.output;
        // Refused at verify: the device still holds the release it had.
        if (c.status != 0) {
            // The reference is the row's factory tree, not v1_, so an edited or locked device is
            // compared with what it was given.
            EXPECT_EQ(cli("diff " + d.dir() + " " + c.factory).status, 0) << c.what;
        }
    }
}

// A device left mixed (an image already of the new release, the version still
// the old one) takes the package and settles at the new release: the new image
// is recorded done, never patched again.
TEST_F(BootCliTest, AMixedDeviceSettlesAtTheNewRelease) {
    std::string mixed = write_release(rels_ + "/v1-mixed", "WEP_V1.0.0", 1, {true, true});
    testutil::write_file(mixed + "/imagefs/ap_cpuap.bin", testutil::read_file(v2_ + "/imagefs/ap_cpuap.bin"));
    sim::Device d = make_device(sim::default_profile());
    ASSERT_EQ(cli(boot_args(d) + "--factory " + mixed).status, 0);
    Cli r = cli(boot_args(d) + "--stage " + package_ + " --expect " + v2_);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string console;
    // Step outputs are named by boot number, system, step number and command, such as
    // 1-main-3-verify.out. The loop tries both kinds for boots 1 to 5 instead of fixing which boot
    // did what, and relies on read_file giving nothing for an absent file.
    for (int boot = 1; boot <= 5; ++boot)
        for (const char* step : {"-main-3-verify.out", "-recovery-1-update_system.out"})
            console += testutil::read_file(d.dir() + "/.sim/boot/" + std::to_string(boot) + step);
    EXPECT_TRUE(contains(console, "cpuap already holds the new image")) << console;
}

TEST_F(BootCliTest, ErrorsAreRefusedBeforeTheDeviceIsTouched) {
    std::string huge = write_release(rels_ + "/huge", "WEP_V1.0.0", 1);
    testutil::write_file(huge + "/rootfs/opt/app/huge", std::string(4200 * 1024, 'h'));
    // Packs into the partition, but a thousand small files take a page each.
    std::string scattered = write_release(rels_ + "/scattered", "WEP_V1.0.0", 1);
    // 1000 files of 5 bytes hold 5000 bytes, yet the tree counted in whole pages comes to 4149248,
    // which is 1013 times 4096, against the 4063232 (992 times 4096) that the file system has room
    // for.
    for (int i = 0; i < 1000; ++i)
        testutil::write_file(scattered + "/rootfs/opt/app/s" + std::to_string(i), "small");
    std::string wide = write_release(rels_ + "/wide", "WEP_V1.0.0", 1, {true, false});
    // 33 MiB (34603008 bytes) exceed the 32 MiB partition by this one file; the release's other
    // images make up the rest of the 34672640 in the message.
    testutil::write_file(wide + "/imagefs/evb_cpuphy.bin", std::string(33 * 1024 * 1024, 'p'));
    // 8193 KiB is 8389632 bytes, 1 KiB over the partition's 8388608, so the refusal is tested
    // close to the limit.
    std::string crowded = write_package("crowded", std::string(8193 * 1024, 'c'));
    struct Case {
        const char* what;
        std::string options;
        // 2 is for an argument that cannot be parsed, 1 for input that is missing or too large.
        int status;
        std::string says;
    } cases[] = {
        {"missing package", "--factory " + v1_ + " --stage " + rels_ + "/nonexistent", 1, "cannot read package"},
        {"missing expected release", "--factory " + v1_ + " --expect " + rels_ + "/nonexistent", 1,
         "cannot read " + rels_ + "/nonexistent/version"},
        {"bad boot count", "--factory " + v1_ + " --max-boots many", 2, "bad boot count: 'many'"},
        {"missing agent", "--factory " + v1_ + " --agent /nonexistent/agent", 1, "/nonexistent/agent: not found"},
        {"tree larger than the root filesystem's partition", "--factory " + huge, 1,
         "rootfs packs into 4343578 bytes; partition rootfs holds 4194304"},
        {"tree whose pages exceed the root filesystem", "--factory " + scattered, 1,
         "rootfs: its files take 4149248 bytes in whole pages; the root filesystem on partition rootfs holds "
         "4063232"},
        {"images larger than the image filesystem", "--factory " + wide, 1,
         "imagefs: its images take 34672640 bytes; partition imagefs holds 33554432"},
        {"package larger than the cache partition", "--factory " + v1_ + " --stage " + crowded, 1,
         "(8389632 bytes) cannot fit in /cache: partition cache holds 8388608 bytes, 0 of them in use"},
    };
    for (const auto& c : cases) {
        sim::Device d = make_device(sim::default_profile());
        Cli r = cli("boot " + d.dir() + " " + c.options);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << c.what << "\n" << r.output;
        EXPECT_FALSE(testutil::file_exists(d.dir() + "/.sim/boot/state")) << c.what;
        EXPECT_FALSE(d.exists(FOTA_PACKAGE_PATH)) << c.what;
        EXPECT_FALSE(d.exists("/opt")) << c.what;
        // Erased flash reads as 0xFF; 512 KiB of it show that no boot loader was written to mtd0.
        EXPECT_EQ(d.read_partition(0), std::vector<unsigned char>(512 * 1024, 0xFF)) << c.what;
    }
}

// --json gives one object with the figures of the text.
TEST_F(BootCliTest, JsonCarriesWhatTheTextSays) {
    sim::Device d = make_device(sim::default_profile());
    std::string args = boot_args(d) + "--factory " + v1_ + " --stage " + package_ + " --expect " + v2_;
    // Standard error is dropped so that what is parsed is the JSON object alone.
    Cli r = cli(args + " --json", "", "2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    JsonValue v = JsonReader::parse(r.output);
    EXPECT_EQ(v["exit_status"].n, 0);
    EXPECT_EQ(v["device"].s, d.dir());
    EXPECT_EQ(v["staged"].s, package_);
    EXPECT_TRUE(v["settled"].b);
    EXPECT_EQ(v["update"].s, "succeeded");
    EXPECT_TRUE(v["expect"]["equal"].b);
    // The same boots and commands as the text of the same road.
    std::string text;
    // The text is put together again from the JSON fields and compared as a whole, so a missing,
    // extra or reordered boot or step shows up.
    for (const auto& b : v["boots"].items) {
        text += "boot " + std::to_string(static_cast<int>(b["number"].n)) + ": " + b["system"].s +
                " system, root filesystem from mtd" + std::to_string(static_cast<int>(b["rootfs_mtd"].n)) + "\n";
        for (const auto& st : b["steps"].items) text += "  " + st["command"].s + " " + st["end"].s + "\n";
        text += "  => " + b["end"].s + "\n";
    }
    std::string road = "boot 1: main system, root filesystem from mtd5\n"
                       "  clear_update_flag exit 0\n  set_update_flag exit 0\n  verify exit 0\n"
                       "  update_recoveryfs exit 4\n  => rebooted\n"
                       "boot 2: recovery system, root filesystem from mtd5\n  update_system rebooted\n  => rebooted\n"
                       "boot 3: recovery system, root filesystem from mtd5\n  update_system exit 0\n  => rebooted\n"
                       "boot 4: main system, root filesystem from mtd5\n  set_update_flag exit 0\n  => settled\n";
    EXPECT_EQ(text, road) << r.output;
    // Index 3 in boot 1 is update_recoveryfs: its exit status 4 goes with a request to reboot, not
    // with a failure, and boot 2 is then the recovery system.
    EXPECT_TRUE(v["boots"][0]["steps"][3]["reboot_requested"].b);
    EXPECT_EQ(v["boots"][0]["steps"][3]["exit_status"].n, 4);
    EXPECT_EQ(v["boots"][1]["steps"][0]["exit_status"].kind, JsonValue::null);  // ended by the simulator

    // A rejected package: the verdict and the diff's image verdicts.
    sim::Device bad = factory_device();
    r = cli(boot_args(bad) + "--stage " + write_package("empty", "") + " --expect " + v2_ + " --json", "",
            "2>/dev/null");
    EXPECT_EQ(r.status, 3);
    v = JsonReader::parse(r.output);
    EXPECT_EQ(v["exit_status"].n, 3);
    EXPECT_EQ(v["update"].s, "failed");
    EXPECT_EQ(v["update_detail"].s, "update status 1, package quarantined as /cache/wep_fota/delta.package.verifyFailed");
    EXPECT_FALSE(v["expect"]["equal"].b);
    std::vector<std::string> differing;
    for (const auto& img : v["expect"]["images"].items)
        if (!img["equal"].b) differing.push_back(img["image"].s);
    // The refused package left release 1 in place, so the list is exactly what differs between
    // releases 1 and 2; images that are the same in both are not in it.
    EXPECT_EQ(differing, (std::vector<std::string>{"version", "imagefs/ap_cpuap.bin", "rootfs"}));

    // status and diff: each text row under its key.
    Cli text_status = cli("status " + bad.dir());
    v = JsonReader::parse(cli("status " + bad.dir() + " --json").output);
    EXPECT_EQ(v["update_status"].s, "1 (package failed verification)");
    EXPECT_EQ(v["update_status_code"].n, 1);
    for (const char* key : {"update_status", "boot_mode", "flag_file", "package", "mtd5", "next_boot"})
        EXPECT_TRUE(contains(text_status.output, v[key].s)) << key << ": " << v[key].s << "\n" << text_status.output;
    r = cli("diff " + bad.dir() + " " + v2_ + " --json");
    EXPECT_EQ(r.status, 5);
    v = JsonReader::parse(r.output);
    EXPECT_FALSE(v["equal"].b);
    EXPECT_EQ(v["exit_status"].n, 5);
    // Counted from 0: "wep_version=WEP_V" takes bytes 0 to 16, so byte 17 is the release digit, 1
    // against 2.
    EXPECT_EQ(v["rootfs_differences"][0].s, "/etc_ro/wep_version: content differs (first difference at byte 17)");
    Cli text_diff = cli("diff " + bad.dir() + " " + v2_);
    std::string listed;
    for (const auto& l : v["rootfs_differences"].items) listed += "    " + l.s + "\n";
    EXPECT_TRUE(contains(text_diff.output, listed)) << listed << "\n" << text_diff.output;
}

// Release 2 grows past what a partition holds: the package is refused, or
// the update fails as on the device; either way the device boots on.
TEST_F(BootCliTest, FullFileSystemsFailTheUpdateAndTheDeviceBootsOn) {
    std::string noise;
    // A fixed xorshift sequence: the same bytes in each run, and too irregular to compress, so the
    // 1200 KiB stay above the 1 MiB cache once packed. The seed must not be 0, from which the
    // sequence never leaves 0.
    for (uint32_t x = 1; noise.size() < 1200 * 1024;) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise.append(reinterpret_cast<const char*>(&x), 4);
    }
    std::string lines;
    // Regular text packs small, so the package still fits the cache and the size first matters
    // when the file is written out.
    for (int i = 0; lines.size() < 1536 * 1024; ++i) lines += "line " + std::to_string(i) + " of a large file\n";
    // Each profile shrinks one place to 1 MiB and leaves the others at their defaults, so a row
    // shows which limit was hit.
    sim::Profile small_cache = sim::default_profile(), small_imagefs = sim::default_profile(),
                 small_rootfs = sim::default_profile();
    for (auto& p : small_cache.partitions)
        if (p.name == "cache") p.size = p.sysfs_size = 1024 * 1024;
    // Here p.size keeps its value and the size reported through sysfs alone shrinks, unlike in the
    // other two profiles.
    for (auto& p : small_imagefs.partitions)
        if (p.name == "imagefs") p.sysfs_size = 1024 * 1024;
    for (auto& p : small_rootfs.partitions)
        if (p.name == "rootfs" || p.name == "rootfs-mirror") p.size = p.sysfs_size = 1024 * 1024;
    struct Case {
        const char* what;
        std::string file;  // release 2's addition
        std::string bytes;
        sim::Profile profile;
        std::vector<int> statuses;
        std::string says;
        const char* warning;  // the builder's, given the profile
    } cases[] = {
        {"package larger than the cache partition", "rootfs/opt/app/noise", noise, small_cache, {1},
         "cannot fit in /cache: partition cache holds 1048576 bytes", "cannot fit in the cache partition (1048576"},
        // A new image that cannot fit even over the old one is not copied: the
        // old main kernel stays whole, the update fails and the device boots on
        // (a copy begun in place would have torn it and bricked the device).
        {"image larger than the image filesystem", "imagefs/ap_cpuap.bin", lines, small_imagefs, {3},
         "no room for the new image /mnt/imagefs/ap_cpuap.bin (1572872 bytes): the old one is kept",
         "images (1572872 bytes) cannot fit in the image filesystem (1048576"},
        // The "cp" of the new file ends with ENOSPC and the agent fails its record.
        {"rootfs delta filling the root filesystem", "rootfs/opt/app/lines", lines, small_rootfs, {3},
         "/opt/app/lines\nfile_head->operate : add\nimage rootfs update error", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string big = write_release(rels_ + "/big" + std::to_string(++n), "WEP_V2.0.0", 2, {true, true});
        testutil::write_file(big + "/" + c.file, c.bytes);
        std::vector<std::string> notes;
        // The builder warns but still writes the package, which lets the refusal or failure after
        // it be tested.
        std::string pkg = build(v1_, big, "big" + std::to_string(n) + ".package", &c.profile, &notes);
        if (c.warning) {
            ASSERT_EQ(notes.size(), 1u) << c.what;
            EXPECT_TRUE(contains(notes[0], c.warning)) << notes[0];
        }
        sim::Device d = make_device(c.profile);
        ASSERT_EQ(cli(boot_args(d) + "--factory " + v1_).status, 0) << c.what;
        Cli r = cli(boot_args(d) + "--stage " + pkg + " --expect " + big);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
            << c.what << "\n" << r.output;
        std::string console;
        // The reason may be in the agent's step output and not in the command's. The factory boot
        // is number 1 and the update starts in the main system, so the recovery boots to look at
        // are 3 and 4.
        for (const auto& out : {"4-recovery-1-update_system.out", "3-recovery-1-update_system.out"})
            console += testutil::read_file(d.dir() + "/.sim/boot/" + out);
        EXPECT_TRUE(contains(r.output + console, c.says)) << c.what << "\n" << r.output;
        // It boots on, unless bricked; a failed update leaves the images it
        // had done, as the agent does on the device.
        r = cli(boot_args(d));
        // No row lists 6 at present, so each of these boots must end with 0.
        EXPECT_EQ(r.status, c.statuses[0] == 6 ? 6 : 0) << c.what << "\n" << r.output;
        // A delta that failed part-way leaves no half-changed tree: the next
        // boot came up from the mirror and the guard put it back.
        if (std::string(c.file).rfind("rootfs/", 0) == 0) {
            // rfind at position 0 tests for the prefix: rows that add to the root tree must be at
            // release 1 again, with no trace of the added lines file.
            EXPECT_EQ(testutil::read_file(d.host_path("/etc_ro/wep_version")), "wep_version=WEP_V1.0.0\n") << c.what;
            EXPECT_FALSE(d.exists("/opt/app/lines")) << c.what;
        }
    }
}

TEST_F(BootCliTest, DiffSaysWhetherTheDeviceHoldsTheRelease) {
    sim::Device d = factory_device();
    EXPECT_EQ(cli("diff " + d.dir() + " " + v1_).status, 0);
    Cli r = cli("diff " + d.dir() + " " + v2_);
    EXPECT_EQ(r.status, 5) << r.output;
    EXPECT_TRUE(contains(r.output, "/opt/app/added: missing on the device")) << r.output;
    EXPECT_EQ(cli("diff " + d.dir() + " " + rels_ + "/nonexistent").status, 1);
    EXPECT_EQ(cli("diff " + d.dir()).status, 2);
}
#endif

}  // namespace
