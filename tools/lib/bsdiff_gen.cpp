#include "bsdiff_gen.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "bz_compress.h"

namespace pack {

namespace {

// Matches shorter than this take the first candidate; for longer ones up to
// kNearSpan neighbours on each side are compared.
constexpr int64_t kNearMinLen = 8;
constexpr int64_t kNearSpan = 16;

struct Control {
    int64_t diff_len;
    int64_t extra_len;
    int64_t seek;
};

void put_patch_int(unsigned char* p, int64_t v) {
    uint64_t mag = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(mag >> (8 * i));
    if (v < 0) p[7] |= 0x80;
}

// Length of the common prefix of a and b, at most n, from byte `from` on
// (the bytes before it are known equal); eight bytes per step.
inline int64_t common_prefix(const unsigned char* a, const unsigned char* b, int64_t n, int64_t from = 0) {
    int64_t i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return i + (__builtin_clzll(x ^ y) >> 3);
#else
            return i + (__builtin_ctzll(x ^ y) >> 3);
#endif
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Suffix array of the old file with, for every first two bytes, the range of
// suffixes that start with them; the search then bisects a short range.
struct OldIndex {
    const unsigned char* old;
    int64_t size;
    std::unique_ptr<saidx_t[]> sa;  // not value-initialised: divsufsort writes every entry
    std::vector<saidx_t> bucket;    // 65537 starts; suffixes of length 1 sort first in theirs

    OldIndex(const unsigned char* o, int64_t n) : old(o), size(n), sa(new saidx_t[static_cast<size_t>(n)]) {
        if (n > 0 && divsufsort(o, sa.get(), static_cast<saidx_t>(n)) != 0)
            throw std::runtime_error("suffix sorting failed");
        // Counted into the slot after each key, then summed into starts.
        bucket.assign(65537, 0);
        for (int64_t i = 0; i + 1 < n; ++i) ++bucket[((static_cast<size_t>(o[i]) << 8) | o[i + 1]) + 1];
        // The one-byte suffix old[n-1] sorts before every two-byte key it prefixes.
        saidx_t pos = 0;
        for (size_t k = 0; k < 65536; ++k) {
            if (n > 0 && k == (static_cast<size_t>(o[n - 1]) << 8)) ++pos;
            saidx_t count = bucket[k + 1];
            bucket[k] = pos;
            pos += count;
        }
        bucket[65536] = pos;
    }

    int64_t lcp_at(int64_t x, const unsigned char* nb, int64_t nlen, int64_t from) const {
        int64_t off = sa[static_cast<size_t>(x)];
        return common_prefix(old + off, nb, std::min(size - off, nlen), from);
    }

    // Longest match of nb among the suffixes in sa[st..en]; *at is its index.
    // Every suffix between two others shares the shorter of their common
    // prefixes with nb, so each comparison starts past those bytes. The
    // bisection keeps the bsdiff 4.x rule: a suffix that is a prefix of nb
    // goes to the upper side.
    int64_t bisect(const unsigned char* nb, int64_t nlen, int64_t st, int64_t en, int64_t* pos, int64_t* at) const {
        int64_t lcp_st = lcp_at(st, nb, nlen, 0);
        int64_t lcp_en = st == en ? lcp_st : lcp_at(en, nb, nlen, 0);
        while (en - st >= 2) {
            int64_t x = st + (en - st) / 2;
            int64_t off = sa[static_cast<size_t>(x)];
            int64_t n = std::min(size - off, nlen);
            int64_t l = common_prefix(old + off, nb, n, std::min(lcp_st, lcp_en));
            if (l < n && old[off + l] < nb[l]) {
                st = x;
                lcp_st = l;
            } else {
                en = x;
                lcp_en = l;
            }
        }
        if (lcp_st > lcp_en) {
            *pos = sa[static_cast<size_t>(st)];
            *at = st;
            return lcp_st;
        }
        *pos = sa[static_cast<size_t>(en)];
        *at = en;
        return lcp_en;
    }

    // Longest match of nb. Among the equally long matches beside it in the
    // suffix array, take the one nearest `near`, the old position that keeps
    // the current alignment: the diff bytes after it then stay zero longer.
    int64_t search(const unsigned char* nb, int64_t nlen, int64_t near, int64_t* pos) const {
        int64_t at = 0, len;
        size_t k = nlen >= 2 ? (static_cast<size_t>(nb[0]) << 8) | nb[1] : 0;
        if (nlen >= 2 && bucket[k + 1] > bucket[k])
            len = bisect(nb, nlen, bucket[k], bucket[k + 1] - 1, pos, &at);
        else
            len = bisect(nb, nlen, 0, size - 1, pos, &at);
        if (len < kNearMinLen || *pos == near) return len;
        int64_t best = *pos, best_dist = std::llabs(*pos - near);
        for (int64_t dir = -1; dir <= 1; dir += 2) {
            for (int64_t j = at + dir, n = 0; j >= 0 && j < size && n < kNearSpan; j += dir, ++n) {
                int64_t off = sa[static_cast<size_t>(j)];
                if (size - off < len || common_prefix(old + off, nb, len) != len) break;
                if (std::llabs(off - near) < best_dist) {
                    best_dist = std::llabs(off - near);
                    best = off;
                }
            }
        }
        *pos = best;
        return len;
    }
};

// The bsdiff 4.x scan: for each new position find the longest old match, take
// it when it beats the current alignment by more than 8 bytes, and split the
// gap between matches into an approximate (diff) part and an extra part.
std::vector<Control> scan_controls(const OldIndex& idx, const unsigned char* nb, int64_t new_size) {
    const unsigned char* old = idx.old;
    const int64_t old_size = idx.size;
    std::vector<Control> ctrl;
    int64_t scan = 0, len = 0, pos = 0, last_scan = 0, last_pos = 0, last_offset = 0;
    while (scan < new_size) {
        int64_t old_score = 0;
        int64_t scsc = scan += len;
        // The match found at the previous position, one byte on: while it
        // lasts it stands in for a new search (a longer match starting inside
        // it is found once it runs out).
        int64_t next_len = 0, next_pos = 0;
        for (; scan < new_size; ++scan) {
            if (next_len > 0) {
                len = next_len;
                pos = next_pos;
            } else {
                len = idx.search(nb + scan, new_size - scan, scan + last_offset, &pos);
            }
            for (; scsc < scan + len; ++scsc)
                if (scsc + last_offset < old_size && old[scsc + last_offset] == nb[scsc]) ++old_score;
            if ((len == old_score && len != 0) || len > old_score + 8) break;
            if (scan + last_offset < old_size && old[scan + last_offset] == nb[scan]) --old_score;
            next_len = len - 1;
            next_pos = pos + 1;
        }
        if (len == old_score && scan != new_size) continue;

        int64_t s = 0, sf = 0, lenf = 0;
        for (int64_t i = 0; last_scan + i < scan && last_pos + i < old_size;) {
            if (old[last_pos + i] == nb[last_scan + i]) ++s;
            ++i;
            if (s * 2 - i > sf * 2 - lenf) {
                sf = s;
                lenf = i;
            }
        }
        int64_t lenb = 0;
        if (scan < new_size) {
            int64_t sb = 0;
            s = 0;
            for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
                if (old[pos - i] == nb[scan - i]) ++s;
                if (s * 2 - i > sb * 2 - lenb) {
                    sb = s;
                    lenb = i;
                }
            }
        }
        if (last_scan + lenf > scan - lenb) {
            int64_t overlap = (last_scan + lenf) - (scan - lenb);
            int64_t ss = 0, lens = 0;
            s = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (nb[last_scan + lenf - overlap + i] == old[last_pos + lenf - overlap + i]) ++s;
                if (nb[scan - lenb + i] == old[pos - lenb + i]) --s;
                if (s > ss) {
                    ss = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        ctrl.push_back({lenf, (scan - lenb) - (last_scan + lenf), (pos - lenb) - (last_pos + lenf)});
        last_scan = scan - lenb;
        last_pos = pos - lenb;
        last_offset = pos - scan;
    }
    return ctrl;
}

}  // namespace

std::vector<unsigned char> bsdiff_make(const unsigned char* old_bytes, size_t old_size,
                                       const unsigned char* new_bytes, size_t new_size,
                                       const BsdiffOptions& options) {
    if (old_size > 0x7fffffffu || new_size > 0x7fffffffu)
        throw std::runtime_error("file too large for a BSDIFF40 patch on the device (2 GiB)");
    const int64_t osz = static_cast<int64_t>(old_size), nsz = static_cast<int64_t>(new_size);

    std::vector<Control> ctrl;
    if (osz == 0) {
        if (nsz > 0) ctrl.push_back({0, nsz, 0});
    } else {
        OldIndex idx(old_bytes, osz);
        ctrl = scan_controls(idx, new_bytes, nsz);
    }  // the suffix array is gone before the streams are built
    if (options.progress) options.progress(new_size, new_size);

    int64_t diff_total = 0, extra_total = 0;
    for (const Control& c : ctrl) {
        diff_total += c.diff_len;
        extra_total += c.extra_len;
    }
    std::vector<unsigned char> ctrl_raw(ctrl.size() * 24);
    std::vector<unsigned char> diff(static_cast<size_t>(diff_total)), extra(static_cast<size_t>(extra_total));
    int64_t np = 0, op = 0, dp = 0, ep = 0;
    for (size_t k = 0; k < ctrl.size(); ++k) {
        const Control& c = ctrl[k];
        for (int64_t i = 0; i < c.diff_len; ++i)
            diff[static_cast<size_t>(dp + i)] = static_cast<unsigned char>(new_bytes[np + i] - old_bytes[op + i]);
        dp += c.diff_len;
        np += c.diff_len;
        op += c.diff_len;
        if (c.extra_len > 0) std::memcpy(extra.data() + ep, new_bytes + np, static_cast<size_t>(c.extra_len));
        ep += c.extra_len;
        np += c.extra_len;
        op += c.seek;
        put_patch_int(&ctrl_raw[k * 24], c.diff_len);
        put_patch_int(&ctrl_raw[k * 24 + 8], c.extra_len);
        put_patch_int(&ctrl_raw[k * 24 + 16], c.seek);
    }
    ctrl.clear();
    ctrl.shrink_to_fit();

    std::vector<unsigned char> bz_ctrl = bz_compress(ctrl_raw.data(), ctrl_raw.size());
    std::vector<unsigned char> bz_diff = bz_compress(diff.data(), diff.size());
    diff = {};
    std::vector<unsigned char> bz_extra = bz_compress(extra.data(), extra.size());
    extra = {};

    std::vector<unsigned char> patch(32 + bz_ctrl.size() + bz_diff.size() + bz_extra.size());
    std::memcpy(patch.data(), "BSDIFF40", 8);
    put_patch_int(&patch[8], static_cast<int64_t>(bz_ctrl.size()));
    put_patch_int(&patch[16], static_cast<int64_t>(bz_diff.size()));
    put_patch_int(&patch[24], nsz);
    unsigned char* p = patch.data() + 32;
    for (const auto* part : {&bz_ctrl, &bz_diff, &bz_extra}) {
        if (!part->empty()) std::memcpy(p, part->data(), part->size());
        p += part->size();
    }
    return patch;
}

}  // namespace pack
