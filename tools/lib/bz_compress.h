// bzip2 streams for BSDIFF40 patches.
#pragma once

#include <cstddef>
#include <vector>

namespace pack {

// One bzip2 stream of the bytes. A stream that fits one block gets the
// smallest block size that holds it (same output as level 9, less memory for
// the device's decompressor); a longer one blocks of 100 kB, or 900 kB where
// the data is dense and that comes out smaller. Throws std::runtime_error.
std::vector<unsigned char> bz_compress(const unsigned char* bytes, size_t length);

}  // namespace pack
