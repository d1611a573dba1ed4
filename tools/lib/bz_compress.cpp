#include "bz_compress.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel.h"

namespace pack {

namespace {

// libbz2 starts a new block once its first run-length stage has put
// 100000 * level - 19 bytes in the current one; one byte less keeps a piece
// safely inside one block.
constexpr size_t block_budget(unsigned level) { return 100000u * level - 20u; }

unsigned smallest_level_holding(size_t coded) {
    unsigned level = 1;
    while (level < 9 && coded > block_budget(level)) ++level;
    return level;
}

// A run of zeros in a diff stream codes to 5 bytes per 255; without a cap a
// piece could hold hundreds of megabytes. Sparse diff streams compress best
// in the largest blocks, so the cap is far above a block of dense data.
constexpr size_t kMaxPieceBytes = size_t{32} << 20;

// Pieces up to this coded size are only made as 100 kB blocks.
constexpr size_t kSmallOnly = 3 * block_budget(1);

struct Cut {
    size_t end;      // one past the piece's last byte
    size_t coded;    // its size after the run-length stage
    bool complete;   // the piece stopped on the budget or the cap, not at the end of the data
};

// The longest piece from `from` on whose run-length coding (runs of 4..255
// equal bytes become 5 bytes, shorter runs stay) fits `budget`.
Cut cut_piece(const unsigned char* p, size_t from, size_t end, size_t budget, size_t max_bytes) {
    size_t limit = std::min(end, from + max_bytes), i = from, used = 0;
    while (i < limit) {
        unsigned char c = p[i];
        size_t r = 1;
        while (r < 255 && i + r < limit && p[i + r] == c) ++r;
        size_t cost = r < 4 ? r : 5;
        if (used + cost > budget) {
            size_t t = std::min({budget - used, r, size_t{3}});
            return {i + t, used + t, true};
        }
        used += cost;
        i += r;
    }
    return {limit, used, limit < end};
}

}  // namespace

// One piece compressed as a stream of exactly one block.
struct BzStream::Unit {
    std::vector<unsigned char> stream;
    size_t end_bit = 0;  // where the end-of-stream marker starts
    uint32_t crc = 0;
    unsigned level = 1;
};

namespace {

constexpr uint64_t kEndMagic = 0x177245385090ull;

uint64_t read_bits(const std::vector<unsigned char>& s, size_t bit, unsigned count) {
    uint64_t v = 0;
    for (unsigned k = 0; k < count; ++k, ++bit) v = (v << 1) | ((s[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
}

// libbz2's block sort gives up on data of long repeats once it has spent its
// work factor's budget, and starts over with its fallback sort; the bytes are
// the same either way. A sparse diff block (raw bytes more than 7 times their
// run-length coding: mostly runs of zeros between a few changed bytes) is
// such data: on the six pairs' blocks going straight to the fallback sort
// took 0.75 of the time on the module tree's diff stream, 0.9 on the
// postgresql tree's and libc's, 0.96 on libnode's; on denser blocks it is
// slower (twice as slow where the block sort succeeds).
constexpr size_t kSparse = 7;

BzStream::Unit compress_unit(const unsigned char* bytes, size_t length, size_t coded) {
    BzStream::Unit u;
    u.level = smallest_level_holding(coded);
    size_t bound = length + length / 100 + 600;
    u.stream.resize(bound);
    unsigned int out_len = static_cast<unsigned int>(bound);
    int work_factor = length > kSparse * coded ? 1 : 0;  // 0: libbz2's default, 30
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(u.stream.data()), &out_len,
                                      const_cast<char*>(reinterpret_cast<const char*>(bytes)),
                                      static_cast<unsigned int>(length), static_cast<int>(u.level), 0,
                                      work_factor);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed (" + std::to_string(rc) + ")");
    u.stream.resize(out_len);
    u.stream.shrink_to_fit();  // a batch holds many units until they are joined
    if (out_len < 14 + 10) throw std::runtime_error("bzip2 gave a stream without a block");
    u.crc = static_cast<uint32_t>(read_bits(u.stream, 80, 32));
    // The end marker and the stream CRC (the block CRC when there is one
    // block) sit before 0..7 zero bits of padding.
    size_t total = u.stream.size() * 8;
    for (unsigned pad = 0; pad < 8; ++pad) {
        size_t at = total - pad - 80;
        if (read_bits(u.stream, at, 48) == kEndMagic && read_bits(u.stream, at + 48, 32) == u.crc) {
            u.end_bit = at;
            return u;
        }
    }
    throw std::runtime_error("bzip2 piece did not make exactly one block");
}

// Where a piece's blocks of 100 kB start and end.
std::vector<Cut> small_cuts(const unsigned char* p, size_t from, size_t to) {
    std::vector<Cut> cuts;
    for (size_t at = from; at < to; at = cuts.back().end) cuts.push_back(cut_piece(p, at, to, block_budget(1), to - at));
    return cuts;
}

size_t bits_of(const std::vector<BzStream::Unit>& units) {
    size_t bits = 0;
    for (const BzStream::Unit& u : units) bits += u.end_bit - 32;
    return bits;
}

}  // namespace

BzStream::BzStream(unsigned threads) : threads_(threads), out_{'B', 'Z', 'h', '0'} {}

void BzStream::write(const unsigned char* bytes, size_t length) {
    pending_.insert(pending_.end(), bytes, bytes + length);
    if (pending_.size() >= std::max(1u, threads_) * kMaxPieceBytes) compress_pending(false);
}

void BzStream::compress_pending(bool last) {
    std::vector<Cut> cuts;
    std::vector<size_t> starts;
    for (size_t at = 0; at < pending_.size();) {
        Cut c = cut_piece(pending_.data(), at, pending_.size(), block_budget(9), kMaxPieceBytes);
        if (!c.complete && !last) break;
        starts.push_back(at);
        cuts.push_back(c);
        at = c.end;
    }
    // Each piece as one block of up to 900 kB and as blocks of 100 kB: small
    // blocks follow the changing statistics of a diff stream, large ones the
    // longer contexts of sparse or uniform data, and either wins by up to a
    // fifth on real diff and extra streams, so the smaller is kept (the small
    // blocks on a tie: less memory). A piece of up to three small blocks
    // stays small: the large block's one table gains little there (of such
    // pieces on real pairs it won one, by 2 %), and trying it was half the
    // compression time of a 2 MB pair. Every block is a job of its own, the
    // large ones first, so that on many threads the jobs end together.
    auto try_large = [&](size_t i) { return cuts[i].coded > kSmallOnly; };
    std::vector<std::vector<Cut>> small_cut(cuts.size());
    run_parallel(cuts.size(), threads_,
                 [&](size_t i) { small_cut[i] = small_cuts(pending_.data(), starts[i], cuts[i].end); });
    constexpr size_t kLarge = SIZE_MAX;
    std::vector<std::pair<size_t, size_t>> jobs;  // piece, its small block or kLarge
    for (size_t i = 0; i < cuts.size(); ++i)
        if (try_large(i)) jobs.emplace_back(i, kLarge);
    for (size_t i = 0; i < cuts.size(); ++i)
        for (size_t k = 0; k < small_cut[i].size(); ++k) jobs.emplace_back(i, k);
    std::vector<std::vector<Unit>> small(cuts.size());
    for (size_t i = 0; i < cuts.size(); ++i) small[i].resize(small_cut[i].size());
    std::vector<Unit> large(cuts.size());
    run_parallel(jobs.size(), threads_, [&](size_t j) {
        size_t i = jobs[j].first, k = jobs[j].second;
        if (k == kLarge) {
            large[i] = compress_unit(pending_.data() + starts[i], cuts[i].end - starts[i], cuts[i].coded);
        } else {
            size_t from = k == 0 ? starts[i] : small_cut[i][k - 1].end;
            small[i][k] = compress_unit(pending_.data() + from, small_cut[i][k].end - from, small_cut[i][k].coded);
        }
    });
    for (size_t i = 0; i < cuts.size(); ++i) {
        if (try_large(i) && large[i].end_bit - 32 < bits_of(small[i]))
            append_unit(large[i]);
        else
            for (const Unit& u : small[i]) append_unit(u);
    }
    size_t used = cuts.empty() ? 0 : cuts.back().end;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void BzStream::put_bits(uint64_t value, unsigned count) {
    while (count > 0) {
        unsigned take = std::min(count, 8u);
        count -= take;
        bit_acc_ = (bit_acc_ << take) | ((value >> count) & ((1u << take) - 1));
        bit_count_ += take;
        if (bit_count_ >= 8) {
            bit_count_ -= 8;
            out_.push_back(static_cast<unsigned char>(bit_acc_ >> bit_count_));
        }
    }
}

// The block's bits (from its magic at bit 32 to the end marker) joined to
// the stream, and its CRC folded into the stream CRC.
void BzStream::append_unit(const Unit& u) {
    size_t full = (u.end_bit - 32) / 8;
    const unsigned char* s = u.stream.data() + 4;
    if (bit_count_ == 0) {
        out_.insert(out_.end(), s, s + full);
    } else {
        for (size_t k = 0; k < full; ++k) put_bits(s[k], 8);
    }
    unsigned rest = static_cast<unsigned>((u.end_bit - 32) % 8);
    if (rest) put_bits(s[full] >> (8 - rest), rest);
    combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ u.crc;
    max_level_ = std::max(max_level_, u.level);
}

std::vector<unsigned char> BzStream::finish() {
    compress_pending(true);
    pending_ = {};
    put_bits(kEndMagic, 48);
    put_bits(combined_crc_, 32);
    if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
    out_[3] = static_cast<unsigned char>('0' + max_level_);
    return std::move(out_);
}

std::vector<unsigned char> bz_compress(const unsigned char* bytes, size_t length, unsigned threads) {
    BzStream s(threads);
    s.write(bytes, length);
    return s.finish();
}

}  // namespace pack
