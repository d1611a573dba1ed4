// BSDIFF40 applier: old file + patch file -> new file, both files whole in memory.
//
// Result 0: the new file is written completely and synced. Result -1: any
// failure; before the final write step the new path is left untouched.
#include <bzlib.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fota/log.h"
#include "fota/io.h"
#include "fota/patch.h"

#define APPLY_TAG "wep_fota_applypatch"

namespace {

const size_t kHeaderSize = 32;
const size_t kWriteChunk = 1024;
// The 1024-byte writes are gathered into few system calls. Allocated after
// the old buffer is released, so it adds nothing to the peak.
const size_t kWriteBuffer = 128 * 1024;

struct patch_state {
    FILE* fp_patch = nullptr;
    FILE* cpf = nullptr;
    FILE* dpf = nullptr;
    FILE* epf = nullptr;
    FILE* fp_old = nullptr;
    FILE* fp_new = nullptr;
    BZFILE* cpfbz2 = nullptr;
    BZFILE* dpfbz2 = nullptr;
    BZFILE* epfbz2 = nullptr;
    unsigned char* old_buf = nullptr;
    unsigned char* new_buf = nullptr;
    char* write_buf = nullptr;  // stdio buffer of fp_new
};

// Handles first, then the streams (durably), then the buffers.
void release_patch_state(patch_state* st) {
    int bzerr = BZ_OK;
    BZ2_bzReadClose(&bzerr, st->cpfbz2);
    BZ2_bzReadClose(&bzerr, st->dpfbz2);
    BZ2_bzReadClose(&bzerr, st->epfbz2);
    fsync_close_file(st->cpf);
    fsync_close_file(st->dpf);
    fsync_close_file(st->epf);
    fsync_close_file(st->fp_patch);
    fsync_close_file(st->fp_old);
    fsync_close_file(st->fp_new);
    free(st->old_buf);
    free(st->new_buf);
    free(st->write_buf);
}

struct patch_state_guard {
    patch_state* st;
    ~patch_state_guard() { release_patch_state(st); }
};

// A separate stdio stream on the patch, positioned at offset, with a reading
// handle on it. False leaves *bzerr as libbz2 set it (or untouched when the
// stream itself could not be opened or positioned).
bool open_bz_stream(const char* patch_path, int64_t offset, FILE** o_fp, BZFILE** o_bz, int* bzerr) {
    *o_fp = fopen(patch_path, "r");
    if (*o_fp == nullptr) return false;
    if (offset > static_cast<int64_t>(std::numeric_limits<off_t>::max())) return false;
    if (fseeko(*o_fp, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    *o_bz = BZ2_bzReadOpen(bzerr, *o_fp, 0, 0, nullptr, 0);
    return *o_bz != nullptr && *bzerr == BZ_OK;
}

bool read_ok(int bzerr) { return bzerr == BZ_OK || bzerr == BZ_STREAM_END; }

// Whether the 8-byte sign-magnitude value fits the signed 32 bits the agent
// keeps sizes and positions in. decode_patch_int reads only the low 4 bytes of
// the magnitude, so without this check 2^32 + 16 would read as 16.
bool patch_int_fits(const unsigned char* bytes) {
    return bytes[3] < 0x80 && bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0 && (bytes[7] & 0x7F) == 0;
}

typedef unsigned char byte_vec __attribute__((vector_size(16)));

// new[i] += old[oldpos + i] for every i in [0, count) whose old position lies
// inside the old file. The position test is turned into one index range, and
// the adds go 16 bytes at a time (NEON/SSE2; plain code elsewhere).
void add_old_bytes(unsigned char* dst, const unsigned char* old, int64_t oldsize, int32_t oldpos, int32_t count) {
    int64_t lo = oldpos < 0 ? -static_cast<int64_t>(oldpos) : 0;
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

int read_control(BZFILE* cpfbz2, int32_t ctrl[3]) {
    unsigned char buf[8];
    for (int k = 0; k < 3; ++k) {
        int cbz2err = BZ_OK;
        int lenread = BZ2_bzRead(&cbz2err, cpfbz2, buf, 8);
        if (lenread < 8 || !read_ok(cbz2err)) {
            log_message(APPLY_TAG, "cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, cbz2err);
            printf(APPLY_TAG " : cpfbz2 BZ2_bzRead error! lenread=%d cbz2err=%d\n", lenread, cbz2err);
            return -1;
        }
        if (!patch_int_fits(buf)) {
            log_message(APPLY_TAG, "control value out of range!\n");
            puts(APPLY_TAG " : control value out of range!");
            return -1;
        }
        ctrl[k] = decode_patch_int(buf);
    }
    return 0;
}

// Applies every control triple to the new buffer.
int apply_steps(patch_state* st, const unsigned char* old_buf, int64_t oldsize, int32_t newsize) {
    const uint32_t unewsize = static_cast<uint32_t>(newsize);
    int32_t newpos = 0;
    int32_t oldpos = 0;
    do {
        int32_t ctrl[3];
        if (read_control(st->cpfbz2, ctrl) != 0) return -1;

        if (static_cast<uint32_t>(newpos) + static_cast<uint32_t>(ctrl[0]) > unewsize) {
            log_message(APPLY_TAG, "newpos + ctrl[0] error!\n");
            puts(APPLY_TAG " : newpos + ctrl[0] error!");
            return -1;
        }
        // A negative count that passed the bound is refused here by libbz2.
        int dbz2err = BZ_OK;
        int lenread = BZ2_bzRead(&dbz2err, st->dpfbz2, st->new_buf + newpos, ctrl[0]);
        if (lenread < ctrl[0] || !read_ok(dbz2err)) {
            log_message(APPLY_TAG, "dpfbz2 BZ2_bzRead error!\n");
            puts(APPLY_TAG " : dpfbz2 BZ2_bzRead error!");
            return -1;
        }
        add_old_bytes(st->new_buf + newpos, old_buf, oldsize, oldpos, ctrl[0]);

        newpos = wrap_add(newpos, ctrl[0]);
        oldpos = wrap_add(oldpos, ctrl[0]);
        const int32_t extra_pos = newpos;
        newpos = wrap_add(newpos, ctrl[1]);

        if (static_cast<uint32_t>(newpos) > unewsize) {
            log_message(APPLY_TAG, "newpos + ctrl[1] error!\n");
            puts("newpos + ctrl[1] error!");
            return -1;
        }
        int ebz2err = BZ_OK;
        lenread = BZ2_bzRead(&ebz2err, st->epfbz2, st->new_buf + extra_pos, ctrl[1]);
        if (lenread < ctrl[1] || !read_ok(ebz2err)) {
            log_message(APPLY_TAG, "epfbz2 BZ2_bzRead error!\n");
            puts(APPLY_TAG " : epfbz2 BZ2_bzRead error!");
            return -1;
        }
        oldpos = wrap_add(oldpos, ctrl[2]);
    } while (static_cast<uint32_t>(newpos) < unewsize);
    return 0;
}

// Header, the three streams and their reading handles.
int open_patch(patch_state* st, const char* patch_path, int32_t* o_newsize) {
    st->fp_patch = fopen(patch_path, "r");
    if (st->fp_patch == nullptr) {
        printf("fopen(%s) error!\n", patch_path);
        return -1;
    }
    unsigned char header[kHeaderSize];
    if (fread(header, 1, kHeaderSize, st->fp_patch) < kHeaderSize) {
        if (feof(st->fp_patch)) puts("Corrupt patch");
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

    const int64_t ctrl_at = static_cast<int64_t>(kHeaderSize);
    const int64_t diff_at = ctrl_at + bzctrllen;
    const int64_t extra_at = diff_at + bzdatalen;
    int cbz2err = BZ_OK;
    if (!open_bz_stream(patch_path, ctrl_at, &st->cpf, &st->cpfbz2, &cbz2err)) {
        log_message(APPLY_TAG, "cpfbz2 BZ2_bzReadOpen error! bz2err = %d\n", cbz2err);
        printf(APPLY_TAG " : cpfbz2 BZ2_bzReadOpen error! bz2err = %d\n", cbz2err);
        return -1;
    }
    int dbz2err = BZ_OK;
    if (!open_bz_stream(patch_path, diff_at, &st->dpf, &st->dpfbz2, &dbz2err)) {
        log_message(APPLY_TAG, "dpfbz2 BZ2_bzReadOpen error! bz2err = %d\n", dbz2err);
        printf(APPLY_TAG " : dpfbz2 BZ2_bzReadOpen error! bz2err = %d\n", dbz2err);
        return -1;
    }
    int ebz2err = BZ_OK;
    if (!open_bz_stream(patch_path, extra_at, &st->epf, &st->epfbz2, &ebz2err)) {
        log_message(APPLY_TAG, "epfbz2 BZ2_bzReadOpen error! bz2err = %d\n", ebz2err);
        printf(APPLY_TAG " : epfbz2 BZ2_bzReadOpen error! bz2err = %d\n", ebz2err);
        return -1;
    }
    log_message(APPLY_TAG, "epfbz2 BZ2_bzReadOpen success!\n");
    *o_newsize = newsize;
    return 0;
}

// The whole old file (a regular file or an MTD device node) into memory.
int read_old(patch_state* st, const char* old_path, int64_t* o_oldsize) {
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
    if (st->old_buf == nullptr) {
        puts("malloc old buff failed");
        return -1;
    }
    if (fread(st->old_buf, 1, static_cast<size_t>(oldsize), st->fp_old) != static_cast<size_t>(oldsize)) {
        puts(APPLY_TAG " : old file fread error");
        return -1;
    }
    *o_oldsize = oldsize;
    return 0;
}

int write_new(patch_state* st, const char* new_path, int32_t newsize) {
    st->fp_new = fopen(new_path, "wb");
    if (st->fp_new == nullptr) {
        printf("fopen(%s) error!\n", new_path);
        return -1;
    }
    st->write_buf = static_cast<char*>(malloc(kWriteBuffer));
    if (st->write_buf != nullptr) setvbuf(st->fp_new, st->write_buf, _IOFBF, kWriteBuffer);
    const size_t total = static_cast<size_t>(newsize);
    for (size_t off = 0; off < total; off += kWriteChunk) {
        const size_t chunk = total - off < kWriteChunk ? total - off : kWriteChunk;
        if (fwrite(st->new_buf + off, 1, chunk, st->fp_new) < chunk) {
            puts("write new file error");
            return -1;
        }
    }
    // A full device shows up only when the buffered tail is flushed.
    if (fflush(st->fp_new) != 0) {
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

    int32_t newsize = 0;
    if (open_patch(&st, patch_path, &newsize) != 0) return -1;
    int64_t oldsize = 0;
    if (read_old(&st, old_path, &oldsize) != 0) return -1;

    // One spare byte so an empty new file still gets a buffer of its own.
    st.new_buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(newsize) + 1));
    if (st.new_buf == nullptr) {
        puts("malloc new buff failed");
        return -1;
    }
    if (newsize > 0 && apply_steps(&st, st.old_buf, oldsize, newsize) != 0) return -1;

    free(st.old_buf);
    st.old_buf = nullptr;

    return write_new(&st, new_path, newsize) == 0 ? 0 : -1;
}
