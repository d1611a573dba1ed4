// gzip members of the raw-image override (unpacked with "minigzip -d").
#pragma once

#include <cstddef>
#include <vector>

namespace pack {

// gzip format, level 9, header time 0: the same bytes give the same member.
// Throws std::runtime_error.
std::vector<unsigned char> gzip_compress(const unsigned char* bytes, size_t length);

}  // namespace pack
