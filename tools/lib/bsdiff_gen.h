// BSDIFF40 patch generator: suffix array by libdivsufsort, the bsdiff 4.x
// scan with a two-byte bucket index and alignment-aware match choice, bzip2
// streams sized per stream.
#pragma once

#include <cstddef>
#include <vector>

namespace pack {

// The whole patch file. Old and new must each be shorter than 2^31 bytes
// (the device decodes every length as signed 32-bit). Deterministic.
// Throws std::runtime_error.
std::vector<unsigned char> bsdiff_make(const unsigned char* old_bytes, size_t old_size,
                                       const unsigned char* new_bytes, size_t new_size);

}  // namespace pack
