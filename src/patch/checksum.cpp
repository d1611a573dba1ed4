/*
 * Produces the value that cancels the wrapping 32-bit sum of a buffer's bytes; for files, the
 * whole content is first loaded into memory.
 */
#include "fota/checksum.h"

#include <cstdio>
#include <cstdlib>

#include "fota/patch.h"

// Passing an earlier result as sum continues it over the next chunk, since wrapping addition
// ignores order.
uint32_t fota_byte_sum(const unsigned char* bytes, size_t length, uint32_t sum) {
    // Independent 32-bit lanes let the compiler widen and vectorise the loop.
    uint32_t lane[8] = {sum, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= length; i += 8)
        for (size_t k = 0; k < 8; ++k) lane[k] += bytes[i + k];
    for (; i < length; ++i) lane[0] += bytes[i];
    uint32_t total = 0;
    for (uint32_t v : lane) total += v;
    return total;
}

// Bytes 1, 2, 3 sum to 6 and give 0xFFFFFFFA; the two add up to 0 modulo 2^32.
uint32_t calc_checksum(const unsigned char* bytes, size_t length) {
    return 0u - fota_byte_sum(bytes, length, 0);
}

// Writes *out only when returning 0.
int get_file_checksum(const char* path, uint32_t* out) {
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) {
        printf("fopen %s error\n", path);
        return -1;
    }
    long size = get_stream_size(fp);
    if (size == 0) {
        puts("file size = 0, check sum = 0");
        *out = 0;
        fclose(fp);
        return 0;
    }
    // A negative size leaves data null, sharing the failed malloc's exit before fread runs.
    unsigned char* data = size > 0 ? static_cast<unsigned char*>(malloc(static_cast<size_t>(size))) : nullptr;
    if (data == nullptr || fread(data, 1, static_cast<size_t>(size), fp) != static_cast<size_t>(size)) {
        printf("fread %s error??\n", path);
        fclose(fp);
        free(data);
        return -1;
    }
    *out = calc_checksum(data, static_cast<size_t>(size));
    free(data);
    fclose(fp);
    return 0;
}
