// Reads a delta package back: header, members, rootfs records, and the
// verdict of the agent's own verifier and record check on it. The package is
// read in blocks, its members hashed side by side on the machine's cores;
// only the rootfs member, the manifest and the member table are held whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"

namespace pack {

struct InspectedMember {
    std::string name, kind;
    int32_t offset, size;
    uint32_t image_size, file_count;
    bool in_bounds;
};

struct InspectedRecord {
    std::string name, operation, mode;
    uint32_t operate, data_len;
    SizedHash added;  // the data of an add record: the new file
};

// One check of the package against its manifest or its signature.
struct Check {
    bool ok;
    std::string text;
};

struct Inspection {
    std::string path;
    uint64_t file_size = 0;
    // Empty when the head and the member table are sound; else why the file
    // is no package at all (and nothing after the head was read).
    std::string not_package;
    bool has_head = false;  // the file holds the 68 bytes of a head
    uint32_t magic = 0, crc = 0, computed_crc = 0;
    int32_t filetotal = 0;
    std::string version;
    std::vector<InspectedMember> members;
    std::vector<InspectedRecord> rootfs_records;
    std::vector<std::string> rootfs_problems;
    // The agent's verifier: whether it accepts the package and, when not, its
    // reason in its own words. The version is compared only when one was given.
    bool accepted = false;
    bool version_checked = false;
    std::string checked_version;  // the device's version it was compared with
    std::string failure;
    // The manifest as the agent's parser reads it, and the checks against it.
    bool has_manifest = false;
    std::string manifest_error;  // empty when it parsed
    Manifest manifest;
    std::vector<Check> checks;
    std::string signature;  // the verdict in words
    bool signature_ok = true;

    bool passed() const;
};

// Throws IoError (file_bytes.h) only when the file cannot be opened or read.
// The agent's checks run in this process; their console lines are captured.
// With a key file the signature must be good for the package to pass.
Inspection inspect_package(const std::string& path, const std::optional<std::string>& version,
                           const std::optional<std::string>& pubkeys = std::nullopt);

// The rootfs record operation in words ("modify", "add dir", ...).
const char* operation_word(uint32_t op);

}  // namespace pack
