// A device and a firmware release directory (layout in docs/package-format.md):
// putting a release on a new device as its factory firmware, and comparing a
// device with a release image by image and file by file.
#pragma once

#include <string>
#include <vector>

#include "device.h"

namespace sim {

// Writes the release onto a device the boot model never booted: raw images
// into their partitions (uboot also into "uboot-mirr", as the factory does),
// image files into "/mnt/imagefs", the recovery program, the root filesystem
// tree (the first boot packs it into mtd5). Throws Error.
void install_release(const Device& dev, const std::string& release_dir);
// The release's version (its "version" file without the line end); Error when the
// directory holds none.
std::string release_version(const std::string& release_dir);

struct ImageDiff {
    std::string image;    // "uboot", "imagefs/ap_cpuap.bin", "rootfs", "version", ...
    bool equal = false;
    std::string detail;   // in words
};

struct ReleaseDiff {
    std::vector<ImageDiff> images;
    std::vector<std::string> rootfs_lines;  // one per differing rootfs entry
    size_t rootfs_entries = 0;              // entries of the release's tree
    bool equal() const;
};

ReleaseDiff compare_release(const Device& dev, const std::string& release_dir);

}  // namespace sim
