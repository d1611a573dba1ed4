// Suffix sorting: the threaded sort must give libdivsufsort's array for
// inputs whose suffixes share long prefixes (runs, periods, repeated blocks),
// end inside the first bytes that group them, or form groups large enough to
// be sorted by all threads together.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fs_util.h"
#include "image_fixture.h"
#include "suffix_sort.h"

using testutil::noise;

namespace {

std::string periodic(const std::string& unit, size_t len) {
    std::string out;
    while (out.size() < len) out += unit;
    out.resize(len);
    return out;
}

std::vector<int32_t> sorted(const std::string& s, unsigned threads) {
    std::vector<int32_t> sa(s.size());
    pack::suffix_sort(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int64_t>(s.size()), sa.data(),
                      threads);
    return sa;
}

// Runs of a few byte values, of lengths from 1 to `longest`, so that runs of
// one byte end in lower, higher and equal-length neighbours.
std::string runs(size_t len, size_t longest, unsigned seed) {
    std::mt19937 rng(seed);
    const char values[] = {'\0', 'a', 'b', '\xff'};
    std::string out;
    while (out.size() < len) out.append(1 + rng() % longest, values[rng() % 4]);
    out.resize(len);
    return out;
}

struct Input {
    const char* name;
    std::string bytes;
};

std::vector<Input> inputs() {
    std::string all_values;
    for (int i = 0; i < 256 * 40; ++i) all_values += static_cast<char>(i % 256);
    std::string block = noise(30000, 3);
    return {
        {"empty", ""},
        {"one_byte", "x"},
        {"run_of_the_head", "aaaaa"},
        {"run_one_past_the_head", "aaaaaa"},
        {"run_at_the_end", "baaaaaaaaaaaaaaaaaaaaa"},
        {"equal_runs_up_down_and_at_the_end", "aaaaaaab" "aaaaaaa\x01" "aaaaaaab" "aaaaaaa\x01" "aaaaaaa"},
        {"short_runs", runs(300000, 12, 5)},
        {"long_runs", runs(300000, 3000, 6)},
        {"repeated_runs", periodic(runs(7000, 200, 7), 200000)},
        {"shorter_than_the_head", "aaaa"},
        {"ends_inside_the_head", "abcdeabcdabcabaa"},
        {"banana", "banana"},
        {"noise", noise(200000, 1)},
        {"zeros_then_one", std::string(70000, '\0') + "\x01"},
        // A group of over 2^20 suffixes, sorted by all threads, over twenty
        // doublings.
        {"long_run", std::string(3 << 20, '\0')},
        {"runs_around_noise", std::string(1 << 20, '\0') + noise(5000, 2) + std::string(1 << 20, '\0') +
                                  std::string(70000, '\xff')},
        {"period_two", periodic("ab", 300000)},
        {"period_eight", periodic("wep-fota", 300000) + "wep"},
        {"every_byte_value", all_values},
        {"repeated_blocks", block + noise(100, 4) + block + block.substr(0, 29000) + block},
        {"binary", testutil::read_file("/bin/ls")},
    };
}

TEST(SuffixSort, ThreadedSortGivesTheOneThreadArray) {
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        std::vector<int32_t> want = sorted(in.bytes, 1);
        for (unsigned threads : {2u, 3u, 8u}) EXPECT_TRUE(sorted(in.bytes, threads) == want) << threads << " threads";
    }
}

TEST(SuffixSort, ShortSuffixSortsBeforeTheLongerOnesItPrefixes) {
    // "aaaa": the suffixes from shortest to longest.
    EXPECT_EQ(sorted("aaaa", 4), (std::vector<int32_t>{3, 2, 1, 0}));
    EXPECT_EQ(sorted("banana", 2), (std::vector<int32_t>{5, 3, 1, 0, 4, 2}));
}

}  // namespace
