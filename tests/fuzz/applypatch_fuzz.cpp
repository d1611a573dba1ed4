// The BSDIFF40 applier on arbitrary patch bytes against a fixed old file.
// Only temp files are used. Oracle besides the sanitizers: a failure leaves
// no new file, a success leaves exactly newsize bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    const int rc = wep_fota_applypatch(g_old.c_str(), g_new.c_str(), g_patch.c_str());
    struct stat st;
    const bool exists = stat(g_new.c_str(), &st) == 0;
    if (rc != 0 && rc != -1) abort();
    if (rc == -1 && exists) abort();
    if (rc == 0 && (!exists || st.st_size != decode_patch_int(data + 24))) abort();
    return 0;
}
