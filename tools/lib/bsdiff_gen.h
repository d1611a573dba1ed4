// BSDIFF40 patch generator: suffix array by libdivsufsort, the bsdiff 4.x
// scan with a two-byte bucket index and alignment-aware match choice, bzip2
// streams sized per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pack {

struct BsdiffOptions {
    unsigned threads = 1;  // 0: one per core; the output is the same for every value
    // Called now and then (about every 1% of the new file) with the bytes of the new
    // file scanned so far; may run on any thread, never concurrently with itself.
    std::function<void(uint64_t scanned, uint64_t total)> progress;
};

// The whole patch file. Old and new must each be shorter than 2^31 bytes
// (the device decodes every length as signed 32-bit). Deterministic.
// Throws std::runtime_error.
std::vector<unsigned char> bsdiff_make(const unsigned char* old_bytes, size_t old_size,
                                       const unsigned char* new_bytes, size_t new_size,
                                       const BsdiffOptions& options = {});

}  // namespace pack
