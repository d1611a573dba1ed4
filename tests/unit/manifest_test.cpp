// The manifest: the builder's encoder writes the documented bytes, the
// agent's parser reads them back, skips what a later format adds, and
// refuses every malformed input with its reason.
#include "manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fota/package.h"
#include "fota/records.h"

namespace {

// The layout written out by hand, as docs/package-format.md gives it.
std::string le16(uint64_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le64(uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
std::string head(uint16_t format = 1, uint16_t reserved = 0) {
    return "FOMF" + le16(format) + le16(reserved);
}
std::string rec(uint16_t tag, const std::string& value) {
    return le16(tag) + le16(value.size()) + value;
}
std::string text(const std::string& s) {
    return std::string(1, static_cast<char>(s.size())) + s;
}
std::string hash(uint64_t size, char fill) {
    return le64(size) + std::string(32, fill);
}
std::string release(const std::string& from = "WEP_V1", const std::string& to = "WEP_V2") {
    return rec(1, text(from) + text(to));
}
std::string member(const std::string& name, uint64_t size = 10) {
    return rec(2, hash(size, 'm') + text(name));
}
std::string image(const std::string& name, uint64_t source = 100, uint64_t result = 120) {
    return rec(3, hash(source, 's') + hash(result, 'r') + text(name));
}
std::string file(unsigned op, const std::string& name, uint64_t old_size = 5, uint64_t new_size = 6) {
    return rec(
        4, std::string(1, static_cast<char>(op)) + hash(old_size, 'o') + hash(new_size, 'n') + text(name));
}

pack::SizedHash filled(uint64_t size, char fill) {
    pack::SizedHash h;
    h.size = size;
    h.sha256.fill(static_cast<unsigned char>(fill));
    return h;
}

const std::string kGood = head() + release() + member("uboot") + member("rootfs", 77) + image("uboot") +
                          file(FILE_OP_MODIFY, "/etc/a") + file(FILE_OP_ADD, "/etc/b") +
                          file(FILE_OP_DELETE, "/etc/c");

int parse(const std::string& bytes, fota_manifest* m, std::string* error) {
    const char* e = nullptr;
    int rc = fota_manifest_parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), m, &e);
    *error = e ? e : "";
    return rc;
}

std::string sha_text(const unsigned char* sha) {
    return std::string(reinterpret_cast<const char*>(sha), 32);
}

TEST(Manifest, TheEncoderWritesTheDocumentedBytes) {
    pack::Manifest m{"WEP_V1", "WEP_V2", {}, {}, {}};
    m.members = {{"uboot", filled(10, 'm')}, {"rootfs", filled(77, 'm')}};
    m.images = {{"uboot", filled(100, 's'), filled(120, 'r')}};
    m.files = {{"/etc/a", FILE_OP_MODIFY, filled(5, 'o'), filled(6, 'n')},
               {"/etc/b", FILE_OP_ADD, filled(5, 'o'), filled(6, 'n')},
               {"/etc/c", FILE_OP_DELETE, filled(5, 'o'), filled(6, 'n')}};
    std::vector<unsigned char> bytes = pack::encode_manifest(m);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kGood);

    // What the encoder refuses rather than write a manifest the agent rejects.
    for (const std::string& bad : {std::string(), std::string(52, 'v'), std::string("a\0b", 3)}) {
        pack::Manifest v = m;
        v.to_version = bad;
        EXPECT_THROW(pack::encode_manifest(v), std::runtime_error);
    }
    pack::Manifest long_name = m;
    long_name.files[0].name = "/" + std::string(255, 'x');
    EXPECT_THROW(pack::encode_manifest(long_name), std::runtime_error);
}

TEST(Manifest, TheParserReadsEveryField) {
    fota_manifest m;
    std::string error;
    ASSERT_EQ(parse(kGood, &m, &error), 0) << error;
    EXPECT_EQ(m.format, 1u);
    EXPECT_STREQ(m.from_version, "WEP_V1");
    EXPECT_STREQ(m.to_version, "WEP_V2");
    ASSERT_EQ(m.member_count, 2);
    const fota_manifest_member* rootfs = fota_manifest_find_member(&m, "rootfs");
    ASSERT_NE(rootfs, nullptr);
    EXPECT_EQ(rootfs->size, 77u);
    EXPECT_EQ(sha_text(rootfs->sha256), std::string(32, 'm'));
    EXPECT_EQ(fota_manifest_find_member(&m, "kloader"), nullptr);
    ASSERT_EQ(m.image_count, 1);
    const fota_manifest_image* uboot = fota_manifest_find_image(&m, "uboot");
    ASSERT_NE(uboot, nullptr);
    EXPECT_EQ(uboot->source_size, 100u);
    EXPECT_EQ(uboot->result_size, 120u);
    EXPECT_EQ(sha_text(uboot->source_sha256), std::string(32, 's'));
    EXPECT_EQ(sha_text(uboot->result_sha256), std::string(32, 'r'));
    EXPECT_EQ(fota_manifest_find_image(&m, "rootfs"), nullptr);

    EXPECT_EQ(m.file_count, 3u);
    std::vector<std::string> walked;
    uint64_t pos = 0;
    fota_manifest_file f;
    while (fota_manifest_next_file(&m, &pos, &f) == 1) walked.push_back(std::to_string(f.operate) + f.name);
    EXPECT_EQ(walked, (std::vector<std::string>{"0/etc/a", "1/etc/b", "2/etc/c"}));
    EXPECT_EQ(fota_manifest_next_file(&m, &pos, &f), 0);  // stays at the end
    ASSERT_EQ(fota_manifest_find_file(&m, "/etc/b", &f), 1);
    EXPECT_EQ(f.old_size, 5u);
    EXPECT_EQ(f.new_size, 6u);
    EXPECT_EQ(sha_text(f.new_sha256), std::string(32, 'n'));
    EXPECT_EQ(fota_manifest_find_file(&m, "/etc", &f), 0);
}

TEST(Manifest, WhatALaterFormatAddsIsSkipped) {
    // An unknown key, bytes after a known record's last field, the reserved
    // header field set, and records in any order.
    std::string later = head(1, 0xbeef) + file(FILE_OP_ADD, "/x") + rec(99, "future") + rec(0, "") +
                        rec(2, hash(3, 'm') + text("cpuphy") + "more fields") +
                        rec(3, hash(1, 's') + hash(2, 'r') + text("cpuphy") + std::string(40, 'z')) +
                        rec(1, text("A") + text("B") + "x");
    fota_manifest m;
    std::string error;
    ASSERT_EQ(parse(later, &m, &error), 0) << error;
    EXPECT_STREQ(m.members[0].name, "cpuphy");
    EXPECT_EQ(m.members[0].size, 3u);
    EXPECT_EQ(m.images[0].result_size, 2u);
    EXPECT_STREQ(m.to_version, "B");
    EXPECT_EQ(m.file_count, 1u);
    fota_manifest_file f;
    EXPECT_EQ(fota_manifest_find_file(&m, "/x", &f), 1);
}

struct Malformed {
    const char* label;
    std::string bytes;
    const char* error;
};

std::string many(std::string (*one)(const std::string&, uint64_t), int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += one("m" + std::to_string(i), 1);
    return out;
}
std::string member1(const std::string& n, uint64_t s) {
    return member(n, s);
}
std::string image_and_member(const std::string& n, uint64_t) {
    return member(n) + image(n);
}

TEST(Manifest, MalformedInputsAreRefusedWithTheirReason) {
    const std::string ok = head() + release();
    std::string too_large = ok;
    while (too_large.size() <= FOTA_MANIFEST_MAX_SIZE) too_large += rec(99, std::string(60000, 'p'));
    const Malformed cases[] = {
        {"empty", "", "not a manifest"},
        {"short_head", head().substr(0, 7), "not a manifest"},
        {"wrong_magic", "FOMG" + ok.substr(4), "not a manifest"},
        {"later_format", head(2) + release(), "unknown manifest format"},
        {"format_zero", head(0) + release(), "unknown manifest format"},
        {"too_large", too_large, "manifest too large"},
        {"no_release", head() + member("uboot"), "no release record"},
        {"two_releases", ok + release(), "second release record"},
        {"empty_from", head() + rec(1, text("") + text("B")), "bad release versions"},
        {"from_of_52_bytes", head() + release(std::string(52, 'v')), "bad release versions"},
        {"to_missing", head() + rec(1, text("A")), "bad release versions"},
        {"to_past_its_record",
         head() + rec(1, text("A") + "\x05"
                                     "B"),
         "bad release versions"},
        {"nul_in_version", head() + release(std::string("V\0", 2)), "bad release versions"},
        {"record_head_cut", ok + "\x02\x00\x05", "record runs past the end"},
        {"record_past_the_end", ok + le16(2) + le16(100) + std::string(99, 'x'), "record runs past the end"},
        {"member_short", ok + rec(2, hash(1, 'm').substr(0, 39)), "member record too short"},
        {"member_no_name", ok + rec(2, hash(1, 'm')), "bad member name"},
        {"member_empty_name", ok + rec(2, hash(1, 'm') + text("")), "bad member name"},
        {"member_name_past_record",
         ok + rec(2, hash(1, 'm') + "\x09"
                                    "uboot"),
         "bad member name"},
        {"member_nul_in_name", ok + member(std::string("ub\0ot", 5)), "bad member name"},
        {"member_of_2_GiB", ok + member("uboot", 0x80000000u), "member size too large"},
        {"member_is_the_manifest", ok + member(FOTA_MANIFEST_MEMBER), "manifest lists itself"},
        {"member_is_the_signature", ok + member(FOTA_MANIFEST_SIG_MEMBER), "manifest lists itself"},
        {"member_twice", ok + member("uboot") + member("uboot", 3), "member listed twice"},
        {"too_many_members", ok + many(member1, FOTA_MANIFEST_MAX_MEMBERS + 1), "too many members"},
        {"image_short", ok + member("uboot") + rec(3, hash(1, 's') + hash(1, 'r').substr(1)),
         "image record too short"},
        {"image_source_past_32_bits", ok + member("uboot") + image("uboot", 0x100000000ull),
         "image size too large"},
        {"image_result_past_32_bits", ok + member("uboot") + image("uboot", 1, 0x100000000ull),
         "image size too large"},
        {"image_bad_name", ok + rec(3, hash(1, 's') + hash(1, 'r') + text("")), "bad image name"},
        {"image_twice", ok + member("uboot") + image("uboot") + image("uboot"), "image listed twice"},
        {"too_many_images", ok + many(image_and_member, FOTA_MANIFEST_MAX_IMAGES + 1), "too many images"},
        {"image_without_member", ok + member("kloader") + image("uboot"), "image without its member"},
        {"file_short", ok + rec(4, std::string(1, '\0') + hash(1, 'o') + hash(1, 'n').substr(1)),
         "file record too short"},
        {"file_chmod_operation", ok + file(FILE_OP_MODIFY_DIR, "/etc/a"), "bad file operation"},
        {"file_unknown_operation", ok + file(255, "/etc/a"), "bad file operation"},
        {"file_old_past_32_bits", ok + file(FILE_OP_MODIFY, "/a", 0x100000000ull), "file size too large"},
        {"file_new_past_32_bits", ok + file(FILE_OP_ADD, "/a", 0, 0x100000000ull), "file size too large"},
        {"file_no_name", ok + rec(4, std::string(1, '\1') + hash(1, 'o') + hash(1, 'n')), "bad file name"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.label);
        fota_manifest m;
        std::memset(&m, 0x5a, sizeof m);
        std::string error;
        EXPECT_EQ(parse(c.bytes, &m, &error), -1);
        EXPECT_EQ(error, c.error);
        // Nothing half-read is left for a caller that ignores the result.
        EXPECT_EQ(m.member_count, 0);
        EXPECT_EQ(m.bytes, nullptr);
    }
    // The limits themselves are accepted.
    fota_manifest m;
    std::string error;
    EXPECT_EQ(parse(ok + many(member1, FOTA_MANIFEST_MAX_MEMBERS), &m, &error), 0) << error;
    EXPECT_EQ(parse(ok + member("u", 0x7fffffff) + image("u", 0xffffffffu, 0xffffffffu) +
                        file(FILE_OP_MODIFY, "/" + std::string(254, 'f'), 0xffffffffu, 0xffffffffu),
                    &m, &error),
              0)
        << error;
    EXPECT_EQ(parse(head() + release(std::string(51, 'v'), std::string(51, 'w')), &m, &error), 0) << error;
}

}  // namespace
