#include "package_inspector.h"

#include <cstring>
#include <iomanip>

#include "file_bytes.h"
#include "fota/checksum.h"
#include "fota/records.h"

namespace pack {

namespace {

std::string field_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string member_kind(const std::string& name, const unsigned char* data, uint64_t size) {
    if (name == "rootfs") return "rootfs delta";
    if (size >= 8 && std::memcmp(data, "BSDIFF40", 8) == 0) return "bsdiff";
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return "gzip";
    return "raw";
}

const char* operation_word(uint32_t op) {
    switch (op) {
        case FILE_OP_MODIFY: return "modify";
        case FILE_OP_ADD: return "add";
        case FILE_OP_DELETE: return "delete";
        case FILE_OP_MODIFY_DIR: return "modify dir";
        case FILE_OP_ADD_DIR: return "add dir";
        case FILE_OP_DELETE_DIR: return "delete dir";
        default: return "ignored";
    }
}

// The agent's walk: data follows only modify and add records.
void walk_rootfs(const unsigned char* data, uint64_t size, uint32_t count, Inspection& in) {
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (at > size || size - at < FOTA_FILE_HEAD_SIZE) {
            in.rootfs_problems.push_back("record " + std::to_string(i + 1) + " of " + std::to_string(count) +
                                         " runs past the member's end");
            return;
        }
        file_head head{};
        decode_file_head(data + at, &head);
        InspectedRecord r{field_text(head.name, sizeof head.name), operation_word(head.operate),
                          field_text(head.mode, sizeof head.mode), head.data_len};
        if (r.name.size() == sizeof head.name || r.name.find('/') == std::string::npos)
            in.rootfs_problems.push_back("record " + std::to_string(i + 1) + ": bad name");
        if (r.mode.size() == sizeof head.mode)
            in.rootfs_problems.push_back("record " + std::to_string(i + 1) + ": mode without NUL");
        at += FOTA_FILE_HEAD_SIZE;
        if (head.operate == FILE_OP_MODIFY || head.operate == FILE_OP_ADD) {
            if (head.data_len > size - at) {
                in.rootfs_problems.push_back("record " + std::to_string(i + 1) + " (" + r.name +
                                             "): data runs past the member's end");
                in.rootfs_records.push_back(r);
                return;
            }
            at += head.data_len;
        }
        in.rootfs_records.push_back(r);
    }
    if (at != size)
        in.rootfs_problems.push_back(std::to_string(size - at) + " bytes after the last record");
}

}  // namespace

Inspection inspect_package(const std::string& path, const std::optional<std::string>& version) {
    std::vector<unsigned char> bytes = read_bytes(path);
    Inspection in;
    in.file_size = bytes.size();
    if (bytes.size() < FOTA_HEAD_INFO_SIZE) {
        in.failure = "read file header error";
        return in;
    }
    head_info head{};
    decode_head_info(bytes.data(), &head);
    in.magic = head.magic;
    in.filetotal = head.filetotal;
    in.crc = head.crc;
    in.version = field_text(head.version, sizeof head.version);
    in.computed_crc = calc_checksum(bytes.data() + FOTA_HEAD_INFO_SIZE, bytes.size() - FOTA_HEAD_INFO_SIZE);

    auto fail = [&](const std::string& why) {
        if (in.failure.empty()) in.failure = why;
    };
    if (in.magic != FOTA_PACKAGE_MAGIC) fail("package head magic error");
    if (in.computed_crc != in.crc)
        fail("check_sum(" + std::to_string(static_cast<int32_t>(in.computed_crc)) + ") not equal crc(" +
             std::to_string(static_cast<int32_t>(in.crc)) + ")");
    if (version) {
        if (version->size() != in.version.size())
            fail("package head version len not equal current version len!(" + std::to_string(version->size()) +
                 ")!=(" + std::to_string(in.version.size()) + ")");
        else if (*version != in.version)
            fail("package head version not equal current version!");
    }
    for (int32_t i = 0; i < in.filetotal; ++i) {
        uint64_t at = FOTA_HEAD_INFO_SIZE + uint64_t{FOTA_FILE_INFO_SIZE} * static_cast<uint64_t>(i);
        if (at + FOTA_FILE_INFO_SIZE > bytes.size()) {
            fail("read file info error");
            break;
        }
        file_info entry{};
        decode_file_info(bytes.data() + at, &entry);
        // The verifier adds the two as an unsigned 32-bit number.
        uint32_t end = static_cast<uint32_t>(entry.offset) + static_cast<uint32_t>(entry.size);
        InspectedMember m{field_text(entry.name, sizeof entry.name), "", entry.offset, entry.size,
                          entry.image_size, entry.file_count, end <= bytes.size()};
        if (!m.in_bounds) fail("file_number error=" + std::to_string(i));
        bool data_ok = entry.offset >= 0 && entry.size >= 0 &&
                       uint64_t(entry.offset) + uint64_t(entry.size) <= bytes.size();
        m.kind = data_ok ? member_kind(m.name, bytes.data() + entry.offset, uint64_t(entry.size)) : "out of file";
        if (data_ok && m.name == "rootfs" && in.rootfs_records.empty() && in.rootfs_problems.empty())
            walk_rootfs(bytes.data() + entry.offset, uint64_t(entry.size), entry.file_count, in);
        in.members.push_back(m);
    }
    if (in.filetotal < 0)
        fail("head_info.filetotal != file_number,(" + std::to_string(in.filetotal) + ") != (0)");
    return in;
}

void print_inspection(const Inspection& in, std::ostream& out) {
    out << "size:      " << in.file_size << " bytes\n";
    out << "magic:     0x" << std::hex << in.magic << std::dec
        << (in.magic == FOTA_PACKAGE_MAGIC ? " (ok)" : " (wrong)") << "\n";
    out << "version:   \"" << in.version << "\"\n";
    out << "crc:       0x" << std::hex << in.crc << ", computed 0x" << in.computed_crc << std::dec
        << (in.crc == in.computed_crc ? " (ok)" : " (mismatch)") << "\n";
    out << "members:   " << in.filetotal << "\n";
    out << "  " << std::left << std::setw(18) << "name" << std::setw(14) << "kind" << std::right << std::setw(11)
        << "offset" << std::setw(11) << "size" << std::setw(12) << "image_size" << std::setw(11) << "file_count"
        << "  bounds\n";
    for (const InspectedMember& m : in.members)
        out << "  " << std::left << std::setw(18) << m.name << std::setw(14) << m.kind << std::right
            << std::setw(11) << m.offset << std::setw(11) << m.size << std::setw(12) << m.image_size
            << std::setw(11) << m.file_count << "  " << (m.in_bounds ? "ok" : "PAST END") << "\n";
    if (!in.rootfs_records.empty() || !in.rootfs_problems.empty()) {
        out << "rootfs records: " << in.rootfs_records.size() << "\n";
        for (const InspectedRecord& r : in.rootfs_records)
            out << "  " << std::left << std::setw(11) << r.operation << std::setw(6) << r.mode << std::right
                << std::setw(10) << r.data_len << "  " << r.name << "\n";
        for (const std::string& p : in.rootfs_problems) out << "  problem: " << p << "\n";
    }
}

}  // namespace pack
