#include "package_inspector.h"

#include <cstring>
#include <iomanip>

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "file_bytes.h"
#include "fota/dua.h"
#include "fota/package.h"
#include "fota/log.h"
#include "fota/patch.h"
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

// The lines the agent writes while fn runs: its log (through a message file of
// our own) and its console copy, both read back from temporary files.
struct AgentRun {
    int rc;
    std::vector<std::string> log, console;
};

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<unsigned char> bytes = read_bytes(path);
    std::vector<std::string> lines;
    std::string line;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

template <typename Fn>
AgentRun run_agent(Fn fn) {
    char log_path[] = "/tmp/wep_fota_pack.log.XXXXXX";
    char out_path[] = "/tmp/wep_fota_pack.out.XXXXXX";
    int log_fd = mkstemp(log_path);
    int out_fd = mkstemp(out_path);
    if (log_fd < 0 || out_fd < 0) throw std::runtime_error("cannot create a temporary file in /tmp");
    close(log_fd);
    log_info* outer = g_log_info;
    g_log_info = nullptr;
    std::fflush(stdout);
    int saved_out = dup(1);
    dup2(out_fd, 1);
    close(out_fd);
    AgentRun run{-1, {}, {}};
    if (kvo_open_message_file(&g_log_info, log_path, 0) == 0) run.rc = fn();
    std::fflush(stdout);
    dup2(saved_out, 1);
    close(saved_out);
    close_and_release_message_file();
    g_log_info = outer;
    run.log = lines_of(log_path);
    run.console = lines_of(out_path);
    unlink(log_path);
    unlink(out_path);
    return run;
}

// The agent's reason for a rejection: the log line before its closing line,
// without the tag. A member out of bounds is named only on the console, in
// the line after the logged one.
std::string rejection_reason(const AgentRun& run, const std::string& tag, const std::string& closing) {
    const std::string prefix = tag + " : ";
    std::string reason;
    for (size_t i = 1; i < run.log.size(); ++i)
        if (run.log[i] == prefix + closing && run.log[i - 1].compare(0, prefix.size(), prefix) == 0)
            reason = run.log[i - 1].substr(prefix.size());
    if (reason.empty()) return "rejected";
    for (size_t i = 0; i + 1 < run.console.size(); ++i)
        if (run.console[i] == reason && run.console[i + 1].compare(0, 18, "file_number error=") == 0)
            return reason + "\n" + run.console[i + 1];
    return reason;
}

// Lists the records as the agent walks them: data follows only modify and add
// records. Whether the member is sound is the agent's own check.
void list_rootfs(const unsigned char* data, uint64_t size, uint32_t count, Inspection& in) {
    AgentRun check = run_agent([&] { return check_delta_records(data, size, count); });
    if (check.rc != 0)
        for (const std::string& line : check.console) in.rootfs_problems.push_back(line);
    uint64_t at = 0;
    for (uint32_t i = 0; i < count && at <= size && size - at >= FOTA_FILE_HEAD_SIZE; ++i) {
        file_head head{};
        decode_file_head(data + at, &head);
        in.rootfs_records.push_back({field_text(head.name, sizeof head.name), operation_word(head.operate),
                                     field_text(head.mode, sizeof head.mode), head.data_len});
        at += FOTA_FILE_HEAD_SIZE;
        if (head.operate == FILE_OP_MODIFY || head.operate == FILE_OP_ADD) {
            if (head.data_len > size - at) return;
            at += head.data_len;
        }
    }
    if (check.rc == 0 && at != size)
        in.rootfs_problems.push_back(std::to_string(size - at) + " bytes after the last record");
}

}  // namespace

Inspection inspect_package(const std::string& path, const std::optional<std::string>& version) {
    std::vector<unsigned char> bytes = read_bytes(path);
    Inspection in;
    in.file_size = bytes.size();
    head_info head{};
    if (bytes.size() >= FOTA_HEAD_INFO_SIZE) decode_head_info(bytes.data(), &head);
    in.magic = head.magic;
    in.filetotal = head.filetotal;
    in.crc = head.crc;
    in.version = field_text(head.version, sizeof head.version);
    if (bytes.size() >= FOTA_HEAD_INFO_SIZE)
        in.computed_crc = calc_checksum(bytes.data() + FOTA_HEAD_INFO_SIZE, bytes.size() - FOTA_HEAD_INFO_SIZE);

    // Without a current version only the structure is checked: the package
    // is compared with its own version.
    in.version_checked = version.has_value();
    const std::string current = version.value_or(in.version);
    AgentRun verdict = run_agent([&] { return wep_package_verify_version(path.c_str(), current.c_str()); });
    in.accepted = verdict.rc == 0;
    if (!in.accepted)
        in.failure = rejection_reason(verdict, "wep_package_size_verify", "wep_package_number_verify error");

    for (int32_t i = 0; i < in.filetotal; ++i) {
        uint64_t at = FOTA_HEAD_INFO_SIZE + uint64_t{FOTA_FILE_INFO_SIZE} * static_cast<uint64_t>(i);
        if (at + FOTA_FILE_INFO_SIZE > bytes.size()) break;
        file_info entry{};
        decode_file_info(bytes.data() + at, &entry);
        bool inside = entry.offset >= 0 && entry.size >= 0 &&
                      uint64_t(entry.offset) + uint64_t(entry.size) <= bytes.size();
        InspectedMember m{field_text(entry.name, sizeof entry.name), "", entry.offset, entry.size,
                          entry.image_size, entry.file_count, inside};
        m.kind = inside ? member_kind(m.name, bytes.data() + entry.offset, uint64_t(entry.size)) : "out of file";
        if (inside && m.name == "rootfs" && in.rootfs_records.empty() && in.rootfs_problems.empty())
            list_rootfs(bytes.data() + entry.offset, uint64_t(entry.size), entry.file_count, in);
        in.members.push_back(m);
    }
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
            << std::setw(11) << m.file_count << "  " << (m.in_bounds ? "ok" : "OUTSIDE THE FILE") << "\n";
    if (!in.rootfs_records.empty() || !in.rootfs_problems.empty()) {
        out << "rootfs records: " << in.rootfs_records.size() << "\n";
        for (const InspectedRecord& r : in.rootfs_records)
            out << "  " << std::left << std::setw(11) << r.operation << std::setw(6) << r.mode << std::right
                << std::setw(10) << r.data_len << "  " << r.name << "\n";
        for (const std::string& p : in.rootfs_problems) out << "  problem: " << p << "\n";
    }
}

}  // namespace pack
