// bzip2 decoding: Huffman-coded MTF/RLE2 symbols into the block, the inverse
// BWT walk, and the RLE1 runs, one block at a time as output is asked for.
#include "bz2_decoder.h"

#include <bzlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "worker_thread.h"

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

// The input from a position of the file on, read with pread so that the
// parser of the next block can read the same descriptor at its own place.
struct bit_reader {
    int fd;
    off_t next;  // file offset of the next read
    unsigned char in[kInputBlock];
    size_t in_pos, in_end;
    bool in_eof;
    // Bits not yet used, most significant first; count of them.
    uint64_t bits;
    int nbits;
};

// What reading a block takes beside its block array; status is BZ_OK until
// the first error.
struct block_parser {
    bit_reader br;
    int status;
    unsigned char selector[kMaxSelectors];
    unsigned char code_len[kMaxGroups][kMaxAlpha];
    huffman_group group[kMaxGroups];
};

// A block read into its array: the walk starts at start and takes nblock
// steps; backwards (with the links back) it starts at origin.
struct parsed_block {
    uint32_t stored_crc;
    uint32_t start;
    uint32_t origin;
    int32_t nblock;
};

// Where the walk of a block is: its source position (the block array's next
// entry, or the next of the bytes walked before), and the RLE1 runs.
struct walk_state {
    uint32_t pos;
    int32_t left;  // symbols of the walk not yet taken
    int run_left;  // copies of last still to write
    int last;      // last byte written, -1 before the first
    int same;      // how many times in a row it came, 0 after a run
};

// What follows a block: another block, the end of the stream, or an error.
enum header_kind { HEADER_BLOCK, HEADER_END, HEADER_ERROR };

// What was read after a block: for a block the block, for the end the
// stored combined CRC, for an error its code.
struct next_part {
    header_kind kind;
    int status;
    uint32_t end_crc;
    parsed_block block;
};

struct lookahead;

// bzip2's smallest and largest blocks.
const size_t kMinBlock = 100000;
const size_t kMaxBlock = 900000;

}  // namespace

struct bz2_shared_arrays {
    size_t room;
    uint32_t* tt;
    uint32_t* back;
};

struct bz2_decoder {
    block_parser parser;
    decoder_state state;
    int status;
    int32_t block_max;
    uint32_t* tt;

    // The block being written out, from tt or, for a block the lookahead
    // thread walked, from its bytes; that thread has then taken its CRC too.
    const unsigned char* bytes;
    walk_state w;
    bool crc_known;
    uint32_t stored_crc, crc, combined_crc;

    // With shared arrays (tt and back are then theirs), the links back
    // through the block and the decoder's own bytes that the walk from both
    // ends fills.
    bz2_shared_arrays* shared;
    uint32_t* back;
    unsigned char* walked;

    // Room the lookahead may take; the thread, once started, and whether it
    // holds the block after the one being written out.
    size_t ahead_budget;
    lookahead* ahead;
    bool ahead_pending;
    // What the decoder read itself after the lookahead's block, to be taken
    // once that block is written out.
    bool held;
    next_part held_part;
};

namespace {

// A second thread reading and walking the block after the one the decoder
// writes out, into bytes of its own; the decoder takes them in order.
struct lookahead {
    worker_thread w;
    bool job;   // a block to read from job_pos
    bool done;  // its result is ready
    uint64_t job_pos;

    block_parser parser;
    int32_t block_max;
    uint32_t* tt;
    // Two, so that the next block is walked into one while the decoder
    // writes the last one out of the other.
    unsigned char* bytes[2];
    int slot;  // the job's
    // The result: what came after job_pos, and where the bits after it start.
    next_part part;
    uint32_t crc;  // of the block's output, before the final complement
    uint64_t end_pos;
};

}  // namespace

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

bool parse_fail(block_parser* p, int code) {
    p->status = code;
    return false;
}

int fail_symbol(block_parser* p, int code) {
    parse_fail(p, code);
    return -1;
}

void reader_at(bit_reader* r, int fd, off_t at) {
    r->fd = fd;
    r->next = at;
    r->in_pos = r->in_end = 0;
    r->in_eof = false;
    r->bits = 0;
    r->nbits = 0;
}

// Tops the bit buffer up to at least 57 bits while input lasts.
void refill(bit_reader* r) {
    while (r->nbits <= 56) {
        if (r->in_pos == r->in_end) {
            if (r->in_eof) return;
            ssize_t n = pread(r->fd, r->in, sizeof r->in, r->next);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A read error ends the input as the end of the file does.
                r->in_eof = true;
                return;
            }
            r->next += n;
            r->in_pos = 0;
            r->in_end = static_cast<size_t>(n);
        }
        r->bits |= static_cast<uint64_t>(r->in[r->in_pos++]) << (56 - r->nbits);
        r->nbits += 8;
    }
}

// The bit position of the next bit to be used, counted from the file's start.
uint64_t bit_position(const bit_reader* r) {
    return static_cast<uint64_t>(r->next - static_cast<off_t>(r->in_end - r->in_pos)) * 8 -
           static_cast<uint64_t>(r->nbits);
}

void seek_bits(bit_reader* r, uint64_t pos) {
    reader_at(r, r->fd, static_cast<off_t>(pos / 8));
    const int skip = static_cast<int>(pos % 8);
    if (skip == 0) return;
    refill(r);
    const int k = skip < r->nbits ? skip : r->nbits;
    r->bits <<= k;
    r->nbits -= k;
}

// k in 1..32 bits; false (status set) when the input ends first.
bool get_bits(block_parser* p, int k, uint32_t* out) {
    bit_reader* r = &p->br;
    if (r->nbits < k) {
        refill(r);
        if (r->nbits < k) return parse_fail(p, BZ_UNEXPECTED_EOF);
    }
    *out = static_cast<uint32_t>(r->bits >> (64 - k));
    r->bits <<= k;
    r->nbits -= k;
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
int decode_symbol(block_parser* p, const huffman_group* g) {
    bit_reader* r = &p->br;
    if (r->nbits < kMaxCodeLen) refill(r);
    const uint32_t window = static_cast<uint32_t>(r->bits >> (64 - kMaxCodeLen));
    uint16_t entry = g->fast[window >> (kMaxCodeLen - kFastBits)];
    int len, sym;
    if (entry == kBad) return fail_symbol(p, BZ_DATA_ERROR);
    if (entry != kSlow) {
        len = entry >> 9;
        sym = entry & 0x1FF;
    } else {
        int zn = g->min_len > kFastBits ? g->min_len : kFastBits + 1;
        for (;; ++zn) {
            if (zn > kMaxCodeLen) return fail_symbol(p, BZ_DATA_ERROR);
            int32_t zvec = static_cast<int32_t>(window >> (kMaxCodeLen - zn));
            if (zvec <= g->limit[zn]) {
                int32_t idx = zvec - g->base[zn];
                if (idx < 0 || idx >= g->alpha) return fail_symbol(p, BZ_DATA_ERROR);
                len = zn;
                sym = g->perm[idx];
                break;
            }
        }
    }
    // The window was padded with zeros past the end of the input.
    if (len > r->nbits) return fail_symbol(p, BZ_UNEXPECTED_EOF);
    r->bits <<= len;
    r->nbits -= len;
    return sym;
}

// The block's tables and symbols into tt (room for block_max), linked for
// the walk; and, where back is given, linked the other way in back: each
// entry the one before it in the walk (low 24 bits) and its byte (high 8).
bool read_block(block_parser* p, uint32_t* tt, uint32_t* back, int32_t block_max, parsed_block* out) {
    uint32_t v;
    if (!get_bits(p, 32, &out->stored_crc)) return false;
    if (!get_bits(p, 1, &v)) return false;
    if (v != 0) return parse_fail(p, BZ_DATA_ERROR);  // randomised block
    uint32_t orig_ptr;
    if (!get_bits(p, 24, &orig_ptr)) return false;

    uint32_t in_use16;
    if (!get_bits(p, 16, &in_use16)) return false;
    unsigned char seq_to_unseq[256];
    int n_in_use = 0;
    for (int i = 0; i < 16; ++i) {
        if ((in_use16 & (0x8000u >> i)) == 0) continue;
        uint32_t row;
        if (!get_bits(p, 16, &row)) return false;
        for (int j = 0; j < 16; ++j)
            if ((row & (0x8000u >> j)) != 0) seq_to_unseq[n_in_use++] = static_cast<unsigned char>(i * 16 + j);
    }
    if (n_in_use == 0) return parse_fail(p, BZ_DATA_ERROR);
    const int alpha = n_in_use + 2;

    uint32_t n_groups, n_selectors;
    if (!get_bits(p, 3, &n_groups)) return false;
    if (n_groups < 2 || n_groups > kMaxGroups) return parse_fail(p, BZ_DATA_ERROR);
    if (!get_bits(p, 15, &n_selectors)) return false;
    if (n_selectors < 1) return parse_fail(p, BZ_DATA_ERROR);
    for (uint32_t i = 0; i < n_selectors; ++i) {
        uint32_t j = 0;
        for (;;) {
            if (!get_bits(p, 1, &v)) return false;
            if (v == 0) break;
            if (++j >= n_groups) return parse_fail(p, BZ_DATA_ERROR);
        }
        // More selectors than can be used are read and dropped, as libbz2 does.
        if (i < kMaxSelectors) p->selector[i] = static_cast<unsigned char>(j);
    }
    if (n_selectors > kMaxSelectors) n_selectors = kMaxSelectors;
    unsigned char pos[kMaxGroups];
    for (uint32_t i = 0; i < n_groups; ++i) pos[i] = static_cast<unsigned char>(i);
    for (uint32_t i = 0; i < n_selectors; ++i) {
        unsigned char k = p->selector[i];
        unsigned char t = pos[k];
        for (; k > 0; --k) pos[k] = pos[k - 1];
        pos[0] = t;
        p->selector[i] = t;
    }

    for (uint32_t t = 0; t < n_groups; ++t) {
        uint32_t curr;
        if (!get_bits(p, 5, &curr)) return false;
        for (int i = 0; i < alpha; ++i) {
            for (;;) {
                if (curr < 1 || curr > kMaxCodeLen) return parse_fail(p, BZ_DATA_ERROR);
                if (!get_bits(p, 1, &v)) return false;
                if (v == 0) break;
                if (!get_bits(p, 1, &v)) return false;
                curr = v == 0 ? curr + 1 : curr - 1;
            }
            p->code_len[t][i] = static_cast<unsigned char>(curr);
        }
        build_group(&p->group[t], p->code_len[t], alpha);
    }

    // MTF/RLE2 symbols; the bytes go to the low 8 bits of tt.
    const int eob = n_in_use + 1;
    unsigned char mtf[256];
    for (int i = 0; i < 256; ++i) mtf[i] = static_cast<unsigned char>(i);
    uint32_t count[256] = {};
    int32_t nblock = 0;
    uint32_t group_no = 0;
    int group_left = 0;
    const huffman_group* g = nullptr;
    // The next symbol, each run of kGroupSize coded by the table its selector
    // names; negative once the decoder has failed.
    auto next_symbol = [&]() -> int {
        if (group_left == 0) {
            if (group_no >= n_selectors) {
                parse_fail(p, BZ_DATA_ERROR);
                return -1;
            }
            g = &p->group[p->selector[group_no++]];
            group_left = kGroupSize;
        }
        --group_left;
        return decode_symbol(p, g);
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
                if (n >= 2 * 1024 * 1024) return parse_fail(p, BZ_DATA_ERROR);
                es += sym == 0 ? n : 2 * n;
                n *= 2;
                sym = next_symbol();
                if (sym < 0) return false;
            } while (sym <= 1);
            have_sym = true;
            const unsigned char uc = seq_to_unseq[mtf[0]];
            if (es > block_max - nblock) return parse_fail(p, BZ_DATA_ERROR);
            count[uc] += static_cast<uint32_t>(es);
            for (int32_t k = 0; k < es; ++k) tt[nblock++] = uc;
            continue;
        }
        if (nblock >= block_max) return parse_fail(p, BZ_DATA_ERROR);
        const int nn = sym - 1;
        const unsigned char front = mtf[nn];
        memmove(mtf + 1, mtf, static_cast<size_t>(nn));
        mtf[0] = front;
        const unsigned char uc = seq_to_unseq[front];
        count[uc]++;
        tt[nblock++] = uc;
    }
    if (static_cast<int32_t>(orig_ptr) >= nblock) return parse_fail(p, BZ_DATA_ERROR);

    // Inverse BWT: each entry's upper 24 bits become the index of the next.
    uint32_t cf[256];
    uint32_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        cf[i] = sum;
        sum += count[i];
    }
    for (int32_t i = 0; i < nblock; ++i) {
        const uint32_t uc = tt[i] & 0xFF;
        const uint32_t j = cf[uc]++;
        tt[j] |= static_cast<uint32_t>(i) << 8;
        if (back != nullptr) back[i] = j | uc << 24;
    }
    out->start = tt[orig_ptr] >> 8;
    out->origin = orig_ptr;
    out->nblock = nblock;
    return true;
}

// The 48-bit magic after a block: another block, or the end of the stream
// with its stored combined CRC in *o_end_crc.
header_kind read_header(block_parser* p, uint32_t* o_end_crc) {
    uint32_t hi, lo;
    if (!get_bits(p, 24, &hi) || !get_bits(p, 24, &lo)) return HEADER_ERROR;
    const uint64_t magic = static_cast<uint64_t>(hi) << 24 | lo;
    if (magic == kBlockMagic) return HEADER_BLOCK;
    if (magic != kEndMagic) {
        parse_fail(p, BZ_DATA_ERROR);
        return HEADER_ERROR;
    }
    return get_bits(p, 32, o_end_crc) ? HEADER_END : HEADER_ERROR;
}

// The walk's next byte, from the block array or from bytes walked before.
struct tt_source {
    const uint32_t* tt;
    uint32_t pos;
    int next() {
        pos = tt[pos];
        const int ch = static_cast<int>(pos & 0xFF);
        pos >>= 8;
        return ch;
    }
};

struct byte_source {
    const unsigned char* bytes;
    uint32_t pos;
    int next() { return bytes[pos++]; }
};

// Writes up to n bytes of the block; the count written. The count symbol
// after four equal bytes is taken with the fourth, so the block is complete
// exactly when its last byte has been written.
template <typename Source>
size_t walk(walk_state* w, Source src, unsigned char* out, size_t n) {
    // Locals, not fields: stores through out may alias any field.
    unsigned char* o = out;
    unsigned char* const end = out + n;
    int32_t left = w->left;
    int run_left = w->run_left, last = w->last, same = w->same;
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
        const int ch = src.next();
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
                run_left = src.next();
                --left;
            }
            same = 0;
        }
    }
    w->pos = src.pos;
    w->left = left;
    w->run_left = run_left;
    w->last = last;
    w->same = same;
    return static_cast<size_t>(o - out);
}

bool walk_done(const walk_state& w) { return w.left == 0 && w.run_left == 0; }

// Bytes [from, to) of the walk, from pos on; where it then stands.
uint32_t walk_forward(const uint32_t* tt, uint32_t pos, unsigned char* bytes, uint32_t from, uint32_t to) {
    for (uint32_t k = from; k < to; ++k) {
        const uint32_t v = tt[pos];
        bytes[k] = static_cast<unsigned char>(v);
        pos = v >> 8;
    }
    return pos;
}

// The block's walk into bytes, one a symbol (before the runs are expanded).
// Each step waits for the load of the last, so with the links back the walk
// goes from both ends at once, the first half forwards from start and the
// second backwards from origin, two chains of loads side by side. Where the
// two halves do not meet (a damaged block), the second half is walked again
// forwards, so the bytes are always those of the walk from start.
void walk_block(const uint32_t* tt, const uint32_t* back, const parsed_block& b, unsigned char* bytes) {
    const uint32_t n = static_cast<uint32_t>(b.nblock);
    const uint32_t half = back != nullptr ? n / 2 : 0;  // the bytes walked backwards
    uint32_t pos = b.start;
    uint32_t q = b.origin;
    for (uint32_t k = 0; k < half; ++k) {
        const uint32_t v = tt[pos];
        const uint32_t u = back[q];
        bytes[k] = static_cast<unsigned char>(v);
        bytes[n - 1 - k] = static_cast<unsigned char>(u >> 24);
        pos = v >> 8;
        q = u & 0xFFFFFF;
    }
    pos = walk_forward(tt, pos, bytes, half, n - half);
    // They meet where the step after the backward chain's last is where the
    // forward one stands.
    if (half != 0 && tt[q] >> 8 != pos) walk_forward(tt, pos, bytes, n - half, n);
}

// What follows at the parser's position, a block read into tt (and back).
void read_part(block_parser* p, uint32_t* tt, uint32_t* back, int32_t block_max, next_part* out) {
    out->kind = read_header(p, &out->end_crc);
    if (out->kind == HEADER_BLOCK && !read_block(p, tt, back, block_max, &out->block)) out->kind = HEADER_ERROR;
    out->status = p->status;
}

// The lookahead's job: what follows job_pos and, for a block, the block
// walked into the job's bytes and its CRC taken, so that the thread writing
// the output out takes neither.
void look_ahead(lookahead* a) {
    a->parser.status = BZ_OK;
    seek_bits(&a->parser.br, a->job_pos);
    read_part(&a->parser, a->tt, nullptr, a->block_max, &a->part);
    if (a->part.kind != HEADER_BLOCK) return;
    a->end_pos = bit_position(&a->parser.br);
    unsigned char* bytes = a->bytes[a->slot];
    walk_block(a->tt, nullptr, a->part.block, bytes);
    unsigned char piece[16 * 1024];
    walk_state w = {0, a->part.block.nblock, 0, -1, 0};
    uint32_t crc = 0xFFFFFFFFu;
    while (!walk_done(w)) {
        const size_t k = walk(&w, byte_source{bytes, w.pos}, piece, sizeof piece);
        crc = bz2_crc_update(crc, piece, k);
    }
    a->crc = crc;
}

void* lookahead_main(void* arg) {
    lookahead* a = static_cast<lookahead*>(arg);
    pthread_mutex_lock(&a->w.lock);
    for (;;) {
        while (!a->w.stop && !a->job) pthread_cond_wait(&a->w.changed, &a->w.lock);
        if (a->w.stop) break;
        pthread_mutex_unlock(&a->w.lock);
        look_ahead(a);
        pthread_mutex_lock(&a->w.lock);
        a->job = false;
        a->done = true;
        pthread_cond_broadcast(&a->w.changed);
    }
    pthread_mutex_unlock(&a->w.lock);
    return nullptr;
}

void free_lookahead(lookahead* a) {
    free(a->tt);
    free(a->bytes[0]);
    free(a->bytes[1]);
    free(a);
}

// The lookahead thread, or null where it cannot be had (no room, no thread):
// the decoder then reads every block itself.
lookahead* start_lookahead(int fd, int32_t block_max) {
    lookahead* a = static_cast<lookahead*>(calloc(1, sizeof(lookahead)));
    if (a == nullptr) return nullptr;
    a->block_max = block_max;
    a->parser.br.fd = fd;
    // Pages of these are taken only as a block uses them.
    a->tt = static_cast<uint32_t*>(malloc(static_cast<size_t>(block_max) * sizeof(uint32_t)));
    for (unsigned char*& b : a->bytes) b = static_cast<unsigned char*>(malloc(static_cast<size_t>(block_max)));
    if (a->tt == nullptr || a->bytes[0] == nullptr || a->bytes[1] == nullptr ||
        !worker_start(&a->w, lookahead_main, a)) {
        free_lookahead(a);
        return nullptr;
    }
    return a;
}

void stop_lookahead(lookahead* a) {
    worker_stop(&a->w);
    free_lookahead(a);
}

bool fail(bz2_decoder* d, int code) {
    d->status = code;
    d->state = STREAM_DONE;
    return false;
}

// The stream's end: its combined CRC checked.
bool end_stream(bz2_decoder* d, uint32_t stored) {
    if (stored != d->combined_crc) return fail(d, BZ_DATA_ERROR);
    d->status = BZ_STREAM_END;
    d->state = STREAM_DONE;
    return false;
}

// Goes on with what was read after the last block: the block written out
// (from tt, or from the bytes of its walk from both ends, or from the
// lookahead's bytes with the CRC it took), the end, or the failure.
bool begin_part(bz2_decoder* d, const next_part& part, const unsigned char* bytes, uint32_t crc) {
    if (part.kind == HEADER_ERROR) return fail(d, part.status);
    if (part.kind == HEADER_END) return end_stream(d, part.end_crc);
    d->crc_known = bytes != nullptr;
    d->crc = bytes != nullptr ? crc : 0xFFFFFFFFu;
    if (bytes == nullptr && d->back != nullptr) {
        walk_block(d->tt, d->back, part.block, d->walked);
        bytes = d->walked;
    }
    d->bytes = bytes;
    d->w = {bytes != nullptr ? 0 : part.block.start, part.block.nblock, 0, -1, 0};
    d->stored_crc = part.block.stored_crc;
    d->state = BLOCK_OUTPUT;
    return true;
}

// The block arrays once the block size is known: the shared ones, with bytes
// of its own to walk into, where their room allows (five bytes a symbol);
// else an array of its own.
bool take_arrays(bz2_decoder* d) {
    const size_t block = static_cast<size_t>(d->block_max);
    const bz2_shared_arrays* s = d->shared;
    if (s != nullptr && s->room >= 5 * block) {
        d->walked = static_cast<unsigned char*>(malloc(block));
        d->tt = s->tt;
        d->back = s->back;
        return d->walked != nullptr;
    }
    d->shared = nullptr;
    d->tt = static_cast<uint32_t*>(malloc(block * sizeof(uint32_t)));
    return d->tt != nullptr;
}

// Hands the lookahead the bits after the block just read, when there is
// room for it.
void hand_on(bz2_decoder* d) {
    if (d->ahead == nullptr) {
        if (d->ahead_budget < static_cast<size_t>(d->block_max) * 6) return;
        d->ahead = start_lookahead(d->parser.br.fd, d->block_max);
        d->ahead_budget = 0;
        if (d->ahead == nullptr) return;
    }
    lookahead* a = d->ahead;
    pthread_mutex_lock(&a->w.lock);
    a->job_pos = bit_position(&d->parser.br);
    a->slot ^= 1;
    a->job = true;
    pthread_cond_broadcast(&a->w.changed);
    pthread_mutex_unlock(&a->w.lock);
    d->ahead_pending = true;
}

// What follows, read into the decoder's own block array; a block is handed on.
void read_own(bz2_decoder* d, next_part* out) {
    read_part(&d->parser, d->tt, d->back, d->block_max, out);
    if (out->kind == HEADER_BLOCK) hand_on(d);
}

// The block the lookahead read after the last one written out, once ready.
// The block after it is read at once, while this one is written out, so
// that the lookahead goes on to the next.
bool take_lookahead(bz2_decoder* d) {
    lookahead* a = d->ahead;
    pthread_mutex_lock(&a->w.lock);
    while (!a->done) pthread_cond_wait(&a->w.changed, &a->w.lock);
    a->done = false;
    pthread_mutex_unlock(&a->w.lock);
    d->ahead_pending = false;
    const next_part part = a->part;
    const unsigned char* bytes = a->bytes[a->slot];
    const uint32_t crc = a->crc;
    if (part.kind == HEADER_BLOCK) {
        seek_bits(&d->parser.br, a->end_pos);
        read_own(d, &d->held_part);
        d->held = true;
    }
    return begin_part(d, part, bytes, crc);
}

// The stream header, or what follows the last block: a block is read, or
// the stream ends (its combined CRC checked).
bool next_block(bz2_decoder* d) {
    if (d->held) {
        d->held = false;
        return begin_part(d, d->held_part, nullptr, 0);
    }
    if (d->ahead_pending) return take_lookahead(d);
    block_parser* p = &d->parser;
    if (d->state == STREAM_HEADER) {
        uint32_t v;
        if (!get_bits(p, 24, &v)) return fail(d, p->status);
        if (v != 0x425A68u) return fail(d, BZ_DATA_ERROR_MAGIC);  // "BZh"
        if (!get_bits(p, 8, &v)) return fail(d, p->status);
        if (v < '1' || v > '9') return fail(d, BZ_DATA_ERROR_MAGIC);
        d->block_max = static_cast<int32_t>(v - '0') * 100000;
        if (!take_arrays(d)) return fail(d, BZ_MEM_ERROR);
        d->state = BLOCK_HEADER;
    }
    next_part part;
    read_own(d, &part);
    return begin_part(d, part, nullptr, 0);
}

}  // namespace

bz2_shared_arrays* bz2_shared_arrays_new(size_t room_bytes) {
    if (room_bytes < 5 * kMinBlock) return nullptr;  // no stream could use them
    bz2_shared_arrays* s = static_cast<bz2_shared_arrays*>(malloc(sizeof(bz2_shared_arrays)));
    if (s == nullptr) return nullptr;
    s->room = room_bytes;
    // Pages of these are taken only as blocks use them.
    s->tt = static_cast<uint32_t*>(malloc(kMaxBlock * sizeof(uint32_t)));
    s->back = static_cast<uint32_t*>(malloc(kMaxBlock * sizeof(uint32_t)));
    if (s->tt == nullptr || s->back == nullptr) {
        bz2_shared_arrays_free(s);
        return nullptr;
    }
    return s;
}

void bz2_shared_arrays_free(bz2_shared_arrays* s) {
    if (s == nullptr) return;
    free(s->tt);
    free(s->back);
    free(s);
}

bz2_decoder* bz2_decoder_open(int fd, size_t ahead_bytes, bz2_shared_arrays* shared) {
    bz2_decoder* d = static_cast<bz2_decoder*>(malloc(sizeof(bz2_decoder)));
    if (d == nullptr) return nullptr;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    reader_at(&d->parser.br, fd, at < 0 ? 0 : at);
    d->parser.status = BZ_OK;
    d->state = STREAM_HEADER;
    d->status = BZ_OK;
    d->tt = nullptr;
    d->bytes = nullptr;
    d->combined_crc = 0;
    d->back = nullptr;
    d->walked = nullptr;
    d->shared = shared;
    // A block the decoder reads while the lookahead's is written out would
    // stay in the shared arrays: with them, no lookahead.
    d->ahead_budget = shared != nullptr ? 0 : ahead_bytes;
    d->ahead = nullptr;
    d->ahead_pending = false;
    d->held = false;
    return d;
}

void bz2_decoder_close(bz2_decoder* d) {
    if (d == nullptr) return;
    if (d->ahead != nullptr) stop_lookahead(d->ahead);
    if (d->shared == nullptr) free(d->tt);
    free(d->walked);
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
        const size_t k = d->bytes != nullptr ? walk(&d->w, byte_source{d->bytes, d->w.pos}, out + done, n - done)
                                             : walk(&d->w, tt_source{d->tt, d->w.pos}, out + done, n - done);
        if (!d->crc_known) d->crc = bz2_crc_update(d->crc, out + done, k);
        done += k;
        if (walk_done(d->w)) {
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
