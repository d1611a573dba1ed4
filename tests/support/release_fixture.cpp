// Releases, packages and device images for in-process tests.
#include "release_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fota/bytes.h"
#include "fota/crypto.h"
#include "fota/dua.h"
#include "fota/paths.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"

using testutil::noise;
using testutil::read_file;
using testutil::write_file;

namespace release_fixture {

const std::string kDir = "/tmp/package_build_test";
// These are built from kDir at start-up, so they must stay below it: objects in one source file
// are initialised in order of definition.
const std::string kOld = kDir + "/old", kNew = kDir + "/new";


std::string device_version() {
    char* value = nullptr;
    int len = 0;
    // Callers get an empty string when the key is not found; otherwise the value is copied by its
    // length and the buffer freed.
    if (read_key_value(FOTA_VERSION_FILE_PATH, FOTA_VERSION_KEY, &value, &len) != 1 || !value) return "";
    std::string v(value, static_cast<size_t>(len));
    std::free(value);
    return v;
}

// A profile that describes this device: its /proc/mtd in the profile format.
std::string device_profile() {
    std::ifstream in(FOTA_PROC_MTD_PATH);
    std::string line, body;
    unsigned long erase = 0;
    while (std::getline(in, line)) {
        unsigned num = 0;
        unsigned long size = 0, es = 0;
        char name[64] = {};
        // Sizes are hexadecimal, and lines without all four fields, such as the column heading,
        // are skipped. A line mtd3: 00100000 00020000 "kloader" becomes "mtd3 = kloader 1048576".
        if (std::sscanf(line.c_str(), "mtd%u: %lx %lx \"%63[^\"]\"", &num, &size, &es, name) != 4) continue;
        // The profile holds a single erase size, so the last partition listed decides it; it stays
        // 0 when no line matches.
        erase = es;
        body += "mtd" + std::to_string(num) + " = " + name + " " + std::to_string(size) + "\n";
    }
    return "version = " + device_version() + "\nerase_size = " + std::to_string(erase) +
           "\npage_size = 2048\n" + body;
}

void write_release(const std::string& dir, const std::string& version, const Files& files) {
    // Starting from an empty directory keeps files of an earlier release out of this one. A failed
    // ASSERT returns only from this function, so the caller carries on unless it checks for
    // failure.
    testutil::remove_tree(dir);
    ASSERT_TRUE(testutil::make_dirs(dir));
    ASSERT_TRUE(write_file(dir + "/version", version + "\n"));
    for (const auto& [path, bytes] : files) {
        std::string full = dir + "/" + path;
        // Creates the parent directory: "imagefs/nvrwall.bin" needs imagefs, while for "profile"
        // this is the release directory itself.
        ASSERT_TRUE(testutil::make_dirs(full.substr(0, full.rfind('/'))));
        ASSERT_TRUE(write_file(full, bytes));
    }
}

std::string edited(std::string s, size_t every) {
    // Adds one to single bytes and keeps the length. With every = 4000 the positions are 2000,
    // 6000, 10000 and so on, 50 bytes in a 200000-byte image. The step must not be zero, or the
    // loop would not advance.
    for (size_t i = every / 2; i < s.size(); i += every) s[i] = static_cast<char>(s[i] + 1);
    return s;
}


ReleasePair all_images() {
    ReleasePair r;
    std::string profile = device_profile();
    r.old_files = {
        {"profile", profile},
        {"uboot.bin", noise(200000, 1)},
        {"kloader.bin", noise(70000, 2)},
        {"imagefs/evb_cpuphy.bin", noise(120000, 3)},
        {"imagefs/ap_cpuap.bin", noise(150000, 4)},
        {"imagefs/ap_recovery.bin", noise(90000, 5)},
        {"imagefs/nvrwall.bin", std::string(40000, 'n') + noise(100, 6)},
        {"imagefs/nvrwoall.bin", noise(3000, 7)},
        {"imagefs/evb_cpurpm.img", noise(20000, 8)},
        {"recovery/wep_fota_reco", noise(30000, 9)},
    };
    // Starts as a full copy, so a file not reassigned below, such as the profile, is identical in
    // both releases.
    r.new_files = r.old_files;
    // Grown past the old end: the patch reaches into the erased tail.
    r.new_files["uboot.bin"] = edited(r.old_files["uboot.bin"], 4000) + noise(9000, 11);
    // Shrinks from 70000 to 60000 bytes, the case where the new image ends before the old one.
    r.new_files["kloader.bin"] = edited(r.old_files["kloader.bin"], 3000).substr(0, 60000);
    r.new_files["imagefs/evb_cpuphy.bin"] = edited(r.old_files["imagefs/evb_cpuphy.bin"], 1000);
    // Inserting 500 bytes in front shifts all the old content, so a patch has to find it at a
    // different offset. The next image does the reverse by dropping its first 1000 bytes.
    r.new_files["imagefs/ap_cpuap.bin"] = noise(500, 12) + r.old_files["imagefs/ap_cpuap.bin"];
    r.new_files["imagefs/ap_recovery.bin"] = r.old_files["imagefs/ap_recovery.bin"].substr(1000);
    // Shares no long run with the old file, whose filler is a lowercase n, so there is little for
    // a patch to reuse.
    r.new_files["imagefs/nvrwall.bin"] = std::string(50000, 'N') + noise(200, 13);
    r.new_files["imagefs/evb_cpurpm.img"] = noise(25000, 14);
    r.new_files["recovery/wep_fota_reco"] = noise(31000, 15);
    return r;
}

// Both release directories must have been written before this runs, since the options take them
// from kOld and kNew.
pack::BuildSummary build(const std::string& out, unsigned threads, bool allow_ignored) {
    pack::BuildOptions o;
    o.old_dir = kOld;
    o.new_dir = kNew;
    o.output = out;
    o.threads = threads;
    o.allow_ignored = allow_ignored;
    return pack::build_package(o);
}

// Flash takes whole pages; the rest of the page stays erased.
std::string whole_pages(const std::string& image) {
    // A 60000-byte image gives (60000 + 2047) / 2048 = 30 pages, or 61440 bytes, with 0xFF in the
    // last 1440.
    return testutil::padded(image, (image.size() + 2047) / 2048 * 2048);
}

// Puts the old release on the device.
void install_old(const Files& f) {
    testutil::put_partition("uboot", whole_pages(f.at("uboot.bin")));
    // The mirror partition receives the same bytes as the main one, so both start from the old
    // release.
    testutil::put_partition("uboot-mirr", whole_pages(f.at("uboot.bin")));
    testutil::put_partition("kloader", whole_pages(f.at("kloader.bin")));
    for (const char* name : {"evb_cpuphy.bin", "ap_cpuap.bin", "ap_recovery.bin", "nvrwall.bin", "nvrwoall.bin",
                             "evb_cpurpm.img"})
        ASSERT_TRUE(write_file(std::string("/mnt/imagefs/") + name, f.at(std::string("imagefs/") + name)));
    ASSERT_TRUE(write_file(FOTA_RECOVERY_PROGRAM_PATH, f.at("recovery/wep_fota_reco")));
}

file_info member(const std::string& name) {
    file_info info{};
    // EXPECT records a failure without stopping, so a member that is not found comes back as a
    // zeroed entry.
    EXPECT_GT(wep_get_partfile_info(FOTA_PACKAGE_PATH, name.c_str(), &info), 0) << name;
    return info;
}

std::string sha(const std::string& bytes) {
    unsigned char d[FOTA_SHA256_SIZE];
    EXPECT_EQ(fota_sha256(bytes.data(), bytes.size(), d), 0);
    // Returns the raw digest bytes rather than hex text, the same form sha_field() gives, so the
    // two compare directly.
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}
std::string sha_field(const unsigned char* d) { return std::string(reinterpret_cast<const char*>(d), FOTA_SHA256_SIZE); }


// Fills an object owned by the caller because the parsed manifest points into out.bytes. The bytes
// are stored before parsing and must stay unchanged while out.m is used; copying the struct would
// leave the copy's pointers aimed at the first one's bytes.
void manifest_of(const std::string& package, PackageManifest& out) {
    file_info info{};
    ASSERT_GT(wep_get_partfile_info(package.c_str(), FOTA_MANIFEST_MEMBER, &info), 0);
    out.bytes = read_file(package).substr(static_cast<size_t>(info.offset), static_cast<size_t>(info.size));
    const char* error = nullptr;
    ASSERT_EQ(fota_manifest_parse(reinterpret_cast<const unsigned char*>(out.bytes.data()), out.bytes.size(), &out.m,
                                  &error),
              0)
        << error;
}

// Each image member and where the device keeps the image, read as the agent reads it.
const std::pair<const char*, const char*> kImagePlaces[8] = {
    {"uboot", "uboot"},
    {"kloader", "kloader"},
    {"cpurpm", "/mnt/imagefs/evb_cpurpm.img"},
    {"nvrw", "/mnt/imagefs/nvrwall.bin"},
    {"cpuphy", "/mnt/imagefs/evb_cpuphy.bin"},
    {"cpuap", "/mnt/imagefs/ap_cpuap.bin"},
    {"recovery-kernel", "/mnt/imagefs/ap_recovery.bin"},
    {"recovery", FOTA_RECOVERY_PROGRAM_PATH},
};

std::string device_image(const std::string& place) {
    // A leading slash marks a file path; other places are partition names, whose result covers the
    // whole partition and so includes what follows the image.
    return place[0] == '/' ? read_file(place) : testutil::read_partition_bytes(place);
}

std::string built_all_images() {
    ReleasePair r = all_images();
    r.new_files["imagefs/nvrwoall.bin"] = r.old_files["imagefs/nvrwoall.bin"];
    // The old release carries the version the device reports, so the package is built as an update
    // from what this device runs.
    write_release(kOld, device_version(), r.old_files);
    write_release(kNew, "WEP_V2", r.new_files);
    build(kDir + "/good");
    return read_file(kDir + "/good");
}

void fix_crc(std::string& bytes) {
    // The sum covers only what follows the head, so storing it in the head does not alter the
    // bytes it was computed from. Call this after the last edit to the table or data.
    fota::put_le32(reinterpret_cast<unsigned char*>(&bytes[60]),
                   testutil::package_checksum(bytes.substr(FOTA_HEAD_INFO_SIZE)));
}

size_t entry_at(const std::string& bytes, const std::string& name) {
    // The comparison includes the terminating NUL, so "recovery" does not match the entry of
    // "recovery-kernel". The scan steps by entry size from the end of the head and is bounded by
    // the package length, not by the member count.
    for (size_t at = FOTA_HEAD_INFO_SIZE; at + FOTA_FILE_INFO_SIZE <= bytes.size(); at += FOTA_FILE_INFO_SIZE)
        if (bytes.compare(at, name.size() + 1, name.c_str(), name.size() + 1) == 0) return at;
    ADD_FAILURE() << "no entry " << name;
    // Zero is the position of the head, not of an entry; the recorded failure is what tells a miss
    // apart.
    return 0;
}

file_info member_of(const std::string& bytes, const std::string& name) {
    file_info info{};
    // Decodes from the given bytes rather than from a file, so a test can inspect a package it has
    // edited in memory.
    decode_file_info(reinterpret_cast<const unsigned char*>(&bytes[entry_at(bytes, name)]), &info);
    return info;
}

pack::BuildSummary build_signed(const std::string& out, const std::string& key) {
    pack::BuildOptions o;
    o.old_dir = kOld;
    o.new_dir = kNew;
    o.output = out;
    // Differs from build() only in the key; the thread count and allow_ignored keep the defaults
    // of BuildOptions.
    o.sign_key = key;
    return pack::build_package(o);
}

}  // namespace release_fixture
