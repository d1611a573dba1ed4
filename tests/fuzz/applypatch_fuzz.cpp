// The BSDIFF40 applier on arbitrary patch bytes against a fixed old file.
// Only temp files are used. Oracles besides the sanitizers: a failure leaves
// no new file, a success leaves exactly newsize bytes, the applier on one core
// (no threads) and on all gives the same result, and when a plain reading of
// the format also succeeds both new files are the same bytes.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fota/log.h"
#include "fota/patch.h"

static std::string g_old, g_new, g_patch;

// Larger new files only cost memory; the bounds they test are the same.
static const int32_t kMaxNewSize = 64 << 20;

// The old file the seed corpus in corpus/applypatch was made against.
static std::string old_content() {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += static_cast<char>((i * 7 + (i >> 5)) & 0xFF);
    return s;
}

// A sign-magnitude value of the header or the control stream, or false when it
// does not fit 32 signed bits (the applier refuses those).
static bool patch_value(const unsigned char* b, int64_t* out) {
    if (b[3] >= 0x80 || b[4] != 0 || b[5] != 0 || b[6] != 0 || (b[7] & 0x7F) != 0) return false;
    int64_t v = static_cast<int64_t>(b[0]) | static_cast<int64_t>(b[1]) << 8 | static_cast<int64_t>(b[2]) << 16 |
                static_cast<int64_t>(b[3]) << 24;
    *out = (b[7] & 0x80) != 0 ? -v : v;
    return true;
}

// Decodes the bzip2 stream that starts at `from`, at most `cap` bytes of it;
// what came out before an error is kept (the applier reads only what it needs).
static std::string decode_stream(const std::string& patch, size_t from, size_t cap) {
    std::string out;
    if (from >= patch.size()) return out;
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return out;
    bz.next_in = const_cast<char*>(patch.data() + from);
    bz.avail_in = static_cast<unsigned>(patch.size() - from);
    char buf[4096];
    while (out.size() < cap) {
        bz.next_out = buf;
        bz.avail_out = sizeof buf;
        int r = BZ2_bzDecompress(&bz);
        out.append(buf, sizeof buf - bz.avail_out);
        if (r != BZ_OK) break;
        if (bz.avail_out == sizeof buf && bz.avail_in == 0) break;
    }
    BZ2_bzDecompressEnd(&bz);
    if (out.size() > cap) out.resize(cap);
    return out;
}

// The format read plainly: the three streams decoded, the control triples
// applied with the device's signed 32-bit old position. False when it fails.
static bool reference_apply(const std::string& patch, const std::string& old, std::string* out) {
    if (patch.size() < 32 || patch.compare(0, 8, "BSDIFF40") != 0) return false;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(patch.data());
    int64_t ctrl_len, diff_len, new_size;
    if (!patch_value(h + 8, &ctrl_len) || !patch_value(h + 16, &diff_len) || !patch_value(h + 24, &new_size))
        return false;
    if (ctrl_len < 0 || diff_len < 0 || new_size < 0 || new_size > kMaxNewSize) return false;
    const size_t n = static_cast<size_t>(new_size);
    const std::string ctrl = decode_stream(patch, 32, 24 * (n + 1));
    const std::string diff = decode_stream(patch, 32 + static_cast<size_t>(ctrl_len), n);
    const std::string extra = decode_stream(patch, 32 + static_cast<size_t>(ctrl_len + diff_len), n);
    out->assign(n, '\0');
    int64_t newpos = 0, cpos = 0, dpos = 0, epos = 0;
    int32_t oldpos = 0;
    do {
        int64_t c[3];
        for (int k = 0; k < 3; ++k, cpos += 8)
            if (cpos + 8 > static_cast<int64_t>(ctrl.size()) ||
                !patch_value(reinterpret_cast<const unsigned char*>(ctrl.data()) + cpos, &c[k]))
                return false;
        if (c[0] < 0 || c[1] < 0 || newpos + c[0] > new_size || dpos + c[0] > static_cast<int64_t>(diff.size()))
            return false;
        for (int64_t i = 0; i < c[0]; ++i) {
            int64_t at = static_cast<int64_t>(oldpos) + i;
            unsigned char add = at >= 0 && at < static_cast<int64_t>(old.size()) ? old[static_cast<size_t>(at)] : 0;
            (*out)[static_cast<size_t>(newpos + i)] = static_cast<char>(diff[static_cast<size_t>(dpos + i)] + add);
        }
        newpos += c[0];
        dpos += c[0];
        oldpos = static_cast<int32_t>(static_cast<uint32_t>(oldpos) + static_cast<uint32_t>(c[0]));
        if (newpos + c[1] > new_size || epos + c[1] > static_cast<int64_t>(extra.size())) return false;
        out->replace(static_cast<size_t>(newpos), static_cast<size_t>(c[1]), extra, static_cast<size_t>(epos),
                     static_cast<size_t>(c[1]));
        newpos += c[1];
        epos += c[1];
        oldpos = static_cast<int32_t>(static_cast<uint32_t>(oldpos) + static_cast<uint32_t>(c[2]));
    } while (newpos < new_size);
    return true;
}

static std::string file_bytes(const std::string& path) {
    std::string s;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return s;
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, got);
    fclose(fp);
    return s;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string base = "/tmp/applypatch_fuzz." + std::to_string(getpid());
    g_old = base + ".old";
    g_new = base + ".new";
    g_patch = base + ".patch";
    const std::string old = old_content();
    FILE* fp = fopen(g_old.c_str(), "wb");
    if (fp == nullptr || fwrite(old.data(), 1, old.size(), fp) != old.size()) abort();
    fclose(fp);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    const std::string log_path = base + ".log";
    if (kvo_open_message_file(&g_log_info, log_path.c_str(), 0) == 0) unlink(log_path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 32 && decode_patch_int(data + 24) > kMaxNewSize) return 0;
    FILE* fp = fopen(g_patch.c_str(), "wb");
    if (fp == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, fp);
    fclose(fp);
    unlink(g_new.c_str());

    // One core first: the applier then starts no threads.
    cpu_set_t all, one;
    if (sched_getaffinity(0, sizeof all, &all) != 0) abort();
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
    const int rc_one = wep_fota_applypatch(g_old.c_str(), g_new.c_str(), g_patch.c_str());
    sched_setaffinity(0, sizeof all, &all);
    const std::string new_one = rc_one == 0 ? file_bytes(g_new) : std::string();
    unlink(g_new.c_str());

    const int rc = wep_fota_applypatch(g_old.c_str(), g_new.c_str(), g_patch.c_str());
    struct stat st;
    const bool exists = stat(g_new.c_str(), &st) == 0;
    if (rc != 0 && rc != -1) abort();
    if (rc == -1 && exists) abort();
    if (rc == 0 && (!exists || st.st_size != decode_patch_int(data + 24))) abort();
    if (rc != rc_one || (rc == 0 && file_bytes(g_new) != new_one)) abort();
    std::string expected;
    if (rc == 0 && reference_apply(std::string(reinterpret_cast<const char*>(data), size), old_content(), &expected) &&
        file_bytes(g_new) != expected)
        abort();
    return 0;
}
