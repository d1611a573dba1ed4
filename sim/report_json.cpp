/*
 * Writes a boot report or a release comparison as members of a JSON object. The two entry points
 * emit keys without opening or closing that object, so the caller must have begun it and must end
 * it, and may add members of its own. Boots, steps, notes and differences keep the order they have
 * in the report. A missing exit status, program path or bricked text becomes null, so its key is
 * still present.
 */
#include "report_json.h"

#include <cstdio>


namespace sim {
namespace {

void write_step(fota_json::JsonWriter& j, const StepRecord& s) {
    const RunResult& r = s.result;
    j.begin_object();
    j.key("command").value(s.command);
    j.key("end").value(r.end());
    // The status is meaningful only after a normal exit; otherwise null fills the value that the
    // key already written needs.
    j.key("exit_status");
    if (r.exited) j.value(r.exit_status);
    else j.null();
    j.key("reboot_requested").value(r.reboot_requested);
    j.key("power_cut_planned").value(s.cut_planned);
    j.key("power_cut").value(r.power_cut);
    j.key("write_points").value(r.points);
    j.key("seconds").value(s.seconds);
    j.end_object();
}

void write_program(fota_json::JsonWriter& j, const BootRecord& b) {
    j.begin_object();
    j.key("kind").value(b.installed_program ? "installed" : "build");
    j.key("path");
    if (b.program.empty()) j.null();
    else j.value(b.program);
    // Size and checksum are left out altogether, not set to null, for a build program or an empty
    // path.
    if (b.installed_program && !b.program.empty()) {
        char crc[16];
        // Eight digits with leading zeros, as a string: 0x1a2b becomes "00001a2b".
        std::snprintf(crc, sizeof crc, "%08x", b.program_crc);
        j.key("size").value(b.program_size);
        j.key("crc32").value(crc);
    }
    j.end_object();
}

}  // namespace

void write_boot_report(fota_json::JsonWriter& j, const BootReport& report) {
    j.key("boots").begin_array();
    for (const auto& b : report.boots) {
        j.begin_object();
        j.key("number").value(b.number);
        j.key("system").value(system_name(b.system));
        j.key("rootfs_mtd").value(b.mtd_num);
        j.key("program");
        // Supplies the object that is the value of the "program" key just written.
        write_program(j, b);
        j.key("steps").begin_array();
        for (const auto& s : b.steps) write_step(j, s);
        j.end_array();
        j.key("notes").begin_array();
        for (const auto& n : b.notes) j.value(n);
        j.end_array();
        j.key("end").value(boot_end_name(b.end));
        j.end_object();
    }
    j.end_array();
    j.key("settled").value(report.settled);
    j.key("bricked");
    if (report.bricked.empty()) j.null();
    else j.value(report.bricked);
    j.key("update").value(update_result_name(report.update));
    j.key("update_detail").value(report.update_detail);
    j.key("outcome").value(report.outcome);
}

void write_release_diff(fota_json::JsonWriter& j, const ReleaseDiff& d) {
    j.key("images").begin_array();
    for (const auto& img : d.images) {
        j.begin_object();
        j.key("image").value(img.image);
        j.key("equal").value(img.equal);
        j.key("detail").value(img.detail);
        j.end_object();
    }
    j.end_array();
    j.key("rootfs_entries").value(static_cast<uint64_t>(d.rootfs_entries));
    j.key("rootfs_differences").begin_array();
    for (const auto& l : d.rootfs_lines) j.value(l);
    j.end_array();
    j.key("equal").value(d.equal());
}

}  // namespace sim
