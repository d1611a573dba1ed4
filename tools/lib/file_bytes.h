// Whole-file reads and writes for the builder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pack {

// A file that cannot be opened, read or written: the program's exit status
// tells it apart from inputs that were read and judged bad.
struct IoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the file in one allocation of its exact size. Throws IoError.
std::vector<unsigned char> read_bytes(const std::string& path);
// `size` bytes at `offset` of an open file; throws IoError naming path when
// the file ends early or cannot be read.
std::vector<unsigned char> read_range(int fd, const std::string& path, uint64_t offset, size_t size);
// Writes through a temporary file and renames it, so a failed build never
// leaves a partial output under the final name. Throws IoError.
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
// Throws IoError unless write_bytes could create `path`: not a directory,
// in an existing directory we may write to. Cheap, so callers check first.
void check_writable(const std::string& path);

}  // namespace pack
