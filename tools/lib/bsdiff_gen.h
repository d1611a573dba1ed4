// BSDIFF40 patch generator: suffix array by libdivsufsort, the bsdiff 4.x
// scan with a two-byte bucket index and alignment-aware match choice, run on
// fixed ranges of the new file in parallel, streams compressed as they are
// made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// The same patch, the new file read from `new_path` a range at a time, so
// only the old file and its index are held whole.
std::vector<unsigned char> bsdiff_make_file(const unsigned char* old_bytes, size_t old_size,
                                            const std::string& new_path, const BsdiffOptions& options = {});

}  // namespace pack
