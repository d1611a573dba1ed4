// The vectorised byte sum against a byte-at-a-time reference, across the
// lane, row and fold boundaries where a lane could overflow or a tail be lost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fota/package.h"
#include "fs_util.h"

namespace {

uint32_t reference_sum(const unsigned char* bytes, size_t length, uint32_t sum) {
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

TEST(ByteSum, MatchesReferenceAtEveryBoundary) {
    // All 0xFF is the worst case for the 16-bit lanes.
    std::vector<unsigned char> ones(70000, 0xFF);
    std::vector<unsigned char> mixed(70000);
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    const size_t lengths[] = {0, 1, 31, 32, 33, 8191, 8192, 8193, 8192 * 2 + 31, 65535, 70000};
    for (const auto* data : {&ones, &mixed})
        for (size_t length : lengths)
            for (size_t start : {0, 1, 7}) {
                if (start + length > data->size()) continue;
                const unsigned char* p = data->data() + start;
                ASSERT_EQ(fota_byte_sum(p, length, 0x12345678u), reference_sum(p, length, 0x12345678u))
                    << "length " << length << " start " << start;
            }
}

TEST(ByteSum, WrapsAndChainsAcrossCalls) {
    // 20 MiB of 0xFF sums past 2^32: the result must wrap, chained over calls.
    std::vector<unsigned char> data(1u << 20, 0xFF);
    uint32_t sum = 0;
    for (int i = 0; i < 20; ++i) sum = fota_byte_sum(data.data(), data.size(), sum);
    EXPECT_EQ(sum, static_cast<uint32_t>(20ull * 0xFF * data.size()));
    EXPECT_EQ(calc_checksum(data.data(), 3), 0u - 3u * 0xFFu);
    EXPECT_EQ(calc_checksum(nullptr, 0), 0u);
}

TEST(Checksum, IsTheNegatedByteSum) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(calc_checksum(abc, 3), 4294967002u);
    // Bytes count as unsigned: 0x80 adds 128, not -128.
    const unsigned char high[] = {0x80, 0xFF};
    EXPECT_EQ(calc_checksum(high, 2), 0u - (128u + 255u));
}

TEST(Checksum, OfFile) {
    const char* const file = "/tmp/checksum_file";
    struct Case {
        const char* label;
        const char* path;
        const char* content;  // null: not written
        int result;
        uint32_t sum;  // when result is 0
        const char* out;
    } cases[] = {
        {"abc", file, "abc", 0, 4294967002u, ""},
        {"empty", file, "", 0, 0, "file size = 0, check sum = 0\n"},
        {"missing", "/tmp/no-such-checksum-file", nullptr, -1, 0, "fopen /tmp/no-such-checksum-file error\n"},
        {"unreadable", "/tmp", nullptr, -1, 0, "fread /tmp error??\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.content != nullptr) testutil::write_file(c.path, c.content);
        uint32_t sum = 12345;
        testutil::CaptureOutput capture;
        int result = get_file_checksum(c.path, &sum);
        capture.finish();
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(sum, c.sum);
        }
        EXPECT_EQ(capture.out(), c.out);
    }
    unlink(file);
}

}  // namespace
