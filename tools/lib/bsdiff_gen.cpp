#include "bsdiff_gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bz_compress.h"
#include "parallel.h"
#include "suffix_sort.h"

namespace pack {

namespace {

// Matches shorter than this take the first candidate; for longer ones up to
// kNearSpan neighbours on each side are compared, by the kContext bytes on
// either side of the match and then by their distance from the alignment.
constexpr int64_t kNearMinLen = 8;
constexpr int64_t kNearSpan = 16;
constexpr int64_t kContext = 32;

// A new alignment within this many bytes of the current one is taken when
// its match beats the current one by more than 4 bytes, a farther one by more
// than 8: the control's seek costs about a byte instead of three or four, and
// a table whose entries moved by a few bytes realigns sooner.
constexpr int64_t kNearShift = 256;

// Below this the one-thread sort is about as fast as the threaded one and
// needs a third of its memory.
constexpr int64_t kThreadedSortMin = int64_t{8} << 20;

// Scores the bytes of an approximate match, in the order an extension visits
// them, for the diff stream against the extra stream: an equal byte +1, a
// difference among the last four nonzero ones 0 (bzip2 codes a value that
// keeps coming back for little: pointers shifted and displacements moved by
// the same amount), any other difference -2. An extension ends where the sum
// is largest.
class DiffScore {
public:
    int64_t operator()(unsigned char n, unsigned char o) {
        if (n == o) return 1;
        unsigned char d = static_cast<unsigned char>(n - o);
        bool recent = recent_[0] == d || recent_[1] == d || recent_[2] == d || recent_[3] == d;
        recent_[next_++ & 3] = d;  // the zeros it starts with match no difference
        return recent ? 0 : -2;
    }

private:
    unsigned char recent_[4] = {};
    unsigned next_ = 0;
};

struct Control {
    int64_t diff_len;
    int64_t extra_len;
    int64_t seek;
};

// A table whose every entry changed has no exact match to realign on, and an
// extension carries whatever alignment came before into it, often the wrong
// entries. So a window of a diff part whose differences hold at least
// kRealignFresh new values tries the alignments up to kRealignReach bytes
// away in steps of 4 (entries are multiples of 4 bytes) and moves to the best
// one if its DiffScore is at least kRealignMin and beats the current one's
// by kRealignGain, about what the control it adds costs, and it has at most
// half as many distinct differences.
constexpr int64_t kRealignWindow = 64;
constexpr int64_t kRealignFresh = 8;
constexpr int64_t kRealignReach = 256;
constexpr int64_t kRealignMin = 16;
constexpr int64_t kRealignGain = 24;

// DiffScore of n bytes against o; *fresh counts the new differences.
int64_t window_score(const unsigned char* nb, const unsigned char* ob, int64_t n, int64_t* fresh) {
    DiffScore score;
    int64_t sum = 0;
    *fresh = 0;
    for (int64_t i = 0; i < n; ++i) {
        int64_t v = score(nb[i], ob[i]);
        sum += v;
        *fresh += v < 0;
    }
    return sum;
}

// How many of the n bytes at a and b are equal; eight at a time.
int64_t equal_bytes(const unsigned char* a, const unsigned char* b, int64_t n) {
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    int64_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        uint64_t t = x ^ y;
        // One in each byte where the bytes are equal, summed by the multiply.
        uint64_t ones = ~(((t & kLow7) + kLow7) | t | kLow7) >> 7;
        count += static_cast<int64_t>((ones * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) count += a[i] == b[i];
    return count;
}

// How many distinct nonzero differences the n bytes at nb have against ob.
int64_t distinct_differences(const unsigned char* nb, const unsigned char* ob, int64_t n) {
    uint64_t seen[4] = {};
    for (int64_t i = 0; i < n; ++i) {
        unsigned d = static_cast<unsigned char>(nb[i] - ob[i]);
        if (d != 0) seen[d >> 6] |= uint64_t{1} << (d & 63);
    }
    return __builtin_popcountll(seen[0]) + __builtin_popcountll(seen[1]) + __builtin_popcountll(seen[2]) +
           __builtin_popcountll(seen[3]);
}

// Pushes the controls for a diff part of `len` bytes from nb[from] along
// old[at], then `extra` extra bytes, then a seek to old position `target`,
// realigning the part's dense windows.
void push_part(std::vector<Control>& ctrl, const unsigned char* nb, const unsigned char* old, int64_t old_size,
               int64_t from, int64_t at, int64_t len, int64_t extra, int64_t target) {
    int64_t start = from, end = from + len;
    for (int64_t w = from; w + kRealignWindow <= end; w += kRealignWindow) {
        int64_t o = at + (w - from), fresh;
        if (kRealignWindow - equal_bytes(nb + w, old + o, kRealignWindow) < kRealignFresh) continue;
        int64_t best = 0, best_score = window_score(nb + w, old + o, kRealignWindow, &fresh) + kRealignGain;
        if (fresh < kRealignFresh) continue;
        best_score = std::max(best_score, kRealignMin);
        for (int64_t d = -kRealignReach; d <= kRealignReach; d += 4) {
            // The rest of the part must stay inside the old file.
            if (d == 0 || o + d < 0 || o + d + (end - w) > old_size) continue;
            int64_t s = window_score(nb + w, old + o + d, kRealignWindow, &fresh);
            if (s > best_score) {
                best_score = s;
                best = d;
            }
        }
        // Entries whose every difference is one of a few values score low when
        // there are more of them than DiffScore remembers; an alignment with
        // more distinct differences is not the better one.
        if (best == 0 || 2 * distinct_differences(nb + w, old + o + best, kRealignWindow) >
                             distinct_differences(nb + w, old + o, kRealignWindow))
            continue;
        ctrl.push_back({w - start, 0, best});
        start = w;
        at += best;
    }
    ctrl.push_back({end - start, extra, target - (at + (end - from))});
}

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
    std::unique_ptr<int32_t[]> sa;  // not value-initialised: the sort writes every entry
    std::vector<int32_t> bucket;    // 65537 starts; suffixes of length 1 sort first in theirs

    OldIndex(const unsigned char* o, int64_t n, unsigned threads)
        : old(o), size(n), sa(new int32_t[static_cast<size_t>(n)]) {
        suffix_sort(o, n, sa.get(), n < kThreadedSortMin ? 1 : threads);
        // Counted into the slot after each key, a slice of the file per
        // thread, then summed into starts.
        bucket.assign(65537, 0);
        size_t slices = n < kThreadedSortMin ? 1 : threads;
        int64_t slice = (n - 1 + static_cast<int64_t>(slices) - 1) / static_cast<int64_t>(slices);
        std::vector<std::vector<int32_t>> counts(slices, std::vector<int32_t>(65537, 0));
        run_parallel(slices, threads, [&](size_t t) {
            std::vector<int32_t>& count = counts[t];
            for (int64_t i = static_cast<int64_t>(t) * slice, e = std::min(n - 1, i + slice); i < e; ++i)
                ++count[((static_cast<size_t>(o[i]) << 8) | o[i + 1]) + 1];
        });
        for (const std::vector<int32_t>& count : counts)
            for (size_t k = 0; k < 65537; ++k) bucket[k] += count[k];
        // The one-byte suffix old[n-1] sorts before every two-byte key it prefixes.
        int32_t pos = 0;
        for (size_t k = 0; k < 65536; ++k) {
            if (n > 0 && k == (static_cast<size_t>(o[n - 1]) << 8)) ++pos;
            int32_t count = bucket[k + 1];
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
        if (en - st >= 2) {
            __builtin_prefetch(old + sa[static_cast<size_t>(en)]);
            __builtin_prefetch(old + sa[static_cast<size_t>(st + (en - st) / 2)]);
        }
        int64_t lcp_st = lcp_at(st, nb, nlen, 0);
        int64_t lcp_en = st == en ? lcp_st : lcp_at(en, nb, nlen, 0);
        while (en - st >= 2) {
            int64_t x = st + (en - st) / 2;
            int64_t from = std::min(lcp_st, lcp_en);
            // Each step waits for two cache misses, the index entry and then
            // the old bytes it points at: fetch the old bytes of both
            // possible next midpoints and the entries of the four after them.
            if (en - st >= 4) {
                int64_t xl = st + (x - st) / 2, xr = x + (en - x) / 2;
                __builtin_prefetch(old + sa[static_cast<size_t>(xl)] + from);
                __builtin_prefetch(old + sa[static_cast<size_t>(xr)] + from);
                __builtin_prefetch(&sa[static_cast<size_t>(st + (xl - st) / 2)]);
                __builtin_prefetch(&sa[static_cast<size_t>(xl + (x - xl) / 2)]);
                __builtin_prefetch(&sa[static_cast<size_t>(x + (xr - x) / 2)]);
                __builtin_prefetch(&sa[static_cast<size_t>(xr + (en - xr) / 2)]);
            }
            int64_t off = sa[static_cast<size_t>(x)];
            int64_t n = std::min(size - off, nlen);
            int64_t l = common_prefix(old + off, nb, n, from);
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

    // Equal bytes among the kContext before and after a match of len bytes
    // of nb at old position off; `back` bytes before nb may be read.
    int64_t context_at(int64_t off, const unsigned char* nb, int64_t nlen, int64_t len, int64_t back) const {
        int64_t after = std::min({kContext, nlen - len, size - off - len}), before = std::min({kContext, back, off});
        return equal_bytes(old + off + len, nb + len, after) + equal_bytes(old + off - before, nb - before, before);
    }

    // Longest match of nb. Among the equally long matches beside it in the
    // suffix array, take the one whose neighbouring bytes agree most with
    // nb's (in a table whose entries all changed, the entry that lines up
    // with the new one), then the one nearest `near`, the old position that
    // keeps the current alignment: the diff bytes around it then stay zero
    // longer.
    int64_t search(const unsigned char* nb, int64_t nlen, int64_t back, int64_t near, int64_t* pos) const {
        int64_t at = 0, len;
        size_t k = nlen >= 2 ? (static_cast<size_t>(nb[0]) << 8) | nb[1] : 0;
        if (nlen >= 2 && bucket[k + 1] > bucket[k])
            len = bisect(nb, nlen, bucket[k], bucket[k + 1] - 1, pos, &at);
        else
            len = bisect(nb, nlen, 0, size - 1, pos, &at);
        if (len < kNearMinLen || *pos == near) return len;
        int64_t best = *pos, best_dist = std::llabs(*pos - near), best_context = context_at(*pos, nb, nlen, len, back);
        for (int64_t dir = -1; dir <= 1; dir += 2) {
            for (int64_t j = at + dir, n = 0; j >= 0 && j < size && n < kNearSpan; j += dir, ++n) {
                int64_t off = sa[static_cast<size_t>(j)];
                if (size - off < len || common_prefix(old + off, nb, len) != len) break;
                int64_t context = context_at(off, nb, nlen, len, back);
                if (context > best_context || (context == best_context && std::llabs(off - near) < best_dist)) {
                    best_dist = std::llabs(off - near);
                    best = off;
                    best_context = context;
                }
            }
        }
        *pos = best;
        return len;
    }
};

// Counts scanned bytes across the range workers and reports about every 1%.
class Progress {
public:
    Progress(const BsdiffOptions& o, uint64_t total)
        : report_(o.progress), total_(total), step_(std::max<uint64_t>(total / 100, 1)) {}
    void add(uint64_t bytes) {
        if (!report_ || bytes == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        scanned_ += bytes;
        if (scanned_ / step_ != (scanned_ - bytes) / step_ || scanned_ == total_) report_(scanned_, total_);
    }
    uint64_t step() const { return step_; }

private:
    const std::function<void(uint64_t, uint64_t)>& report_;
    uint64_t total_, step_;
    uint64_t scanned_ = 0;
    std::mutex mutex_;
};

// The bsdiff 4.x scan of one range of the new file (the first nlen of the
// vlen bytes at nb): for each position find the longest old match, take it
// when it beats the current alignment by more than 8 bytes (4 for a near
// one), and split the gap between matches into an approximate (diff) part
// and an extra part, both by DiffScore. Matches are measured on past the
// range's end, so that two alignments that agree up to the border are told
// apart as they would be without it. The range starts
// at old position `start` and its last control seeks to `next_start`, so
// ranges are scanned independently and their controls simply follow each
// other.
std::vector<Control> scan_range(const OldIndex& idx, const unsigned char* nb, int64_t nlen, int64_t vlen,
                                int64_t start, int64_t next_start, Progress& progress) {
    const unsigned char* old = idx.old;
    const int64_t old_size = idx.size;
    std::vector<Control> ctrl;
    int64_t scan = 0, len = 0, pos = 0, last_scan = 0, last_pos = start, last_offset = start, reported = 0;
    // How far the approximate match along last_pos goes from last_scan
    // before `end`: the length with the highest DiffScore.
    auto forward = [&](int64_t end) {
        DiffScore score;
        int64_t s = 0, sf = 0, lenf = 0;
        for (int64_t i = 0; last_scan + i < end && last_pos + i < old_size;) {
            s += score(nb[last_scan + i], old[last_pos + i]);
            ++i;
            if (s > sf) {
                sf = s;
                lenf = i;
            }
        }
        return lenf;
    };
    while (scan < vlen) {
        int64_t old_score = 0;
        int64_t scsc = scan += len;
        // The match found at the previous position, one byte on: while it
        // lasts it stands in for a new search (a longer match starting inside
        // it is found once it runs out).
        int64_t next_len = 0, next_pos = 0;
        for (; scan < vlen; ++scan) {
            if (next_len > 0) {
                len = next_len;
                pos = next_pos;
            } else {
                len = idx.search(nb + scan, vlen - scan, scan, scan + last_offset, &pos);
            }
            for (; scsc < scan + len; ++scsc)
                if (scsc + last_offset < old_size && old[scsc + last_offset] == nb[scsc]) ++old_score;
            int64_t margin = std::llabs(pos - scan - last_offset) < kNearShift ? 4 : 8;
            if ((len == old_score && len != 0) || len > old_score + margin) break;
            if (scan + last_offset < old_size && old[scan + last_offset] == nb[scan]) --old_score;
            next_len = len - 1;
            next_pos = pos + 1;
        }
        if (std::min(scan, nlen) - reported >= static_cast<int64_t>(progress.step())) {
            progress.add(static_cast<uint64_t>(std::min(scan, nlen) - reported));
            reported = std::min(scan, nlen);
        }
        if (scan >= vlen) break;
        if (len == old_score) continue;

        int64_t lenf = forward(scan), lenb = 0;
        DiffScore score;
        int64_t s = 0, sb = 0;
        for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
            s += score(nb[scan - i], old[pos - i]);
            if (s > sb) {
                sb = s;
                lenb = i;
            }
        }
        if (last_scan + lenf > scan - lenb) {
            int64_t overlap = (last_scan + lenf) - (scan - lenb);
            int64_t ss = 0, lens = 0;
            s = 0;
            DiffScore along_last, along_next;
            for (int64_t i = 0; i < overlap; ++i) {
                s += along_last(nb[last_scan + lenf - overlap + i], old[last_pos + lenf - overlap + i]);
                s -= along_next(nb[scan - lenb + i], old[pos - lenb + i]);
                if (s > ss) {
                    ss = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        // A match past the border that reaches back before it still moves
        // the alignment there; one that does not belongs to the next range.
        if (scan - lenb >= nlen) break;
        push_part(ctrl, nb, old, old_size, last_scan, last_pos, lenf, (scan - lenb) - (last_scan + lenf), pos - lenb);
        last_scan = scan - lenb;
        last_pos = pos - lenb;
        last_offset = pos - scan;
    }
    // The rest of the range along the last alignment, then on to where the
    // next range starts.
    int64_t lenf = forward(nlen);
    push_part(ctrl, nb, old, old_size, last_scan, last_pos, lenf, nlen - (last_scan + lenf), next_start);
    progress.add(static_cast<uint64_t>(nlen - reported));
    return ctrl;
}

// Ranges are fixed by the new file's size alone, so every thread count cuts
// the same ones; a match crossing a border costs one more control. Each
// range's scan sees kLookahead bytes past its end.
constexpr int64_t kRangeBytes = int64_t{1} << 20;
constexpr int64_t kLookahead = int64_t{1} << 20;

// The new file's bytes, whole in memory or read a range at a time.
class NewBytes {
public:
    virtual ~NewBytes() = default;
    // [at, at + len): a pointer into memory, or `window` filled from the file.
    virtual const unsigned char* view(int64_t at, int64_t len, std::vector<unsigned char>& window) const = 0;
};

class NewInMemory : public NewBytes {
public:
    explicit NewInMemory(const unsigned char* b) : bytes_(b) {}
    const unsigned char* view(int64_t at, int64_t, std::vector<unsigned char>&) const override { return bytes_ + at; }

private:
    const unsigned char* bytes_;
};

class NewInFile : public NewBytes {
public:
    explicit NewInFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    ~NewInFile() override { ::close(fd_); }
    int64_t size() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw std::runtime_error("cannot stat " + path_ + ": " + std::strerror(errno));
        return st.st_size;
    }
    const unsigned char* view(int64_t at, int64_t len, std::vector<unsigned char>& window) const override {
        window.resize(static_cast<size_t>(len));
        for (int64_t got = 0; got < len;) {
            ssize_t n = ::pread(fd_, window.data() + got, static_cast<size_t>(len - got), static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("cannot read " + path_ + (n < 0 ? ": " + std::string(std::strerror(errno)) : ": file shrank"));
            got += n;
        }
        return window.data();
    }

private:
    std::string path_;
    int fd_;
};

// The device decodes every length as signed 32-bit.
void check_size(uint64_t size) {
    if (size > 0x7fffffffu) throw std::runtime_error("file too large for a BSDIFF40 patch on the device (2 GiB)");
}

// Where range r starts in the old file: the same offset, as far as the old
// file reaches.
int64_t range_start_in_old(int64_t r, int64_t old_size) { return std::min(r * kRangeBytes, old_size); }

std::vector<unsigned char> make_patch(const unsigned char* old_bytes, int64_t osz, const NewBytes& now, int64_t nsz,
                                      const BsdiffOptions& options) {
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    Progress progress(options, static_cast<uint64_t>(nsz));

    int64_t ranges = (nsz + kRangeBytes - 1) / kRangeBytes;
    std::vector<std::vector<Control>> ctrl(static_cast<size_t>(ranges));
    if (osz == 0) {
        for (int64_t r = 0; r < ranges; ++r)
            ctrl[static_cast<size_t>(r)].push_back({0, std::min(kRangeBytes, nsz - r * kRangeBytes), 0});
        progress.add(static_cast<uint64_t>(nsz));
    } else {
        OldIndex idx(old_bytes, osz, threads);
        run_parallel(static_cast<size_t>(ranges), threads, [&](size_t r) {
            int64_t at = static_cast<int64_t>(r) * kRangeBytes, len = std::min(kRangeBytes, nsz - at);
            int64_t seen = std::min(len + kLookahead, nsz - at);
            std::vector<unsigned char> window;
            ctrl[r] = scan_range(idx, now.view(at, seen, window), len, seen,
                                 range_start_in_old(static_cast<int64_t>(r), osz),
                                 range_start_in_old(static_cast<int64_t>(r) + 1, osz), progress);
        });
        release_pages(idx.sa.get(), static_cast<size_t>(osz) * sizeof(int32_t), threads);
    }  // the suffix array is gone before the streams are built

    BzStream ctrl_stream(threads), diff_stream(threads), extra_stream(threads);
    // Where each range starts in the old file, then the ranges' stream bytes
    // made `threads` ranges at a time and written in order.
    std::vector<int64_t> old_at(static_cast<size_t>(ranges) + 1, 0);
    for (size_t r = 0; r < ctrl.size(); ++r) {
        old_at[r + 1] = old_at[r];
        for (const Control& c : ctrl[r]) old_at[r + 1] += c.diff_len + c.seek;
    }
    struct RangeStreams {
        std::vector<unsigned char> window, ctrl, diff, extra;
    };
    std::vector<RangeStreams> made(std::min<size_t>(threads, static_cast<size_t>(ranges)));
    for (size_t first = 0; first < ctrl.size(); first += made.size()) {
        size_t count = std::min(made.size(), ctrl.size() - first);
        run_parallel(count, threads, [&](size_t k) {
            size_t r = first + k;
            RangeStreams& m = made[k];
            int64_t at = static_cast<int64_t>(r) * kRangeBytes, len = std::min(kRangeBytes, nsz - at);
            const unsigned char* nb = now.view(at, len, m.window);
            m.ctrl.clear();
            m.diff.clear();
            m.extra.clear();
            int64_t np = 0, op = old_at[r];
            for (const Control& c : ctrl[r]) {
                // The scan keeps every diff part inside the old file.
                if (op < 0 || op + c.diff_len > osz) throw std::logic_error("diff part outside the old file");
                size_t d = m.diff.size();
                m.diff.resize(d + static_cast<size_t>(c.diff_len));
                for (int64_t i = 0; i < c.diff_len; ++i)
                    m.diff[d + static_cast<size_t>(i)] = static_cast<unsigned char>(nb[np + i] - old_bytes[op + i]);
                np += c.diff_len;
                op += c.diff_len;
                m.extra.insert(m.extra.end(), nb + np, nb + np + c.extra_len);
                np += c.extra_len;
                op += c.seek;
                unsigned char raw[24];
                put_patch_int(raw, c.diff_len);
                put_patch_int(raw + 8, c.extra_len);
                put_patch_int(raw + 16, c.seek);
                m.ctrl.insert(m.ctrl.end(), raw, raw + sizeof raw);
            }
        });
        for (size_t k = 0; k < count; ++k) {
            ctrl_stream.write(made[k].ctrl.data(), made[k].ctrl.size());
            diff_stream.write(made[k].diff.data(), made[k].diff.size());
            extra_stream.write(made[k].extra.data(), made[k].extra.size());
        }
    }
    made.clear();
    ctrl.clear();
    BzStream* streams[3] = {&ctrl_stream, &diff_stream, &extra_stream};
    std::vector<unsigned char> bz[3];
    run_parallel(3, threads, [&](size_t k) { bz[k] = streams[k]->finish(); });

    std::vector<unsigned char> patch(32 + bz[0].size() + bz[1].size() + bz[2].size());
    std::memcpy(patch.data(), "BSDIFF40", 8);
    put_patch_int(&patch[8], static_cast<int64_t>(bz[0].size()));
    put_patch_int(&patch[16], static_cast<int64_t>(bz[1].size()));
    put_patch_int(&patch[24], nsz);
    unsigned char* p = patch.data() + 32;
    for (const std::vector<unsigned char>* part : {&bz[0], &bz[1], &bz[2]}) {
        if (!part->empty()) std::memcpy(p, part->data(), part->size());
        p += part->size();
    }
    return patch;
}

}  // namespace

std::vector<unsigned char> bsdiff_make(const unsigned char* old_bytes, size_t old_size,
                                       const unsigned char* new_bytes, size_t new_size, const BsdiffOptions& options) {
    check_size(old_size);
    check_size(new_size);
    return make_patch(old_bytes, static_cast<int64_t>(old_size), NewInMemory(new_bytes),
                      static_cast<int64_t>(new_size), options);
}

std::vector<unsigned char> bsdiff_make_file(const unsigned char* old_bytes, size_t old_size,
                                            const std::string& new_path, const BsdiffOptions& options) {
    check_size(old_size);
    NewInFile now(new_path);
    int64_t new_size = now.size();
    check_size(static_cast<uint64_t>(new_size));
    return make_patch(old_bytes, static_cast<int64_t>(old_size), now, new_size, options);
}

}  // namespace pack
