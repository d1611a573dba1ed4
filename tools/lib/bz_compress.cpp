#include "bz_compress.h"

#include <bzlib.h>

#include <stdexcept>
#include <string>

namespace pack {

namespace {

// bzip2 closes a block at 100000 * level - 19 bytes, counted after its first
// run-length stage, which can grow the input by up to a quarter.
int smallest_level_holding(size_t length) {
    for (int level = 1; level < 9; ++level)
        if (length + length / 4 + 1 <= static_cast<size_t>(level) * 100000u - 19u) return level;
    return 0;
}

std::vector<unsigned char> compress_at(const unsigned char* bytes, size_t length, int level) {
    // Worst case from the libbz2 manual: 1% plus 600 bytes.
    size_t bound = length + length / 100 + 600;
    std::vector<unsigned char> out(bound);
    unsigned int out_len = static_cast<unsigned int>(bound);
    // libbz2 refuses a null source even for an empty input.
    static const unsigned char empty_input = 0;
    if (length == 0) bytes = &empty_input;
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len,
                                      const_cast<char*>(reinterpret_cast<const char*>(bytes)),
                                      static_cast<unsigned int>(length), level, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed (" + std::to_string(rc) + ")");
    out.resize(out_len);
    out.shrink_to_fit();
    return out;
}

}  // namespace

std::vector<unsigned char> bz_compress(const unsigned char* bytes, size_t length) {
    if (length > 0x7fffffffu) throw std::runtime_error("bzip2 stream too long");
    if (int level = smallest_level_holding(length)) return compress_at(bytes, length, level);
    // Longer streams: small blocks follow the changing statistics of a diff
    // stream (mostly zeros, dense where code moved) and beat large ones on
    // every such stream we measured; large blocks can win on dense data (new
    // code in the extra stream), so only a stream that shrinks to more than a
    // tenth is compressed a second time. Level 1 on a tie.
    std::vector<unsigned char> small_blocks = compress_at(bytes, length, 1);
    if (small_blocks.size() <= length / 10) return small_blocks;
    std::vector<unsigned char> large_blocks = compress_at(bytes, length, 9);
    return large_blocks.size() < small_blocks.size() ? large_blocks : small_blocks;
}

}  // namespace pack
