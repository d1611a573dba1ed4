// Package lookup, verification and the key-value reader on arbitrary bytes.
// Everything goes through a file under /tmp; the fixed work-area paths are
// never used (the verifier only reads the device version file, which on a
// build host is normally absent).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fota/dua.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/records.h"

static std::string g_input_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_input_path = "/tmp/package_fuzz." + std::to_string(getpid());
    // Keep the verifier's console lines and the log out of the fuzzer's way.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    // Log lines are still formatted, then discarded.
    (void)kvo_open_message_file(&g_log_info, "/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* fp = fopen(g_input_path.c_str(), "wb");
    if (fp == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, fp);
    fclose(fp);

    for (const char* name : {"rootfs", "uboot", ""}) {
        file_info entry;
        int found = wep_get_partfile_info(g_input_path.c_str(), name, &entry);
        if (found < -1) abort();
    }
    if (wep_package_size_verify(g_input_path.c_str()) < -1) abort();

    char* value = nullptr;
    int len = 0;
    if (read_key_value(g_input_path.c_str(), "wep_version", &value, &len) == 1 && value != nullptr) {
        // The value never holds its own terminators.
        for (int i = 0; i < len; ++i)
            if (value[i] == ' ' || value[i] == '\n' || value[i] == '\0') abort();
    }
    free(value);
    unlink(g_input_path.c_str());
    return 0;
}
