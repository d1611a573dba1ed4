// A device's description: flash geometry, partitions, firmware version.
// The simulator builds its devices from it; the package builder takes
// partition sizes from it. Standard library only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// The generation of the text format below; a change that older readers would
// misread gets the next number.
constexpr int kProfileFormatVersion = 1;

struct ProfileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Partition {
    int number = 0;              // N of /dev/mtdN
    std::string name;            // as listed in /proc/mtd
    uint64_t size = 0;           // bytes allocated for the partition file
    uint64_t sysfs_size = 0;     // bytes reported in sysfs (defaults to size)
    std::vector<uint32_t> bad_blocks;  // erase-block indexes whose erase fails
};

struct Profile {
    std::string version;         // written to /etc_ro/wep_version
    uint32_t erase_size = 0;
    uint32_t page_size = 0;
    int ubi_mtd_num = 5;         // initial /sys/.../ubi0/mtd_num
    std::vector<Partition> partitions;  // ordered by number

    // nullptr when no partition has that number / name.
    const Partition* find(int number) const;
    const Partition* find(const std::string& name) const;
};

// Parses profile text; `origin` names the source in error messages.
// Throws ProfileError with "origin:line: reason".
Profile parse_profile(const std::string& text, const std::string& origin);
Profile load_profile(const std::string& path);
// The built-in default profile (profile/default.profile).
Profile default_profile();
const std::string& default_profile_text();
// Text that parse_profile reads back to an equal profile.
std::string format_profile(const Profile& p);

}  // namespace sim
