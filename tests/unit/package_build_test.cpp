// Package builder on two releases: every member kind carried out by the
// agent's own update loop rebuilds the new release on the device, the same
// inputs give the same bytes, what the agent cannot carry is refused, and
// `inspect` names the failure the agent's verifier reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "container.h"
#include "fota/crypto.h"
#include "fota/dua.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_builder.h"
#include "package_inspector.h"
#include "package_writer.h"
#include "release_fixture.h"
#include "signing.h"

using testutil::noise;
using testutil::read_file;
using testutil::write_file;

namespace {

using namespace release_fixture;

class PackageBuild : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::remove_tree(kDir);
        ASSERT_TRUE(testutil::make_dirs(kDir));
        ASSERT_FALSE(device_version().empty());
    }
};

TEST_F(PackageBuild, TheAgentsUpdateLoopRebuildsTheNewRelease) {
    ReleasePair r = all_images();
    r.new_files["imagefs/nvrwoall.bin"] = r.old_files["imagefs/nvrwoall.bin"];  // no flow walks it
    write_release(kOld, device_version(), r.old_files);
    write_release(kNew, "WEP_V9.9.9", r.new_files);
    install_old(r.old_files);
    ASSERT_EQ(prepare_work(0, 0), 0);

    pack::BuildSummary s = build(FOTA_PACKAGE_PATH);
    std::vector<std::string> names;
    for (const pack::MemberSummary& m : s.members) names.push_back(m.name + ":" + m.kind);
    EXPECT_EQ(names, (std::vector<std::string>{"fota.manifest:manifest", "uboot:bsdiff", "kloader:bsdiff", "cpurpm:gzip", "nvrw:gzip",
                                               "cpuphy:bsdiff", "cpuap:bsdiff", "recovery-kernel:bsdiff",
                                               "recovery:raw"}));
    EXPECT_EQ(member("cpuphy").image_size, r.old_files["imagefs/evb_cpuphy.bin"].size());
    EXPECT_EQ(member("recovery").image_size, 0u);

    // Debian's bspatch rebuilds every patch member from the old image as the
    // agent reads it: the whole partition for uboot and kloader.
    const std::string pkg = read_file(FOTA_PACKAGE_PATH);
    const std::pair<const char*, std::string> patched[] = {
        {"uboot", testutil::read_partition_bytes("uboot")},
        {"kloader", testutil::read_partition_bytes("kloader")},
        {"cpuphy", r.old_files["imagefs/evb_cpuphy.bin"]},
        {"cpuap", r.old_files["imagefs/ap_cpuap.bin"]},
        {"recovery-kernel", r.old_files["imagefs/ap_recovery.bin"]},
    };
    const std::map<std::string, std::string> new_path = {
        {"uboot", "uboot.bin"}, {"kloader", "kloader.bin"}, {"cpuphy", "imagefs/evb_cpuphy.bin"},
        {"cpuap", "imagefs/ap_cpuap.bin"}, {"recovery-kernel", "imagefs/ap_recovery.bin"}};
    for (const auto& [name, old_image] : patched) {
        SCOPED_TRACE(name);
        file_info m = member(name);
        ASSERT_TRUE(write_file(kDir + "/m.patch", pkg.substr(static_cast<size_t>(m.offset), static_cast<size_t>(m.size))));
        ASSERT_TRUE(write_file(kDir + "/m.old", old_image));
        std::string cmd = "bspatch " + kDir + "/m.old " + kDir + "/m.new " + kDir + "/m.patch";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(read_file(kDir + "/m.new") == r.new_files[new_path.at(name)]);
    }

    // The manifest: every other member's hash, and each image's source as
    // the device holds it now and the result the release holds.
    PackageManifest pm;
    ASSERT_NO_FATAL_FAILURE(manifest_of(FOTA_PACKAGE_PATH, pm));
    EXPECT_EQ(pm.m.from_version, device_version());
    EXPECT_STREQ(pm.m.to_version, "WEP_V9.9.9");
    ASSERT_EQ(pm.m.member_count, 8);
    for (int i = 0; i < pm.m.member_count; ++i) {
        SCOPED_TRACE(pm.m.members[i].name);
        file_info m = member(pm.m.members[i].name);
        EXPECT_EQ(pm.m.members[i].size, static_cast<uint64_t>(m.size));
        EXPECT_EQ(sha_field(pm.m.members[i].sha256),
                  sha(pkg.substr(static_cast<size_t>(m.offset), static_cast<size_t>(m.size))));
    }
    EXPECT_EQ(pm.m.image_count, 8);
    for (const auto& [name, place] : kImagePlaces) {
        SCOPED_TRACE(name);
        const fota_manifest_image* img = fota_manifest_find_image(&pm.m, name);
        ASSERT_NE(img, nullptr);
        std::string held = device_image(place);
        EXPECT_EQ(img->source_size, held.size());
        EXPECT_EQ(sha_field(img->source_sha256), sha(held));
    }

    ASSERT_EQ(wep_package_size_verify(FOTA_PACKAGE_PATH), 0);
    ASSERT_EQ(kvo_dua_update(system_image_table, 0), 0);
    ASSERT_EQ(kvo_dua_update(recovery_image_table, 0), 0);

    // After the update each image is the result (a partition up to the result's size).
    for (const auto& [name, place] : kImagePlaces) {
        SCOPED_TRACE(name);
        const fota_manifest_image* img = fota_manifest_find_image(&pm.m, name);
        std::string held = device_image(place);
        if (place[0] != '/') held.resize(std::min<size_t>(held.size(), img->result_size));
        EXPECT_EQ(img->result_size, held.size());
        EXPECT_EQ(sha_field(img->result_sha256), sha(held));
    }

    for (const char* part : {"uboot", "kloader"}) {
        std::string want = r.new_files[std::string(part) + ".bin"];
        std::string got = testutil::read_partition_bytes(part);
        EXPECT_TRUE(got == testutil::padded(want, got.size())) << part;
    }
    for (const char* name : {"evb_cpuphy.bin", "ap_cpuap.bin", "ap_recovery.bin", "nvrwall.bin", "evb_cpurpm.img"})
        EXPECT_TRUE(read_file(std::string("/mnt/imagefs/") + name) == r.new_files[std::string("imagefs/") + name])
            << name;
    EXPECT_TRUE(read_file(FOTA_RECOVERY_PROGRAM_PATH) == r.new_files["recovery/wep_fota_reco"]);
}

TEST_F(PackageBuild, SameInputsGiveTheSameBytes) {
    ReleasePair r = all_images();
    r.new_files["imagefs/nvrwoall.bin"] = r.old_files["imagefs/nvrwoall.bin"];
    write_release(kOld, "WEP_V1", r.old_files);
    write_release(kNew, "WEP_V2", r.new_files);
    build(kDir + "/a.package", 1);
    build(kDir + "/b.package", 8);
    std::string a = read_file(kDir + "/a.package");
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == read_file(kDir + "/b.package"));
}

// A package that changes nothing is refused before any work, and built only when asked for.
TEST_F(PackageBuild, UnchangedImagesGetNoMember) {
    ReleasePair r = all_images();
    write_release(kOld, "WEP_V1", r.old_files);
    write_release(kNew, "WEP_V1", r.old_files);
    pack::BuildOptions o;
    o.old_dir = kOld;
    o.new_dir = kNew;
    o.output = kDir + "/p";
    EXPECT_THROW(pack::build_package(o), std::runtime_error);
    EXPECT_FALSE(testutil::file_exists(o.output));
    o.allow_empty = true;
    pack::BuildSummary s = pack::build_package(o);
    ASSERT_EQ(s.members.size(), 1u);
    EXPECT_EQ(s.members[0].name, FOTA_MANIFEST_MEMBER);
    PackageManifest pm;
    ASSERT_NO_FATAL_FAILURE(manifest_of(kDir + "/p", pm));
    EXPECT_EQ(pm.m.member_count, 0);
    EXPECT_EQ(pm.m.image_count, 0);
    EXPECT_EQ(pm.m.file_count, 0u);
}

struct Refusal {
    const char* name;
    Files old_extra, new_extra;  // on top of all_images(); "" removes the entry
    std::string expected;        // in the error
    bool allowed_builds;         // --allow-ignored makes it build
};

TEST_F(PackageBuild, RefusesWhatTheAgentWouldNotCarryOut) {
    const std::vector<Refusal> cases = {
        {"userdata_changed", {{"userdata.bin", "a"}}, {{"userdata.bin", "b"}}, "userdata changed, but the agent never writes it", true},
        {"nvro_changed", {{"nvro.bin", "a"}}, {{"nvro.bin", "b"}}, "nvro changed, but the agent never writes it", true},
        {"nvrwo_changed", {}, {{"imagefs/nvrwoall.bin", "new"}}, "nvrwo changed, but no update flow of the agent walks it", true},
        {"image_only_in_new", {}, {{"userdata.bin", "x"}}, "in both releases or in neither", false},
        {"uboot_too_big", {}, {{"uboot.bin", std::string(600000, 'u')}}, "image larger than the partition", false},
        {"no_profile", {{"profile", ""}}, {{"profile", ""}}, "--profile", false},
        {"empty_recovery_program", {}, {{"recovery/wep_fota_reco", std::string()}}, "is empty", false},
        {"rootfs_new_symlink", {{"rootfs/etc/a", "1"}}, {{"rootfs/etc/a", "1"}}, "symlink", false},
        {"tree_version_differs", {{"rootfs/etc_ro/wep_version", "wep_version=WEP_V1\n"}},
         {{"rootfs/etc_ro/wep_version", "wep_version=WEP_V3\n"}}, "gives the version \"WEP_V3\"", false},
        {"rootfs_long_name", {{"rootfs/etc/a", "1"}}, {{"rootfs/" + std::string(200, 'n') + "/" + std::string(60, 'm') + "/f", "2"}}, "longer than 255 bytes", false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ReleasePair r = all_images();
        r.new_files["imagefs/nvrwoall.bin"] = r.old_files["imagefs/nvrwoall.bin"];
        auto apply = [](Files& f, const Files& extra) {
            for (const auto& [k, v] : extra) {
                if (v.empty() && k != "recovery/wep_fota_reco") {
                    f.erase(k);
                } else {
                    f[k] = v;
                }
            }
        };
        apply(r.old_files, c.old_extra);
        apply(r.new_files, c.new_extra);
        write_release(kOld, "WEP_V1", r.old_files);
        write_release(kNew, "WEP_V2", r.new_files);
        if (std::string(c.name) == "rootfs_new_symlink") {
            ASSERT_EQ(symlink("/etc/a", (kNew + "/rootfs/etc/link").c_str()), 0);
        }
        std::remove((kDir + "/p").c_str());
        std::string error;
        try {
            build(kDir + "/p");
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_FALSE(testutil::file_exists(kDir + "/p"));
        if (c.allowed_builds) {
            pack::BuildSummary s = build(kDir + "/p", 0, true);
            EXPECT_EQ(s.notes.size(), 1u);
        }
    }
}

TEST_F(PackageBuild, RefusesAVersionTheDeviceCannotMatch) {
    for (const char* bad : {"", "WEP V1", "WEP=1", "0123456789012345678901234567890123456789012345678901"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(pack::version_problem(bad).empty());
    }
    EXPECT_TRUE(pack::version_problem(std::string(51, 'v')).empty());
}

// Damage to a well-formed package, and what the agent's verifier says.
struct Damage {
    const char* name;
    size_t at;          // byte to change
    unsigned char xor_with;
    bool fix_crc;       // recompute the crc so later checks are reached
    const char* inspect_says;
};

TEST_F(PackageBuild, InspectReportsTheFailureTheAgentsVerifierReports) {
    ReleasePair r = all_images();
    r.new_files["imagefs/nvrwoall.bin"] = r.old_files["imagefs/nvrwoall.bin"];
    write_release(kOld, device_version(), r.old_files);
    write_release(kNew, "WEP_V2", r.new_files);
    build(kDir + "/good");
    close_and_release_message_file();  // the verifier's log lines then reach standard error
    const std::string good = read_file(kDir + "/good");
    const size_t second_entry_offset = FOTA_HEAD_INFO_SIZE + FOTA_FILE_INFO_SIZE + 260 + 3;
    const std::vector<Damage> cases = {
        {"intact", 0, 0, false, ""},
        {"data_byte", good.size() - 10, 0x01, false, "not equal crc("},
        {"magic", 1, 0x01, false, "package head magic error"},
        {"version", 8, 0x20, false, "package head version not equal current version!"},
        {"member_past_end", second_entry_offset, 0x40, true, "file_number error=1"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::string bytes = good;
        bytes[d.at] = static_cast<char>(static_cast<unsigned char>(bytes[d.at]) ^ d.xor_with);
        if (d.fix_crc) {
            uint32_t crc = testutil::package_checksum(bytes.substr(FOTA_HEAD_INFO_SIZE));
            fota::put_le32(reinterpret_cast<unsigned char*>(&bytes[60]), crc);
        }
        ASSERT_TRUE(write_file(kDir + "/damaged", bytes));
        pack::Inspection in = pack::inspect_package(kDir + "/damaged", device_version());

        testutil::CaptureOutput capture;
        int agent = wep_package_size_verify((kDir + "/damaged").c_str());
        capture.finish();
        EXPECT_EQ(agent == 0, in.failure.empty()) << in.failure;
        if (*d.inspect_says == '\0') continue;
        EXPECT_NE(in.failure.find(d.inspect_says), std::string::npos) << in.failure;
        std::string agent_words = capture.out() + capture.err();
        EXPECT_NE(agent_words.find(in.failure), std::string::npos) << in.failure << "\n" << agent_words;
    }
}

// A package built from all_images() against this device, and its member entries.
bool failed_check(const pack::Inspection& in, const std::string& text) {
    for (const pack::Check& c : in.checks)
        if (!c.ok && c.text.find(text) != std::string::npos) return true;
    return false;
}

// Damage the sum and the agent's verifier let through, found by the manifest.
TEST_F(PackageBuild, InspectFindsWhatTheSumCannot) {
    const std::string good = built_all_images();
    close_and_release_message_file();
    struct Case {
        const char* name;
        std::string bytes;
        const char* failed;  // a failed check saying this
    };
    std::vector<Case> cases;
    {
        std::string b = good;  // two adjacent bytes swapped inside a member: same sum
        file_info cpuphy = member_of(b, "cpuphy");
        std::swap(b[static_cast<size_t>(cpuphy.offset) + 100], b[static_cast<size_t>(cpuphy.offset) + 101]);
        cases.push_back({"swapped_bytes", b, "member cpuphy: "});
    }
    {
        std::string b = good;  // two entries' names swapped: same sum
        size_t a = entry_at(b, "cpuphy"), c = entry_at(b, "cpuap");
        std::string name_a = b.substr(a, FOTA_MEMBER_NAME_SIZE);
        b.replace(a, FOTA_MEMBER_NAME_SIZE, b.substr(c, FOTA_MEMBER_NAME_SIZE));
        b.replace(c, FOTA_MEMBER_NAME_SIZE, name_a);
        cases.push_back({"swapped_entries", b, "member cpuap: "});
    }
    {
        std::string b = good;  // filetotal, outside the sum, cut to the manifest and uboot
        fota::put_le32s(reinterpret_cast<unsigned char*>(&b[4]), 2);
        cases.push_back({"filetotal_cut", b, "member kloader: listed, but not in the package"});
    }
    {
        std::string b = good;  // the first member's hash in the manifest changed, the sum fixed up
        file_info m = member_of(b, FOTA_MANIFEST_MEMBER);
        size_t release_record = 4 + 1 + device_version().size() + 1 + std::string("WEP_V2").size();
        b[static_cast<size_t>(m.offset) + FOTA_MANIFEST_HEAD_SIZE + release_record + 4 + 8] ^= 0x01;
        fix_crc(b);
        cases.push_back({"manifest_edited", b, "member uboot: "});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(kDir + "/damaged", c.bytes));
        pack::Inspection in = pack::inspect_package(kDir + "/damaged", device_version());
        EXPECT_TRUE(in.accepted) << in.failure;  // the agent's own verifier is blind to it
        EXPECT_FALSE(in.passed());
        EXPECT_TRUE(failed_check(in, c.failed));
    }
    ASSERT_TRUE(write_file(kDir + "/damaged", good));
    pack::Inspection in = pack::inspect_package(kDir + "/damaged", device_version());
    EXPECT_TRUE(in.passed());
    EXPECT_FALSE(in.checks.empty());
}
TEST_F(PackageBuild, SignatureVerdicts) {
    built_all_images();
    close_and_release_message_file();
    mode_t old_mask = umask(0);  // the private key is 0600 whatever the umask
    pack::PublicKey k1 = pack::generate_keypair(kDir + "/k1", kDir + "/k1.pub");
    umask(old_mask);
    pack::generate_keypair(kDir + "/k2", kDir + "/k2.pub");
    struct stat st {};
    ASSERT_EQ(stat((kDir + "/k1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(kDir + "/k1.pub"), pack::public_key_line(k1) + "\n");
    EXPECT_THROW(pack::generate_keypair(kDir + "/k1", kDir + "/k3.pub"), std::runtime_error);
    EXPECT_THROW(pack::generate_keypair(kDir + "/k3", kDir + "/k1.pub"), std::runtime_error);
    EXPECT_FALSE(testutil::file_exists(kDir + "/k3"));

    pack::BuildSummary s = build_signed(kDir + "/signed", kDir + "/k1");
    EXPECT_EQ(s.public_key, pack::public_key_line(k1));
    ASSERT_EQ(s.members.size(), 10u);
    EXPECT_EQ(s.members[1].name, FOTA_MANIFEST_SIG_MEMBER);
    std::string tampered = read_file(kDir + "/signed");
    tampered[static_cast<size_t>(member_of(tampered, FOTA_MANIFEST_MEMBER).offset) + 9] ^= 0x01;  // a manifest byte
    fix_crc(tampered);
    ASSERT_TRUE(write_file(kDir + "/tampered", tampered));

    ASSERT_TRUE(write_file(kDir + "/k2k1", "# rotated\n" + read_file(kDir + "/k2.pub") + read_file(kDir + "/k1.pub")));
    ASSERT_TRUE(write_file(kDir + "/garbage", "not a key\n"));
    struct Case {
        const char* package;
        const char* pubkeys;  // null: none given
        bool ok;
        const char* says;
    };
    const Case cases[] = {
        {"good", nullptr, true, "unsigned"},
        {"signed", nullptr, true, "signed, not checked"},
        {"good", "k1.pub", false, "unsigned: a device holding"},
        {"signed", "k1.pub", true, "good: signed by key 1 of"},
        {"signed", "k2k1", true, "good: signed by key 2 of"},
        {"signed", "k2.pub", false, "BAD: not signed by any of the 1 keys"},
        {"signed", "garbage", false, "cannot use the key file"},
        {"signed", "absent", false, "cannot use the key file"},
        {"tampered", "k1.pub", false, "BAD: not signed by any of the 1 keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + " " + (c.pubkeys ? c.pubkeys : "-"));
        std::optional<std::string> keys;
        if (c.pubkeys) keys = kDir + "/" + c.pubkeys;
        pack::Inspection in = pack::inspect_package(kDir + "/" + c.package, device_version(), keys);
        EXPECT_EQ(in.signature_ok, c.ok);
        EXPECT_EQ(in.passed(), c.ok);
        EXPECT_EQ(in.signature.compare(0, std::strlen(c.says), c.says), 0) << in.signature;
    }
}

TEST_F(PackageBuild, RefusesASigningKeyOthersMayRead) {
    ReleasePair r = all_images();
    r.new_files["imagefs/nvrwoall.bin"] = r.old_files["imagefs/nvrwoall.bin"];
    write_release(kOld, "WEP_V1", r.old_files);
    write_release(kNew, "WEP_V2", r.new_files);
    const std::string key = kDir + "/key";
    pack::generate_keypair(key, kDir + "/key.pub");
    ASSERT_TRUE(write_file(kDir + "/pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    ASSERT_EQ(chmod((kDir + "/pem").c_str(), 0600), 0);
    struct Case {
        std::string path;
        mode_t mode;
        const char* refusal;  // null: signs
    };
    const Case cases[] = {
        {key, 0600, nullptr},
        {key, 0400, nullptr},
        {key, 0700, nullptr},
        {key, 0640, "is open to others (mode 0640)"},
        {key, 0604, "is open to others (mode 0604)"},
        {key, 0620, "is open to others (mode 0620)"},
        {kDir + "/pem", 0600, "is not an Ed25519 private key"},
        {kDir + "/key.pub", 0600, "is not an Ed25519 private key"},
        {kDir + "/none", 0600, "cannot open the signing key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
        chmod(c.path.c_str(), c.mode);
        std::remove((kDir + "/p").c_str());
        std::string error;
        try {
            build_signed(kDir + "/p", c.path);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (!c.refusal) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(testutil::file_exists(kDir + "/p"));
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_FALSE(testutil::file_exists(kDir + "/p"));
        }
    }
}

}  // namespace
