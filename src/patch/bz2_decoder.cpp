// bzip2 decoding: Huffman-coded MTF/RLE2 symbols into the block, the inverse
// BWT walk, and the RLE1 runs, one block at a time as output is asked for.
#include "bz2_decoder.h"

#include <bzlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kInputBlock = 32 * 1024;
const int kMaxGroups = 6;
const int kMaxAlpha = 258;
const int kMaxCodeLen = 20;  // longest code libbz2 decodes
const int kMaxSelectors = 18002;
const int kGroupSize = 50;
// Codes up to kFastBits long are found with one table look-up.
const int kFastBits = 10;
const uint16_t kSlow = 0;
const uint16_t kBad = 0xFFFF;

const uint64_t kBlockMagic = 0x314159265359ull;
const uint64_t kEndMagic = 0x177245385090ull;

typedef std::array<std::array<uint32_t, 256>, 8> crc_tables;

constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr crc_tables kCrc = make_crc_tables();

// A group's code as libbz2 decodes it (limit/base/perm), with a table in
// front for the short codes.
struct huffman_group {
    int32_t limit[kMaxCodeLen + 2];
    int32_t base[kMaxCodeLen + 2];
    uint16_t perm[kMaxAlpha];
    int min_len;
    int alpha;
    uint16_t fast[1 << kFastBits];  // symbol | length << 9, kSlow or kBad
};

enum decoder_state { STREAM_HEADER, BLOCK_HEADER, BLOCK_OUTPUT, STREAM_DONE };

}  // namespace

struct bz2_decoder {
    int fd;
    unsigned char in[kInputBlock];
    size_t in_pos, in_end;
    bool in_eof;
    // Bits not yet used, most significant first; count of them.
    uint64_t bits;
    int nbits;

    decoder_state state;
    int status;
    int32_t block_max;
    uint32_t* tt;

    // The block being written out.
    uint32_t t_pos;
    int32_t left;      // symbols of the walk not yet taken
    int run_left;      // copies of last still to write
    int last;          // last byte written, -1 before the first
    int same;          // how many times in a row it came, 0 after a run
    uint32_t stored_crc, crc, combined_crc;

    unsigned char selector[kMaxSelectors];
    unsigned char code_len[kMaxGroups][kMaxAlpha];
    huffman_group group[kMaxGroups];
};

uint32_t bz2_crc_update(uint32_t crc, const unsigned char* p, size_t len) {
    for (; len >= 8; p += 8, len -= 8) {
        uint32_t a = crc ^ (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                            static_cast<uint32_t>(p[2]) << 8 | p[3]);
        crc = kCrc[7][a >> 24] ^ kCrc[6][(a >> 16) & 0xFF] ^ kCrc[5][(a >> 8) & 0xFF] ^ kCrc[4][a & 0xFF] ^
              kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; len > 0; ++p, --len) crc = (crc << 8) ^ kCrc[0][(crc >> 24) ^ *p];
    return crc;
}

namespace {

bool fail(bz2_decoder* d, int code) {
    d->status = code;
    d->state = STREAM_DONE;
    return false;
}

int fail_symbol(bz2_decoder* d, int code) {
    fail(d, code);
    return -1;
}

// Tops the bit buffer up to at least 57 bits while input lasts.
void refill(bz2_decoder* d) {
    while (d->nbits <= 56) {
        if (d->in_pos == d->in_end) {
            if (d->in_eof) return;
            ssize_t n = read(d->fd, d->in, sizeof d->in);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A read error ends the input as the end of the file does.
                d->in_eof = true;
                return;
            }
            d->in_pos = 0;
            d->in_end = static_cast<size_t>(n);
        }
        d->bits |= static_cast<uint64_t>(d->in[d->in_pos++]) << (56 - d->nbits);
        d->nbits += 8;
    }
}

// k in 1..32 bits; false (status set) when the input ends first.
bool get_bits(bz2_decoder* d, int k, uint32_t* out) {
    if (d->nbits < k) {
        refill(d);
        if (d->nbits < k) return fail(d, BZ_UNEXPECTED_EOF);
    }
    *out = static_cast<uint32_t>(d->bits >> (64 - k));
    d->bits <<= k;
    d->nbits -= k;
    return true;
}

// libbz2's BZ2_hbCreateDecodeTables, then the table of short codes, each
// entry found by the same walk over the lengths that the slow path takes.
void build_group(huffman_group* g, const unsigned char* length, int alpha) {
    int min_len = 32, max_len = 0;
    for (int i = 0; i < alpha; ++i) {
        if (length[i] > max_len) max_len = length[i];
        if (length[i] < min_len) min_len = length[i];
    }
    int pp = 0;
    for (int i = min_len; i <= max_len; ++i)
        for (int j = 0; j < alpha; ++j)
            if (length[j] == i) g->perm[pp++] = static_cast<uint16_t>(j);
    memset(g->base, 0, sizeof g->base);
    for (int i = 0; i < alpha; ++i) g->base[length[i] + 1]++;
    for (int i = 1; i < kMaxCodeLen + 2; ++i) g->base[i] += g->base[i - 1];
    memset(g->limit, 0, sizeof g->limit);
    int32_t vec = 0;
    for (int i = min_len; i <= max_len; ++i) {
        vec += g->base[i + 1] - g->base[i];
        g->limit[i] = vec - 1;
        vec <<= 1;
    }
    for (int i = min_len + 1; i <= max_len; ++i) g->base[i] = ((g->limit[i - 1] + 1) << 1) - g->base[i];
    g->min_len = min_len;
    g->alpha = alpha;
    for (uint32_t p = 0; p < (1u << kFastBits); ++p) {
        uint16_t entry = kSlow;
        for (int zn = min_len; zn <= kFastBits; ++zn) {
            int32_t zvec = static_cast<int32_t>(p >> (kFastBits - zn));
            if (zvec > g->limit[zn]) continue;
            int32_t idx = zvec - g->base[zn];
            entry = idx < 0 || idx >= alpha ? kBad : static_cast<uint16_t>(g->perm[idx] | zn << 9);
            break;
        }
        g->fast[p] = entry;
    }
}

// The next symbol of the group's code, or -1 (status set).
int decode_symbol(bz2_decoder* d, const huffman_group* g) {
    if (d->nbits < kMaxCodeLen) refill(d);
    const uint32_t window = static_cast<uint32_t>(d->bits >> (64 - kMaxCodeLen));
    uint16_t entry = g->fast[window >> (kMaxCodeLen - kFastBits)];
    int len, sym;
    if (entry == kBad) return fail_symbol(d, BZ_DATA_ERROR);
    if (entry != kSlow) {
        len = entry >> 9;
        sym = entry & 0x1FF;
    } else {
        int zn = g->min_len > kFastBits ? g->min_len : kFastBits + 1;
        for (;; ++zn) {
            if (zn > kMaxCodeLen) return fail_symbol(d, BZ_DATA_ERROR);
            int32_t zvec = static_cast<int32_t>(window >> (kMaxCodeLen - zn));
            if (zvec <= g->limit[zn]) {
                int32_t idx = zvec - g->base[zn];
                if (idx < 0 || idx >= g->alpha) return fail_symbol(d, BZ_DATA_ERROR);
                len = zn;
                sym = g->perm[idx];
                break;
            }
        }
    }
    // The window was padded with zeros past the end of the input.
    if (len > d->nbits) return fail_symbol(d, BZ_UNEXPECTED_EOF);
    d->bits <<= len;
    d->nbits -= len;
    return sym;
}

// The block's tables and symbols into tt, and the walk set up.
bool read_block(bz2_decoder* d) {
    uint32_t v;
    if (!get_bits(d, 32, &d->stored_crc)) return false;
    if (!get_bits(d, 1, &v)) return false;
    if (v != 0) return fail(d, BZ_DATA_ERROR);  // randomised block
    uint32_t orig_ptr;
    if (!get_bits(d, 24, &orig_ptr)) return false;

    uint32_t in_use16;
    if (!get_bits(d, 16, &in_use16)) return false;
    unsigned char seq_to_unseq[256];
    int n_in_use = 0;
    for (int i = 0; i < 16; ++i) {
        if ((in_use16 & (0x8000u >> i)) == 0) continue;
        uint32_t row;
        if (!get_bits(d, 16, &row)) return false;
        for (int j = 0; j < 16; ++j)
            if ((row & (0x8000u >> j)) != 0) seq_to_unseq[n_in_use++] = static_cast<unsigned char>(i * 16 + j);
    }
    if (n_in_use == 0) return fail(d, BZ_DATA_ERROR);
    const int alpha = n_in_use + 2;

    uint32_t n_groups, n_selectors;
    if (!get_bits(d, 3, &n_groups)) return false;
    if (n_groups < 2 || n_groups > kMaxGroups) return fail(d, BZ_DATA_ERROR);
    if (!get_bits(d, 15, &n_selectors)) return false;
    if (n_selectors < 1) return fail(d, BZ_DATA_ERROR);
    for (uint32_t i = 0; i < n_selectors; ++i) {
        uint32_t j = 0;
        for (;;) {
            if (!get_bits(d, 1, &v)) return false;
            if (v == 0) break;
            if (++j >= n_groups) return fail(d, BZ_DATA_ERROR);
        }
        // More selectors than can be used are read and dropped, as libbz2 does.
        if (i < kMaxSelectors) d->selector[i] = static_cast<unsigned char>(j);
    }
    if (n_selectors > kMaxSelectors) n_selectors = kMaxSelectors;
    unsigned char pos[kMaxGroups];
    for (uint32_t i = 0; i < n_groups; ++i) pos[i] = static_cast<unsigned char>(i);
    for (uint32_t i = 0; i < n_selectors; ++i) {
        unsigned char k = d->selector[i];
        unsigned char t = pos[k];
        for (; k > 0; --k) pos[k] = pos[k - 1];
        pos[0] = t;
        d->selector[i] = t;
    }

    for (uint32_t t = 0; t < n_groups; ++t) {
        uint32_t curr;
        if (!get_bits(d, 5, &curr)) return false;
        for (int i = 0; i < alpha; ++i) {
            for (;;) {
                if (curr < 1 || curr > kMaxCodeLen) return fail(d, BZ_DATA_ERROR);
                if (!get_bits(d, 1, &v)) return false;
                if (v == 0) break;
                if (!get_bits(d, 1, &v)) return false;
                curr = v == 0 ? curr + 1 : curr - 1;
            }
            d->code_len[t][i] = static_cast<unsigned char>(curr);
        }
        build_group(&d->group[t], d->code_len[t], alpha);
    }

    // MTF/RLE2 symbols; the bytes go to the low 8 bits of tt.
    const int eob = n_in_use + 1;
    unsigned char mtf[256];
    for (int i = 0; i < 256; ++i) mtf[i] = static_cast<unsigned char>(i);
    uint32_t count[256] = {};
    uint32_t* tt = d->tt;
    const int32_t block_max = d->block_max;
    int32_t nblock = 0;
    uint32_t group_no = 0;
    int group_left = 0;
    const huffman_group* g = nullptr;
    // The next symbol, each run of kGroupSize coded by the table its selector
    // names; negative once the decoder has failed.
    auto next_symbol = [&]() -> int {
        if (group_left == 0) {
            if (group_no >= n_selectors) {
                fail(d, BZ_DATA_ERROR);
                return -1;
            }
            g = &d->group[d->selector[group_no++]];
            group_left = kGroupSize;
        }
        --group_left;
        return decode_symbol(d, g);
    };
    int sym = 0;
    bool have_sym = false;
    for (;;) {
        if (!have_sym) {
            sym = next_symbol();
            if (sym < 0) return false;
        }
        have_sym = false;
        if (sym == eob) break;
        if (sym <= 1) {
            // RUNA/RUNB: a bijective base-2 count of copies of the front byte.
            int32_t es = 0, n = 1;
            do {
                if (n >= 2 * 1024 * 1024) return fail(d, BZ_DATA_ERROR);
                es += sym == 0 ? n : 2 * n;
                n *= 2;
                sym = next_symbol();
                if (sym < 0) return false;
            } while (sym <= 1);
            have_sym = true;
            const unsigned char uc = seq_to_unseq[mtf[0]];
            if (es > block_max - nblock) return fail(d, BZ_DATA_ERROR);
            count[uc] += static_cast<uint32_t>(es);
            for (int32_t k = 0; k < es; ++k) tt[nblock++] = uc;
            continue;
        }
        if (nblock >= block_max) return fail(d, BZ_DATA_ERROR);
        const int nn = sym - 1;
        const unsigned char front = mtf[nn];
        memmove(mtf + 1, mtf, static_cast<size_t>(nn));
        mtf[0] = front;
        const unsigned char uc = seq_to_unseq[front];
        count[uc]++;
        tt[nblock++] = uc;
    }
    if (static_cast<int32_t>(orig_ptr) >= nblock) return fail(d, BZ_DATA_ERROR);

    // Inverse BWT: each entry's upper 24 bits become the index of the next.
    uint32_t cf[256];
    uint32_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        cf[i] = sum;
        sum += count[i];
    }
    for (int32_t i = 0; i < nblock; ++i) {
        const uint32_t uc = tt[i] & 0xFF;
        tt[cf[uc]++] |= static_cast<uint32_t>(i) << 8;
    }
    d->t_pos = tt[orig_ptr] >> 8;
    d->left = nblock;
    d->run_left = 0;
    d->last = -1;
    d->same = 0;
    d->crc = 0xFFFFFFFFu;
    d->state = BLOCK_OUTPUT;
    return true;
}

// The stream header, or the next block header: a block is read, or the
// stream ends (its combined CRC checked).
bool next_block(bz2_decoder* d) {
    uint32_t v;
    if (d->state == STREAM_HEADER) {
        if (!get_bits(d, 24, &v)) return false;
        if (v != 0x425A68u) return fail(d, BZ_DATA_ERROR_MAGIC);  // "BZh"
        if (!get_bits(d, 8, &v)) return false;
        if (v < '1' || v > '9') return fail(d, BZ_DATA_ERROR_MAGIC);
        d->block_max = static_cast<int32_t>(v - '0') * 100000;
        d->tt = static_cast<uint32_t*>(malloc(static_cast<size_t>(d->block_max) * sizeof(uint32_t)));
        if (d->tt == nullptr) return fail(d, BZ_MEM_ERROR);
        d->state = BLOCK_HEADER;
    }
    uint32_t hi, lo;
    if (!get_bits(d, 24, &hi) || !get_bits(d, 24, &lo)) return false;
    const uint64_t magic = static_cast<uint64_t>(hi) << 24 | lo;
    if (magic == kBlockMagic) return read_block(d);
    if (magic != kEndMagic) return fail(d, BZ_DATA_ERROR);
    if (!get_bits(d, 32, &v)) return false;
    if (v != d->combined_crc) return fail(d, BZ_DATA_ERROR);
    d->status = BZ_STREAM_END;
    d->state = STREAM_DONE;
    return false;
}

// Writes up to n bytes of the current block; the count written. The count
// symbol after four equal bytes is taken with the fourth, so the block is
// complete exactly when its last byte has been written.
size_t walk(bz2_decoder* d, unsigned char* out, size_t n) {
    // Locals, not fields: stores through out may alias any field.
    unsigned char* o = out;
    unsigned char* const end = out + n;
    const uint32_t* const tt = d->tt;
    uint32_t t_pos = d->t_pos;
    int32_t left = d->left;
    int run_left = d->run_left, last = d->last, same = d->same;
    while (o < end) {
        if (run_left > 0) {
            size_t k = static_cast<size_t>(run_left);
            if (k > static_cast<size_t>(end - o)) k = static_cast<size_t>(end - o);
            memset(o, last, k);
            o += k;
            run_left -= static_cast<int>(k);
            continue;
        }
        if (left == 0) break;
        t_pos = tt[t_pos];
        const int ch = static_cast<int>(t_pos & 0xFF);
        t_pos >>= 8;
        --left;
        if (ch == last && same > 0) {
            ++same;
        } else {
            last = ch;
            same = 1;
        }
        *o++ = static_cast<unsigned char>(ch);
        if (same == 4) {
            // After four equal bytes comes the count of further copies.
            if (left > 0) {
                t_pos = tt[t_pos];
                run_left = static_cast<int>(t_pos & 0xFF);
                t_pos >>= 8;
                --left;
            }
            same = 0;
        }
    }
    d->t_pos = t_pos;
    d->left = left;
    d->run_left = run_left;
    d->last = last;
    d->same = same;
    return static_cast<size_t>(o - out);
}

}  // namespace

bz2_decoder* bz2_decoder_open(int fd) {
    bz2_decoder* d = static_cast<bz2_decoder*>(malloc(sizeof(bz2_decoder)));
    if (d == nullptr) return nullptr;
    d->fd = fd;
    d->in_pos = d->in_end = 0;
    d->in_eof = false;
    d->bits = 0;
    d->nbits = 0;
    d->state = STREAM_HEADER;
    d->status = BZ_OK;
    d->tt = nullptr;
    d->combined_crc = 0;
    d->run_left = 0;
    d->left = 0;
    return d;
}

void bz2_decoder_close(bz2_decoder* d) {
    if (d == nullptr) return;
    free(d->tt);
    free(d);
}

int bz2_decoder_status(const bz2_decoder* d) { return d->status; }

size_t bz2_decoder_read(bz2_decoder* d, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n && d->state != STREAM_DONE) {
        if (d->state != BLOCK_OUTPUT) {
            if (!next_block(d)) break;
            continue;
        }
        const size_t k = walk(d, out + done, n - done);
        d->crc = bz2_crc_update(d->crc, out + done, k);
        done += k;
        if (d->left == 0 && d->run_left == 0) {
            const uint32_t crc = ~d->crc;
            if (crc != d->stored_crc) {
                // The block's last byte, just written, is held back: as with
                // libbz2, no read that reaches the end of a bad block succeeds.
                fail(d, BZ_DATA_ERROR);
                --done;
                break;
            }
            d->combined_crc = ((d->combined_crc << 1) | (d->combined_crc >> 31)) ^ crc;
            d->state = BLOCK_HEADER;
        }
    }
    return done;
}
