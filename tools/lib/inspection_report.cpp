/*
 * Renders a finished Inspection as aligned text for a person or as one JSON object for a pipeline.
 * Neither form changes the Inspection; they choose the wording and compare the stored crc with the
 * computed one. For a file that is not a package the text goes straight to the agent's verdict and
 * the result. The JSON still writes all its top-level keys then, with null for the header, so a
 * consumer can rely on them.
 */
#include "inspection_report.h"

#include <iomanip>
#include <sstream>

#include "fota/records.h"
#include "json_writer.h"
#include "printable.h"

namespace pack {

namespace {

// Uses a stream of its own, so std::hex does not stick to the report's stream and turn later sizes
// into hex. Digits are not padded: 255 gives "0xff".
std::string hex32(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The agent's reason may span lines; each is shown on its own.
std::string reason_text(const std::string& reason) {
    std::string out, line;
    // The added newline makes the loop emit the last line too: "a\nb" becomes "a; b". Splitting
    // comes before printable, so that newlines act as separators and are not escaped.
    for (char c : reason + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        out += (out.empty() ? "" : "; ") + printable(line);
        line.clear();
    }
    return out;
}

std::string agent_verdict(const Inspection& in) {
    return in.accepted ? "accepted" : "rejected: " + reason_text(in.failure);
}

// Prints a manifest that was accepted; print_inspection shows the error in its place otherwise.
// std::setw holds for the next field alone while std::left stays in force, so each line goes back
// to std::right before its sizes.
void print_manifest(const Manifest& m, std::ostream& out) {
    out << "manifest:  " << printable(m.from_version) << " -> " << printable(m.to_version) << ", "
        << m.members.size() << " members, " << m.images.size() << " images, " << m.files.size()
        << " rootfs files\n";
    for (const ManifestMember& mem : m.members)
        out << "  member " << std::left << std::setw(18) << printable(mem.name) << std::right << std::setw(11)
            << mem.content.size << "  " << hex(mem.content.sha256) << "\n";
    for (const ManifestImage& img : m.images) {
        out << "  image  " << std::left << std::setw(18) << printable(img.name) << std::right << "source "
            << std::setw(11) << img.source.size << "  " << hex(img.source.sha256) << "\n";
        // The empty field of 18 stands where the name was, which puts the result's size and hash
        // right under the source's.
        out << "         " << std::setw(18) << "" << "result " << std::setw(11) << img.result.size << "  "
            << hex(img.result.sha256) << "\n";
    }
    for (const ManifestFile& f : m.files) {
        out << "  file   " << std::left << std::setw(7) << operation_word(f.operate) << std::right
            << printable(f.name) << "\n";
        // An added file has no old content and a deleted one no new content, so one line is
        // printed for these and both for a modified file.
        if (f.operate != FILE_OP_ADD)
            out << "           old " << std::setw(11) << f.old_content.size << "  " << hex(f.old_content.sha256)
                << "\n";
        if (f.operate != FILE_OP_DELETE)
            out << "           new " << std::setw(11) << f.new_content.size << "  " << hex(f.new_content.sha256)
                << "\n";
    }
}

// The count shown is filetotal while the rows come from the members list; nothing here relies on
// the two being equal.
void print_members(const Inspection& in, std::ostream& out) {
    out << "members:   " << in.filetotal << "\n";
    out << "  " << std::left << std::setw(18) << "name" << std::setw(14) << "kind" << std::right << std::setw(11)
        << "offset" << std::setw(11) << "size" << std::setw(12) << "image_size" << std::setw(11) << "file_count"
        << "  bounds\n";
    for (const InspectedMember& m : in.members)
        out << "  " << std::left << std::setw(18) << printable(m.name) << std::setw(14) << m.kind << std::right
            << std::setw(11) << m.offset << std::setw(11) << m.size << std::setw(12) << m.image_size
            << std::setw(11) << m.file_count << "  " << (m.in_bounds ? "ok" : "OUTSIDE THE FILE") << "\n";
    // Problems alone are enough to show this section, so a rootfs member that gave no records
    // still tells why, below a count of 0.
    if (!in.rootfs_records.empty() || !in.rootfs_problems.empty()) {
        out << "rootfs records: " << in.rootfs_records.size() << "\n";
        for (const InspectedRecord& r : in.rootfs_records)
            out << "  " << std::left << std::setw(11) << r.operation << std::setw(6) << printable(r.mode)
                << std::right << std::setw(10) << r.data_len << "  " << printable(r.name) << "\n";
        for (const std::string& p : in.rootfs_problems) out << "  problem: " << printable(p) << "\n";
    }
}

// Writes the key and its nested object in one go, so an object must be open in the writer and
// expecting a key.
void write_sized(fota_json::JsonWriter& w, const char* key, const SizedHash& h) {
    w.key(key).begin_object().key("size").value(h.size).key("sha256").value(hex(h.sha256)).end_object();
}

}  // namespace

void print_inspection(const Inspection& in, std::ostream& out) {
    // A non-empty not_package is the reason the file could not be taken as a package. The header,
    // members, manifest, checks and signature are then skipped, but the verdict and the result
    // below are still printed.
    if (!in.not_package.empty()) {
        out << "not a package: " << in.not_package << " (" << in.file_size << " bytes)\n";
    } else {
        out << "size:      " << in.file_size << " bytes\n";
        out << "magic:     " << hex32(in.magic) << " (ok)\n";
        out << "version:   \"" << printable(in.version) << "\"\n";
        out << "crc:       " << hex32(in.crc) << ", computed " << hex32(in.computed_crc)
            << (in.crc == in.computed_crc ? " (ok)" : " (mismatch)") << "\n";
        print_members(in, out);
        // Three cases: no manifest, one that was rejected and one that was read. A rejected
        // manifest shows its error alone here, whereas the JSON form writes the error and the
        // contents side by side.
        if (!in.has_manifest)
            out << "manifest:  none (no hashes to check)\n";
        else if (!in.manifest_error.empty())
            out << "manifest:  REJECTED: " << printable(in.manifest_error) << "\n";
        else
            print_manifest(in.manifest, out);
        for (const Check& c : in.checks)
            out << "check:     " << (c.ok ? "ok      " : "FAILED  ") << printable(c.text) << "\n";
        out << "signature: " << printable(in.signature) << "\n";
    }
    // The version is named when one was compared, so an acceptance that includes a version match
    // can be told from one that does not.
    out << "agent verdict (its own verifier"
        << (in.version_checked ? ", version \"" + printable(in.checked_version) + "\"" : ", version not compared")
        << "): " << agent_verdict(in) << "\n";
    out << "result: " << (in.passed() ? "pass" : "FAIL") << "\n";
}

// Each key must be followed by exactly one value, object or array, and each begin needs its end.
// The branches below therefore write null where there is nothing to tell, instead of leaving the
// key out.
std::string inspection_json(const Inspection& in) {
    fota_json::JsonWriter w;
    w.begin_object();
    w.key("file").value(printable(in.path));
    w.key("size").value(in.file_size);
    w.key("package").value(in.not_package.empty());
    if (in.not_package.empty()) w.key("not_package").null();
    else w.key("not_package").value(in.not_package);
    w.key("header");
    if (!in.not_package.empty()) {
        w.null();
    } else {
        w.begin_object();
        // Numbers go out as JSON numbers, so magic and crc are decimal here and hex in the text.
        // The braces allow widening only: a field changed to a type that does not fit would no
        // longer compile.
        w.key("magic").value(uint64_t{in.magic});
        w.key("version").value(printable(in.version));
        w.key("crc").value(uint64_t{in.crc});
        w.key("computed_crc").value(uint64_t{in.computed_crc});
        w.key("crc_ok").value(in.crc == in.computed_crc);
        w.key("filetotal").value(int64_t{in.filetotal});
        w.end_object();
    }
    w.key("members").begin_array();
    for (const InspectedMember& m : in.members) {
        w.begin_object().key("name").value(printable(m.name)).key("kind").value(m.kind);
        w.key("offset").value(int64_t{m.offset}).key("size").value(int64_t{m.size});
        w.key("image_size").value(uint64_t{m.image_size}).key("file_count").value(uint64_t{m.file_count});
        w.key("in_bounds").value(m.in_bounds).end_object();
    }
    w.end_array();
    w.key("rootfs_records").begin_array();
    for (const InspectedRecord& r : in.rootfs_records) {
        // A record carries both the operation's text and its number, while the text report shows
        // the text alone.
        w.begin_object().key("operation").value(r.operation).key("operate").value(uint64_t{r.operate});
        w.key("mode").value(printable(r.mode)).key("data_len").value(uint64_t{r.data_len});
        w.key("name").value(printable(r.name)).end_object();
    }
    w.end_array();
    w.key("rootfs_problems").begin_array();
    for (const std::string& p : in.rootfs_problems) w.value(printable(p));
    w.end_array();
    w.key("manifest");
    if (!in.has_manifest) {
        w.null();
    } else {
        const Manifest& m = in.manifest;
        w.begin_object();
        // Look at "ok" first: after an error the versions and lists below are still written, with
        // whatever the Manifest holds.
        w.key("ok").value(in.manifest_error.empty());
        if (in.manifest_error.empty()) w.key("error").null();
        else w.key("error").value(printable(in.manifest_error));
        w.key("from").value(printable(m.from_version)).key("to").value(printable(m.to_version));
        w.key("members").begin_array();
        for (const ManifestMember& mem : m.members) {
            w.begin_object().key("name").value(printable(mem.name));
            w.key("size").value(mem.content.size).key("sha256").value(hex(mem.content.sha256)).end_object();
        }
        w.end_array();
        w.key("images").begin_array();
        for (const ManifestImage& img : m.images) {
            w.begin_object().key("name").value(printable(img.name));
            write_sized(w, "source", img.source);
            write_sized(w, "result", img.result);
            w.end_object();
        }
        w.end_array();
        w.key("files").begin_array();
        for (const ManifestFile& f : m.files) {
            w.begin_object().key("name").value(printable(f.name)).key("operation").value(operation_word(f.operate));
            // Both contents are written for each operation, unlike in the text report. For an
            // added file "old" describes nothing, and for a deleted one "new" does not, so a
            // consumer has to go by "operation".
            write_sized(w, "old", f.old_content);
            write_sized(w, "new", f.new_content);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.key("checks").begin_array();
    for (const Check& c : in.checks) w.begin_object().key("ok").value(c.ok).key("text").value(printable(c.text)).end_object();
    w.end_array();
    // The JSON adds a flag to the signature's text, so a pipeline need not interpret the wording.
    w.key("signature").begin_object().key("ok").value(in.signature_ok).key("text").value(printable(in.signature));
    w.end_object();
    w.key("agent").begin_object();
    w.key("accepted").value(in.accepted);
    w.key("version_checked").value(in.version_checked);
    w.key("version");
    // null means that no version was compared, which differs from a comparison that failed.
    if (in.version_checked) w.value(printable(in.checked_version));
    else w.null();
    if (in.accepted) w.key("reason").null();
    else w.key("reason").value(reason_text(in.failure));
    w.end_object();
    // The same outcome twice: a boolean, and the word that ends the text report.
    w.key("passed").value(in.passed());
    w.key("result").value(in.passed() ? "pass" : "FAIL");
    w.end_object();
    return w.text() + "\n";
}

}  // namespace pack
