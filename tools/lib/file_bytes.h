// Whole-file reads and writes for the builder.
#pragma once

#include <string>
#include <vector>

namespace pack {

// Reads the file in one allocation of its exact size. Throws std::runtime_error.
std::vector<unsigned char> read_bytes(const std::string& path);
// Writes through a temporary file and renames it, so a failed build never
// leaves a partial output under the final name. Throws std::runtime_error.
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace pack
