// Suffix arrays for the BSDIFF40 generator.
#pragma once

#include <cstdint>

namespace pack {

// sa[0..n) becomes the start of every suffix of bytes[0..n) in sorted order
// (a suffix that is a prefix of another sorts first). One thread: libdivsufsort,
// about 5 bytes per input byte. More: prefix doubling whose groups are sorted
// on the threads, about 17 bytes per input byte. A suffix array is unique, so
// both give the same one. Throws std::runtime_error.
void suffix_sort(const unsigned char* bytes, int64_t n, int32_t* sa, unsigned threads);

}  // namespace pack
