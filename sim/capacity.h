// The device's file systems that hold no more than their partition: the
// root filesystem, the cache partition's /cache and the image filesystem
// /mnt/imagefs. Inside each run they are tmpfs mounts of that size, filled
// from the device directory at the start and written back at the end, so a
// write past the size fails with ENOSPC as on the device.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "device_profile.h"

namespace sim {

struct SizedFilesystem {
    std::string path;    // device path of the mount point ("/", "/cache")
    std::string partition;
    uint64_t bytes = 0;  // the partition's size (imagefs: the size sysfs reports; root: 31/32 of it)
};
std::vector<SizedFilesystem> sized_filesystems(const Profile& p);

// Copies what is left of `in` to `out`; false (errno set) at a failure.
bool copy_stream(int in, int out);

// Removes everything inside the directory `path`; false when it cannot be opened.
bool empty_dir(const std::string& path);

// Space a file takes on such a file system: its size in whole 4 KiB pages.
uint64_t space_of(uint64_t file_size);
// Space the regular files under `host_dir` take, `except` (a host path) not counted.
uint64_t space_used(const std::string& host_dir, const std::string& except = "");

// The tmpfs mounts of one run, made by the sandbox's init before it enters
// the device.
class SizedMounts {
public:
    // Mounts the root filesystem's tmpfs (when `fs` has one) over the device
    // directory `device_dir`, an absolute path: the init then enters it by
    // that path while it still has the host's id, which the path may need.
    // It stays empty until mount_all. Empty, or the failure in words (errno kept).
    std::string cover_root(const std::string& device_dir, const std::vector<SizedFilesystem>& fs);
    // From the root (the working directory: the covered device directory,
    // or the device directory itself): copies the root's content in, then
    // mounts each other file system over its directory and copies that in.
    // The root's top-level names in `kept_out` (the other file systems, the
    // sandbox's mount points) are not part of it: they stay the device
    // directory's own, bound into it. Empty, or the failure in words (errno kept).
    std::string mount_all(const std::vector<SizedFilesystem>& fs, const std::set<std::string>& kept_out);
    // Ends every other process of the run, then writes each file system's
    // content back into the directory below its mount (works after the
    // pivot_root). With the shim's records of unsynced files (`unsynced_dir`,
    // see shim/unsynced.c), the directory changes not made durable are first
    // undone (unsynced_dirs.h) and each recorded file put back to its
    // content at its last sync (nothing when it was created since).
    // Empty, or the failure in words (errno kept).
    std::string persist(const std::string& unsynced_dir = "");

private:
    struct Mounted {
        std::string path;
        int under = -1;  // the device directory's own, below the mount
        int top = -1;    // the tmpfs
        std::set<std::string> kept_out;
    };
    std::string cover(const std::string& at, const SizedFilesystem& f);
    std::string fill(Mounted& m, const std::string& at, const SizedFilesystem& f);
    std::vector<Mounted> mounted_;
};

}  // namespace sim
