// The vectorised byte sum against a byte-at-a-time reference, across the
// lane, row and fold boundaries where a lane could overflow or a tail be lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fota/checksum.h"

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

}  // namespace
