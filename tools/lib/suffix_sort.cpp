#include "suffix_sort.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <memory>
#include <parallel/algorithm>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "parallel.h"

namespace pack {

namespace {

static_assert(std::is_same<saidx_t, int32_t>::value, "libdivsufsort built for 32-bit indexes");

// Suffixes are first grouped by this many bytes: the two of their bucket and
// three more, which with the length mark and a 31-bit position fit 64 bits.
constexpr int64_t kHeadBytes = 5;

// Bytes 2..4 of the suffix (zeros past the end) above its length capped at
// 6: a suffix that ends within its first five bytes sorts before every
// longer one that shares them, and two such suffixes never tie.
inline uint32_t head_key(const unsigned char* b, int64_t n, int64_t i) {
    int64_t left = n - i;
    uint32_t k = 0;
    for (int64_t j = 2; j < kHeadBytes; ++j) k = (k << 8) | (j < left ? b[i + j] : 0);
    return (k << 3) | static_cast<uint32_t>(std::min<int64_t>(left, kHeadBytes + 1));
}

// A run of sa whose suffixes agree on at least their first `depth` bytes,
// still unsorted. Each member is longer than `depth`.
struct Group {
    uint32_t start, len, depth;
};

// Inside a run of one byte, a suffix's order follows from the run's length
// left (r) and whether the byte after the run is below the run's byte: those
// followed by a lower byte (or the end, first) in increasing r, then those
// followed by a higher one in decreasing r. Suffixes that tie share r bytes
// and are ordered by the suffix r bytes on. Runs of 2^29 or more are left
// to the doubling.
constexpr uint32_t kRunMax = uint32_t{1} << 29;
inline uint32_t run_key(uint32_t r, bool up, bool at_end) {
    return up ? (uint32_t{1} << 31) - r : 2 * r + (at_end ? 0 : 1);
}
inline uint32_t run_of_key(uint32_t key) {
    return key >= (uint32_t{1} << 30) ? (uint32_t{1} << 31) - key : key / 2;
}

// Groups at least this large are sorted by all threads together.
bool is_large(uint64_t len, uint64_t total, unsigned threads) {
    return len >= (uint64_t{1} << 20) && len * threads * 2 >= total;
}

// tmp[j] holds the sort key of sa[j] above sa[j]; once a group is sorted,
// ranks and new groups come from the positions where the key changes. For
// the positions [a, b) of group [gs, ge) (whose ranks are all gs): each
// gets its part's first index as its rank, and every part of two or more
// that starts in [a, b) is kept, with depth_of(its key) as its depth.
template <class DepthOf>
void split(const uint64_t* tmp, const int32_t* sa, uint32_t* rank, uint32_t gs, uint32_t ge, uint32_t a, uint32_t b,
           const DepthOf& depth_of, std::vector<Group>& out) {
    if (a >= b) return;
    auto key = [&](uint32_t j) { return tmp[j] >> 32; };
    uint32_t g = a;
    while (g > gs && key(g - 1) == key(a)) --g;
    for (uint32_t j = a; j < b;) {
        uint32_t e = j + 1;
        while (e < ge && key(e) == key(j)) ++e;
        // The first part keeps the group's rank.
        if (g != gs)
            for (uint32_t k = j; k < std::min(e, b); ++k) rank[static_cast<uint32_t>(sa[k])] = g;
        if (g >= a && e - g > 1) out.push_back({g, e - g, depth_of(static_cast<uint32_t>(key(g)))});
        j = g = e;
    }
}

// t[0..len) in the order of their keys (the upper halves), equal keys in
// the order they came: least significant digits first, over the bits in
// which the keys differ.
void sort_by_key(uint64_t* t, uint32_t len, std::vector<uint64_t>& scratch) {
    if (len < 256) {
        std::sort(t, t + len);
        return;
    }
    uint64_t lo = t[0] >> 32, hi = lo;
    for (uint32_t j = 1; j < len; ++j) {
        lo = std::min(lo, t[j] >> 32);
        hi = std::max(hi, t[j] >> 32);
    }
    if (hi == lo) return;
    constexpr unsigned kDigit = 11;
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(hi - lo));
    scratch.resize(len);
    uint64_t* from = t;
    uint64_t* to = scratch.data();
    uint32_t count[1u << kDigit];
    for (unsigned shift = 0; shift < bits; shift += kDigit) {
        auto digit = [&](uint64_t v) { return static_cast<uint32_t>((((v >> 32) - lo) >> shift) & ((1u << kDigit) - 1)); };
        std::fill(std::begin(count), std::end(count), 0u);
        for (uint32_t j = 0; j < len; ++j) ++count[digit(from[j])];
        uint32_t sum = 0;
        for (uint32_t& c : count) {
            uint32_t x = c;
            c = sum;
            sum += x;
        }
        for (uint32_t j = 0; j < len; ++j) to[count[digit(from[j])]++] = from[j];
        std::swap(from, to);
    }
    if (from != t) std::copy(from, from + len, t);
}

constexpr uint32_t kGatherAhead = 16;

// One refinement: every group sorted by key_of(position, group) (below
// 2^32), then split where the key changes; a part's depth is
// depth_of(group, key). Small groups are jobs of about equal total size; a
// large one is gathered, sorted and split by all threads. With key_of null,
// tmp already holds the keys.
template <class KeyOf, class DepthOf>
std::vector<Group> refine(std::vector<Group> groups, int32_t* sa, uint32_t* rank, uint64_t* tmp,
                          unsigned threads, const KeyOf* key_of, const DepthOf& depth_of) {
    uint64_t total = 0;
    for (const Group& g : groups) total += g.len;
    uint64_t target = std::max<uint64_t>(total / (uint64_t{threads} * 16), 4096);
    std::vector<std::pair<size_t, size_t>> small;  // runs of small groups, one job each
    std::vector<size_t> large;
    for (size_t i = 0; i < groups.size();) {
        if (is_large(groups[i].len, total, threads)) {
            large.push_back(i++);
            continue;
        }
        size_t j = i;
        uint64_t acc = 0;
        while (j < groups.size() && acc < target && !is_large(groups[j].len, total, threads)) acc += groups[j++].len;
        small.emplace_back(i, j);
        i = j;
    }
    auto gather = [&](const Group& g, uint32_t a, uint32_t b) {
        if (!key_of) return;
        for (uint32_t j = a; j < b; ++j) {
            // The keys are read at random: fetched a few members ahead.
            if (j + kGatherAhead < b) __builtin_prefetch(key_of->where(static_cast<uint32_t>(sa[j + kGatherAhead]), g));
            uint32_t at = static_cast<uint32_t>(sa[j]);
            tmp[j] = (uint64_t{(*key_of)(at, g)} << 32) | at;
        }
    };
    auto put_back = [&](uint32_t a, uint32_t b) {
        for (uint32_t j = a; j < b; ++j) sa[j] = static_cast<int32_t>(static_cast<uint32_t>(tmp[j]));
    };
    // A large group in slices, one job each.
    const uint32_t slices = threads * 4;
    auto sliced = [&](const Group& g, const std::function<void(size_t, uint32_t, uint32_t)>& job) {
        uint32_t step = (g.len + slices - 1) / slices;
        run_parallel(slices, threads, [&](size_t k) {
            uint32_t a = g.start + std::min(g.len, static_cast<uint32_t>(k) * step);
            job(k, a, std::min(g.start + g.len, a + step));
        });
    };
    // The keys are only read until every group is sorted.
    run_parallel(small.size(), threads, [&](size_t c) {
        std::vector<uint64_t> scratch;
        for (size_t gi = small[c].first; gi < small[c].second; ++gi) {
            uint32_t a = groups[gi].start, b = a + groups[gi].len;
            gather(groups[gi], a, b);
            sort_by_key(tmp + a, b - a, scratch);
            put_back(a, b);
        }
    });
    for (size_t gi : large) {
        const Group& g = groups[gi];
        sliced(g, [&](size_t, uint32_t a, uint32_t b) { gather(g, a, b); });
        __gnu_parallel::sort(tmp + g.start, tmp + g.start + g.len,
                             __gnu_parallel::default_parallel_tag(static_cast<int>(threads)));
        sliced(g, [&](size_t, uint32_t a, uint32_t b) { put_back(a, b); });
    }
    std::vector<std::vector<Group>> found(small.size() + large.size() * slices);
    run_parallel(small.size(), threads, [&](size_t c) {
        for (size_t gi = small[c].first; gi < small[c].second; ++gi) {
            uint32_t a = groups[gi].start, b = a + groups[gi].len;
            const Group& g = groups[gi];
            split(tmp, sa, rank, a, b, a, b, [&](uint32_t key) { return depth_of(g, key); }, found[c]);
        }
    });
    for (size_t l = 0; l < large.size(); ++l) {
        const Group& g = groups[large[l]];
        sliced(g, [&](size_t k, uint32_t a, uint32_t b) {
            split(tmp, sa, rank, g.start, g.start + g.len, a, b, [&](uint32_t key) { return depth_of(g, key); },
                  found[small.size() + l * slices + k]);
        });
    }
    std::vector<Group>().swap(groups);
    size_t parts = 0;
    for (const std::vector<Group>& f : found) parts += f.size();
    std::vector<Group> next;
    next.reserve(parts);
    for (std::vector<Group>& f : found) {
        next.insert(next.end(), f.begin(), f.end());
        std::vector<Group>().swap(f);  // the parts are held once, not twice
    }
    return next;
}

// The groups of suffixes that start with five equal bytes (one per byte
// value), ordered by their runs (run_key) in one step instead of a doubling
// round per factor two of the run's length. Returns the groups split from
// them.
std::vector<Group> sort_runs(const unsigned char* b, int64_t n, std::vector<Group> runs, int32_t* sa,
                             uint32_t* rank, uint64_t* tmp, unsigned threads) {
    uint32_t cursor[256];
    bool has[256] = {};
    for (const Group& g : runs) {
        unsigned char c = b[sa[g.start]];
        has[c] = true;
        cursor[c] = g.start;
    }
    // Every suffix with five or more bytes of its run left (but the five-byte
    // suffix at the end, alone in its group) is a member of its byte's group.
    // Each thread takes the runs that start in a slice of the file: it counts
    // their members, then places them after the earlier slices' ones.
    size_t parts = threads;
    int64_t part_len = (n + static_cast<int64_t>(parts) - 1) / static_cast<int64_t>(parts);
    std::vector<std::array<uint32_t, 256>> count(parts);
    std::vector<char> too_long(parts, 0);
    auto each_run = [&](size_t s, const std::function<void(uint32_t, uint32_t)>& at) {
        int64_t i = static_cast<int64_t>(s) * part_len, to = std::min(n, i + part_len);
        while (i > 0 && i < to && b[i] == b[i - 1]) ++i;
        while (i < to) {
            int64_t e = i + 1;
            while (e < n && b[e] == b[i]) ++e;
            if (e - i >= kHeadBytes && has[b[i]]) at(static_cast<uint32_t>(i), static_cast<uint32_t>(e));
            i = e;
        }
    };
    run_parallel(parts, threads, [&](size_t s) {
        count[s].fill(0);
        each_run(s, [&](uint32_t from, uint32_t end) {
            if (end - from >= kRunMax) too_long[s] = 1;
            count[s][b[from]] += end - from - static_cast<uint32_t>(end == n ? kHeadBytes : kHeadBytes - 1);
        });
    });
    if (std::count(too_long.begin(), too_long.end(), 1) != 0) return runs;
    for (size_t s = 0; s < parts; ++s)
        for (unsigned c = 0; c < 256; ++c) {
            uint32_t k = count[s][c];
            count[s][c] = cursor[c];
            cursor[c] += k;
        }
    for (const Group& g : runs)
        if (cursor[b[sa[g.start]]] != g.start + g.len) throw std::logic_error("run members miscounted");
    run_parallel(parts, threads, [&](size_t s) {
        each_run(s, [&](uint32_t from, uint32_t end) {
            unsigned char c = b[from];
            bool at_end = end == n, up = !at_end && b[end] > c;
            for (uint32_t p = from; end - p > (at_end ? kHeadBytes : kHeadBytes - 1); ++p)
                tmp[count[s][c]++] = (uint64_t{run_key(end - p, up, at_end)} << 32) | p;
        });
    });
    struct Prefilled {
        uint32_t operator()(uint32_t, const Group&) const { return 0; }
        const void* where(uint32_t, const Group&) const { return nullptr; }
    };
    return refine(std::move(runs), sa, rank, tmp, threads, static_cast<const Prefilled*>(nullptr),
                  [](const Group&, uint32_t key) { return run_of_key(key); });
}

// Prefix doubling: once a group's suffixes are known to share their first
// `depth` bytes, sorting it by the rank of the suffix `depth` bytes on orders
// them by as many bytes more as that rank's group shares. rank[i] is the
// first index of i's group; a group's members all run past i + depth, since
// a suffix that ends within a group's depth is alone in it.
void doubling_sort(const unsigned char* b, int64_t n, int32_t* sa, unsigned threads) {
    std::unique_ptr<uint32_t[]> rank(new uint32_t[static_cast<size_t>(n)]);
    std::unique_ptr<uint64_t[]> tmp(new uint64_t[static_cast<size_t>(n)]);

    // Counting sort by the first two bytes (zero past the end), each thread
    // counting a slice. A bucket of two equal bytes c is three: the suffixes
    // below c^5, those that start with it (and run past it) and those above;
    // the middle ones skip the sort by bytes 2..4 and go to sort_runs.
    constexpr size_t kBuckets = 3 * 65536;
    auto bucket_of = [&](int64_t i) {
        size_t two = (static_cast<size_t>(b[i]) << 8) | (i + 1 < n ? b[i + 1] : 0);
        if ((two >> 8) != (two & 255)) return 3 * two;
        uint32_t key = head_key(b, n, i), run = (((b[i] * 0x10101u) << 3) | (kHeadBytes + 1));
        return 3 * two + (key < run ? 0 : key == run ? 1 : 2);
    };
    size_t parts = threads;
    int64_t part_len = (n + static_cast<int64_t>(parts) - 1) / static_cast<int64_t>(parts);
    std::vector<std::vector<uint32_t>> count(parts, std::vector<uint32_t>(kBuckets, 0));
    run_parallel(parts, threads, [&](size_t s) {
        int64_t from = static_cast<int64_t>(s) * part_len, to = std::min(n, from + part_len);
        for (int64_t i = from; i < to; ++i) ++count[s][bucket_of(i)];
    });
    std::vector<Group> groups, runs;
    std::vector<uint32_t> bucket_start(kBuckets);
    uint32_t pos = 0;
    for (size_t k = 0; k < kBuckets; ++k) {
        uint32_t start = bucket_start[k] = pos;
        for (size_t s = 0; s < parts; ++s) {
            uint32_t c = count[s][k];
            count[s][k] = pos;
            pos += c;
        }
        if (pos == start) continue;
        if (k % 3 == 1 && (k / 3) >> 8 == (k / 3 & 255))
            runs.push_back({start, pos - start, static_cast<uint32_t>(kHeadBytes)});
        else
            groups.push_back({start, pos - start, 2});
    }
    run_parallel(parts, threads, [&](size_t s) {
        int64_t from = static_cast<int64_t>(s) * part_len, to = std::min(n, from + part_len);
        for (int64_t i = from; i < to; ++i) {
            size_t k = bucket_of(i);
            sa[count[s][k]++] = static_cast<int32_t>(i);
            rank[static_cast<size_t>(i)] = bucket_start[k];
        }
    });
    count.clear();

    struct Head {
        const unsigned char* b;
        int64_t n;
        uint32_t operator()(uint32_t at, const Group&) const { return head_key(b, n, at); }
        const void* where(uint32_t at, const Group&) const { return b + at; }
    } head{b, n};
    groups = refine(std::move(groups), sa, rank.get(), tmp.get(), threads, &head,
                    [](const Group&, uint32_t) { return static_cast<uint32_t>(kHeadBytes); });
    runs = sort_runs(b, n, std::move(runs), sa, rank.get(), tmp.get(), threads);
    groups.insert(groups.end(), runs.begin(), runs.end());
    struct Next {
        const uint32_t* rank;
        uint32_t operator()(uint32_t at, const Group& g) const { return rank[at + uint64_t{g.depth}]; }
        const void* where(uint32_t at, const Group& g) const { return rank + at + uint64_t{g.depth}; }
    } next{rank.get()};
    while (!groups.empty()) {
        // Every group's depth at least doubles in a round.
        uint32_t least = groups[0].depth;
        for (const Group& g : groups) least = std::min(least, g.depth);
        groups = refine(std::move(groups), sa, rank.get(), tmp.get(), threads, &next, [&](const Group& g, uint32_t) {
            return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{g.depth} + least, static_cast<uint64_t>(n)));
        });
    }
    release_pages(rank.get(), static_cast<size_t>(n) * sizeof(uint32_t), threads);
    release_pages(tmp.get(), static_cast<size_t>(n) * sizeof(uint64_t), threads);
}

}  // namespace

void suffix_sort(const unsigned char* bytes, int64_t n, int32_t* sa, unsigned threads) {
    if (n <= 0) return;
    if (n > INT32_MAX) throw std::runtime_error("too long to suffix sort");
    if (threads <= 1) {
        if (divsufsort(bytes, sa, static_cast<saidx_t>(n)) != 0) throw std::runtime_error("suffix sorting failed");
        return;
    }
    doubling_sort(bytes, n, sa, threads);
}

}  // namespace pack
