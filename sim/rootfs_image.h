// The root filesystem as it lives in its MTD partition: a directory tree packed
// into one deterministic image at the start of the partition file, the rest
// erased (0xFF).
//
// Image layout (integers little-endian):
//   header, 32 bytes: magic "FOTAROOT", format version (u32, 1), entry count
//   (u32), payload length (u64), CRC-32 of the payload (u32), CRC-32 of the
//   header's first 28 bytes (u32);
//   payload: the entries in pre-order (a directory before what it holds, names
//   sorted bytewise), each: kind (u8: 1 file, 2 directory, 3 symlink), mode
//   (u16, bits 07777), path length (u16), path (relative, no leading "/"),
//   data length (u32), data (file content or link target).
// A partition whose copy was cut off fails the length or CRC check, so a boot
// from it is detected as a boot from damaged flash.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

constexpr size_t kRootfsHeaderSize = 32;

struct RootfsEntry {
    enum Kind : uint8_t { file = 1, dir = 2, symlink = 3 };
    Kind kind = file;
    uint32_t mode = 0;   // permission bits, 07777
    std::string path;    // relative to the tree's root, "/"-separated
    std::string data;    // file content or symlink target
};

// What a partition holds at its start.
struct RootfsCheck {
    enum class State { valid, erased, damaged } state = State::damaged;
    std::string reason;       // damaged: what is wrong
    uint32_t entries = 0;     // valid: entry count
    uint64_t image_size = 0;  // valid: header + payload bytes
};

// Top-level names of a device directory that never belong to the root
// filesystem tree: the device's other filesystems (cache, imagefs, recovery,
// the kernel's and RAM filesystems) and the simulator's control directory.
const std::set<std::string>& non_rootfs_names();

// Reads the tree below `root`, leaving out the top-level names in `skip_top`.
// Throws Error on an unreadable entry, a special file, or a path too long.
std::vector<RootfsEntry> read_tree(const std::string& root, const std::set<std::string>& skip_top);
std::vector<unsigned char> encode_rootfs(const std::vector<RootfsEntry>& entries);
std::vector<unsigned char> pack_tree(const std::string& root, const std::set<std::string>& skip_top);

RootfsCheck check_rootfs(const std::vector<unsigned char>& partition);
// Decodes a valid image; throws Error naming the damage otherwise (also for
// paths that would leave the tree: absolute, "..", empty components, a child
// before its directory).
std::vector<RootfsEntry> decode_rootfs(const std::vector<unsigned char>& partition);

// Replaces the tree below `root` (except the names in `skip_top`) with the
// image's entries. The image is fully decoded and checked before anything on
// disk changes. Throws Error.
void unpack_tree(const std::vector<unsigned char>& partition, const std::string& root,
                 const std::set<std::string>& skip_top);

// Packs the device's mounted tree into partition `mtd` (image, then 0xFF).
// Throws Error when the image does not fit.
void pack_device_rootfs(const Device& dev, int mtd, const std::set<std::string>& skip_top);

uint32_t crc32_bytes(const unsigned char* data, size_t len);

}  // namespace sim
