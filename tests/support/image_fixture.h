// Device images for tests that run inside a simulated device: partitions by
// name (erased and rewritten as on NAND), patches made with Debian's bsdiff,
// gzip members and the backup record.
#pragma once

#include <cstdint>
#include <string>

namespace testutil {

// "/dev/mtdN" of a partition listed in /proc/mtd; empty when not listed.
std::string partition_node(const std::string& name);
// Whole partition content.
std::string read_partition_bytes(const std::string& name);
// Erases the partition and writes bytes from its start; the rest reads 0xFF.
void put_partition(const std::string& name, const std::string& bytes);

// BSDIFF40 patch from old to new, made by Debian's bsdiff.
std::string make_patch(const std::string& old_bytes, const std::string& new_bytes);
// gzip -n -9 of bytes.
std::string gzip_bytes(const std::string& raw);

// Deterministic pseudo-random bytes.
std::string noise(size_t len, uint32_t seed);
// A newer version of bytes: a few ranges rewritten, some bytes appended, so
// a patch from bytes to it depends on every old byte it keeps.
std::string revised(const std::string& bytes, uint32_t seed, size_t grow = 4096);
// bytes followed by 0xFF up to len.
std::string padded(const std::string& bytes, size_t len);

// Backup record "/cache/wep_fota/backup_info" as the update loop fills it.
void put_backup_record(const std::string& name, int32_t status, uint32_t length);
struct BackupRecord {
    std::string name;
    uint32_t length;
    int32_t status;
};
BackupRecord read_backup_record();

// Status word of "/cache/wep_fota/updateflag".
uint32_t read_status_word();
void put_status_word(uint32_t word);

}  // namespace testutil
