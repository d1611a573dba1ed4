// BSDIFF40 generator: patches for a table of old/new pairs must rebuild the
// new bytes through Debian's bspatch and through the agent's applier, be the
// same bytes for every thread count, and stay small where the inputs share
// content.
#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsdiff_gen.h"
#include "bz_compress.h"
#include "fota/bytes.h"
#include "fota/patch.h"
#include "fs_util.h"
#include "image_fixture.h"

using testutil::noise;
using testutil::read_file;
using testutil::write_file;

namespace {

const std::string kDir = "/tmp/bsdiff_gen_test";

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string make(const std::string& old_bytes, const std::string& new_bytes, const pack::BsdiffOptions& o = {}) {
    std::vector<unsigned char> p =
        pack::bsdiff_make(bytes_of(old_bytes), old_bytes.size(), bytes_of(new_bytes), new_bytes.size(), o);
    return std::string(p.begin(), p.end());
}

pack::BsdiffOptions on_threads(unsigned n) {
    pack::BsdiffOptions o;
    o.threads = n;
    return o;
}

// The generator scans the new file in ranges of this size.
constexpr size_t kRange = size_t{1} << 20;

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

// A sorted table of (code address, record offset) pairs, as a binary's
// unwind index holds, rebuilt: one entry inserted, every entry after it
// shifted, the whole table moved. No entry is left unchanged, so there is no
// exact match inside it.
std::string unwind_table(bool rebuilt_table) {
    std::string out = noise(4000, 30);
    uint32_t x = 7, code = 0x20000, record = 0x9000;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        code += 16 * (1 + (x >> 16) % 3);
        record += 24 + 8 * ((x >> 20) & 1);
        unsigned char entry[8];
        if (rebuilt_table && i == 100) {
            fota::put_le32(entry, code + 0x28 - 0x1000);
            fota::put_le32(entry + 4, record + 0x14 - 0x1000);
            out.append(reinterpret_cast<const char*>(entry), 8);
        }
        int32_t shift = rebuilt_table ? (i >= 100 ? 0x60 : 0) - 0x1000 : 0;
        fota::put_le32(entry, code + static_cast<uint32_t>(shift));
        fota::put_le32(entry + 4, record + static_cast<uint32_t>(shift / 2));
        out.append(reinterpret_cast<const char*>(entry), 8);
    }
    return out + noise(4000, 31);
}

struct Pair {
    const char* name;
    std::string old_bytes, new_bytes;
};

std::vector<Pair> pairs() {
    std::string code = read_file("/bin/ls");
    std::string base = noise(200000, 1);
    std::string big = noise(3 * kRange + 12345, 20);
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
        {"unwind_table_rebuilt", unwind_table(false), unwind_table(true)},
        {"periodic_phase_shift", periodic("wep-fota", 100000),
         flip_at(periodic("ota-wep-f", 90000) + periodic("wep-fota", 20000), 50000)},
        // Several ranges: one match runs across every border, blocks moved
        // between ranges, and an insertion that shifts the alignment just
        // before a border.
        {"match_across_range_borders", big, scattered_edits(big, 16)},
        {"blocks_moved_across_ranges", big, moved_blocks(big)},
        {"shift_before_a_border", big, big.substr(0, kRange - 100) + noise(37, 17) + big.substr(kRange - 100)},
        {"all_different_ranges", noise(kRange + 5000, 18), noise(2 * kRange + 7, 19)},
        // An old file large enough for the threaded suffix sort, with the
        // zero padding that makes its largest group.
        {"old_sorted_on_threads", testutil::padded(big, 9 << 20) + code,
         rebuilt(testutil::padded(big, 9 << 20)) + code},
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
        EXPECT_EQ(make(p.old_bytes, p.new_bytes, on_threads(4)), patch) << "differs on 4 threads";
        EXPECT_EQ(make(p.old_bytes, p.new_bytes, on_threads(0)), patch) << "differs on one thread per core";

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
    for (size_t len : {size_t{3000}, 2 * kRange + 99}) {
        SCOPED_TRACE(len);
        std::string now = noise(len, 8);
        std::string patch = make("", now);
        EXPECT_EQ(make("", now, on_threads(3)), patch);
        ASSERT_TRUE(write_file(kDir + "/old", ""));
        ASSERT_TRUE(write_file(kDir + "/patch", patch));
        std::remove((kDir + "/new").c_str());
        std::string cmd = "bspatch " + kDir + "/old " + kDir + "/new " + kDir + "/patch";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(read_file(kDir + "/new") == now);
    }
}

TEST_F(BsdiffGen, FilesOf2GiBAreRefusedBeforeAnyByteIsRead) {
    // The device reads every length as signed 32-bit. The bytes behind the
    // pointer are never touched: the check comes first.
    static const unsigned char one = 0;
    const size_t too_long = size_t{1} << 31;
    EXPECT_THROW(pack::bsdiff_make(&one, too_long, &one, 1), std::runtime_error);
    EXPECT_THROW(pack::bsdiff_make(&one, 1, &one, too_long), std::runtime_error);
    EXPECT_THROW(pack::bsdiff_make_file(&one, too_long, "/nonexistent"), std::runtime_error);

    std::string sparse = kDir + "/sparse";
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(too_long)), 0);
    ::close(fd);
    EXPECT_THROW(pack::bsdiff_make_file(&one, 1, sparse), std::runtime_error);
    std::remove(sparse.c_str());
}

TEST_F(BsdiffGen, NewFileReadInRangesGivesTheSamePatch) {
    std::string big = noise(2 * kRange + 777, 21);
    for (const std::string& now : {scattered_edits(big, 22), std::string(), big.substr(5, 1000)}) {
        ASSERT_TRUE(write_file(kDir + "/new", now));
        std::vector<unsigned char> p = pack::bsdiff_make_file(bytes_of(big), big.size(), kDir + "/new", on_threads(2));
        EXPECT_TRUE(std::string(p.begin(), p.end()) == make(big, now));
    }
    EXPECT_THROW(pack::bsdiff_make_file(bytes_of(big), big.size(), kDir + "/missing"), std::runtime_error);
}

TEST_F(BsdiffGen, ProgressRunsUpToTheNewSizeOneCallAtATime) {
    std::string big = noise(4 * kRange + 1, 23);
    std::string now = scattered_edits(big, 24);
    std::atomic<int> inside{0};
    std::vector<uint64_t> seen;
    bool overlapped = false, wrong_total = false;
    pack::BsdiffOptions o = on_threads(4);
    o.progress = [&](uint64_t scanned, uint64_t total) {
        if (inside++ != 0) overlapped = true;
        if (total != now.size()) wrong_total = true;
        seen.push_back(scanned);
        --inside;
    };
    std::string patch = make(big, now, o);
    EXPECT_EQ(patch, make(big, now));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(wrong_total);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), now.size());
    // About every 1%: neither a call per byte nor only the last one.
    EXPECT_GE(seen.size(), 20u);
    EXPECT_LE(seen.size(), 150u);
}

TEST_F(BsdiffGen, JoinedBzip2StreamDecodesToTheInputOnAnyThreadCount) {
    // Dense bytes make many pieces, a long run of zeros one long piece, runs
    // of four and of 255 equal bytes test the run-length count at the cuts.
    std::string input = noise(2500000, 25) + std::string(20000000, '\0') + noise(300000, 26);
    for (size_t i = 0; i < 400000; i += 9) input += std::string(i % 2 ? 4 : 255, static_cast<char>(i));
    std::vector<unsigned char> one = pack::bz_compress(bytes_of(input), input.size(), 1);
    EXPECT_EQ(pack::bz_compress(bytes_of(input), input.size(), 3), one);
    pack::BzStream piecewise(2);
    for (size_t at = 0; at < input.size(); at += 777777)
        piecewise.write(bytes_of(input) + at, std::min<size_t>(777777, input.size() - at));
    EXPECT_EQ(piecewise.finish(), one);

    auto decoded = [](std::vector<unsigned char> stream, size_t size) {
        std::string back(size + 1, '\0');
        unsigned int back_len = static_cast<unsigned int>(back.size());
        int rc = BZ2_bzBuffToBuffDecompress(&back[0], &back_len, reinterpret_cast<char*>(stream.data()),
                                            static_cast<unsigned int>(stream.size()), 0, 0);
        back.resize(rc == BZ_OK ? back_len : 0);
        return back;
    };
    EXPECT_TRUE(decoded(one, input.size()) == input);

    // Up to three 100 kB blocks' worth is only made as such blocks: the
    // device decompresses it with the least memory.
    std::string three = noise(250000, 28);
    std::vector<unsigned char> small = pack::bz_compress(bytes_of(three), three.size());
    EXPECT_EQ(std::string(small.begin(), small.begin() + 4), "BZh1");
    EXPECT_TRUE(decoded(small, three.size()) == three);

    // Empty and one-block streams are what libbz2 itself makes, a sparse
    // block (sorted by libbz2's fallback sort at once) too.
    std::string sparse(300000, '\0');
    for (size_t i = 0; i < sparse.size(); i += 64) sparse[i] = static_cast<char>(i / 64 * 7 + 1);
    for (const std::string& s : {std::string(), noise(1000, 27), noise(90000, 28), sparse}) {
        std::vector<unsigned char> ours = pack::bz_compress(bytes_of(s), s.size());
        std::vector<unsigned char> theirs(s.size() + s.size() / 100 + 600);
        unsigned int len = static_cast<unsigned int>(theirs.size());
        static char empty = 0;
        ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(theirs.data()), &len,
                                           s.empty() ? &empty : const_cast<char*>(s.data()),
                                           static_cast<unsigned int>(s.size()), 1, 0, 0),
                  BZ_OK);
        theirs.resize(len);
        EXPECT_EQ(ours, theirs);
    }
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

    // Range borders cost next to nothing: an insertion that shifts the
    // alignment just before one, and edits on both sides of every border.
    std::string big = noise(3 * kRange + 12345, 20);
    std::string shifted = scattered_edits(big.substr(0, kRange - 100) + noise(37, 17) + big.substr(kRange - 100), 29);
    // Debian's bsdiff scans the whole file at once; three borders may cost a
    // few controls more than that.
    EXPECT_LT(make(big, shifted).size(), 1500u);
    EXPECT_LE(make(big, shifted).size(), testutil::make_patch(big, shifted).size() + 100);

    // Not larger than Debian's bsdiff on a rebuilt binary.
    std::string code = read_file("/bin/ls");
    std::string next = rebuilt(code);
    EXPECT_LE(make(code, next).size(), testutil::make_patch(code, next).size());
}

TEST_F(BsdiffGen, TablesWithEveryEntryChangedGoToTheDiffStream) {
    // The entries differ from the old ones by a few values that keep coming
    // back: as differences they cost little, as new bytes nearly all of
    // their size. Scoring a difference by equality alone leaves most of the
    // table to the extra stream (about 14 kB, as Debian's bsdiff does).
    std::string old_bytes = unwind_table(false), new_bytes = unwind_table(true);
    std::string patch = make(old_bytes, new_bytes);
    EXPECT_LT(patch.size(), 2000u);
    EXPECT_LT(patch.size() * 5, testutil::make_patch(old_bytes, new_bytes).size());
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
