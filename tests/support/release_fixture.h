// Two releases built on the device's own layout, packages built from them by
// the builder's library, and the device's images as the agent reads them.
// For in-process tests inside a simulated device.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "fota/package.h"
#include "fota/records.h"
#include "package_builder.h"

namespace release_fixture {

extern const std::string kDir;  // scratch directory of a test
extern const std::string kOld;  // the old release
extern const std::string kNew;  // the new release

using Files = std::map<std::string, std::string>;  // release path -> bytes

std::string device_version();
// A profile that describes this device: its /proc/mtd in the profile format.
std::string device_profile();
void write_release(const std::string& dir, const std::string& version, const Files& files);
// Every every-th byte changed.
std::string edited(std::string s, size_t every);

struct ReleasePair {
    Files old_files, new_files;
};
// Every image kind, each changed in the new release.
ReleasePair all_images();

pack::BuildSummary build(const std::string& out, unsigned threads = 0, bool allow_ignored = false);
pack::BuildSummary build_signed(const std::string& out, const std::string& key);
// A package built from all_images() against this device; its bytes.
std::string built_all_images();

// Flash takes whole pages; the rest of the page stays erased.
std::string whole_pages(const std::string& image);
// Puts the old release on the device.
void install_old(const Files& f);

// The entry of the staged package.
file_info member(const std::string& name);
std::string sha(const std::string& bytes);
std::string sha_field(const unsigned char* d);

// A package's manifest as the agent's parser reads it.
struct PackageManifest {
    std::string bytes;  // the parsed struct points into them
    fota_manifest m;
};
void manifest_of(const std::string& package, PackageManifest& out);

// Each image member and where the device keeps it (a partition name or a path).
extern const std::pair<const char*, const char*> kImagePlaces[8];
std::string device_image(const std::string& place);

// Package bytes: the sum fixed after an edit, an entry's position and entry.
void fix_crc(std::string& bytes);
size_t entry_at(const std::string& bytes, const std::string& name);
file_info member_of(const std::string& bytes, const std::string& name);

}  // namespace release_fixture
