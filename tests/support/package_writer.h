// Writes delta packages for tests, well-formed by default and broken on
// request: every header and entry field can be overridden, the checksum can
// be computed or forced, and the file can be cut short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// One member: its table entry and its data. Data is laid out after the
// table in member order; size and offset default to where it lands.
struct PackageMember {
    std::string name;  // up to 256 bytes; exactly 256 leaves the field without a NUL
    std::string data;
    std::optional<int32_t> size;    // entry's size instead of data.size()
    std::optional<int32_t> offset;  // entry's offset instead of the data's position
    uint32_t image_size = 0;
    uint32_t file_count = 0;
};

struct PackageSpec {
    std::vector<PackageMember> members;
    uint32_t magic = 0x55AA5588u;
    std::optional<int32_t> filetotal;  // instead of members.size()
    std::string version;               // NUL-padded into the 52-byte field
    // The raw 52-byte field instead of `version` (shorter is NUL-padded),
    // e.g. 52 bytes without a NUL.
    std::optional<std::string> version_field;
    // nullopt: computed over the final file (after truncation), so a cut
    // package still passes the checksum and fails where it is cut.
    std::optional<uint32_t> crc;
    uint32_t reserved = 0;
    std::string trailer;               // bytes appended after all member data
    std::optional<size_t> truncate_to; // cut the finished file to this length
};

// Two's complement of the wrapping byte sum, as the package crc.
uint32_t package_checksum(const std::string& bytes);

// Where member i's data starts when its offset is not overridden.
uint32_t member_data_offset(const PackageSpec& pkg, size_t index);

std::string build_package(const PackageSpec& pkg);
bool write_package(const std::string& path, const PackageSpec& pkg);

}  // namespace testutil
