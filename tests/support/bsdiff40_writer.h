// Builds BSDIFF40 patches by hand for tests: well-formed from control triples
// and raw diff/extra bytes, or assembled from arbitrary (possibly broken)
// compressed streams and header fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// Whole-buffer bzip2 compression; level is the block size in 100 kB.
std::string bz2_compress(const std::string& raw, int level = 9);

// 8-byte sign-magnitude patch integer: magnitude in the low 63 bits, sign in
// bit 7 of byte 7.
std::string patch_int(uint64_t magnitude, bool negative = false);
std::string patch_int(int64_t value);

struct ControlTriple {
    int64_t add;   // bytes from the diff stream, added to old bytes
    int64_t copy;  // bytes from the extra stream
    int64_t seek;  // old position moves by this after the step
};
std::string control_bytes(const std::vector<ControlTriple>& ctrl);

struct Bsdiff40Spec {
    std::vector<ControlTriple> ctrl;
    std::string diff;   // uncompressed diff stream
    std::string extra;  // uncompressed extra stream
    int64_t newsize = 0;
    // Raw 8-byte header fields instead of the computed ones.
    std::optional<std::string> magic, ctrllen_field, datalen_field, newsize_field;
};

// Header + three compressed streams; the header lengths are the streams'
// real lengths unless overridden.
std::string build_bsdiff40(const Bsdiff40Spec& parts);
// Header with the given lengths and newsize, followed by the given bytes.
std::string assemble_bsdiff40(const std::string& bzctrl, const std::string& bzdiff, const std::string& bzextra,
                              int64_t newsize);

}  // namespace testutil
