// The delta package container: head_info, the member table, the members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack {

struct Member {
    std::string name;  // image name, at most 255 bytes
    std::string kind;  // for summaries: "bsdiff", "rootfs delta", "gzip", "raw"
    std::vector<unsigned char> data;
    uint32_t image_size = 0;
    uint32_t file_count = 0;
};

// The package bytes: members back to back after the table, in the order
// given, crc over everything after the header. Throws std::runtime_error
// when the version or a name does not fit or the package reaches 2 GiB.
std::vector<unsigned char> make_package(const std::string& version, const std::vector<Member>& members);

// Checks a version text the agent can match against "/etc_ro/wep_version";
// empty when fine, else the reason.
std::string version_problem(const std::string& version);

}  // namespace pack
