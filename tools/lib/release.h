// A firmware release directory (docs/package-format.md).
#pragma once

#include <cstdint>
#include <string>

namespace pack {

struct Release {
    std::string dir;
    std::string version;
    std::string profile_path;  // empty when the release carries no profile
};

// Reads and checks the version; throws std::runtime_error.
Release read_release(const std::string& dir);

// Orders two versions as release engineers number them: runs of digits by
// their value ("V10" after "V9"), other text bytewise. <0, 0 or >0.
int compare_versions(const std::string& a, const std::string& b);

enum class EntryState { Missing, File, Directory, Other };
EntryState entry_state(const std::string& path);

// Size of the partition in the simulator's profile format; throws when the
// profile cannot be read or has no such partition.
uint64_t profile_partition_size(const std::string& profile_path, const std::string& partition);

}  // namespace pack
