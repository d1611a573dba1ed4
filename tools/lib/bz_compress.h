// bzip2 streams for BSDIFF40 patches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pack {

// One bzip2 stream written piece by piece. The input is cut into pieces that
// each make exactly one block, by a rule that depends on the bytes alone;
// the pieces are compressed on up to `threads` threads and their bits joined
// into a single stream, so the output is the same for every thread count.
// Each piece is kept as one large block or as 100 kB blocks, whichever is
// smaller; one of up to three 100 kB blocks is only made as those (less
// memory for the device's decompressor). Throws std::runtime_error.
class BzStream {
public:
    explicit BzStream(unsigned threads = 1);
    void write(const unsigned char* bytes, size_t length);
    // The whole stream; the object is spent afterwards.
    std::vector<unsigned char> finish();
    struct Unit;  // one compressed block, defined where it is made

private:
    void compress_pending(bool last);
    void append_unit(const Unit& u);
    void put_bits(uint64_t value, unsigned count);

    unsigned threads_;
    std::vector<unsigned char> pending_;
    std::vector<unsigned char> out_;  // "BZh" and a level digit set at the end, then the blocks' bits
    uint64_t bit_acc_ = 0;
    unsigned bit_count_ = 0;
    unsigned max_level_ = 1;
    uint32_t combined_crc_ = 0;
};

// One bzip2 stream of the bytes, as BzStream writes it.
std::vector<unsigned char> bz_compress(const unsigned char* bytes, size_t length, unsigned threads = 1);

}  // namespace pack
