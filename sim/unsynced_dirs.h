// A power cut's loss of directory changes that were not made durable: the
// shim's journal of them (shim/unsynced.c) is undone, newest first, skipping
// each change that a later fsync of its directory, syncfs of its file system
// or sync covers. Runs in the sandbox's init, which sees the device's paths.
#pragma once

#include <string>

namespace sim {

// Undoes the unsynced changes of `records_dir`/dirs.log; a removed or
// replaced file comes back with the content kept in its record (its synced
// content). Empty, or the first failure in words.
std::string undo_directory_changes(const std::string& records_dir);

}  // namespace sim
