// The delta package container: member lookup and the byte-sum checksum of
// packages and of the file-level delta's files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fota/records.h"

// -1 on failure, 0 when not found, else the entry's position counted from 1.
int wep_get_partfile_info(const char* i_package_path, const char* i_infile_name, file_info* o_file_info);

// Wrapping 32-bit sum of the bytes; written so the compiler vectorises it.
uint32_t fota_byte_sum(const unsigned char* bytes, size_t length, uint32_t sum);

// The two's complement of the wrapping 32-bit sum of all bytes as unsigned values.
uint32_t calc_checksum(const unsigned char* bytes, size_t length);
int get_file_checksum(const char* path, uint32_t* out);
// calc_checksum of the file's bytes, read in blocks, printing nothing. -1 when
// it cannot be opened or read.
int file_checksum_quiet(const char* path, uint32_t* out);
