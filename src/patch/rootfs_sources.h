// The files a rootfs delta changes, checked before its first record (the
// records' own checksums, and the manifest's hashes matched to the records in
// their order) and after each write. Internal to the file-level delta.
#pragma once

#include <cstdint>

#include "fota/package.h"
#include "fota/records.h"

// Walks the manifest's file entries beside the records: an entry belongs to
// the next record of its name.
struct file_hash_cursor {
    const fota_manifest* manifest;  // null: no hashes
    uint64_t pos;
    fota_manifest_file next;
    bool has_next;
};

void file_hashes_start(file_hash_cursor* c, const fota_manifest* manifest);

// The entry of the record (copied to out), or null when the manifest has none
// for it; moves past it.
const fota_manifest_file* file_hash_take(file_hash_cursor* c, const file_head& head, fota_manifest_file* out);

// Every modify record's target holds its old checksum, or after a run that
// was cut off its new one; with the manifest (null: none), every file a record
// modifies or deletes is the old one, or already the new one (modify) or gone
// (delete). A tree that is not the release's fails before the first record
// changes it, instead of half-way with a mixed tree behind it. 0, or -1 after
// a line naming the record.
int check_record_sources(const unsigned char* records, uint32_t count, const fota_manifest* manifest);

// The written file is the release's (nothing to check without an entry, or
// for a delete). 0, or -1 after a line naming it.
int read_back_file(const fota_manifest_file* entry, const char* name);
