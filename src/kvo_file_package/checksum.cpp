// The byte-sum checksum of packages and of the file-level delta's files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fota/io.h"
#include "fota/package.h"

uint32_t fota_byte_sum(const unsigned char* bytes, size_t length, uint32_t sum) {
    // Rows of 32 bytes go into 32 independent 16-bit lanes, which the compiler
    // turns into whole-vector adds once the row is unrolled. A lane takes at
    // most 256 rows of 255 before it is folded into the 32-bit sum.
    enum { width = 32, max_rows = 256 };
    size_t i = 0;
    while (length - i >= width) {
        size_t rows = (length - i) / width;
        if (rows > max_rows) rows = max_rows;
        uint16_t lane[width] = {};
        for (size_t r = 0; r < rows; ++r, i += width) {
#pragma GCC unroll 32
            for (size_t k = 0; k < width; ++k) lane[k] = static_cast<uint16_t>(lane[k] + bytes[i + k]);
        }
        for (uint16_t v : lane) sum += v;
    }
    for (; i < length; ++i) sum += bytes[i];
    return sum;
}

uint32_t calc_checksum(const unsigned char* bytes, size_t length) {
    return 0u - fota_byte_sum(bytes, length, 0);
}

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

int file_checksum_quiet(const char* path, uint32_t* out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    enum { block_size = 64 * 1024 };
    unsigned char* block = static_cast<unsigned char*>(malloc(block_size));
    uint32_t sum = 0;
    ssize_t n = block != nullptr ? 0 : -1;
    while (block != nullptr && (n = read_full(fd, block, block_size)) > 0)
        sum = fota_byte_sum(block, static_cast<size_t>(n), sum);
    free(block);
    close(fd);
    if (n < 0) return -1;
    *out = 0u - sum;
    return 0;
}
