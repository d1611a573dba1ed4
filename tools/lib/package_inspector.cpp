#include "package_inspector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "file_bytes.h"
#include "fota/crypto.h"
#include "fota/dua.h"
#include "fota/package.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/records.h"
#include "parallel.h"

namespace pack {

namespace {

std::string field_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string member_kind(const std::string& name, const unsigned char* data, uint64_t size) {
    if (name == "rootfs") return "rootfs delta";
    if (name == FOTA_MANIFEST_MEMBER) return "manifest";
    if (name == FOTA_MANIFEST_SIG_MEMBER) return "signature";
    if (size >= 8 && std::memcmp(data, "BSDIFF40", 8) == 0) return "bsdiff";
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return "gzip";
    return "raw";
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
    // A read that found the end of the file leaves errno 0 behind.
    const std::string no_errno = ":Success";
    if (reason.size() > no_errno.size() && reason.compare(reason.size() - no_errno.size(), no_errno.size(), no_errno) == 0)
        reason.replace(reason.size() - no_errno.size(), no_errno.size(), ": the file ends early");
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
        InspectedRecord r{field_text(head.name, sizeof head.name), operation_word(head.operate),
                          field_text(head.mode, sizeof head.mode), head.operate, head.data_len, {}};
        at += FOTA_FILE_HEAD_SIZE;
        if (head.operate == FILE_OP_MODIFY || head.operate == FILE_OP_ADD) {
            if (head.data_len > size - at) return;
            if (head.operate == FILE_OP_ADD) r.added = sized_hash(data + at, head.data_len);
            at += head.data_len;
        }
        in.rootfs_records.push_back(r);
    }
    if (check.rc == 0 && at != size)
        in.rootfs_problems.push_back(std::to_string(size - at) + " bytes after the last record");
}

SizedHash sized(uint64_t size, const unsigned char* sha) {
    SizedHash h;
    h.size = size;
    std::memcpy(h.sha256.data(), sha, h.sha256.size());
    return h;
}

bool operator==(const SizedHash& a, const SizedHash& b) { return a.size == b.size && a.sha256 == b.sha256; }

std::string sized_text(const SizedHash& h) { return std::to_string(h.size) + " bytes, " + hex(h.sha256); }

// The tools' form of what the agent's parser read.
Manifest from_parsed(const fota_manifest& m) {
    Manifest out{m.from_version, m.to_version, {}, {}, {}};
    for (int i = 0; i < m.member_count; ++i)
        out.members.push_back({m.members[i].name, sized(m.members[i].size, m.members[i].sha256)});
    for (int i = 0; i < m.image_count; ++i) {
        const fota_manifest_image& img = m.images[i];
        out.images.push_back({img.name, sized(img.source_size, img.source_sha256),
                              sized(img.result_size, img.result_sha256)});
    }
    uint64_t pos = 0;
    fota_manifest_file f;
    while (fota_manifest_next_file(&m, &pos, &f) == 1)
        out.files.push_back({f.name, f.operate, sized(f.old_size, f.old_sha256), sized(f.new_size, f.new_sha256)});
    return out;
}

struct TableEntry {
    std::string name;
    bool inside;  // within the file
    uint64_t offset, size;
    SizedHash hash;  // of the bytes, for members other than the manifest and its signature
};

void check_manifest(const std::vector<TableEntry>& table, const std::optional<std::string>& version,
                    Inspection& in) {
    const Manifest& m = in.manifest;
    auto check = [&](bool ok, const std::string& text) { in.checks.push_back({ok, text}); };
    check(m.from_version == in.version, "manifest goes from \"" + m.from_version + "\", the header says \"" +
                                            in.version + "\"");
    if (version)
        check(m.from_version == *version, "manifest goes from \"" + m.from_version + "\", the device runs \"" +
                                              *version + "\"");
    std::map<std::string, const ManifestMember*> listed;
    for (const ManifestMember& mem : m.members) listed[mem.name] = &mem;
    for (const TableEntry& e : table) {
        if (e.name == FOTA_MANIFEST_MEMBER || e.name == FOTA_MANIFEST_SIG_MEMBER) continue;
        auto it = listed.find(e.name);
        if (it == listed.end()) {
            check(false, "member " + e.name + ": not in the manifest");
            continue;
        }
        const SizedHash& want = it->second->content;
        listed.erase(it);
        if (!e.inside) {
            check(false, "member " + e.name + ": outside the file");
            continue;
        }
        const SizedHash& got = e.hash;
        check(got == want, "member " + e.name + ": " + sized_text(got) +
                               (got == want ? " as listed" : ", the manifest lists " + sized_text(want)));
    }
    for (const auto& [name, mem] : listed) check(false, "member " + name + ": listed, but not in the package");

    // Rootfs: every modify and add record has its entry, an add record's data
    // is the new file, and no entry names a record that is not there.
    std::map<std::string, const ManifestFile*> files;
    for (const ManifestFile& f : m.files) files[f.name] = &f;
    size_t matched = 0, bad = 0;
    for (const InspectedRecord& r : in.rootfs_records) {
        if (r.operate != FILE_OP_MODIFY && r.operate != FILE_OP_ADD && r.operate != FILE_OP_DELETE) continue;
        auto it = files.find(r.name);
        bool entry_ok = it != files.end() && it->second->operate == r.operate;
        if (!entry_ok && r.operate == FILE_OP_DELETE && it == files.end()) continue;  // a link or special file
        if (entry_ok && r.operate == FILE_OP_ADD && !(r.added == it->second->new_content)) entry_ok = false;
        if (!entry_ok) {
            ++bad;
            check(false, "rootfs " + r.operation + " " + r.name + ": " +
                             (it == files.end() ? "no manifest entry" : "does not match its manifest entry"));
        }
        if (it != files.end()) {
            files.erase(it);
            ++matched;
        }
    }
    for (const auto& [name, f] : files) {
        ++bad;
        check(false, "rootfs " + name + ": manifest entry without a record");
    }
    if (!m.files.empty() || !in.rootfs_records.empty())
        check(bad == 0, "rootfs: " + std::to_string(matched) + " file entries for the records");
}

void check_signature(int fd, const std::vector<TableEntry>& table, const std::vector<unsigned char>& manifest_bytes,
                     const std::optional<std::string>& pubkeys, Inspection& in) {
    const TableEntry* sig = nullptr;
    for (const TableEntry& e : table)
        if (e.name == FOTA_MANIFEST_SIG_MEMBER && !sig) sig = &e;
    if (!sig) {
        in.signature = "unsigned";
        if (pubkeys) {
            in.signature_ok = false;
            in.signature += ": a device holding " + *pubkeys + " refuses it";
        }
        return;
    }
    if (!sig->inside || sig->size != FOTA_ED25519_SIG_SIZE || !in.has_manifest) {
        in.signature_ok = false;
        in.signature = !in.has_manifest ? "signature without a manifest" : "signature member of " +
                                                                               std::to_string(sig->size) +
                                                                               " bytes, not 64";
        return;
    }
    if (!pubkeys) {
        in.signature = "signed, not checked (give --pubkeys FILE)";
        return;
    }
    fota_pubkeys keys;
    if (fota_load_pubkeys(pubkeys->c_str(), &keys) != 1) {
        in.signature_ok = false;
        in.signature = "cannot use the key file " + *pubkeys + " (missing, unreadable or malformed)";
        return;
    }
    int index = -1;
    std::vector<unsigned char> signature = read_range(fd, in.path, sig->offset, FOTA_ED25519_SIG_SIZE);
    in.signature_ok =
        fota_ed25519_verify(&keys, manifest_bytes.data(), manifest_bytes.size(), signature.data(), &index) == 0;
    in.signature = in.signature_ok ? "good: signed by key " + std::to_string(index + 1) + " of " + *pubkeys
                                   : "BAD: not signed by any of the " + std::to_string(keys.count) + " keys in " +
                                         *pubkeys;
}

}  // namespace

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

bool Inspection::passed() const {
    bool checks_ok = not_package.empty() && manifest_error.empty() && signature_ok;
    for (const Check& c : checks) checks_ok = checks_ok && c.ok;
    return accepted && rootfs_problems.empty() && checks_ok;
}

namespace {

// Closes the package on every way out, exceptions from the passes included.
struct OpenFile {
    int fd;
    ~OpenFile() { ::close(fd); }
};

// Why a file is no package, judged from its head alone; empty when the head
// and a table of its filetotal entries fit.
std::string head_problem(const Inspection& in) {
    if (in.file_size == 0) return "the file is empty";
    if (!in.has_head)
        return "the file is " + std::to_string(in.file_size) + " bytes, shorter than the " +
               std::to_string(FOTA_HEAD_INFO_SIZE) + "-byte package head";
    if (in.magic != FOTA_PACKAGE_MAGIC) {
        char magic[16];
        std::snprintf(magic, sizeof magic, "0x%08x", in.magic);
        return std::string("no package magic (the file starts with ") + magic + " as a little-endian word)";
    }
    if (in.filetotal < 0) return "the head gives a negative member count (" + std::to_string(in.filetotal) + ")";
    uint64_t table_end = FOTA_HEAD_INFO_SIZE + uint64_t{FOTA_FILE_INFO_SIZE} * static_cast<uint64_t>(in.filetotal);
    if (table_end > in.file_size)
        return "the head gives " + std::to_string(in.filetotal) + " members, whose table (" +
               std::to_string(table_end - FOTA_HEAD_INFO_SIZE) + " bytes) does not fit in the file";
    return "";
}

// Members whose hash the manifest lists: all but the manifest and its signature.
bool hashed_member(const TableEntry& e) { return e.name != FOTA_MANIFEST_MEMBER && e.name != FOTA_MANIFEST_SIG_MEMBER; }

// One pass over a stretch of the file: the SHA-256 of [offset, offset + size)
// when wanted, and the byte sum of the part of it this pass owns, [sum_from,
// sum_to), so that every byte after the head is summed exactly once.
struct Pass {
    uint64_t offset, size;
    uint64_t sum_from, sum_to;
    SizedHash* hash;  // null: only the sum
    uint32_t sum = 0;
};

// Read in blocks as large as the agent's verifier reads: the sum of a block
// is taken while it is still in the cache from the hash.
void run_pass(int fd, const std::string& path, Pass& p) {
    const size_t block_size = 256 * 1024;
    std::unique_ptr<unsigned char[]> block(new unsigned char[block_size]);
    fota_sha256_ctx ctx;
    if (p.hash && fota_sha256_init(&ctx) != 0) throw std::runtime_error("SHA-256 is not available");
    const uint64_t end = p.offset + p.size;
    for (uint64_t at = p.offset; at < end;) {
        ssize_t n = ::pread(fd, block.get(), static_cast<size_t>(std::min<uint64_t>(block_size, end - at)),
                            static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (p.hash) fota_sha256_release(&ctx);
            throw IoError("cannot read " + path + ": " + (n < 0 ? std::strerror(errno) : "file shrank while reading"));
        }
        if (p.hash) fota_sha256_update(&ctx, block.get(), static_cast<size_t>(n));
        uint64_t from = std::max(at, p.sum_from), to = std::min(at + static_cast<uint64_t>(n), p.sum_to);
        if (from < to) p.sum = fota_byte_sum(block.get() + (from - at), static_cast<size_t>(to - from), p.sum);
        at += static_cast<uint64_t>(n);
    }
    if (p.hash) {
        p.hash->size = p.size;
        fota_sha256_final(&ctx, p.hash->sha256.data());
    }
}

// The passes over everything after the head: one per member inside the file
// (hashing it unless it is the manifest or its signature), each summing what
// no member before it in file order covers, and one more per stretch no
// member covers (the table, gaps).
std::vector<Pass> plan_passes(std::vector<TableEntry>& table, uint64_t file_size) {
    std::vector<TableEntry*> order;
    for (TableEntry& e : table)
        if (e.inside) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const TableEntry* a, const TableEntry* b) { return a->offset < b->offset; });
    std::vector<Pass> passes;
    uint64_t covered = FOTA_HEAD_INFO_SIZE;
    for (TableEntry* e : order) {
        uint64_t end = e->offset + e->size;
        if (e->offset > covered) passes.push_back({covered, e->offset - covered, covered, e->offset, nullptr});
        bool hashed = hashed_member(*e);
        uint64_t from = std::max(e->offset, covered), to = std::max(end, covered);
        if (hashed || from < to) passes.push_back({e->offset, e->size, from, to, hashed ? &e->hash : nullptr});
        covered = std::max(covered, end);
    }
    if (covered < file_size) passes.push_back({covered, file_size - covered, covered, file_size, nullptr});
    return passes;
}

}  // namespace

Inspection inspect_package(const std::string& path, const std::optional<std::string>& version,
                           const std::optional<std::string>& pubkeys) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open " + path + ": " + std::strerror(errno));
    OpenFile guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError("cannot stat " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw IoError("cannot read " + path + ": not a regular file");

    Inspection in;
    in.path = path;
    in.file_size = static_cast<uint64_t>(st.st_size);
    in.has_head = in.file_size >= FOTA_HEAD_INFO_SIZE;
    if (in.has_head) {
        head_info head{};
        decode_head_info(read_range(fd, path, 0, FOTA_HEAD_INFO_SIZE).data(), &head);
        in.magic = head.magic;
        in.filetotal = head.filetotal;
        in.crc = head.crc;
        in.version = field_text(head.version, sizeof head.version);
    }
    in.not_package = head_problem(in);

    std::vector<TableEntry> table;
    if (in.not_package.empty()) {
        std::vector<unsigned char> raw = read_range(fd, path, FOTA_HEAD_INFO_SIZE,
                                                    size_t{FOTA_FILE_INFO_SIZE} * static_cast<size_t>(in.filetotal));
        for (int32_t i = 0; i < in.filetotal; ++i) {
            file_info entry{};
            decode_file_info(raw.data() + size_t{FOTA_FILE_INFO_SIZE} * static_cast<size_t>(i), &entry);
            bool inside = entry.offset >= 0 && entry.size >= 0 &&
                          uint64_t(entry.offset) + uint64_t(entry.size) <= in.file_size;
            InspectedMember m{field_text(entry.name, sizeof entry.name), "", entry.offset, entry.size,
                              entry.image_size, entry.file_count, inside};
            if (inside) {
                size_t peek = static_cast<size_t>(std::min<int32_t>(entry.size, 8));
                m.kind = member_kind(m.name, read_range(fd, path, uint64_t(entry.offset), peek).data(), peek);
            } else {
                m.kind = "out of file";
            }
            in.members.push_back(m);
            table.push_back({m.name, inside, inside ? uint64_t(entry.offset) : 0, inside ? uint64_t(entry.size) : 0, {}});
        }
    }

    // Without a current version only the structure is checked: the package
    // is compared with its own version.
    in.version_checked = version.has_value();
    in.checked_version = version.value_or(in.version);
    const InspectedMember* rootfs = nullptr;
    for (const InspectedMember& m : in.members)
        if (m.name == "rootfs" && m.in_bounds && !rootfs) rootfs = &m;

    // One read of the file, the agent's verifier's own (the only one that
    // prints): its verdict, the byte sum and the members' hashes.
    std::vector<fota_member_hash> hashes(table.size());
    uint32_t sum = 0;
    bool summed = false;
    AgentRun verdict = run_agent([&] {
        return wep_package_verify_hashing(path.c_str(), in.checked_version.c_str(), hashes.data(),
                                          static_cast<int>(hashes.size()), &sum, &summed);
    });
    in.accepted = verdict.rc == 0;
    if (!in.accepted)
        in.failure = rejection_reason(verdict, "wep_package_size_verify", "wep_package_number_verify error");
    if (rootfs) {
        // The agent holds this member whole as well.
        std::vector<unsigned char> data =
            read_range(fd, path, uint64_t(rootfs->offset), static_cast<size_t>(rootfs->size));
        list_rootfs(data.data(), data.size(), rootfs->file_count, in);
    }
    // What that pass did not give is read here, side by side: every pass of
    // before when it did not run whole (a read error then throws), else the
    // members it did not hash.
    std::vector<Pass> reads;
    if (in.not_package.empty() && !summed) reads = plan_passes(table, in.file_size);
    for (size_t i = 0; in.not_package.empty() && summed && i < table.size(); ++i) {
        TableEntry& e = table[i];
        if (!e.inside || !hashed_member(e)) continue;
        if (hashes[i].taken) e.hash = sized(e.size, hashes[i].sha256);
        else reads.push_back({e.offset, e.size, 0, 0, &e.hash});
    }
    run_parallel(reads.size(), 0, [&](size_t i) { run_pass(fd, path, reads[i]); });
    if (!in.not_package.empty() || !summed) sum = 0;
    for (const Pass& p : reads) sum += p.sum;
    in.computed_crc = 0u - sum;

    // The first entry of a name is the one the agent's lookup finds.
    std::vector<unsigned char> manifest_bytes;
    for (const TableEntry& e : table) {
        if (e.name != FOTA_MANIFEST_MEMBER) continue;
        in.has_manifest = true;
        if (!e.inside)
            in.manifest_error = "the manifest lies outside the file";
        else if (e.size > FOTA_MANIFEST_MAX_SIZE)
            in.manifest_error = "the manifest is " + std::to_string(e.size) + " bytes, above the limit of " +
                                std::to_string(FOTA_MANIFEST_MAX_SIZE);
        else
            manifest_bytes = read_range(fd, path, e.offset, static_cast<size_t>(e.size));
        break;
    }
    if (in.has_manifest && in.manifest_error.empty()) {
        const char* error = nullptr;
        fota_manifest parsed;
        if (fota_manifest_parse(manifest_bytes.data(), manifest_bytes.size(), &parsed, &error) == 0) {
            in.manifest = from_parsed(parsed);
            check_manifest(table, version, in);
        } else {
            in.manifest_error = error ? error : "unreadable";
        }
    }
    if (in.not_package.empty()) check_signature(fd, table, manifest_bytes, pubkeys, in);
    else in.signature = "none (not a package)";
    return in;
}

}  // namespace pack
