// `fota-sim boot`, `fota-sim status`, `fota-sim diff`.
#include "boot_cli.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot_model.h"
#include "boot_release.h"
#include "cli_args.h"
#include "fota/image_registry.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fota/status.h"
#include "json_writer.h"
#include "report_json.h"
#include "rootfs_image.h"

namespace sim {
namespace {

// Exit statuses of boot and diff besides those of cli_args.h (docs/simulator.md).
constexpr int kExitUpdateFailed = 3;
// The numbers do not rank the results: boot_status() reports a bricked device before an unsettled
// one, although 6 is larger than 4.
constexpr int kExitNotSettled = 4;
constexpr int kExitDiffers = 5;
constexpr int kExitBricked = 6;

const char* const kBootUsage = "usage: fota-sim boot DIR [OPTIONS]";
const char* const kBootAbout =
    "Boots the device in DIR as its boot loader and boot scripts would, again and\n"
    "again, until it settles (the main system is up with nothing pending), its root\n"
    "filesystem cannot be mounted, or the bound is hit. Prints each boot: system,\n"
    "partition of the root filesystem, each command with its end. Each command's\n"
    "console output is kept in DIR/.sim/boot/. The policy: docs/simulator.md.\n";
// The precedence stated here is the order of the tests in boot_status(), so a change to one needs
// the same change in the other.
const char* const kBootExit =
    "Exit status (when several apply, the first of 1, 6, 4, 3, 5 wins):\n"
    "  0  the device settled and the update it was given (if any) succeeded, and it\n"
    "     holds the --expect release\n"
    "  1  an error: a missing or unreadable package, release or agent, a broken\n"
    "     device directory, an installed recovery program that cannot run here\n"
    "  2  a usage error\n"
    "  3  the device settled after a reported failure of the update (the package\n"
    "     rejected at verify, update status 1, 3 or 5, a quarantined package)\n"
    "  4  the device did not settle: the bound was hit, the root filesystem cannot be\n"
    "     mounted, or the boot loader cannot be read\n"
    "  5  the device differs from the --expect release\n"
    "  6  the device is bricked: a boot loader, kloader or kernel it boots is no\n"
    "     image of a release it was given (torn); also after it settled, for its\n"
    "     next power-on\n";

const char* const kStatusUsage = "usage: fota-sim status DIR [--json]";
const char* const kStatusAbout =
    "Shows the state the agent left for the next boot, in words: update status,\n"
    "boot-mode byte, FOTA flag file, updated-partition record, markers, backup\n"
    "record, package, root filesystem partitions, and what the next boot will do.\n";
const char* const kStatusExit = "Exit status: 0 shown, 1 an error (no such device), 2 a usage error.\n";

const char* const kDiffUsage = "usage: fota-sim diff DIR RELEASE_DIR [--json]";
const char* const kDiffAbout =
    "Compares the device with a release directory (docs/package-format.md) image\n"
    "by image and the root filesystem file by file.\n";
const char* const kDiffExit =
    "Exit status: 0 the device holds the release, 1 an error (no such device or\n"
    "release), 2 a usage error, 5 the device differs from the release.\n";

// Splits at the first, second and last colon, so PATH may itself contain colons. For
// "2:1:/cache/x:3" a is 1, b is 3 and c is 12, which gives boot 2, command 1, path "/cache/x" and
// write 3. With only two colons c equals b and the text is refused.
PlannedCut parse_cut(const std::string& v) {
    size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1), c = v.rfind(':');
    if (a == std::string::npos || b == std::string::npos || c == b) throw Usage("--power-cut wants BOOT:STEP:PATH:N");
    PlannedCut cut;
    cut.boot = static_cast<int>(number(v.substr(0, a), "boot"));
    cut.step = static_cast<int>(number(v.substr(a + 1, b - a - 1), "command"));
    cut.cut = PowerCut::after_nth_write(device_path(v.substr(b + 1, c - b - 1), "--power-cut"),
                                        number(v.substr(c + 1), "write count"));
    return cut;
}

// Takes an int instead of the enum because the stored value can be any number; one without a case
// ends at "unknown value". update_status_words() also passes -1 to describe an absent file.
const char* status_meaning(int s) {
    switch (s) {
    case UPDATE_STATUS_NONE: return "no usable status";
    case UPDATE_STATUS_VERIFY_OK: return "package verified";
    case UPDATE_STATUS_VERIFY_FAILED: return "package failed verification";
    case UPDATE_STATUS_SYSTEM_DONE: return "system update done";
    case UPDATE_STATUS_SYSTEM_FAILED: return "system update failed";
    case UPDATE_STATUS_RECOVERY_DONE: return "recovery filesystem updated";
    case UPDATE_STATUS_RECOVERY_FAILED: return "recovery update failed";
    case UPDATE_STATUS_CLEARED: return "no update pending";
    case UPDATE_STATUS_REQUESTED: return "update requested";
    }
    return "unknown value";
}

// status_rows() shows a negative mode as absent and does not ask for its name here.
const char* boot_mode_name(int m) {
    switch (m) {
    case NORMAL_SYSTEM: return "NORMAL_SYSTEM";
    case RECOVERY_SYSTEM: return "RECOVERY_SYSTEM";
    case BACKUP_SYSTEM: return "BACKUP_SYSTEM";
    }
    return "unknown value";
}

// Printable text of a state file's leading bytes.
std::string shown(const std::string& bytes, size_t max) {
    std::string out;
    // The limit max counts bytes read, not characters produced: one byte can become four
    // characters, such as \x1b.
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Fixed-size fields can be padded with zero bytes, so the text ends at the first one and
        // whatever follows it is not shown.
        if (c == 0) break;
        if (c == '\n') out += "\\n";
        else if (c >= 32 && c < 127) out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return "\"" + out + "\"";
}

// One line of `status`: its JSON key, its label in the text, its value in words.
struct StatusRow {
    // key and label are bare pointers, so their text must outlive the row; status_rows() passes
    // string literals. Only value owns its text.
    const char* key;
    const char* label;
    std::string value;
};

// Tells a missing file, a short file and an invalid word apart and returns a phrase for each, so a
// damaged record still gives a row in the status output.
std::string record_words(const Device& dev) {
    if (!dev.exists(FOTA_PART_UPDATED_FLAG_PATH)) return "absent";
    std::string b = dev.read_file(FOTA_PART_UPDATED_FLAG_PATH);
    // The four bytes of the status word must be present before get_le32() reads them through a
    // bare pointer.
    if (b.size() < FOTA_PART_FLAG_STATUS_OFFSET + 4) return "too short (" + std::to_string(b.size()) + " bytes)";
    uint32_t word = fota::get_le32(reinterpret_cast<const unsigned char*>(b.data()) + FOTA_PART_FLAG_STATUS_OFFSET);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", word);
    // Tested before the bits are looked at, otherwise this value would be decoded bit by bit like
    // a normal word.
    if (word == FOTA_PART_STATUS_INVALID) return std::string(hex) + " (invalid)";
    std::string names;
    // Walks the bits below FOTA_RECO_STATUS_BIT from the lowest up. A set bit without an image
    // kind adds no name, though it still shows in the hex word. Each name brings its own leading
    // space, so the result reads as the hex word, a colon and the names.
    for (uint32_t bit = 1; bit < FOTA_RECO_STATUS_BIT; bit <<= 1)
        if (const image_kind* image = (word & bit) ? find_image_kind_by_bit(bit) : nullptr)
            names += std::string(" ") + image->name;
    if (word & FOTA_RECO_STATUS_BIT) names += " (recovery update running)";
    return std::string(hex) + (names.empty() ? " (nothing finished)" : ":" + names);
}

// Like record_words(), gives a phrase for a missing or short file. The size test must stay ahead
// of decode_backup_info(), which gets a pointer and no length.
std::string backup_words(const Device& dev) {
    if (!dev.exists(FOTA_BACKUP_INFO_PATH)) return "absent";
    std::string b = dev.read_file(FOTA_BACKUP_INFO_PATH);
    if (b.size() < FOTA_BACKUP_INFO_SIZE) return "too short (" + std::to_string(b.size()) + " bytes)";
    backup_info info;
    decode_backup_info(reinterpret_cast<const unsigned char*>(b.data()), &info);
    std::string st = info.status == FOTA_BACKUP_STATUS_TAKEN ? "backup taken, image in progress"
                     : info.status == FOTA_BACKUP_STATUS_DONE ? "image done"
                     : info.status == FOTA_BACKUP_STATUS_NONE ? "no backup needed"
                                                              : "unknown";
    std::string len = info.length == FOTA_BACKUP_LENGTH_UNSET ? "unset" : std::to_string(info.length);
    // The name is taken at its full fixed size, so the record needs no terminating zero after it;
    // shown() then stops at the first zero byte, if there is one.
    return "name " + shown(std::string(info.name, FOTA_BACKUP_NAME_SIZE), FOTA_BACKUP_NAME_SIZE) + ", length " + len +
           ", status " + std::to_string(info.status) + " (" + st + ")";
}

std::string partition_words(const Device& dev, int mtd) {
    // A device profile without this number gives a phrase instead of an error, so status can still
    // print the row.
    const Partition* p = dev.profile().find(mtd);
    if (!p) return "no such partition";
    RootfsCheck c = check_rootfs(dev.read_partition(mtd));
    std::string head = p->name + ": ";
    switch (c.state) {
    case RootfsCheck::State::valid:
        return head + "image of " + std::to_string(c.entries) + " entries, " + std::to_string(c.image_size) + " bytes";
    case RootfsCheck::State::erased: return head + "erased";
    case RootfsCheck::State::damaged: return head + "damaged: " + c.reason;
    }
    return head;
}

// Image lines are printed in full, but root filesystem lines stop at 50: with 53 of them the list
// ends in "... and 3 more". The verdict comes from d.equal(), so the cap has no effect on it.
void print_diff(const ReleaseDiff& d) {
    for (const auto& img : d.images)
        std::printf("  %-28s %-8s %s\n", img.image.c_str(), img.equal ? "equal" : "DIFFERS", img.detail.c_str());
    const size_t shown_max = 50;
    for (size_t i = 0; i < d.rootfs_lines.size() && i < shown_max; ++i) std::printf("    %s\n", d.rootfs_lines[i].c_str());
    if (d.rootfs_lines.size() > shown_max) std::printf("    ... and %zu more\n", d.rootfs_lines.size() - shown_max);
    std::printf("%s\n", d.equal() ? "the device holds the release" : "the device differs from the release");
}

// The order of the tests decides which result wins when several apply. A device that settled after
// a failed update and also differs from the expected release gives kExitUpdateFailed, not
// kExitDiffers. A null expected means that no comparison was asked for.
int boot_status(const BootReport& report, const ReleaseDiff* expected) {
    // Only the last boot is looked at. The empty test must come first, because back() on an empty
    // vector is undefined.
    if (!report.boots.empty() && report.boots.back().end == BootRecord::End::program_refused) return kExitError;
    if (!report.bricked.empty()) return kExitBricked;
    if (!report.settled) return kExitNotSettled;
    if (report.update == UpdateResult::failed) return kExitUpdateFailed;
    if (expected && !expected->equal()) return kExitDiffers;
    return kExitOk;
}

// One test covers both colons: when the first is missing, b takes npos from a. "2:1:7" asks for a
// cut at write point 7 in command 1 of boot 2.
PlannedCut parse_point_cut(const std::string& v) {
    size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
    if (b == std::string::npos) throw Usage("--power-cut-point wants BOOT:STEP:N");
    PlannedCut cut;
    cut.boot = static_cast<int>(number(v.substr(0, a), "boot"));
    cut.step = static_cast<int>(number(v.substr(a + 1, b - a - 1), "command"));
    cut.cut = PowerCut::at_write_point(number(v.substr(b + 1), "write point"));
    // Write points count from 1, so 0 names no point.
    if (cut.cut.point == 0) throw Usage("--power-cut-point wants a point from 1");
    return cut;
}

// What `fota-sim boot`'s options ask for.
struct BootCommand {
    // An empty string means the option was not given; boot_cmd() tests each of these that way
    // before it acts on them.
    std::string agent, factory, stage, expect;
    bool json = false;
    BootOptions opt;
};

// The options of `fota-sim boot`, one row each.
std::vector<Option> boot_rows(BootCommand& c) {
    // The handlers below keep references to c and to its opt, so c must stay in place, neither
    // moved nor destroyed, for as long as the rows are in use. boot_cmd() declares c ahead of the
    // rows and keeps both to its end.
    BootOptions& opt = c.opt;
    return {
        {"agent", 0, "PATH",
         "the build's agent (default $FOTA_AGENT, else the build's src/wep_fota_reco beside this program): "
         "the main system runs it, and the recovery system with --recovery-agent build",
         [&c](const std::string& v) { c.agent = v; }},
        {"recovery-agent", 0, "installed|build",
         "the program the recovery system runs: the device's /recovery/bin/wep_fota_reco, as on the device "
         "(it must be a dynamically linked program for this host, else the boot stops before running it), "
         "or the build's agent (default)",
         [&opt](const std::string& v) {
             // Any other word throws Usage, so a misspelt choice cannot quietly fall back to the
             // default.
             if (v == "installed") opt.recovery_agent = RecoveryAgent::installed;
             else if (v == "build") opt.recovery_agent = RecoveryAgent::build;
             else throw Usage("--recovery-agent wants installed or build, not '" + v + "'");
         }},
        {"factory", 0, "RELEASE",
         "first put release directory RELEASE on the device as its factory firmware (DIR must never have "
         "booted)",
         [&c](const std::string& v) { c.factory = v; }},
        {"stage", 0, "PACKAGE", "hand PACKAGE over as a downloaded update (/cache/wep_fota/delta.package)",
         [&c](const std::string& v) { c.stage = v; }},
        {"max-boots", 0, "N", "bound on the boots of this call (default 16)",
         [&opt](const std::string& v) { opt.max_boots = static_cast<int>(number(v, "boot count")); }},
        {"power-cut", 0, "B:S:PATH:N",
         "in boot B (numbered as the report numbers boots), command S of that boot, cut the power right "
         "after the Nth write to PATH (repeatable)",
         [&opt](const std::string& v) { opt.cuts.push_back(parse_cut(v)); }},
        {"power-cut-point", 0, "B:S:N",
         "in boot B, command S, cut the power at write point N of that command's run: a write call, a page "
         "of a partition write, an erase block while and after it is erased (repeatable; `fota-sim run "
         "--points` counts them)",
         [&opt](const std::string& v) { opt.cuts.push_back(parse_point_cut(v)); }},
        {"wear-out", 0, "MTD:BLOCK:OPS:AFTER",
         "in each command's run the block (or \"any\") fails its erase, program or both (OPS) with EIO "
         "after AFTER successes, and stays bad (repeatable)",
         [&opt](const std::string& v) { opt.block_failures.push_back(block_failure(v)); }},
        {"timeout", 0, "SECONDS", "end a command that runs longer (default 120)",
         [&opt](const std::string& v) { opt.timeout_seconds = seconds(v, "timeout"); }},
        {"lose-unsynced", 0, nullptr, "each power cut also loses what was not synced: file data and directory changes",
         [&opt](const std::string&) { opt.lose_unsynced = true; }},
        {"expect", 0, "RELEASE",
         "at the end compare the device with release directory RELEASE, as `fota-sim diff` does",
         [&c](const std::string& v) { c.expect = v; }},
        {"json", 0, nullptr, "print one JSON object instead of the text (docs/simulator.md)",
         [&c](const std::string&) { c.json = true; }},
    };
}

int boot_cmd(const std::vector<std::string>& args) {
    BootCommand c;
    std::vector<Option> rows = boot_rows(c);
    // The option handlers write into c, so its fields are read only after this call. The rows stay
    // in use for the help text, which is answered before the checks below and therefore needs no
    // device directory.
    CommandLine cl = parse_command_line(rows, args);
    if (cl.help) {
        std::fputs(help_text(kBootUsage, kBootAbout, rows, kBootExit).c_str(), stdout);
        return kExitOk;
    }
    if (cl.dashes) throw Usage("boot takes no '--'");
    if (cl.positional.size() > 1) throw Usage("one device directory only");
    BootOptions& opt = c.opt;
    const std::string dir = cl.positional.empty() ? "" : cl.positional[0];
    const std::string &agent = c.agent, &factory = c.factory, &stage = c.stage, &expect = c.expect;
    const bool json = c.json;
    if (dir.empty()) throw Usage("boot needs a device directory");
    Device dev = Device::open(dir);
    opt.agent_path = agent.empty() ? default_agent() : agent;
    check_program(opt.agent_path);
    // Everything that can be refused is refused before the device is touched.
    if (!expect.empty()) release_version(expect);
    // The boot run judges boot images by the releases it knows, so the expected release must be on
    // the list before boot_device() gets the options.
    if (!expect.empty()) opt.known_releases.push_back(expect);
    // The package is read here but handed over only after the factory install, so a package that
    // cannot be read stops the command while the device still has its old contents.
    std::string package;
    if (!stage.empty()) package = read_package(dev, stage);
    if (!factory.empty()) {
        install_release(dev, factory);
        // This note and the one for the package are left out with --json, so that stdout holds one
        // JSON object and nothing else.
        if (!json) std::printf("factory release %s installed\n", factory.c_str());
    }
    if (!stage.empty()) {
        // Comes after the factory install and before boot_device(), so that the first boot finds
        // both the firmware and the waiting package.
        hand_over_package(dev, package);
        if (!json) std::printf("package %s handed over as %s\n", stage.c_str(), FOTA_PACKAGE_PATH);
    }
    BootReport report = boot_device(dev, opt);
    ReleaseDiff expected;
    // Compared after the boots, because what counts is the state the device ends in. Without
    // --expect the empty result is not used and boot_status() gets a null pointer.
    if (!expect.empty()) expected = compare_release(dev, expect);
    int status = boot_status(report, expect.empty() ? nullptr : &expected);
    // Goes to stderr in both output modes, so a caller that parses stdout as JSON is not disturbed
    // by it.
    if (status == kExitError) std::fprintf(stderr, "fota-sim boot: %s\n", report.outcome.c_str());
    if (json) {
        fota_json::JsonWriter j;
        j.begin_object().key("device").value(dev.dir());
        // The keys factory, staged and expect are written in each run, with null for an option not
        // given, so readers need not test whether the key exists.
        j.key("factory");
        if (factory.empty()) j.null();
        else j.value(factory);
        j.key("staged");
        if (stage.empty()) j.null();
        else j.value(stage);
        // Writes its members straight into the object that is open here, so it must be called
        // between finished members, with no key still waiting for its value.
        write_boot_report(j, report);
        j.key("expect");
        if (expect.empty()) {
            j.null();
        } else {
            j.begin_object().key("release").value(expect);
            write_release_diff(j, expected);
            j.end_object();
        }
        // The same number is returned below, so someone who keeps only the JSON text still has the
        // result.
        j.key("exit_status").value(status).end_object();
        std::printf("%s\n", j.text().c_str());
        return status;
    }
    for (const auto& b : report.boots) std::fputs(format_boot(b).c_str(), stdout);
    std::printf("%s\n", report.outcome.c_str());
    if (!expect.empty()) {
        std::printf("device against %s:\n", expect.c_str());
        print_diff(expected);
    }
    return status;
}

// The positional arguments of status and diff, or its help; --json is their one option.
bool plain_args(const std::vector<std::string>& args, const char* usage, const char* about, const char* exit_status,
                bool& json, std::vector<std::string>& positional) {
    // The handler only ever sets json to true, so callers must start it at false. It writes
    // through the caller's reference while the command line is parsed.
    std::vector<Option> rows = {{"json", 0, nullptr, "print one JSON object instead of the text (docs/simulator.md)",
                                 [&json](const std::string&) { json = true; }}};
    CommandLine cl = parse_command_line(rows, args);
    // A false return means the help has been printed and no work is left. positional is not filled
    // in that case, and both callers return kExitOk at once without looking at it.
    if (cl.help) {
        std::fputs(help_text(usage, about, rows, exit_status).c_str(), stdout);
        return false;
    }
    if (cl.dashes) throw Usage("no '--' here");
    positional = cl.positional;
    return true;
}

std::string update_status_words(const Device& dev, int status) {
    // The missing file is sorted out first because -1 can also be stored in the file and has its
    // own message below. A stored 2 comes out as "2 (system update done)".
    if (!dev.exists(FOTA_UPDATE_STATUS_PATH)) return "absent (" + std::string(status_meaning(-1)) + ")";
    // Only "set_update_flag" stores -1: it acknowledges a finished update (2)
    // that way, and declines on no usable status. Not a failure.
    if (status == UPDATE_STATUS_NONE)
        return "-1 (no update pending: \"set_update_flag\" stores -1 when it finds a finished update "
               "(status 2), the normal end of a successful update, or no usable status)";
    return std::to_string(status) + " (" + status_meaning(status) + ")";
}

std::vector<StatusRow> status_rows(const Device& dev) {
    // One reading of the state serves several rows and the next-boot choice, so these agree with
    // each other; the remaining rows read their files directly. The order of the rows is the order
    // in both the text and the JSON output.
    BootState s = read_boot_state(dev);
    std::vector<StatusRow> rows;
    rows.push_back({"update_status", "update status", update_status_words(dev, s.update_status)});
    rows.push_back({"boot_mode", "boot-mode byte",
                    s.boot_mode < 0 ? "absent" : std::to_string(s.boot_mode) + " " + boot_mode_name(s.boot_mode)});
    rows.push_back({"flag_file", "FOTA flag file", flag_file_name(s.flag)});
    rows.push_back({"updated_record", "updated record", record_words(dev)});
    // The assignment inside the condition runs only when the file exists, and the size test covers
    // the five bytes that are shown. If either test fails the row is left out, so JSON readers
    // cannot count on the key name_at_160.
    std::string b;
    if (dev.exists(FOTA_PART_UPDATED_FLAG_PATH) &&
        (b = dev.read_file(FOTA_PART_UPDATED_FLAG_PATH)).size() >= FOTA_UBOOT_NAME_OFFSET + 5)
        rows.push_back({"name_at_160", "name at 160", shown(b.substr(FOTA_UBOOT_NAME_OFFSET, 5), 5)});
    rows.push_back({"rootfs_marker", "rootfs marker",
                    dev.exists(FOTA_ROOTFS_INFO_PATH) ? shown(dev.read_file(FOTA_ROOTFS_INFO_PATH), 32) : "absent"});
    rows.push_back({"recovery_marker", "recovery marker",
                    dev.exists(FOTA_ENTER_RECOVERY_MARKER) ? shown(dev.read_file(FOTA_ENTER_RECOVERY_MARKER), 32)
                                                           : "absent"});
    rows.push_back({"backup_record", "backup record", backup_words(dev)});
    // The quarantine notes below do not depend on a staged package, so "absent; quarantined as
    // ..." is a possible value, and more than one suffix can be listed.
    std::string pkg = s.package_staged ? std::to_string(dev.read_file(FOTA_PACKAGE_PATH).size()) + " bytes" : "absent";
    for (const char* suffix : {FOTA_VERIFY_FAILED_SUFFIX, FOTA_RECO_FAILED_SUFFIX, FOTA_SYSTEM_FAILED_SUFFIX})
        if (dev.exists(std::string(FOTA_PACKAGE_PATH) + suffix)) pkg += std::string("; quarantined as delta.package") + suffix;
    if (s.new_package) pkg += "; handed over, update not started";
    rows.push_back({"package", "package", pkg});
    // An empty problem means the program can run here. "not found" is compared as exact text, so
    // it has to match the wording of host_program_problem(); otherwise a missing program would be
    // listed as one that cannot run.
    std::string prog = dev.host_path(FOTA_RECOVERY_PROGRAM_PATH), problem = host_program_problem(prog);
    rows.push_back({"recovery_program", "recovery program",
                    problem == "not found" ? std::string("absent")
                    : problem.empty()      ? "runs on this host"
                                           : "cannot run on this host: " + problem});
    // The loop below drops trailing newlines so that the value stays on its row. It tests for an
    // empty string first because back() needs at least one character.
    std::string mtd_num = dev.exists(FOTA_UBI_MTD_NUM_PATH) ? dev.read_file(FOTA_UBI_MTD_NUM_PATH) : "absent";
    while (!mtd_num.empty() && mtd_num.back() == '\n') mtd_num.pop_back();
    rows.push_back({"ubi0_mtd_num", "ubi0 mtd_num", mtd_num});
    rows.push_back({"mtd5", "mtd5", partition_words(dev, 5)});
    rows.push_back({"mtd7", "mtd7", partition_words(dev, 7)});
    // Worked out from the state read at the top, without booting anything.
    BootChoice next = choose_boot(s);
    rows.push_back({"next_boot", "next boot",
                    std::string(system_name(next.system)) + " system, root filesystem from mtd" +
                        std::to_string(next.mtd_num)});
    return rows;
}

int status_cmd(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> dirs;
    if (!plain_args(args, kStatusUsage, kStatusAbout, kStatusExit, json, dirs)) return kExitOk;
    if (dirs.size() != 1) throw Usage("status needs exactly one device directory");
    Device dev = Device::open(dirs[0]);
    // The rows are complete before the first line is printed, so an exception while reading the
    // device leaves stdout empty instead of half a table.
    std::vector<StatusRow> rows = status_rows(dev);
    if (!json) {
        std::printf("device %s\n", dev.dir().c_str());
        for (const auto& r : rows) std::printf("  %-20s %s\n", r.label, r.value.c_str());
        return kExitOk;
    }
    fota_json::JsonWriter j;
    j.begin_object().key("device").value(dev.dir());
    // The values are JSON strings here, even where the text begins with a number, as in "2 (system
    // update done)". That is why the codes are written again below as numbers.
    for (const auto& r : rows) j.key(r.key).value(r.value);
    // The two numbers a pipeline branches on, null when absent.
    BootState st = read_boot_state(dev);
    j.key("update_status_code");
    // Asks whether the file exists instead of testing for -1, because -1 is also a value the file
    // can hold.
    if (dev.exists(FOTA_UPDATE_STATUS_PATH)) j.value(st.update_status);
    else j.null();
    j.key("boot_mode_code");
    // A negative mode stands for an absent byte, as in status_rows(), and becomes null.
    if (st.boot_mode >= 0) j.value(st.boot_mode);
    else j.null();
    j.key("exit_status").value(kExitOk).end_object();
    std::printf("%s\n", j.text().c_str());
    return kExitOk;
}

int diff_cmd(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> dirs;
    if (!plain_args(args, kDiffUsage, kDiffAbout, kDiffExit, json, dirs)) return kExitOk;
    if (dirs.size() != 2) throw Usage("diff needs a device directory and a release directory");
    Device dev = Device::open(dirs[0]);
    ReleaseDiff d = compare_release(dev, dirs[1]);
    // A difference is an ordinary result with its own exit status. Exceptions from opening the
    // device or comparing it do not reach this line and are turned into a status by guarded().
    int status = d.equal() ? kExitOk : kExitDiffers;
    if (!json) {
        print_diff(d);
        return status;
    }
    fota_json::JsonWriter j;
    j.begin_object().key("device").value(dev.dir()).key("release").value(dirs[1]);
    write_release_diff(j, d);
    j.key("exit_status").value(status).end_object();
    std::printf("%s\n", j.text().c_str());
    return status;
}

// Runs a command and turns its exceptions into a message on stderr and an exit status. argv must
// start at the first argument after the command name, because all argc entries are passed on and
// none is skipped.
int guarded(int (*cmd)(const std::vector<std::string>&), const char* name, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        return cmd(args);
    } catch (const Usage& e) {
        // This handler stands before the general one because the first match wins; a usage error
        // gets its own exit status and a pointer to --help.
        std::fprintf(stderr, "fota-sim %s: %s\n(see fota-sim %s --help)\n", name, e.what(), name);
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fota-sim %s: %s\n", name, e.what());
        return kExitError;
    }
}

}  // namespace

// These entry points differ only in the command they bind and in the name that guarded() puts into
// its error messages.
int boot_main(int argc, char** argv) { return guarded(boot_cmd, "boot", argc, argv); }
int status_main(int argc, char** argv) { return guarded(status_cmd, "status", argc, argv); }
int diff_main(int argc, char** argv) { return guarded(diff_cmd, "diff", argc, argv); }

}  // namespace sim
