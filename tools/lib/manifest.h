// The manifest member the builder writes into every package
// (docs/package-format.md); the agent's parser reads it back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pack {

using Digest = std::array<unsigned char, 32>;

struct SizedHash {
    uint64_t size = 0;
    Digest sha256{};
};

SizedHash sized_hash(const unsigned char* data, size_t size);
inline SizedHash sized_hash(const std::vector<unsigned char>& data) {
    return sized_hash(data.data(), data.size());
}
std::string hex(const Digest& d);

struct ManifestMember {
    std::string name;
    SizedHash content;
};

struct ManifestImage {
    std::string name;
    SizedHash source, result;  // the image the member applies to, the image it produces
};

struct ManifestFile {
    std::string name;
    uint32_t operate;       // FILE_OP_MODIFY, FILE_OP_ADD or FILE_OP_DELETE
    SizedHash old_content;  // modify, delete
    SizedHash new_content;  // modify, add
};

struct Manifest {
    std::string from_version, to_version;
    std::vector<ManifestMember> members;
    std::vector<ManifestImage> images;
    std::vector<ManifestFile> files;  // in the order of the rootfs records
};

// Throws std::runtime_error when a field does not fit the format.
std::vector<unsigned char> encode_manifest(const Manifest& m);

}  // namespace pack
