// "verify" with the package's manifest and signature, on a device that holds
// the old release, another one, or a mix left by an update that failed
// part-way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "fota/bytes.h"
#include "fota/dua.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"
#include "release_fixture.h"
#include "signing.h"

using testutil::contains;
using testutil::read_file;
using testutil::write_file;
using namespace release_fixture;

namespace {

// Builds an old and a new release, lays the old one on the device paths, and runs the update code
// in this process against a package made from the pair. The fixture resets the device and leaves
// an unsigned package in the work directory; a test alters a copy of its bytes or the device,
// stages the package and reads back result, output and files. One group of tests goes through
// verify, the other calls the update loop or the root filesystem step directly, so the checks made
// at use are seen without an earlier verify. Device files and partitions are shared by all tests,
// so each test, and each row of a table, has to put back the state it relies on.
const char* const kNewVersion = "WEP_V2";

// Large enough that the builder sends a patch (a modify record), not the file.
std::string old_conf() {
    // Each call has to give the same bytes, since tests compare the device file with a fresh call.
    return testutil::noise(20000, 40);
}
std::string new_conf() {
    return edited(old_conf(), 1000);
}

struct Verdict {
    int result;
    // Read back after the run: 0 when the package was accepted, 1 when it was refused.
    int status;
    std::string out;
};

// Runs the check on whatever package stage() last wrote. The capture is finished before its text
// is read, and the status is fetched after the run that sets it.
Verdict verify() {
    testutil::CaptureOutput cap;
    int r = wep_dua_verify_delta();
    cap.finish();
    return {r, kvo_dua_get_update_status(), cap.out()};
}

class PackageChecks : public ::testing::Test {
   protected:
    // The order matters: the device's version is read first, because the old release is written
    // under it and TearDown puts it back. The package is built last, when both release trees and
    // the work area exist.
    void SetUp() override {
        testutil::remove_tree(kDir);
        ASSERT_TRUE(testutil::make_dirs(kDir));
        version_ = device_version();
        ASSERT_FALSE(version_.empty());
        r_ = all_images();
        // This image is made equal in both releases, so the pair holds an image that the update
        // does not change.
        r_.new_files["imagefs/nvrwoall.bin"] = r_.old_files["imagefs/nvrwoall.bin"];
        // Paths under rootfs/ in a release stand for the device's root, so this entry is /app/conf
        // on the device, written further down with the same bytes.
        r_.old_files["rootfs/app/conf"] = old_conf();
        r_.old_files["rootfs/app/gone"] = "deleted by the update";
        r_.new_files["rootfs/app/conf"] = new_conf();
        // Being in the old release and absent from the new one is what makes this file a deletion.
        r_.new_files.erase("rootfs/app/gone");
        write_release(kOld, version_, r_.old_files);
        write_release(kNew, kNewVersion, r_.new_files);
        install_old(r_.old_files);
        ASSERT_TRUE(testutil::make_dirs("/app"));
        ASSERT_TRUE(write_file("/app/conf", old_conf()));
        ASSERT_TRUE(write_file("/app/gone", "deleted by the update"));
        ASSERT_EQ(prepare_work(0, 0), 0);
        ASSERT_TRUE(write_file(kDir + "/unsigned", read_file_of_build()));
    }
    // Undoes what SetUp does not reset itself: the key file left by the signature table, and the
    // version file that the partial update test rewrites.
    void TearDown() override {
        testutil::remove_tree("/app");
        unlink(FOTA_PUBKEYS_PATH);
        write_file(FOTA_VERSION_FILE_PATH, std::string(FOTA_VERSION_KEY) + "=" + version_ + "\n");
        close_and_release_message_file();
    }
    std::string read_file_of_build() {
        build(kDir + "/built");
        return read_file(kDir + "/built");
    }
    // Puts the bytes where verify and the update loop look for the package. A failed ASSERT leaves
    // only this function, so the calling test is marked failed but runs on.
    void stage(const std::string& bytes) { ASSERT_TRUE(write_file(FOTA_PACKAGE_PATH, bytes)); }

    std::string version_;
    ReleasePair r_;
};

TEST_F(PackageChecks, TheDeviceMustHoldTheReleaseOrPartsOfTheNewOne) {
    const std::string good = read_file(kDir + "/unsigned");
    std::string swapped = good;
    file_info cpuphy = member_of(swapped, "cpuphy");
    // A byte sum does not depend on order, so swapping two neighbours leaves the package's sum
    // right and only the manifest's hash can notice. The two bytes must differ for the case to
    // mean anything.
    std::swap(swapped[static_cast<size_t>(cpuphy.offset) + 100],
              swapped[static_cast<size_t>(cpuphy.offset) + 101]);
    std::string cut = good;  // filetotal lies outside the sum
    // Sets the member count at byte 4 to 2. The members' data stays in the file, but the table is
    // read as shorter, so the manifest names members the table no longer gives.
    fota::put_le32s(reinterpret_cast<unsigned char*>(&cut[4]), 2);
    const std::string new_cpuap = r_.new_files["imagefs/ap_cpuap.bin"];
    const std::string new_uboot = r_.new_files["uboot.bin"];
    struct Case {
        const char* label;
        std::string package;
        // Run inside the loop, after the device is reset and before verify, and not when the table
        // is built. The lambdas that capture by reference use the strings above, which outlive the
        // loop.
        std::function<void()> device;
        int result;
        const char* says;
    } cases[] = {
        {"the old release", good, [] {}, 0, "package manifest checked: the device holds release "},
        {"swapped bytes in a member", swapped, [] {}, -1, "member cpuphy does not match the manifest"},
        {"table cut short", cut, [] {}, -1, "member rootfs of the manifest is missing from the package"},
        {"an image of another release", good,
         [] { write_file("/mnt/imagefs/evb_cpuphy.bin", "other firmware"); }, -1,
         "cpuphy holds neither the image the package applies to nor the one it makes"},
        {"a boot loader of another release", good,
         [] { testutil::put_partition("uboot", whole_pages(testutil::noise(1000, 77))); }, -1,
         "uboot holds neither the image the package applies to nor the one it makes"},
        {"an image file already new", good, [&] { write_file("/mnt/imagefs/ap_cpuap.bin", new_cpuap); }, 0,
         "cpuap already holds the new image"},
        {"the boot loader already new", good,
         [&] { testutil::put_partition("uboot", whole_pages(new_uboot)); }, 0,
         "uboot already holds the new image"},
        {"a root file of another release", good, [] { write_file("/app/conf", "edited on the device"); }, -1,
         "/app/conf is not the file of release "},
        {"a root file already new", good, [] { write_file("/app/conf", new_conf()); }, 0,
         "package manifest checked"},
        {"a deleted file already gone", good, [] { unlink("/app/gone"); }, 0, "package manifest checked"},
    };
    // A row may leave a foreign image or an edited file behind, so the old state is laid down
    // again for each one. The /app files are written separately from the images, as in SetUp.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        install_old(r_.old_files);
        write_file("/app/conf", old_conf());
        write_file("/app/gone", "deleted by the update");
        c.device();
        stage(c.package);
        Verdict v = verify();
        EXPECT_EQ(v.result, c.result) << v.out;
        EXPECT_EQ(v.status, c.result == 0 ? 0 : 1);
        EXPECT_TRUE(contains(v.out, c.says)) << v.out;
        // The reason must reach the log file as well as the captured output.
        EXPECT_TRUE(contains(read_file(FOTA_LOG_KVO_PATH), c.says));
    }
}

// An update that failed after the version file became new is finished by the
// same package: it is checked against the release it applies to, and each
// image against its source or its result.
TEST_F(PackageChecks, APartialUpdateCanBeFinished) {
    stage(read_file(kDir + "/unsigned"));
    // The state set up here is half done: boot loader, root files and version string are new,
    // while the other images are still old.
    testutil::put_partition("uboot", whole_pages(r_.new_files["uboot.bin"]));
    write_file("/app/conf", new_conf());
    unlink("/app/gone");
    ASSERT_TRUE(write_file(FOTA_VERSION_FILE_PATH, std::string(FOTA_VERSION_KEY) + "=" + kNewVersion + "\n"));
    Verdict v = verify();
    EXPECT_EQ(v.result, 0) << v.out;
    EXPECT_TRUE(contains(v.out, std::string("the device reports ") + kNewVersion)) << v.out;
    EXPECT_TRUE(contains(v.out, "uboot already holds the new image")) << v.out;

    // Without the new images it is another device claiming the new release.
    install_old(r_.old_files);
    // The new version string alone does not carry the check: cpuphy now matches neither its source
    // nor its result, so the package is refused.
    write_file("/mnt/imagefs/evb_cpuphy.bin", "other firmware");
    EXPECT_EQ(verify().result, -1);
}

// ---- at use, in the update loop ---------------------------------------------------

struct Walk {
    int result;
    std::string out;
};

// Runs the update loop over the named images in the order given. The loop gets no count, so the
// end has to show in the table itself: pass at most 7 names, which keeps a zeroed entry after the
// last.
Walk walk(std::initializer_list<const char*> names) {
    image_table table[8] = {};
    size_t n = 0;
    for (const char* name : names) table[n++] = image_table{find_image_kind(name)};
    testutil::CaptureOutput cap;
    int r = kvo_dua_update(table, 0);
    cap.finish();
    return {r, cap.out()};
}

// The position of the result hash of an image in the package's manifest.
size_t result_hash_at(const std::string& package, const std::string& name) {
    // Finds the record by its name stored behind a length byte, so "cpuphy" is sought as 6
    // followed by the six letters. The name can occur elsewhere, so a match counts only if bytes 3
    // and 0 stand 84 and 83 places before it. The 32-byte hash ends right before the length byte:
    // a match at 1000 needs 3 at 916 and 0 at 917, and gives 968.
    file_info m = member_of(package, FOTA_MANIFEST_MEMBER);
    const std::string needle = std::string(1, static_cast<char>(name.size())) + name;
    for (size_t at = package.find(needle, static_cast<size_t>(m.offset)); at != std::string::npos;
         at = package.find(needle, at + 1))
        if (at >= 84 && package[at - 84] == 3 && package[at - 83] == 0) return at - 32;
    ADD_FAILURE() << "no image record " << name;
    return 0;
}

TEST_F(PackageChecks, EachImageIsCheckedWhenItIsUsed) {
    const std::string good = read_file(kDir + "/unsigned");
    const std::string old_cpuphy = r_.old_files["imagefs/evb_cpuphy.bin"];
    const std::string new_cpuphy = r_.new_files["imagefs/evb_cpuphy.bin"];
    std::string changed = good;  // after "verify": two bytes of the member swapped
    file_info cpuphy = member_of(changed, "cpuphy");
    std::swap(changed[static_cast<size_t>(cpuphy.offset) + 50],
              changed[static_cast<size_t>(cpuphy.offset) + 51]);
    std::string wrong_result = good;  // the manifest names another result
    // Flipping one bit changes the sum, unlike the swap above, so the sum is made right again.
    // What is left wrong is the result hash, which can be compared only once the new image has
    // been made.
    wrong_result[result_hash_at(wrong_result, "cpuphy")] ^= 0x01;
    fix_crc(wrong_result);
    struct Case {
        const char* label;
        std::string package;
        std::string image_before;
        int result;
        std::string image_after;
        bool backed_up;  // refusals before the backup step write nothing
        const char* says;
    } cases[] = {
        {"the old image", good, old_cpuphy, 0, new_cpuphy, true, "update cpuphy success!"},
        {"a member changed since verify", changed, old_cpuphy, -1, old_cpuphy, false,
         "member cpuphy is not the one the manifest names"},
        {"an image of another release", good, "other firmware", -1, "other firmware", false,
         "cpuphy holds neither the image the package applies to nor the one it makes"},
        {"the new image already", good, new_cpuphy, 0, new_cpuphy, false,
         "cpuphy already holds the new image"},
        {"a result that is not the release's", wrong_result, old_cpuphy, -1, old_cpuphy, true,
         "new image of cpuphy is not the release's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        stage(c.package);
        write_file("/mnt/imagefs/evb_cpuphy.bin", c.image_before);
        // Backup file, backup record and done marks outlive a walk. Without clearing them, the
        // mark from the first, successful row would still be there when later rows expect none.
        unlink("/cache/wep_fota/evb_cpuphy_back.bin");
        unlink(FOTA_BACKUP_INFO_PATH);
        kvo_dua_clear_updated_status();
        Walk w = walk({"cpuphy"});
        EXPECT_EQ(w.result, c.result) << w.out;
        EXPECT_TRUE(contains(w.out, c.says)) << w.out;
        // Both refusals and failures must leave the image as it was, even the last row, which gets
        // as far as the backup.
        EXPECT_EQ(read_file("/mnt/imagefs/evb_cpuphy.bin"), c.image_after);
        // An image found already new is marked done just like one that was patched.
        EXPECT_EQ(kvo_dua_check_updated("cpuphy") != 0, c.result == 0);
        // The backup file is removed once the new image is in place.
        EXPECT_EQ(testutil::file_exists("/cache/wep_fota/evb_cpuphy_back.bin"), c.backed_up && c.result != 0);
    }
}

// A device left mixed by a failed attempt (the boot loader already new) is
// finished: the new boot loader is recorded done, never patched again.
TEST_F(PackageChecks, AMixedDeviceIsFinishedNotPatchedTwice) {
    stage(read_file(kDir + "/unsigned"));
    const std::string new_uboot = whole_pages(r_.new_files["uboot.bin"]);
    testutil::put_partition("uboot", new_uboot);
    // The partition is read back before the walk, so the later comparison is with what the device
    // held and shows that nothing was rewritten.
    const std::string uboot_before = testutil::read_partition_bytes("uboot");
    Walk w = walk({"uboot", "kloader"});
    EXPECT_EQ(w.result, 0) << w.out;
    EXPECT_TRUE(contains(w.out, "uboot already holds the new image")) << w.out;
    EXPECT_EQ(testutil::read_partition_bytes("uboot"), uboot_before);
    // Kloader was still old, so this shows that skipping uboot does not end the loop. Only the
    // image's own length is compared, as the partition can hold more after it.
    EXPECT_EQ(testutil::read_partition_bytes("kloader").substr(0, r_.new_files["kloader.bin"].size()),
              r_.new_files["kloader.bin"]);
}

// The root filesystem delta with the manifest's file hashes: a tree that is
// not the release's is found before the first record, and it stays as it was.
TEST_F(PackageChecks, RootFilesAreCheckedBeforeTheFirstRecord) {
    stage(read_file(kDir + "/unsigned"));
    PackageManifest pm;
    ASSERT_NO_FATAL_FAILURE(manifest_of(FOTA_PACKAGE_PATH, pm));
    file_info rootfs = member("rootfs");
    // Applies the rootfs member with the manifest's hashes. It is called twice with the same
    // arguments, so the outcomes differ only through the files on the device.
    auto run = [&] {
        testutil::CaptureOutput cap;
        int r = update_rootfs_files("rootfs", FOTA_PACKAGE_PATH, rootfs.offset, rootfs.size,
                                    rootfs.file_count, &pm.m);
        cap.finish();
        return std::make_pair(r, cap.out());
    };
    // Only the file to be deleted is wrong; conf is still the one the patch applies to. Finding
    // conf unchanged afterwards proves that the whole tree was checked before anything was
    // written.
    write_file("/app/gone", "edited on the device");
    auto [r, out] = run();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(out, "/app/gone is not the file the package applies to")) << out;
    EXPECT_EQ(read_file("/app/conf"), old_conf());
    EXPECT_EQ(read_file("/app/gone"), "edited on the device");

    write_file("/app/gone", "deleted by the update");
    // The refused run left a usable tree, so restoring the one file is enough for the same delta
    // to apply.
    std::tie(r, out) = run();
    EXPECT_EQ(r, 0) << out;
    EXPECT_EQ(read_file("/app/conf"), new_conf());
    EXPECT_FALSE(testutil::file_exists("/app/gone"));
}

// The key file decides what is demanded. Without one, an unsigned package and even one with no
// manifest pass; with one, the package must be signed by a key listed in it, and a file that
// cannot be read as keys refuses a signed package too.
TEST_F(PackageChecks, SignatureTable) {
    // Key files created under this mask get no group or other permissions. The old mask is put
    // back straight after, so that later files are not affected.
    mode_t mask = umask(077);
    pack::generate_keypair(kDir + "/k1", kDir + "/k1.pub");
    pack::generate_keypair(kDir + "/k2", kDir + "/k2.pub");
    umask(mask);
    build_signed(kDir + "/signed", kDir + "/k1");
    testutil::PackageSpec plain;  // from a builder that writes no manifest
    plain.version = version_;
    ASSERT_TRUE(testutil::write_package(kDir + "/plain", plain));
    const std::string k1 = read_file(kDir + "/k1.pub"), k2 = read_file(kDir + "/k2.pub");
    struct Case {
        const char* label;
        const char* package;
        const char* keys;  // null: no key file
        int result;
        const char* says;
    } cases[] = {
        {"no key file, unsigned", "unsigned", nullptr, 0, "package manifest checked"},
        {"no key file, no manifest", "plain", nullptr, 0, "wep_package_number_verify success"},
        {"unsigned", "unsigned", "k1", -1,
         "package is not signed, and this device takes signed packages only"},
        {"no manifest at all", "plain", "k1", -1, "package is not signed"},
        {"another key", "signed", "k2", -1, "package signature is not by a key of this device"},
        {"the first key", "signed", "k1", 0, "package signed by key 1 of /etc_ro/fota_pubkeys"},
        {"the second key", "signed", "k2k1", 0, "package signed by key 2 of /etc_ro/fota_pubkeys"},
        {"a broken key file", "signed", "garbage", -1, "key file /etc_ro/fota_pubkeys cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removed for each row, so that a row with null keys really runs without a key file.
        unlink(FOTA_PUBKEYS_PATH);
        if (c.keys != nullptr) {
            // In "k2k1" the signing key comes second, after a comment line and k2. The expected
            // "key 2" shows that the comment line is not counted as a key.
            std::string text = std::string(c.keys) == "k1"     ? k1
                               : std::string(c.keys) == "k2"   ? k2
                               : std::string(c.keys) == "k2k1" ? "# rotated\n" + k2 + k1
                                                               : "not a key\n";
            ASSERT_TRUE(write_file(FOTA_PUBKEYS_PATH, text));
        }
        stage(read_file(kDir + "/" + c.package));
        Verdict v = verify();
        EXPECT_EQ(v.result, c.result) << v.out;
        EXPECT_TRUE(contains(v.out, c.says)) << v.out;
    }
}

}  // namespace
