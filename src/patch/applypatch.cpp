// BSDIFF40 applier: old file + patch file -> new file, both files whole in memory.
//
// Result 0: the new file is written completely and synced. Result -1: any
// failure; before the final write step the new path is left untouched.
#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bz2_decoder.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/platform.h"
#include "stream_feed.h"

#define APPLY_TAG "wep_fota_applypatch"

namespace {

const size_t kHeaderSize = 32;

enum { CTRL, DIFF, EXTRA, STREAMS };
// The rings. With a thread each, the diff stream (most of the new file) gets
// the most room to run ahead; on one thread a ring only gathers small reads.
const size_t kRingBytes[STREAMS] = {8 * 1024, 128 * 1024, 32 * 1024};
const size_t kInlineRingBytes = 8 * 1024;
// With threads, every other block of the diff stream may be read and walked
// on a thread of its own (a second block array and two blocks' bytes, 5.4 MB
// at bzip2's largest block size) where that is at most this share of the old
// and new files' size, so a small pair pays no more memory than before.
const int64_t kAheadShare = 16;
// On one thread the three decoders may share one block array and links back
// through it, and walk their blocks from both ends, where the links and a
// block's bytes (4.5 MB at the largest block size) are at most this share:
// smaller, as the goal for memory is tighter on one core.
const int64_t kSharedShare = 24;
const char* const kStreamName[STREAMS] = {"cpfbz2", "dpfbz2", "epfbz2"};
// The old file is read, and diff bytes are taken and added, this much at a
// time: little enough that a thread's ring does not stay full for long while
// a piece of the old file is read.
const int32_t kPiece = 256 * 1024;
// This much of the old file is read at once, while the decoders read their
// first blocks and nothing is there to apply yet: all of a small file, so
// only a large one is read as the steps go.
const int64_t kOldFirst = 8 << 20;

struct patch_state {
    int fd_patch = -1;
    int fd_stream[STREAMS] = {-1, -1, -1};
    stream_feed* feed[STREAMS] = {nullptr, nullptr, nullptr};
    bz2_shared_arrays* shared = nullptr;  // the decoders' block arrays on one thread
    FILE* fp_old = nullptr;
    int fd_new = -1;
    unsigned char* old_buf = nullptr;
    unsigned char* new_buf = nullptr;
    // The old file is read a piece at a time as the steps first need it, so
    // that the decoders run on meanwhile instead of waiting, their rings full.
    int64_t old_size = 0;
    unsigned char* old_piece_read = nullptr;  // one flag a piece
    bool old_failed = false;
};

// Threads first, then the descriptors, then the buffers.
void release_patch_state(patch_state* st) {
    for (stream_feed* f : st->feed) stream_feed_stop(f);
    bz2_shared_arrays_free(st->shared);
    for (int fd : st->fd_stream)
        if (fd >= 0) close(fd);
    if (st->fd_patch >= 0) close(st->fd_patch);
    if (st->fp_old != nullptr) fclose(st->fp_old);
    if (st->fd_new >= 0) close(st->fd_new);
    free(st->old_buf);
    free(st->old_piece_read);
    free(st->new_buf);
}

struct patch_state_guard {
    patch_state* st;
    ~patch_state_guard() { release_patch_state(st); }
};

// Large pages for the whole-file buffers where the system has them: a fault
// then maps 2 MiB instead of 4 KiB. Only the 2 MiB ranges wholly inside the
// buffer take them, so it holds no more memory than before.
void prefer_large_pages(void* buf, size_t len) {
#ifdef MADV_HUGEPAGE
    const uintptr_t k2M = uintptr_t{2} << 20;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(buf) + k2M - 1) & ~(k2M - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(buf) + len) & ~(k2M - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)buf;
    (void)len;
#endif
}

// Whether the 8-byte sign-magnitude value fits the signed 32 bits the agent
// keeps sizes and positions in. decode_patch_int reads only the low 4 bytes of
// the magnitude, so without this check 2^32 + 16 would read as 16.
bool patch_int_fits(const unsigned char* bytes) {
    return bytes[3] < 0x80 && bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0 && (bytes[7] & 0x7F) == 0;
}

// A descriptor on the patch positioned at offset, and the stream's feed on
// it. False leaves *bzerr 0 when the file could not be opened or positioned.
bool open_stream(patch_state* st, int k, const char* patch_path, int64_t offset, bool threaded, size_t ahead_bytes,
                 int* bzerr) {
    *bzerr = BZ_OK;
    st->fd_stream[k] = open(patch_path, O_RDONLY | O_CLOEXEC);
    if (st->fd_stream[k] < 0) return false;
    if (offset > static_cast<int64_t>(std::numeric_limits<off_t>::max())) return false;
    if (lseek(st->fd_stream[k], static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    bz2_decoder* d = bz2_decoder_open(st->fd_stream[k], ahead_bytes, st->shared);
    if (d != nullptr) st->feed[k] = stream_feed_start(d, threaded ? kRingBytes[k] : kInlineRingBytes, threaded);
    if (st->feed[k] == nullptr) *bzerr = BZ_MEM_ERROR;
    return st->feed[k] != nullptr;
}

// Exactly n bytes of the stream into dst, as a read of libbz2 would give
// them: the count delivered (0 after an error) and the code it would report.
int32_t read_exact(stream_feed* f, unsigned char* dst, int32_t n, int* bzerr) {
    *bzerr = BZ_OK;
    if (n < 0) {
        *bzerr = BZ_PARAM_ERROR;
        return 0;
    }
    const int32_t got = static_cast<int32_t>(stream_feed_read(f, dst, static_cast<size_t>(n)));
    if (got == n) return n;
    const int status = stream_feed_status(f);
    if (status == BZ_STREAM_END) {
        // A read that starts after the end is refused, one that reaches it
        // returns what it got.
        *bzerr = got == 0 ? BZ_SEQUENCE_ERROR : BZ_STREAM_END;
        return got;
    }
    *bzerr = status;
    return 0;
}

typedef unsigned char byte_vec __attribute__((vector_size(16)));

// new[i] += old[oldpos + i] for every i in [0, count) whose old position lies
// inside the old file. The position test is turned into one index range, and
// the adds go 16 bytes at a time (NEON/SSE2; plain code elsewhere).
void add_old_bytes(unsigned char* dst, const unsigned char* old, int64_t oldsize, int64_t oldpos, int32_t count) {
    int64_t lo = oldpos < 0 ? -oldpos : 0;
    int64_t hi = oldsize - oldpos;
    if (hi > count) hi = count;
    if (lo >= hi) return;
    unsigned char* d = dst + lo;
    const unsigned char* s = old + (oldpos + lo);
    const size_t n = static_cast<size_t>(hi - lo);
    size_t i = 0;
    for (; i + sizeof(byte_vec) <= n; i += sizeof(byte_vec)) {
        byte_vec a, b;
        memcpy(&a, d + i, sizeof a);
        memcpy(&b, s + i, sizeof b);
        a += b;
        memcpy(d + i, &a, sizeof a);
    }
    for (; i < n; ++i) d[i] = static_cast<unsigned char>(d[i] + s[i]);
}

// Signed 32-bit wrap-around, as the device's 32-bit positions behave.
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The old file (a regular file or an MTD device node) opened and its buffer
// allocated; its bytes are read by old_ready, at their offsets.
int open_old(patch_state* st, const char* old_path) {
    st->fp_old = fopen(old_path, "rb");
    if (st->fp_old == nullptr) {
        printf("open %s error\n", old_path);
        return -1;
    }
    const long oldsize = get_stream_size(st->fp_old);
    // Positions are signed 32-bit: a size that does not fit cannot be patched.
    if (oldsize <= 0 || oldsize > INT32_MAX) {
        log_message(APPLY_TAG, "oldsize error!\n");
        puts(APPLY_TAG " : oldsize error!");
        return -1;
    }
    st->old_buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(oldsize)));
    if (st->old_buf != nullptr) prefer_large_pages(st->old_buf, static_cast<size_t>(oldsize));
    st->old_piece_read = static_cast<unsigned char*>(calloc(static_cast<size_t>(oldsize / kPiece + 1), 1));
    if (st->old_buf == nullptr || st->old_piece_read == nullptr) {
        puts("malloc old buff failed");
        return -1;
    }
    st->old_size = oldsize;
    return 0;
}

// n bytes at offset at, continuing after short counts and EINTR; false when
// the file ends first or a read fails.
bool read_piece(int fd, unsigned char* dst, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t got = pread(fd, dst, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// The old file's bytes [from, to) (clamped to the file) read, the pieces
// they fall in each once; false once a read has failed (said once). Every
// way out of the applier reads the whole file first, so a file that cannot
// be read fails with its own line, before anything the patch would say,
// whatever part of it the patch uses.
bool old_ready(patch_state* st, int64_t from, int64_t to) {
    if (from < 0) from = 0;
    if (to > st->old_size) to = st->old_size;
    for (int64_t k = from / kPiece; !st->old_failed && k * kPiece < to; ++k) {
        if (st->old_piece_read[k] != 0) continue;
        const int64_t at = k * kPiece;
        const size_t n = static_cast<size_t>(st->old_size - at < kPiece ? st->old_size - at : kPiece);
        if (!read_piece(fileno(st->fp_old), st->old_buf + at, n, static_cast<off_t>(at))) {
            puts(APPLY_TAG " : old file fread error");
            st->old_failed = true;
        }
        st->old_piece_read[k] = 1;
    }
    return !st->old_failed;
}

bool old_all_read(patch_state* st) { return old_ready(st, 0, st->old_size); }

// A step that fails says so only once the whole old file has been read: a
// file that cannot be read is said first, as when it was read before the steps.
int read_control(patch_state* st, int32_t ctrl[3]) {
    unsigned char buf[8];
    for (int k = 0; k < 3; ++k) {
        int cbz2err = BZ_OK;
        int lenread = read_exact(st->feed[CTRL], buf, 8, &cbz2err);
        if (lenread < 8) {
            if (!old_all_read(st)) return -1;
            log_message(APPLY_TAG, "cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, cbz2err);
            printf(APPLY_TAG " : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, cbz2err);
            return -1;
        }
        if (!patch_int_fits(buf)) {
            if (!old_all_read(st)) return -1;
            log_message(APPLY_TAG, "control value out of range!\n");
            puts(APPLY_TAG " : control value out of range!");
            return -1;
        }
        ctrl[k] = decode_patch_int(buf);
    }
    return 0;
}

// Applies every control triple to the new buffer.
int apply_steps(patch_state* st, int32_t newsize) {
    const uint32_t unewsize = static_cast<uint32_t>(newsize);
    int32_t newpos = 0;
    int32_t oldpos = 0;
    do {
        int32_t ctrl[3];
        if (read_control(st, ctrl) != 0) return -1;

        if (static_cast<uint32_t>(newpos) + static_cast<uint32_t>(ctrl[0]) > unewsize) {
            if (!old_all_read(st)) return -1;
            log_message(APPLY_TAG, "newpos + ctrl[0] error!\n");
            puts(APPLY_TAG " : newpos + ctrl[0] error!");
            return -1;
        }
        // The diff bytes a piece at a time, each added to its old bytes as
        // soon as those are read. A negative count that passed the bound is
        // refused as a short read.
        for (int32_t done = 0; done < ctrl[0] || ctrl[0] < 0;) {
            const int32_t piece = ctrl[0] - done < kPiece ? ctrl[0] - done : kPiece;
            int dbz2err = BZ_OK;
            if (ctrl[0] < 0 || read_exact(st->feed[DIFF], st->new_buf + newpos + done, piece, &dbz2err) < piece) {
                if (!old_all_read(st)) return -1;
                log_message(APPLY_TAG, "dpfbz2 BZ2_bzRead error!\n");
                puts(APPLY_TAG " : dpfbz2 BZ2_bzRead error!");
                return -1;
            }
            const int64_t at = static_cast<int64_t>(oldpos) + done;
            if (!old_ready(st, at, at + piece)) return -1;
            add_old_bytes(st->new_buf + newpos + done, st->old_buf, st->old_size, at, piece);
            done += piece;
        }

        newpos = wrap_add(newpos, ctrl[0]);
        oldpos = wrap_add(oldpos, ctrl[0]);
        const int32_t extra_pos = newpos;
        newpos = wrap_add(newpos, ctrl[1]);

        if (static_cast<uint32_t>(newpos) > unewsize) {
            if (!old_all_read(st)) return -1;
            log_message(APPLY_TAG, "newpos + ctrl[1] error!\n");
            puts("newpos + ctrl[1] error!");
            return -1;
        }
        int ebz2err = BZ_OK;
        if (read_exact(st->feed[EXTRA], st->new_buf + extra_pos, ctrl[1], &ebz2err) < ctrl[1] || ctrl[1] < 0) {
            if (!old_all_read(st)) return -1;
            log_message(APPLY_TAG, "epfbz2 BZ2_bzRead error!\n");
            puts(APPLY_TAG " : epfbz2 BZ2_bzRead error!");
            return -1;
        }
        oldpos = wrap_add(oldpos, ctrl[2]);
    } while (static_cast<uint32_t>(newpos) < unewsize);
    return 0;
}

// Header, the three streams and their feeds. old_bytes: the old file's size
// as far as it is known yet (0 if not).
int open_patch(patch_state* st, const char* patch_path, bool threaded, int64_t old_bytes, int32_t* o_newsize) {
    st->fd_patch = open(patch_path, O_RDONLY | O_CLOEXEC);
    if (st->fd_patch < 0) {
        printf("fopen(%s) error!\n", patch_path);
        return -1;
    }
    unsigned char header[kHeaderSize];
    const ssize_t got = read_full(st->fd_patch, header, kHeaderSize);
    if (got < static_cast<ssize_t>(kHeaderSize)) {
        if (got >= 0) puts("Corrupt patch");
        puts(APPLY_TAG " : fread(fp_patch)");
        return -1;
    }
    if (memcmp(header, "BSDIFF40", 8) != 0) {
        log_message(APPLY_TAG, "check magic error!\n");
        puts(APPLY_TAG " : check magic error!");
        return -1;
    }
    const int32_t bzctrllen = decode_patch_int(header + 8);
    const int32_t bzdatalen = decode_patch_int(header + 16);
    const int32_t newsize = decode_patch_int(header + 24);
    if (bzctrllen < 0 || bzdatalen < 0 || newsize < 0 || !patch_int_fits(header + 8) ||
        !patch_int_fits(header + 16) || !patch_int_fits(header + 24)) {
        log_message(APPLY_TAG, "bzctrllen error!\n");
        puts(APPLY_TAG " : len error!");
        return -1;
    }

    const int64_t at[STREAMS] = {static_cast<int64_t>(kHeaderSize), static_cast<int64_t>(kHeaderSize) + bzctrllen,
                                 static_cast<int64_t>(kHeaderSize) + bzctrllen + bzdatalen};
    const size_t ahead_bytes = threaded ? static_cast<size_t>((old_bytes + newsize) / kAheadShare) : 0;
    // Without them each decoder walks forwards on an array of its own.
    if (!threaded) st->shared = bz2_shared_arrays_new(static_cast<size_t>((old_bytes + newsize) / kSharedShare));
    for (int k = 0; k < STREAMS; ++k) {
        int bz2err = BZ_OK;
        if (!open_stream(st, k, patch_path, at[k], threaded, k == DIFF ? ahead_bytes : 0, &bz2err)) {
            log_message(APPLY_TAG, "%s BZ2_bzReadOpen error! bz2err = %d\n", kStreamName[k], bz2err);
            printf(APPLY_TAG " : %s BZ2_bzReadOpen error! bz2err = %d\n", kStreamName[k], bz2err);
            return -1;
        }
    }
    log_message(APPLY_TAG, "epfbz2 BZ2_bzReadOpen success!\n");
    *o_newsize = newsize;
    return 0;
}

// The new file in one write, then synced.
int write_new(patch_state* st, const char* new_path, int32_t newsize) {
    st->fd_new = open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (st->fd_new < 0) {
        printf("fopen(%s) error!\n", new_path);
        return -1;
    }
    if (write_full(st->fd_new, st->new_buf, static_cast<size_t>(newsize)) != 0 || fsync(st->fd_new) != 0) {
        puts("write new file error");
        return -1;
    }
    return 0;
}

}  // namespace

int32_t decode_patch_int(const unsigned char* bytes) {
    uint32_t y = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    if ((bytes[7] & 0x80) != 0) y = 0u - y;
    return static_cast<int32_t>(y);
}

int wep_fota_applypatch(const char* old_path, const char* new_path, const char* patch_path) {
    patch_state st;
    patch_state_guard guard{&st};

    // The old file's size before it is opened, only to size the decoders' room
    // (a device node says 0 here).
    struct stat old_stat;
    const int64_t old_bytes = stat(old_path, &old_stat) == 0 ? static_cast<int64_t>(old_stat.st_size) : 0;
    int32_t newsize = 0;
    if (open_patch(&st, patch_path, usable_cores() >= 2, old_bytes, &newsize) != 0) return -1;
    if (open_old(&st, old_path) != 0 || !old_ready(&st, 0, kOldFirst)) return -1;

    // One spare byte so an empty new file still gets a buffer of its own.
    st.new_buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(newsize) + 1));
    if (st.new_buf != nullptr) prefer_large_pages(st.new_buf, static_cast<size_t>(newsize));
    if (st.new_buf == nullptr) {
        if (!old_all_read(&st)) return -1;
        puts("malloc new buff failed");
        return -1;
    }
    if (newsize > 0 && apply_steps(&st, newsize) != 0) return -1;
    if (!old_all_read(&st)) return -1;

    free(st.old_buf);
    st.old_buf = nullptr;

    return write_new(&st, new_path, newsize) == 0 ? 0 : -1;
}
