// Encodes file-level delta members (file_head records with their data) for
// tests and tools, well-formed by default and broken on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

struct DeltaRecord {
    // Up to 256 bytes; exactly 256 leaves the field without a NUL.
    std::string name;
    uint32_t operate = 0;
    // Appended after the head as given, whatever the operation.
    std::string data;
    std::optional<uint32_t> data_len;  // instead of data.size()
    uint32_t reserved = 0;
    uint32_t old_size = 0;
    uint32_t old_checksum = 0;
    uint32_t new_checksum = 0;
    // Up to 8 bytes; exactly 8 leaves the field without a NUL.
    std::string mode = "644";
};

// The byte-sum checksum of the delta's files.
uint32_t byte_sum_checksum(const std::string& bytes);

std::string encode_delta_record(const DeltaRecord& record);
std::string build_delta(const std::vector<DeltaRecord>& records);

// Add record carrying the whole content, its checksum filled in.
DeltaRecord add_record(const std::string& name, const std::string& content, const std::string& mode = "644");
// Modify record from old to new content with the given BSDIFF40 patch.
DeltaRecord modify_record(const std::string& name, const std::string& old_content,
                          const std::string& new_content, const std::string& patch,
                          const std::string& mode = "644");
// Record without data (delete, directory operations, unknown codes).
DeltaRecord plain_record(const std::string& name, uint32_t operate, const std::string& mode = "755");

}  // namespace testutil
