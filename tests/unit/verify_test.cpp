// Package verification: version file reader, the step-by-step checks of one
// package file, and the driver that records the verdict.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "fota/log.h"
#include "fota/dua.h"
#include "fota/package.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "manifest.h"
#include "package_writer.h"

using testutil::PackageMember;
using testutil::PackageSpec;

namespace {

// Checks package verification from its smallest part upwards: the key reader, the checks on one
// package file, and the driver that stores the verdict as a status. Most packages are built in
// memory from a spec with one field or byte altered, then written to disk and verified, and the
// result, console and log are compared. The expected texts also fix the order of the checks:
// header length, magic, checksum, version, table entries, entry count. The fixture opens the
// global log before each test and closes it afterwards; within a test it keeps growing until
// restart_log is called.
const char* const kPackage = "/tmp/verify.package";
const char* const kLog = "/tmp/verify_log";
const char* const kKeyFile = "/tmp/key_value.txt";
const char* const kVersion = "WEP_V1.0.3";

using testutil::contains;

// ---- read_key_value ---------------------------------------------------------

struct KeyValueCase {
    // Becomes part of the test name through the generator below, so it has to be unique and made
    // of letters, digits and underscores only.
    const char* label;
    std::string content;
    int expected;
    const char* value;  // null: outputs untouched
};

// GoogleTest finds this function by argument lookup and prints the label for a row instead of
// dumping the bytes of the struct.
void PrintTo(const KeyValueCase& c, std::ostream* os) { *os << c.label; }

class KeyValueTable : public ::testing::TestWithParam<KeyValueCase> {};

// The key may stand anywhere in a line, and the value is what follows the first equals sign,
// without leading spaces, up to a space or newline. So V3=wep_version yields wep_version. Result 1
// does not mean that a value was found: the last two rows return it with the outputs untouched, so
// a caller has to look at the pointer as well.
const KeyValueCase kKeyValueCases[] = {
    {"plain", "wep_version=V1.0\n", 1, "V1.0"},
    {"no_final_newline", "wep_version=V1.0", 1, "V1.0"},
    {"spaces_after_equals_and_words_after_value", "wep_version=   V1.0 built today\n", 1, "V1.0"},
    {"tab_and_carriage_return_belong_to_value", "wep_version=V1\t\r\n", 1, "V1\t\r"},
    {"first_matching_line_wins", "a=1\nwep_version=A\nwep_version=B\n", 1, "A"},
    {"key_inside_longer_word", "old_wep_version_x=V2\n", 1, "V2"},
    {"key_right_of_equals", "V3=wep_version\n", 1, "wep_version"},
    {"value_after_first_equals", "wep_version=a=b\n", 1, "a=b"},
    {"key_without_equals_skipped", "wep_version V1\nwep_version=V4\n", 1, "V4"},
    {"long_line_read_in_pieces", std::string(1023, 'x') + "wep_version=V5\n", 1, "V5"},
    {"empty_value", "wep_version=\n", -3, nullptr},
    {"only_spaces_after_equals", "wep_version=    \n", -3, nullptr},
    {"empty_value_at_end_of_file", "wep_version=", -3, nullptr},
    {"empty_value_stops_the_search", "wep_version=\nwep_version=V6\n", -3, nullptr},
    {"no_matching_line", "version=V1\nother=2\n", 1, nullptr},
    {"empty_file", "", 1, nullptr},
};

TEST_P(KeyValueTable, ValueAndResult) {
    const KeyValueCase& c = GetParam();
    ASSERT_TRUE(testutil::write_file(kKeyFile, c.content));
    char* value = nullptr;
    // No string has length -7, so finding it unchanged shows that the reader did not write to len.
    int len = -7;
    EXPECT_EQ(read_key_value(kKeyFile, "wep_version", &value, &len), c.expected);
    if (c.value == nullptr) {
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(len, -7);
    } else {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(len, static_cast<int>(strlen(c.value)));
    }
    // The value is heap memory that the caller has to free. In the rows without a value the
    // pointer is still null, and free does nothing with null.
    free(value);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyValueTable, ::testing::ValuesIn(kKeyValueCases),
                         [](const ::testing::TestParamInfo<KeyValueCase>& row) { return row.param.label; });

TEST(KeyValue, MissingArgumentsAndMissingFile) {
    char* value = nullptr;
    int len = 0;
    EXPECT_EQ(read_key_value(nullptr, "k", &value, &len), -1);
    EXPECT_EQ(read_key_value(kKeyFile, nullptr, &value, &len), -1);
    EXPECT_EQ(read_key_value(kKeyFile, "k", nullptr, &len), -1);
    // A missing file has a result of its own, apart from -1 for a null argument and -3 for a key
    // whose value is empty.
    EXPECT_EQ(read_key_value("/tmp/no-such-key-file", "k", &value, &len), -2);
    EXPECT_EQ(value, nullptr);
}

// ---- wep_package_size_verify -------------------------------------------------

class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The verifier compares a package with the version in this file, so it has to exist before
        // a check runs. It holds the same version that good_spec puts into packages; a mismatch
        // test changes one of the two.
        set_device_version(std::string("wep_version=") + kVersion + "\n");
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
    }
    void TearDown() override {
        close_and_release_message_file();
        unlink(kPackage);
    }
    static void set_device_version(const std::string& content) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(testutil::make_dirs("/etc_ro"));
        ASSERT_TRUE(testutil::write_file(FOTA_VERSION_FILE_PATH, content));
    }
    static std::string log_text() { return testutil::read_file(kLog); }
    // Gives the next round an empty log. Loops that expect a line to be absent, or compare whole
    // logs, would otherwise see the lines of earlier rounds.
    static void restart_log() {
        close_and_release_message_file();
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog, 0), 0);
    }

    struct Outcome {
        int result;
        std::string out, log;
    };
    // Uses EXPECT because ASSERT only works in functions that return void. The whole log is
    // returned, so a second call in one test also brings back the lines of the first unless
    // restart_log came between.
    Outcome verify_bytes(const std::string& bytes) {
        EXPECT_TRUE(testutil::write_file(kPackage, bytes));
        testutil::CaptureOutput capture;
        int result = wep_package_size_verify(kPackage);
        capture.finish();
        return {result, capture.out(), log_text()};
    }
    Outcome verify(const PackageSpec& pkg) { return verify_bytes(testutil::build_package(pkg)); }
};

// The starting point for most packages here: its version matches the device file, so a rejection
// comes from what the test itself changes afterwards.
PackageSpec good_spec(std::initializer_list<PackageMember> members = {}) {
    PackageSpec pkg;
    pkg.version = kVersion;
    pkg.members = members;
    return pkg;
}

PackageMember member(const std::string& name, const std::string& data) {
    PackageMember m;
    m.name = name;
    m.data = data;
    return m;
}

// Log lines of this operation, tag included.
std::string vlog(const std::string& line) { return "wep_package_size_verify : " + line + "\n"; }

TEST_F(VerifyTest, AcceptedPackageConsoleAndLogInOrder) {
    // 68 header bytes, two table entries of 272 bytes each and 3 + 5 data bytes make 620. Data
    // starts at 612, so the first member ends at 615 and the second at 620, exactly the file size,
    // which is still inside.
    PackageSpec pkg = good_spec({member("uboot", "abc"), member("rootfs", "defgh")});
    Outcome o = verify(pkg);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out,
              "wep_package_file_max_offset=620\n"
              "old_version:(WEP_V1.0.3)\n"
              "part_head.name=uboot\n"
              "part_head.offset+part_head.size=615\n"
              "part_head.name=rootfs\n"
              "part_head.offset+part_head.size=620\n"
              "wep_package_number_verify success\n");
    EXPECT_EQ(o.log, vlog(std::string("wep_package_number_verify, package path=") + kPackage) +
                         vlog("open package file success!") + vlog("wep_package_file_max_offset=620") +
                         vlog("part_head.name=uboot") + vlog("part_head.offset+part_head.size=615") +
                         vlog("part_head.name=rootfs") + vlog("part_head.offset+part_head.size=620") +
                         vlog("wep_package_number_verify success"));
}

// A package large enough that the pass is split into lanes where there are
// cores for them: one core and all give the same verdicts, whether the member
// whose bytes differ from the manifest lies in the first part, in the last, or
// across a point where a lane would have ended.
TEST_F(VerifyTest, OneCoreAndAllGiveTheSameVerdictsOnALargePackage) {
    // 28 MiB in all. The bytes changed below are the middles of the members, about 1.5, 9.5, 18.5
    // and 24.5 MiB into the data, so they are spread from the first part to the last.
    const size_t sizes[] = {3u << 20, 13u << 20, 5u << 20, 7u << 20};
    PackageSpec pkg = good_spec();
    pack::Manifest manifest;
    manifest.from_version = kVersion;
    manifest.to_version = std::string(kVersion) + "-next";
    // Holds the manifest's place as the first member. Its contents can only be made once the
    // hashes of all the others are known, and are filled in after the loop.
    pkg.members.push_back(member(FOTA_MANIFEST_MEMBER, ""));
    for (size_t i = 0; i < 4; ++i) {
        PackageMember m = member("member" + std::to_string(i), testutil::noise(sizes[i], static_cast<uint32_t>(i) + 1));
        manifest.members.push_back(
            {m.name, pack::sized_hash(reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size())});
        pkg.members.push_back(m);
    }
    const std::vector<unsigned char> encoded = pack::encode_manifest(manifest);
    pkg.members[0].data.assign(encoded.begin(), encoded.end());
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &all)) {
            // Takes the first core this process may use rather than core 0, which a restricted
            // process may not be allowed to run on; setting a mask without any allowed core fails.
            CPU_SET(i, &one);
            break;
        }
    // -1: the package as listed; else the member whose bytes change (the
    // container's sum is made over the changed bytes, so only the hash tells).
    for (int changed = -1; changed < 4; ++changed) {
        SCOPED_TRACE(changed);
        PackageSpec p = pkg;
        if (changed >= 0) {
            // The manifest is member 0 of the package, so the listed members are shifted by one.
            std::string& data = p.members[static_cast<size_t>(changed) + 1].data;
            data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x40);
        }
        ASSERT_TRUE(testutil::write_file(kPackage, testutil::build_package(p)));
        // The mask applies to the calling thread, and threads it starts inherit it, so with one
        // core any lanes would share that core as well.
        for (const cpu_set_t* cores : {&one, &all}) {
            ASSERT_EQ(sched_setaffinity(0, sizeof *cores, cores), 0);
            testutil::CaptureOutput capture;
            int result = wep_verify_package(kPackage);
            capture.finish();
            // Restored before the results are looked at, so that neither the next round nor a
            // later test stays bound to one core.
            sched_setaffinity(0, sizeof all, &all);
            if (changed < 0) {
                EXPECT_EQ(result, 0) << capture.out();
                EXPECT_TRUE(contains(capture.out(), "package manifest checked")) << capture.out();
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_TRUE(contains(capture.out(), "member member" + std::to_string(changed) +
                                                        " does not match the manifest"))
                    << capture.out();
            }
        }
    }
}

// "verify" reads the package early, as the agent starts; that read stands for
// the check's own only while the path names the file it read. A package
// changed after the early read began gives what a check without it gives:
// the same verdict, console and log.
TEST_F(VerifyTest, PackageChangedAfterTheEarlyReadIsCheckedAsItIsThen) {
    PackageSpec pkg = good_spec();
    pack::Manifest manifest;
    manifest.from_version = kVersion;
    manifest.to_version = std::string(kVersion) + "-next";
    pkg.members.push_back(member(FOTA_MANIFEST_MEMBER, ""));
    // Long enough for two lanes where there are cores for them.
    const size_t sizes[] = {9u << 20, 1u << 20, 9u << 20};
    for (size_t i = 0; i < 3; ++i) {
        PackageMember m =
            member("member" + std::to_string(i), testutil::noise(sizes[i], static_cast<uint32_t>(i) + 7));
        manifest.members.push_back(
            {m.name, pack::sized_hash(reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size())});
        pkg.members.push_back(m);
    }
    const std::vector<unsigned char> encoded = pack::encode_manifest(manifest);
    pkg.members[0].data.assign(encoded.begin(), encoded.end());
    const std::string good = testutil::build_package(pkg);
    std::string flipped = good;
    // 5 MiB before the end lies inside the last member, which is 9 MiB long. The stored checksum
    // is not made anew here, so the altered package fails on its byte sum already.
    flipped[good.size() - (5u << 20)] = static_cast<char>(flipped[good.size() - (5u << 20)] ^ 0x10);

    // Stamps of a package that lay in place for a while: the early read
    // takes only such files.
    const struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    // Has to run after the last write to a file, because writing sets a fresh modification time
    // and would undo the ageing.
    auto settle = [&](const std::string& path) { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0); };
    struct Change {
        const char* label;
        std::function<void(const std::string&)> apply;
        int result;
    };
    const Change changes[] = {
        {"unchanged", [](const std::string&) {}, 0},
        {"a byte rewritten in place",
         [&](const std::string& path) { ASSERT_TRUE(testutil::write_file(path, flipped)); }, -1},
        {"replaced by a rename, with the same size and stamps",
         [&](const std::string& path) {
             ASSERT_TRUE(testutil::write_file(path + ".new", flipped));
             // The replacement gets the same modification time as the file read early, and its
             // size is the same too. Those two values alone cannot tell the files apart, yet the
             // changed byte has to be noticed.
             settle(path + ".new");
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         -1},
        {"grown", [&](const std::string& path) { ASSERT_TRUE(testutil::write_file(path, good + "x")); }, -1},
        {"cut to its header",
         [&](const std::string& path) { ASSERT_TRUE(testutil::write_file(path, good.substr(0, 40))); }, -1},
        {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, -1},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.label);
        const std::string path = "/tmp/verify_early.package";
        ASSERT_TRUE(testutil::write_file(path, good));
        settle(path);
        restart_log();
        // Captures from before the early read until after the check, so anything the early read
        // printed itself would show up as a difference from the second run.
        testutil::CaptureOutput early;
        wep_verify_read_early(path.c_str());
        change.apply(path);
        const int result = wep_verify_package(path.c_str());
        early.finish();
        // Kept in a string because restart_log empties the file before the second check writes to
        // it.
        const std::string early_log = log_text();
        restart_log();
        testutil::CaptureOutput again;
        // Checks the same file again with no early read before it. This gives the reference for
        // result, console and log, whatever the change did to the package.
        EXPECT_EQ(wep_verify_package(path.c_str()), result);
        again.finish();
        EXPECT_EQ(result, change.result) << early.out();
        EXPECT_EQ(early.out(), again.out());
        EXPECT_EQ(early_log, log_text());
        unlink(path.c_str());
    }
}

TEST_F(VerifyTest, EmptySixtyEightBytePackageAccepted) {
    std::string bytes = testutil::build_package(good_spec());
    ASSERT_EQ(bytes.size(), 68u);
    // The checksum is stored at byte 60 in little-endian order. With nothing after the header
    // there is nothing to add up, so it is 0.
    ASSERT_EQ(fota::get_le32(reinterpret_cast<const unsigned char*>(bytes.data()) + 60), 0u);
    EXPECT_EQ(verify_bytes(bytes).result, 0);
}

TEST_F(VerifyTest, AnyChangedByteAfterHeaderFailsTheChecksum) {
    PackageSpec pkg = good_spec({member("cpuap", std::string(300, 'p')), member("cpuphy", "q")});
    const std::string good = testutil::build_package(pkg);
    // First and last byte of the first entry's name, the first byte after the second entry's name,
    // the first data byte, and the last byte of the file. Together they show that the sum covers
    // both the table and the data up to the end.
    const size_t positions[] = {68, 68 + 255, 68 + 272 + 256, 68 + 544, good.size() - 1};
    for (size_t pos : positions) {
        std::string bad = good;
        // Flipping the lowest bit always changes a byte by exactly one, here p from 0x70 to 0x71
        // and q from 0x71 to 0x70. A plain byte sum therefore cannot stay the same.
        bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
        Outcome o = verify_bytes(bad);
        EXPECT_EQ(o.result, -1) << pos;
        // The sum moved by one: computed = crc -/+ 1.
        EXPECT_TRUE(contains(o.out, "not equal crc(")) << pos << o.out;
        EXPECT_TRUE(contains(o.log, "check_sum(")) << pos;
        EXPECT_FALSE(contains(o.out, "old_version")) << "version checked after a bad checksum";
        restart_log();
    }
}

TEST_F(VerifyTest, ChecksumLineShowsSignedValues) {
    PackageSpec pkg = good_spec({member("a", std::string(1, '\x01'))});
    // A stored value that cannot match. The computed one is the negated byte sum, so 184 becomes
    // 0xFFFFFF48, which prints as -184 when shown as a signed number.
    pkg.crc = 0x7FFFFFFFu;
    Outcome o = verify(pkg);
    EXPECT_EQ(o.result, -1);
    // Bytes after the header: name 'a' 0x61, size 1, offset 340 = 0x54 0x01, data 0x01; sum 184.
    EXPECT_TRUE(contains(o.out, "check_sum(-184) not equal crc(2147483647)\n")) << o.out;
}

TEST_F(VerifyTest, ReservedHeaderFieldIsNotCovered) {
    PackageSpec pkg = good_spec({member("a", "data")});
    pkg.reserved = 0xFFFFFFFFu;
    EXPECT_EQ(verify(pkg).result, 0);
}

TEST_F(VerifyTest, WrongMagicRejectedBeforeTheChecksum) {
    PackageSpec pkg = good_spec({member("a", "data")});
    pkg.magic = 0x55AA5589u;
    // The checksum is wrong as well, so the missing check_sum line proves that the magic is looked
    // at first and ends the check.
    pkg.crc = 1;
    Outcome o = verify(pkg);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "wep_package_file_max_offset=344\nwep_package_number_verify error\n");
    EXPECT_TRUE(contains(o.log, vlog("package head magic error") + vlog("wep_package_number_verify error"))) << o.log;
    EXPECT_FALSE(contains(o.log, "check_sum"));
}

TEST_F(VerifyTest, ShortHeaderRejectedBeforeTheMagic) {
    for (size_t length : {0, 3, 67}) {
        PackageSpec pkg = good_spec();
        pkg.truncate_to = length;
        Outcome o = verify(pkg);
        EXPECT_EQ(o.result, -1) << length;
        // Reaching the end of the file is not a system error, so errno stays 0 and its text is
        // Success. The line is expected for a file cut at any point within the header, the empty
        // file included.
        EXPECT_EQ(o.out, "wep_package_file_max_offset=" + std::to_string(length) +
                             "\nread file header error:Success\nwep_package_number_verify error\n");
        EXPECT_FALSE(contains(o.log, "magic")) << o.log;
        restart_log();
    }
}

TEST_F(VerifyTest, MissingPackage) {
    testutil::CaptureOutput capture;
    EXPECT_EQ(wep_package_size_verify("/tmp/no-such.package"), -1);
    capture.finish();
    // The reason for the failed open goes to the log only; the console shows just the final error
    // line.
    EXPECT_EQ(capture.out(), "wep_package_number_verify error\n");
    EXPECT_EQ(log_text(), vlog("wep_package_number_verify, package path=/tmp/no-such.package") +
                              vlog("open package file error:No such file or directory") +
                              vlog("wep_package_number_verify error"));
}

struct VersionCase {
    const char* label;
    std::string device_file;
    std::string package_field;
    int expected;
    const char* console_line;  // printed line naming the reason, or null
    const char* log_line;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.label; }

// Joins the fixture with the row parameter, so each row gets a fresh log and device file before
// its own version text is written.
class VersionTable : public VerifyTest, public ::testing::WithParamInterface<VersionCase> {};

// The device value ends at a space but the package field does not, which is why V2 followed by a
// space counts as length 3 against 2. A field of 52 characters is full and has no terminator, so
// it must be read with a bound. An empty device version is refused even when the package field is
// empty too, which gives the odd looking (0)!=(0).
const VersionCase kVersionCases[] = {
    {"equal", "wep_version=V2\n", "V2", 0, nullptr, nullptr},
    {"spaces_and_words_around_value", "x=1\nwep_version=  V2 (release)\n", "V2", 0, nullptr, nullptr},
    {"field_without_nul_equals_52_chars", "wep_version=" + std::string(52, 'v') + "\n", std::string(52, 'v'), 0,
     nullptr, nullptr},
    {"trailing_space_in_field", "wep_version=V2\n", "V2 ", -1,
     "package head version len not equal current version len! (2)!=(3)\n",
     "package head version len not equal current version len!(2)!=(3)"},
    {"content_differs", "wep_version=V2\n", "V3", -1, "package head version not equal current version!(V2)(V3)\n",
     "package head version not equal current version!"},
    {"case_differs", "wep_version=v2\n", "V2", -1, "package head version not equal current version!(v2)(V2)\n",
     "package head version not equal current version!"},
    {"empty_value_in_device_file", "wep_version=\n", "V2", -1,
     "package head version len not equal current version len! (0)!=(2)\n",
     "package head version len not equal current version len!(0)!=(2)"},
    {"key_missing_from_device_file", "version=V2\n", "V2", -1,
     "package head version len not equal current version len! (0)!=(2)\n",
     "package head version len not equal current version len!(0)!=(2)"},
    {"empty_device_value_and_empty_field", "wep_version=\n", "", -1,
     "package head version len not equal current version len! (0)!=(0)\n",
     "package head version len not equal current version len!(0)!=(0)"},
};

TEST_P(VersionTable, ComparedByLengthThenBytes) {
    const VersionCase& c = GetParam();
    // Replaces the version that SetUp wrote. The next test's SetUp writes the usual one again.
    set_device_version(c.device_file);
    PackageSpec pkg = good_spec({member("a", "1")});
    pkg.version_field = c.package_field;
    Outcome o = verify(pkg);
    EXPECT_EQ(o.result, c.expected) << o.out;
    // The verifier prints the version from the package head, and prints it before comparing, so
    // this line is expected in accepted and rejected rows alike.
    std::string printed = c.package_field.substr(0, strnlen(c.package_field.c_str(), 52));
    EXPECT_TRUE(contains(o.out, "old_version:(" + printed + ")\n")) << o.out;
    if (c.console_line != nullptr) {
        // Joining both texts shows that nothing is printed between the reason and the final error.
        // Console and log wording are kept in separate columns because they differ, for instance
        // in the space after the exclamation mark.
        EXPECT_TRUE(contains(o.out, std::string(c.console_line) + "wep_package_number_verify error\n")) << o.out;
        EXPECT_TRUE(contains(o.log, vlog(c.log_line) + vlog("wep_package_number_verify error"))) << o.log;
        EXPECT_FALSE(contains(o.out, "part_head.name")) << "table read after a version mismatch";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionTable, ::testing::ValuesIn(kVersionCases),
                         [](const ::testing::TestParamInfo<VersionCase>& row) { return row.param.label; });

TEST_F(VerifyTest, MissingVersionFileRejectsAtTheLengthStep) {
    ASSERT_EQ(unlink(FOTA_VERSION_FILE_PATH), 0);
    Outcome o = verify(good_spec());
    EXPECT_EQ(o.result, -1);
    // A version file that cannot be read counts as a version of length 0. The package's WEP_V1.0.3
    // has 10 characters, so the length comparison already rejects it.
    EXPECT_TRUE(contains(o.out, "package head version len not equal current version len! (0)!=(10)\n")) << o.out;
}

struct BoundsCase {
    const char* label;
    PackageSpec pkg;
    int expected;
    std::string console_tail;  // end of the console output
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.label; }

class BoundsTable : public VerifyTest, public ::testing::WithParamInterface<BoundsCase> {};

// Two members of 4 and 6 bytes; the file is 68 + 2*272 + 10 = 622 bytes.
PackageSpec two_members(std::optional<int32_t> offset1, std::optional<int32_t> size1) {
    PackageSpec pkg = good_spec({member("a", "1234"), member("b", "567890")});
    // Only the second entry is overridden, so the first one passes and a rejection has to name
    // file number 1. An empty optional leaves the field to the package builder.
    pkg.members[1].offset = offset1;
    pkg.members[1].size = size1;
    return pkg;
}

PackageSpec table_of(int32_t filetotal, size_t entries) {
    PackageSpec pkg = good_spec();
    for (size_t i = 0; i < entries; ++i) {
        PackageMember m = member("m" + std::to_string(i), "");
        // An empty member placed at the end of the header gives 68 + 0 = 68, which lies inside any
        // file with a full header. The bounds check then passes, and the tests see only how the
        // table itself is read.
        m.offset = 68;
        pkg.members.push_back(m);
    }
    // Set apart from the real number of entries, so that the header can promise more entries than
    // the table has, or a negative number.
    pkg.filetotal = filetotal;
    return pkg;
}

PackageSpec cut(PackageSpec pkg, size_t length) {
    // The rows that use this expect the check to get as far as the table, so the stored checksum
    // has to match the shortened bytes.
    pkg.truncate_to = length;
    return pkg;
}

// Has to be defined before kBoundsCases, whose rows use it: objects in one source file are
// initialized in the order they are written. Its exclamation mark sets it apart from the final
// error line.
const std::string kBoundFail = "wep_package_number_verify error!\n";

// The sum of offset and size alone is not enough: 600 - 100 = 500 and -10 + 20 = 10 both lie
// inside the file, and two INT32_MIN values wrap to 0, yet all three are rejected for their
// negative fields. An end equal to the file size is allowed, as 616 + 6 = 622 shows, and an empty
// member may sit right there. With a filetotal of -1 no entry is read, and comparing it with the
// count of 0 rejects the package.
const BoundsCase kBoundsCases[] = {
    {"ends_exactly_at_end", two_members(616, 6), 0, "part_head.offset+part_head.size=622\nwep_package_number_verify success\n"},
    {"ends_one_past_end", two_members(617, 6), -1,
     "part_head.offset+part_head.size=623\n" + kBoundFail + "file_number error=1\nwep_package_number_verify error\n"},
    {"first_entry_past_end", cut(good_spec({member("a", "1234")}), 343), -1,
     "part_head.offset+part_head.size=344\n" + kBoundFail + "file_number error=0\nwep_package_number_verify error\n"},
    // 0x80000000 + 0x80000000 wraps to 0 in 32 bits.
    {"wrapping_sum", two_members(INT32_MIN, INT32_MIN), -1,
     "part_head.offset+part_head.size=0\n" + kBoundFail + "file_number error=1\nwep_package_number_verify error\n"},
    {"negative_size", two_members(600, -100), -1,
     "part_head.offset+part_head.size=500\n" + kBoundFail + "file_number error=1\nwep_package_number_verify error\n"},
    {"negative_offset", two_members(-10, 20), -1,
     "part_head.offset+part_head.size=10\n" + kBoundFail + "file_number error=1\nwep_package_number_verify error\n"},
    {"zero_size_at_end", two_members(622, 0), 0, "part_head.offset+part_head.size=622\nwep_package_number_verify success\n"},
    {"cut_inside_table", cut(table_of(3, 3), 68 + 272 * 2 + 100), -1,
     "part_head.name=m1\npart_head.offset+part_head.size=68\nread file info error:Success\n"
     "wep_package_number_verify error\n"},
    {"filetotal_above_table", table_of(2, 1), -1,
     "part_head.offset+part_head.size=68\nread file info error:Success\nwep_package_number_verify error\n"},
    {"negative_filetotal", table_of(-1, 1), -1,
     "old_version:(WEP_V1.0.3)\nhead_info.filetotal != file_number,(-1) != (0)\nwep_package_number_verify error\n"},
};

TEST_P(BoundsTable, EveryEntryInsideTheFile) {
    const BoundsCase& c = GetParam();
    Outcome o = verify(c.pkg);
    EXPECT_EQ(o.result, c.expected);
    // Stops here when the output is too short; the subtraction below would wrap around and substr
    // would throw.
    ASSERT_GE(o.out.size(), c.console_tail.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - c.console_tail.size()), c.console_tail) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundsTable, ::testing::ValuesIn(kBoundsCases),
                         [](const ::testing::TestParamInfo<BoundsCase>& row) { return row.param.label; });

TEST_F(VerifyTest, RejectedEntryLogLines) {
    Outcome o = verify(two_members(INT32_MIN, INT32_MIN));
    EXPECT_TRUE(contains(o.log, vlog("part_head.name=b") + vlog("part_head.offset+part_head.size=0") +
                                    vlog("wep_package_number_verify error!") + vlog("wep_package_number_verify error")))
        << o.log;
    // The log was not restarted, so it also holds the lines of the first package. The check still
    // works because only the second one can produce the -3.
    Outcome n = verify(table_of(-3, 0));
    EXPECT_TRUE(contains(n.log, vlog("head_info.filetotal != file_number,(-3) != (0)") +
                                    vlog("wep_package_number_verify error")))
        << n.log;
}

TEST_F(VerifyTest, EntryNameWithoutNulPrintedAsItsField) {
    // 256 characters fill the name field and leave no room for a terminator. The line break
    // expected right after the name shows that printing stops at the end of the field.
    PackageSpec pkg = good_spec({member(std::string(256, 'n'), "x")});
    Outcome o = verify(pkg);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(contains(o.out, "part_head.name=" + std::string(256, 'n') + "\npart_head.offset")) << o.out;
}

// ---- wep_dua_verify_delta ----------------------------------------------------

class VerifyDeltaTest : public VerifyTest {
protected:
    void SetUp() override {
        // The base fixture comes first because it writes the device version and opens the log that
        // the driver's checks need.
        VerifyTest::SetUp();
        ASSERT_TRUE(testutil::make_dirs(FOTA_WORK_DIR));
        // Removes a tree rather than a file, since one test puts a directory at this path. Without
        // an old status, a value found after a run must come from that run.
        testutil::remove_tree(FOTA_UPDATE_STATUS_PATH);
    }
    void TearDown() override {
        VerifyTest::TearDown();
        testutil::remove_tree(FOTA_UPDATE_STATUS_PATH);
        unlink(FOTA_PACKAGE_PATH);
    }
    // Takes no path on to the driver: wep_dua_verify_delta has no argument, so the package has to
    // lie at FOTA_PACKAGE_PATH before the call.
    Outcome run(const PackageSpec& pkg) {
        EXPECT_TRUE(testutil::write_package(FOTA_PACKAGE_PATH, pkg));
        testutil::CaptureOutput capture;
        int result = wep_dua_verify_delta();
        capture.finish();
        return {result, capture.out(), log_text()};
    }
};

std::string dlog(const std::string& line) { return "wep_dua_verify_delta : " + line + "\n"; }

TEST_F(VerifyDeltaTest, AcceptedStoresStatusZero) {
    Outcome o = run(good_spec({member("rootfs", "delta")}));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "0");
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // log begins with the start line.
    EXPECT_EQ(o.log.rfind(dlog("wep_dua_verify_delta start"), 0), 0u) << o.log;
    EXPECT_TRUE(contains(o.log, vlog("wep_package_number_verify success")));
    EXPECT_EQ(o.log.substr(o.log.size() - dlog("wep_dua_verify_delta success").size()),
              dlog("wep_dua_verify_delta success"));
    EXPECT_TRUE(testutil::file_exists(FOTA_PACKAGE_PATH));
}

TEST_F(VerifyDeltaTest, RejectedStoresStatusOneAndReportsTwice) {
    PackageSpec pkg = good_spec({member("rootfs", "delta")});
    // A wrong checksum makes wep_package_size_verify refuse the package, which the driver then
    // records as status 1.
    pkg.crc = 5;
    const std::string before = testutil::build_package(pkg);
    Outcome o = run(pkg);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "1");
    EXPECT_EQ(testutil::read_file(FOTA_PACKAGE_PATH), before) << "the verifier changed the package";
    // The same text comes once from the package check and once from the driver. On the console
    // they look alike; in the log the function tag separates them.
    const std::string tail = "wep_package_number_verify error\nwep_package_number_verify error\n";
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
    EXPECT_TRUE(contains(o.log, vlog("wep_package_number_verify error") + dlog("wep_package_number_verify error")))
        << o.log;
    EXPECT_EQ(o.log.substr(o.log.size() - dlog("wep_dua_verify_delta error").size()),
              dlog("wep_dua_verify_delta error"));
}

TEST_F(VerifyDeltaTest, MissingPackageStoresStatusOne) {
    testutil::CaptureOutput capture;
    // Nothing was written to FOTA_PACKAGE_PATH in this test. A package that cannot be opened is
    // recorded as status 1, just like one that fails a check.
    EXPECT_EQ(wep_dua_verify_delta(), -1);
    capture.finish();
    EXPECT_EQ(testutil::read_file(FOTA_UPDATE_STATUS_PATH), "1");
}

TEST_F(VerifyDeltaTest, AcceptedButStatusNotWritableFails) {
    // A directory in place of the status file makes the status write fail.
    ASSERT_EQ(mkdir(FOTA_UPDATE_STATUS_PATH, 0700), 0);
    Outcome o = run(good_spec());
    // An accepted package is not enough: when the verdict cannot be stored, the driver returns -1
    // although the success line was already printed.
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(contains(o.out, "wep_package_number_verify success\nset recovery verify status error\n")) << o.out;
    EXPECT_EQ(o.log.substr(o.log.size() - (dlog("set recovery verify status error") +
                                           dlog("wep_dua_verify_delta error")).size()),
              dlog("set recovery verify status error") + dlog("wep_dua_verify_delta error"))
        << o.log;
}

}  // namespace
