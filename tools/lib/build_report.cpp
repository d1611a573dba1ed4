/*
 * Turns a finished BuildSummary into two reports, a text table and one line of JSON. Both take
 * their sums from totals_of, their operation counts from record_counts and their percentages from
 * ratio_of, so a change in one of these helpers shows in both. The summary is only read and
 * nothing is kept between calls, so the two reports can be made in either order.
 */
#include "build_report.h"

#include <iomanip>
#include <sstream>

#include "fota/records.h"
#include "json_writer.h"
#include "package_inspector.h"
#include "printable.h"

namespace pack {

namespace {

struct Totals {
    // The zeros matter: totals_of adds onto these fields without setting them first.
    uint64_t size = 0, full = 0;
};

Totals totals_of(const BuildSummary& s) {
    Totals t;
    for (const MemberSummary& m : s.members) {
        t.size += m.size;
        t.full += m.full_size;
    }
    return t;
}

// Records by operation, indexed by the record's operate value.
const unsigned kOperations = 6;
// A record whose operate value is 6 or more is skipped, so the counts can add up to less than the
// number of records. Callers index the result unchecked, so their index must stay below
// kOperations.
std::vector<size_t> record_counts(const BuildSummary& s) {
    std::vector<size_t> counts(kOperations, 0);
    for (const RootfsRecord& r : s.rootfs_records)
        if (r.operate < kOperations) ++counts[r.operate];
    return counts;
}

// Converting before the division keeps the fraction: 1 of 4 gives 0.25, where integer division
// would give 0. The callers test for a zero whole themselves, to show "-" or null instead of 0.
double ratio_of(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// A local stream keeps the fixed two-decimal format out of the caller's stream. 1 of 3 gives
// "33.33%", and a part larger than the whole goes above 100%.
std::string ratio_text(uint64_t part, uint64_t whole) {
    if (whole == 0) return "-";
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << 100.0 * ratio_of(part, whole) << "%";
    return s.str();
}

void print_build_summary(const BuildSummary& s, const std::string& package, std::ostream& out) {
    out << "package " << printable(package) << ": " << s.old_version << " -> " << s.new_version << ", "
        << s.members.size() << " members, " << s.package_size << " bytes\n";
    out << "  " << std::left << std::setw(18) << "member" << std::setw(14) << "kind" << std::right << std::setw(12)
        << "size" << std::setw(14) << "new image" << std::setw(10) << "ratio" << "\n";
    for (const MemberSummary& m : s.members)
        out << "  " << std::left << std::setw(18) << m.name << std::setw(14) << m.kind << std::right
            << std::setw(12) << m.size << std::setw(14) << m.full_size << std::setw(10)
            << ratio_text(m.size, m.full_size) << "\n";
    Totals t = totals_of(s);
    // The label's width of 32 spans the member and kind columns (18 + 14), which keeps the sums
    // under their columns.
    out << "  " << std::left << std::setw(32) << "all members" << std::right << std::setw(12) << t.size
        << std::setw(14) << t.full << std::setw(10) << ratio_text(t.size, t.full) << "\n";
    if (!s.rootfs_records.empty()) {
        std::vector<size_t> counts = record_counts(s);
        out << "  rootfs records: " << s.rootfs_records.size() << " (modify " << counts[FILE_OP_MODIFY] << ", add "
            << counts[FILE_OP_ADD] << ", delete " << counts[FILE_OP_DELETE] << ", chmod "
            << counts[FILE_OP_MODIFY_DIR] << ", add dir " << counts[FILE_OP_ADD_DIR] << ", delete dir "
            << counts[FILE_OP_DELETE_DIR] << ")\n";
    }
    for (const std::string& n : s.notes) out << "  note: " << printable(n) << "\n";
    out << "  " << (s.public_key.empty() ? "unsigned" : "signed by the key " + s.public_key) << "\n";
}

std::string build_summary_json(const BuildSummary& s, const std::string& package) {
    fota_json::JsonWriter w;
    w.begin_object();
    w.key("package").value(printable(package));
    w.key("from").value(s.old_version).key("to").value(s.new_version);
    w.key("size").value(s.package_size);
    w.key("members").begin_array();
    for (const MemberSummary& m : s.members) {
        w.begin_object().key("name").value(m.name).key("kind").value(m.kind);
        w.key("size").value(m.size).key("full_size").value(m.full_size);
        w.key("percent");
        // Null tells a reader that there is no ratio, which 0 would not. Otherwise the percentage
        // is passed on unrounded, unlike in the table.
        if (m.full_size == 0) w.null();
        else w.value(100.0 * ratio_of(m.size, m.full_size));
        w.end_object();
    }
    w.end_array();
    Totals t = totals_of(s);
    w.key("total").begin_object().key("size").value(t.size).key("full_size").value(t.full);
    w.key("percent");
    if (t.full == 0) w.null();
    else w.value(100.0 * ratio_of(t.size, t.full));
    w.end_object();
    std::vector<size_t> counts = record_counts(s);
    w.key("rootfs_records").begin_object().key("count").value(static_cast<uint64_t>(s.rootfs_records.size()));
    // Operations without records are written too, as 0, so the keys stay the same for every
    // package.
    for (unsigned op = 0; op < kOperations; ++op)
        w.key(operation_word(op)).value(static_cast<uint64_t>(counts[op]));
    w.end_object();
    w.key("notes").begin_array();
    for (const std::string& n : s.notes) w.value(printable(n));
    w.end_array();
    w.key("signed").value(!s.public_key.empty());
    w.key("public_key");
    if (s.public_key.empty()) w.null();
    else w.value(s.public_key);
    w.end_object();
    return w.text() + "\n";
}

}  // namespace pack
