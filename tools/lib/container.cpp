/*
 * Lays a package out in one buffer: header, member table, then the members' data back to back. The
 * version, the names and the total size are checked before the buffer is allocated, so the copies
 * that follow use offsets already known to fit. Table and data are filled first and the header
 * last, because its crc covers all that lies behind it.
 */
#include "container.h"

#include <cstring>
#include <stdexcept>

#include "fota/package.h"
#include "fota/records.h"

namespace pack {

std::string version_problem(const std::string& version) {
    if (version.empty()) return "the version is empty";
    // One byte of the field is kept for the terminating NUL, so 51 characters pass and 52 are
    // refused.
    if (version.size() >= FOTA_VERSION_FIELD_SIZE)
        return "the version \"" + version + "\" is longer than 51 characters";
    // The device's version value ends at the first space; a NUL would end the field.
    for (unsigned char c : version)
        if (c <= ' ' || c == '=' || c == 0x7f)
            return "the version \"" + version + "\" holds a space, control character or '='";
    return "";
}

std::vector<unsigned char> make_package(const std::string& version, const std::vector<Member>& members) {
    std::string problem = version_problem(version);
    if (!problem.empty()) throw std::runtime_error(problem);
    // Summed in 64 bits, so that sizes beyond 32 bits reach the limit check below instead of
    // wrapping.
    uint64_t total = FOTA_HEAD_INFO_SIZE + uint64_t{FOTA_FILE_INFO_SIZE} * members.size();
    for (const Member& m : members) {
        if (m.name.empty() || m.name.size() >= FOTA_MEMBER_NAME_SIZE)
            throw std::runtime_error("bad member name \"" + m.name + "\"");
        total += m.data.size();
    }
    if (total > 0x7fffffffu) throw std::runtime_error("package would reach 2 GiB; the device reads offsets as signed 32-bit");

    std::vector<unsigned char> out(static_cast<size_t>(total), 0);
    // Data starts right behind the table. With members of 10 and 20 bytes, the second one's offset
    // is the first one's plus 10.
    uint64_t offset = FOTA_HEAD_INFO_SIZE + uint64_t{FOTA_FILE_INFO_SIZE} * members.size();
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        file_info entry{};
        // The entry is zeroed and the name shorter than the limit, so a NUL follows the copied
        // bytes.
        std::memcpy(entry.name, m.name.data(), m.name.size());
        entry.size = static_cast<int32_t>(m.data.size());
        entry.offset = static_cast<int32_t>(offset);
        entry.image_size = m.image_size;
        entry.file_count = m.file_count;
        encode_file_info(entry, out.data() + FOTA_HEAD_INFO_SIZE + FOTA_FILE_INFO_SIZE * i);
        if (!m.data.empty()) std::memcpy(out.data() + offset, m.data.data(), m.data.size());
        offset += m.data.size();
    }
    head_info head{};
    head.magic = FOTA_PACKAGE_MAGIC;
    head.filetotal = static_cast<int32_t>(members.size());
    std::memcpy(head.version, version.data(), version.size());
    head.crc = calc_checksum(out.data() + FOTA_HEAD_INFO_SIZE, out.size() - FOTA_HEAD_INFO_SIZE);
    encode_head_info(head, out.data());
    return out;
}

}  // namespace pack
