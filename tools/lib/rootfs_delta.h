// The rootfs member: file-level delta records between two trees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manifest.h"

namespace pack {

struct RootfsRecord {
    std::string name;  // absolute device path, e.g. "/etc/foo"
    uint32_t operate;  // FILE_OP_*
    std::string mode;  // chmod text or empty
    uint64_t data_len;
    uint64_t new_size;  // size of the new file (modify, add)
};

struct RootfsDelta {
    std::vector<unsigned char> data;  // the records back to back
    std::vector<RootfsRecord> records;
    std::vector<ManifestFile> files;  // the regular files the records change
    uint64_t new_bytes = 0;  // sum of the sizes of the new tree's files
};

// Progress callback: files patched so far, files to patch.
using PatchProgress = std::function<void(size_t done, size_t total)>;

// Compares the trees under old_root and new_root and writes the records in
// the order the agent can carry them out: deletions (contents before their
// directory), directories (parents first), files. Patches are made on
// `threads` threads (0: one per core). Throws std::runtime_error for what
// the records cannot express (changed symlinks or special files, names over
// 255 bytes) and for paths the agent refuses to touch (fota_rootfs_path_check).
RootfsDelta make_rootfs_delta(const std::string& old_root, const std::string& new_root, unsigned threads,
                              const PatchProgress& progress);

// chmod text of the permission bits: four octal digits.
std::string mode_text(uint32_t st_mode);

}  // namespace pack
