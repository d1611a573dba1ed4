/*
 * Prepares and inspects device state through MTD nodes and record files, and generates the bytes
 * that go into them. Partition helpers resolve a name to its node first, and writing erases the
 * partition before any byte goes in. Patches and gzip data come from external commands run over
 * temporary files. Generated content depends only on the seed and length, so a test sees the same
 * bytes on every run.
 */
#include "image_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "fota/bytes.h"
#include "fota/flash.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"

namespace testutil {

std::string partition_node(const std::string& name) {
    char path[128] = {0};
    if (kvo_dua_mtd_find(name.c_str(), path, FOTA_MTD_DEV_CHAR, sizeof path) < 0) return "";
    return path;
}

std::string read_partition_bytes(const std::string& name) { return read_file(partition_node(name)); }

void put_partition(const std::string& name, const std::string& raw) {
    // NAND takes whole pages; the rest of the last page stays erased.
    const size_t page = 2048;
    // Rounds up to whole pages: 2049 bytes become (2049 + 2047) / 2048 * 2048 = 4096, while 2048
    // stays 2048 and empty input writes nothing.
    std::string bytes = padded(raw, (raw.size() + page - 1) / page * page);
    std::string node = partition_node(name);
    int fd = open(node.c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open " + node);
    bool ok = mtd_erase_all(fd, node.c_str()) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        // write() may accept fewer bytes than asked, so the loop resumes at done; a result of zero
        // or less ends it as a failure.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) throw std::runtime_error("cannot write " + node + ": " + strerror(errno));
}

static std::string run_tool(const std::string& command, const std::string& out_path) {
    if (system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return read_file(out_path);
}

static std::string temp_path(const char* what) {
    // The process id keeps test processes running at the same time from sharing files. Within one
    // process a name is reused, so each file is read back before it is unlinked.
    return "/tmp/fixture_" + std::to_string(getpid()) + "_" + what;
}

std::string make_patch(const std::string& old_bytes, const std::string& new_bytes) {
    std::string o = temp_path("old"), n = temp_path("new"), p = temp_path("patch");
    write_file(o, old_bytes);
    write_file(n, new_bytes);
    std::string patch = run_tool("bsdiff " + o + " " + n + " " + p, p);
    unlink(o.c_str());
    unlink(n.c_str());
    unlink(p.c_str());
    return patch;
}

std::string gzip_bytes(const std::string& raw) {
    std::string r = temp_path("raw"), g = temp_path("raw.gz");
    write_file(r, raw);
    std::string gz = run_tool("gzip -n -9 -c " + r + " > " + g, g);
    unlink(r.c_str());
    unlink(g.c_str());
    return gz;
}

std::string noise(size_t len, uint32_t seed) {
    std::string s(len, '\0');
    // The xorshift steps below never leave a state of zero; the + 1 makes seed 0 start from 1
    // instead.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::string revised(const std::string& bytes, uint32_t seed, size_t grow) {
    std::string s = bytes;
    // Rewrites 64 bytes every 8191 from a start set by the seed: seed 1000 begins at 3, then 8194.
    // The bound keeps each replacement inside the string, so its length changes only through the
    // bytes appended at the end.
    for (size_t at = seed % 997; at + 64 < s.size(); at += 8191) s.replace(at, 64, noise(64, seed + static_cast<uint32_t>(at)));
    // Small changes spread over the rest keep the diff stream busy.
    for (size_t at = 13; at < s.size(); at += 509) s[at] = static_cast<char>(s[at] + 1);
    return s + noise(grow, seed ^ 0x5A5A);
}

std::string padded(const std::string& bytes, size_t len) {
    std::string s = bytes;
    if (s.size() < len) s.append(len - s.size(), '\xFF');
    return s;
}

void put_backup_record(const std::string& name, int32_t status, uint32_t length) {
    backup_info rec;
    memset(&rec, 0xFF, sizeof rec);
    // Copies the terminating NUL too, so the name must be shorter than the field. Bytes after the
    // NUL keep the 0xFF fill.
    memcpy(rec.name, name.c_str(), name.size() + 1);
    rec.length = length;
    rec.status = status;
    unsigned char raw[FOTA_BACKUP_INFO_SIZE];
    encode_backup_info(rec, raw);
    write_file(FOTA_BACKUP_INFO_PATH, std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

BackupRecord read_backup_record() {
    std::string raw = read_file(FOTA_BACKUP_INFO_PATH);
    // A missing or short record is extended with zeros so the decoder has a full record to read.
    raw.resize(FOTA_BACKUP_INFO_SIZE, '\0');
    backup_info rec;
    decode_backup_info(reinterpret_cast<const unsigned char*>(raw.data()), &rec);
    return {std::string(rec.name, strnlen(rec.name, sizeof rec.name)), rec.length, rec.status};
}

uint32_t read_status_word() {
    std::string raw = read_file(FOTA_PART_UPDATED_FLAG_PATH);
    // The word occupies bytes 32 to 35, so a shorter file yields this marker instead of a value.
    if (raw.size() < 36) return 0xDEADBEEFu;
    return fota::get_le32(reinterpret_cast<const unsigned char*>(raw.data()) + 32);
}

void put_status_word(uint32_t word) {
    // Starting from the current content preserves the bytes around the word; only a file shorter
    // than 36 bytes is extended.
    std::string raw = read_file(FOTA_PART_UPDATED_FLAG_PATH);
    if (raw.size() < 36) raw.resize(36, '\0');
    fota::put_le32(reinterpret_cast<unsigned char*>(&raw[32]), word);
    write_file(FOTA_PART_UPDATED_FLAG_PATH, raw);
}

}  // namespace testutil
