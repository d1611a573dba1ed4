// BSDIFF40 generator: patches for a table of old/new pairs must rebuild the
// new bytes through Debian's bspatch and through the agent's applier, be the
// same bytes every time, and stay small where the inputs share content.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bsdiff_gen.h"
#include "fota/bytes.h"
#include "fota/patch.h"
#include "fs_util.h"
#include "image_fixture.h"

using testutil::noise;
using testutil::read_file;
using testutil::write_file;

namespace {

const std::string kDir = "/tmp/bsdiff_gen_test";

std::string make(const std::string& old_bytes, const std::string& new_bytes) {
    std::vector<unsigned char> p = pack::bsdiff_make(reinterpret_cast<const unsigned char*>(old_bytes.data()),
                                                     old_bytes.size(),
                                                     reinterpret_cast<const unsigned char*>(new_bytes.data()),
                                                     new_bytes.size());
    return std::string(p.begin(), p.end());
}

// A rebuilt binary: code moved by an inserted function, addresses shifted.
std::string rebuilt(const std::string& base) {
    std::string out = base.substr(0, base.size() / 3) + noise(777, 9) + base.substr(base.size() / 3);
    for (size_t at = 64; at + 4 <= out.size(); at += 509) {
        uint32_t v = fota::get_le32(reinterpret_cast<const unsigned char*>(&out[at]));
        fota::put_le32(reinterpret_cast<unsigned char*>(&out[at]), v + 0x310);
    }
    return out;
}

std::string scattered_edits(std::string s, uint32_t seed) {
    uint32_t x = seed;
    for (int i = 0; i < 100; ++i) {
        x = x * 1103515245u + 12345u;
        s[(x >> 8) % s.size()] ^= 0x5a;
    }
    return s;
}

std::string moved_blocks(const std::string& s) {
    size_t q = s.size() / 4;
    return s.substr(3 * q) + s.substr(q, 2 * q) + s.substr(0, q);
}

std::string flip_at(std::string s, size_t at) {
    s[at] ^= 0x01;
    return s;
}

// A short pattern repeated: every position has many equally long matches.
std::string periodic(const std::string& unit, size_t len) {
    std::string out;
    while (out.size() < len) out += unit;
    out.resize(len);
    return out;
}

struct Pair {
    const char* name;
    std::string old_bytes, new_bytes;
};

std::vector<Pair> pairs() {
    std::string code = read_file("/bin/ls");
    std::string base = noise(200000, 1);
    return {
        {"empty_new", noise(5000, 2), ""},
        {"one_byte_each", "a", "b"},
        {"identical", base, base},
        {"scattered_edits", base, scattered_edits(base, 3)},
        {"moved_blocks", base, moved_blocks(base)},
        {"unrelated", noise(30000, 4), noise(40000, 5)},
        {"runs", std::string(100000, '\0') + "x" + std::string(50000, '\xff'),
         std::string(60000, '\0') + "yz" + std::string(90000, '\xff')},
        {"rebuilt_binary", code, rebuilt(code)},
        {"partition_padded", testutil::padded(base.substr(0, 150000), 524288), scattered_edits(base.substr(0, 151000), 6)},
        {"grown_tenfold", base.substr(0, 20000), base.substr(0, 20000) + noise(180000, 7)},
        {"first_byte_differs", base, flip_at(base, 0)},
        {"last_byte_differs", base, flip_at(base, base.size() - 1)},
        // Matches that run into the end of the old file.
        {"new_ends_with_old_tail", base.substr(0, 50000), noise(20000, 12) + base.substr(20000, 30000)},
        {"old_extended", base.substr(0, 50000), base.substr(0, 50000) + noise(3000, 13)},
        {"old_truncated", base.substr(0, 50000), base.substr(0, 49000)},
        {"old_is_one_byte", "a", std::string(5000, 'a') + "b"},
        {"long_runs_shifted",
         std::string(300000, '\0') + noise(1000, 14) + std::string(200000, '\xff'),
         std::string(1000, '\xff') + std::string(299000, '\0') + noise(1000, 14) + std::string(201000, '\xff')},
        {"periodic_phase_shift", periodic("wep-fota", 100000),
         flip_at(periodic("ota-wep-f", 90000) + periodic("wep-fota", 20000), 50000)},
    };
}

class BsdiffGen : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::remove_tree(kDir);
        ASSERT_TRUE(testutil::make_dirs(kDir));
    }
};

TEST_F(BsdiffGen, PatchesRebuildTheNewBytesWithBothAppliers) {
    for (const Pair& p : pairs()) {
        SCOPED_TRACE(p.name);
        std::string patch = make(p.old_bytes, p.new_bytes);
        ASSERT_GE(patch.size(), 32u);
        EXPECT_EQ(patch.substr(0, 8), "BSDIFF40");
        EXPECT_EQ(decode_patch_int(reinterpret_cast<const unsigned char*>(&patch[24])),
                  static_cast<int32_t>(p.new_bytes.size()));
        EXPECT_EQ(make(p.old_bytes, p.new_bytes), patch) << "not deterministic";

        ASSERT_TRUE(write_file(kDir + "/old", p.old_bytes));
        ASSERT_TRUE(write_file(kDir + "/patch", patch));
        std::remove((kDir + "/by_bspatch").c_str());
        std::remove((kDir + "/by_agent").c_str());
        std::string cmd = "bspatch " + kDir + "/old " + kDir + "/by_bspatch " + kDir + "/patch";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(read_file(kDir + "/by_bspatch") == p.new_bytes);

        ASSERT_EQ(wep_fota_applypatch((kDir + "/old").c_str(), (kDir + "/by_agent").c_str(),
                                      (kDir + "/patch").c_str()),
                  0);
        EXPECT_TRUE(read_file(kDir + "/by_agent") == p.new_bytes);
    }
}

TEST_F(BsdiffGen, EmptyOldFileGivesAPatchOfExtraBytes) {
    // The agent refuses an empty old file; bspatch shows the patch is right.
    std::string now = noise(3000, 8);
    std::string patch = make("", now);
    ASSERT_TRUE(write_file(kDir + "/old", ""));
    ASSERT_TRUE(write_file(kDir + "/patch", patch));
    std::string cmd = "bspatch " + kDir + "/old " + kDir + "/new " + kDir + "/patch";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(read_file(kDir + "/new") == now);
}

TEST_F(BsdiffGen, SharedContentMakesSmallPatches) {
    std::string base = noise(200000, 1);
    EXPECT_LT(make(base, scattered_edits(base, 3)).size(), 5000u);
    EXPECT_LT(make(base, moved_blocks(base)).size(), 2000u);
    EXPECT_LT(make(base, base).size(), 400u);
    // One changed byte at either end costs about as little as none.
    EXPECT_LT(make(base, flip_at(base, 0)).size(), 400u);
    EXPECT_LT(make(base, flip_at(base, base.size() - 1)).size(), 400u);
    // An old block moved to the very end of the new file is still found.
    EXPECT_LT(make(base, noise(20000, 12) + base.substr(150000)).size(), 20000u + 2000u);

    // Not larger than Debian's bsdiff on a rebuilt binary.
    std::string code = read_file("/bin/ls");
    std::string next = rebuilt(code);
    EXPECT_LE(make(code, next).size(), testutil::make_patch(code, next).size());
}

TEST_F(BsdiffGen, BlocksFromAnywhereInTheOldFileAreFound) {
    // Each new block starts at an unrelated old offset, so only the suffix
    // array search (not the current alignment) finds it. Four letters make
    // every two-byte bucket large, so the bisection inside it must be right.
    std::string old_bytes = noise(200000, 15);
    for (char& c : old_bytes) c = "ACGT"[static_cast<unsigned char>(c) & 3];
    std::string new_bytes;
    uint32_t x = 99;
    for (int i = 0; i < 60; ++i) {
        x = x * 1103515245u + 12345u;
        size_t len = 1000 + (x >> 8) % 4000;
        size_t at = (x >> 4) % (old_bytes.size() - len);
        new_bytes += old_bytes.substr(at, len);
    }
    std::string patch = make(old_bytes, new_bytes);
    EXPECT_LT(patch.size(), 3000u);
    EXPECT_LE(patch.size(), testutil::make_patch(old_bytes, new_bytes).size());

    // Blocks taken from a rebuilt binary's neighbours: code, not noise.
    std::string code = read_file("/bin/ls");
    std::string mixed = code.substr(code.size() / 2) + code.substr(0, code.size() / 2);
    EXPECT_LE(make(code, mixed).size(), testutil::make_patch(code, mixed).size());
}

TEST_F(BsdiffGen, ShortStreamsAskForTheSmallestBlockSize) {
    // A stream that fits one 100 kB block decompresses with the least memory
    // on the device; the first stream starts right after the 32-byte header.
    std::string base = noise(50000, 10);
    std::string patch = make(base, scattered_edits(base, 11));
    EXPECT_EQ(patch.substr(32, 4), "BZh1");
}

}  // namespace
