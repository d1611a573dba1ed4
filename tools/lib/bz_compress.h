// bzip2 streams for BSDIFF40 patches.
#pragma once

#include <cstddef>
#include <vector>

namespace pack {

// One bzip2 stream of the bytes, at the smallest block size that holds them
// in one block (same output as level 9, less memory for the device's
// decompressor), or level 9 for longer inputs. Throws std::runtime_error.
std::vector<unsigned char> bz_compress(const unsigned char* bytes, size_t length);

}  // namespace pack
