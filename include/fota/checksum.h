// The byte-sum checksum of packages and of the file-level delta's files: the
// two's complement of the wrapping 32-bit sum of all bytes as unsigned values.
#pragma once

#include <cstddef>
#include <cstdint>

// Wrapping 32-bit sum of the bytes; written so the compiler vectorises it.
uint32_t fota_byte_sum(const unsigned char* bytes, size_t length, uint32_t sum);

uint32_t calc_checksum(const unsigned char* bytes, size_t length);
int get_file_checksum(const char* path, uint32_t* out);
