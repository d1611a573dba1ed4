/*
 * Lays out a package in memory as head, entry table, member data and trailer, then optionally cuts
 * it. The head space is reserved first and filled last, because its checksum covers the bytes that
 * remain after the cut. Overrides change only the recorded fields and never move the data, which
 * is how a test gets a package that contradicts itself.
 */
#include "package_writer.h"

#include <algorithm>
#include <cstring>

#include "fota/records.h"
#include "fs_util.h"

namespace testutil {

uint32_t package_checksum(const std::string& bytes) {
    uint32_t sum = 0;
    for (unsigned char c : bytes) sum += c;
    // Adding this to the byte sum gives zero modulo 2^32: bytes 01 02 sum to 3 and give
    // 0xFFFFFFFD.
    return 0u - sum;
}

uint32_t member_data_offset(const PackageSpec& pkg, size_t index) {
    size_t pos = FOTA_HEAD_INFO_SIZE + FOTA_FILE_INFO_SIZE * pkg.members.size();
    // Uses the real data lengths, not overridden sizes. An index past the last member gives the
    // end of all member data.
    for (size_t i = 0; i < index && i < pkg.members.size(); ++i) pos += pkg.members[i].data.size();
    return static_cast<uint32_t>(pos);
}

std::string build_package(const PackageSpec& pkg) {
    std::string out(FOTA_HEAD_INFO_SIZE + FOTA_FILE_INFO_SIZE * pkg.members.size(), '\0');
    for (size_t i = 0; i < pkg.members.size(); ++i) {
        const PackageMember& m = pkg.members[i];
        file_info entry;
        std::memset(&entry, 0, sizeof(entry));
        // A longer name is cut to the field, and a shorter one is followed by the zeros set above.
        std::memcpy(entry.name, m.name.data(), std::min(m.name.size(), sizeof(entry.name)));
        entry.size = m.size ? *m.size : static_cast<int32_t>(m.data.size());
        entry.offset = m.offset ? *m.offset : static_cast<int32_t>(member_data_offset(pkg, i));
        entry.image_size = m.image_size;
        entry.file_count = m.file_count;
        encode_file_info(entry, reinterpret_cast<unsigned char*>(&out[FOTA_HEAD_INFO_SIZE + FOTA_FILE_INFO_SIZE * i]));
    }
    for (const PackageMember& m : pkg.members) out += m.data;
    out += pkg.trailer;
    if (pkg.truncate_to && *pkg.truncate_to < out.size()) out.resize(*pkg.truncate_to);

    head_info head;
    std::memset(&head, 0, sizeof(head));
    head.magic = pkg.magic;
    head.filetotal = pkg.filetotal ? *pkg.filetotal : static_cast<int32_t>(pkg.members.size());
    const std::string& field = pkg.version_field ? *pkg.version_field : pkg.version;
    std::memcpy(head.version, field.data(), std::min(field.size(), sizeof(head.version)));
    // When the cut leaves nothing after the head, the sum runs over no bytes and is zero.
    head.crc = pkg.crc ? *pkg.crc
                        : package_checksum(out.size() > FOTA_HEAD_INFO_SIZE ? out.substr(FOTA_HEAD_INFO_SIZE) : "");
    head.reserved = pkg.reserved;
    unsigned char raw[FOTA_HEAD_INFO_SIZE];
    encode_head_info(head, raw);
    // A cut header keeps only the bytes that survive the cut.
    out.replace(0, std::min(out.size(), sizeof(raw)),
                reinterpret_cast<const char*>(raw), std::min(out.size(), sizeof(raw)));
    return out;
}

bool write_package(const std::string& path, const PackageSpec& pkg) { return write_file(path, build_package(pkg)); }

}  // namespace testutil
