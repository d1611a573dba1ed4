// Builds a delta package from two releases (docs/package-format.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "progress.h"
#include "rootfs_delta.h"

namespace pack {

struct BuildOptions {
    std::string old_dir, new_dir, output;
    std::string profile;  // empty: the old release's, else the new release's
    unsigned threads = 0; // 0: one per core
    bool allow_ignored = false;
    bool allow_empty = false;      // build even when no image changed
    bool allow_downgrade = false;  // no warning when NEW's version orders before OLD's
    std::string sign_key;  // private key file; empty: the package is not signed
    ProgressPrinter* progress = nullptr;  // steps, diff progress and warnings; none when null
};

struct MemberSummary {
    std::string name, kind;
    uint64_t size;       // member bytes
    uint64_t full_size;  // the new image (or tree files) the member replaces; 0 for the manifest
};

struct BuildSummary {
    std::string old_version, new_version;
    std::vector<MemberSummary> members;
    std::vector<std::string> notes;  // images left out and why; warnings start "WARNING: "
    std::vector<RootfsRecord> rootfs_records;
    uint64_t package_size = 0;
    std::string public_key;  // hex, when signed
};

// Writes the package to options.output. Throws std::runtime_error with a
// message for the user when the releases cannot be turned into a package,
// IoError (file_bytes.h) when a file cannot be read or written. The output
// path, the versions and whether anything changed are checked before any
// image is diffed.
BuildSummary build_package(const BuildOptions& options);

}  // namespace pack
