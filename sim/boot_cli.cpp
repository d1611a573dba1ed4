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

// Exit statuses of boot, status and diff (docs/simulator.md).
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUpdateFailed = 3;
constexpr int kExitNotSettled = 4;
constexpr int kExitDiffers = 5;
constexpr int kExitBricked = 6;

#define EXIT_STATUS_TABLE                                                                  \
    "Exit status:\n"                                                                        \
    "  0  the device settled and the update it was given (if any) succeeded;\n"             \
    "     diff: the device holds the release\n"                                             \
    "  1  an error: a missing or unreadable file, a broken device directory, an\n"          \
    "     installed recovery program that cannot run on this host\n"                        \
    "  2  a usage error\n"                                                                  \
    "  3  the device settled after a reported failure of the update (the package\n"        \
    "     rejected at verify, update status 1, 3 or 5, a quarantined package)\n"            \
    "  4  the device did not settle: the bound was hit, the root filesystem cannot be\n"   \
    "     mounted, or the boot loader cannot be read\n"                                     \
    "  5  the device differs from the release (diff, boot --expect)\n"                    \
    "  6  boot: the device is bricked: a boot loader, kloader or kernel it boots is\n"    \
    "     no image of a release it was given (torn); also after it settled, for its\n"    \
    "     next power-on\n"

const char* const kBootUsage =
    "usage: fota-sim boot DIR [options]\n"
    "\n"
    "Boots the device in DIR as its boot loader and boot scripts would, again and\n"
    "again, until it settles (the main system is up with nothing pending), its root\n"
    "filesystem cannot be mounted, or the bound is hit. Prints each boot: system,\n"
    "partition of the root filesystem, each command with its end.\n"
    "\n"
    "  --agent PATH          the build's agent (default $FOTA_AGENT, else the build's\n"
    "                        src/wep_fota_reco beside this program): the main system\n"
    "                        runs it, and the recovery system with --recovery-agent build\n"
    "  --recovery-agent installed|build\n"
    "                        the program the recovery system runs: the device's\n"
    "                        /recovery/bin/wep_fota_reco, as on the device (it must be a\n"
    "                        dynamically linked program for this host, else the boot\n"
    "                        stops before running it), or the build's agent (default)\n"
    "  --factory RELEASE     first put release directory RELEASE on the device as its\n"
    "                        factory firmware (DIR must never have booted)\n"
    "  --stage PACKAGE       hand PACKAGE over as a downloaded update\n"
    "                        (/cache/wep_fota/delta.package)\n"
    "  --max-boots N         bound on the boots of this call (default 16)\n"
    "  --power-cut B:S:PATH:N  in boot B (numbered as the report numbers boots),\n"
    "                        command S of that boot, cut the power right after the\n"
    "                        Nth write to PATH (repeatable)\n"
    "  --power-cut-point B:S:N  in boot B, command S, cut the power at write point N\n"
    "                        of that command's run: a write call, a page of a partition\n"
    "                        write, an erase block while and after it is erased\n"
    "                        (repeatable; `fota-sim run --points` counts them)\n"
    "  --wear-out MTD:BLOCK:OPS:AFTER  in each command's run the block (or \"any\")\n"
    "                        fails its erase, program or both with EIO after AFTER\n"
    "                        successes, and stays bad (repeatable)\n"
    "  --timeout SECONDS     end a command that runs longer (default 120)\n"
    "  --lose-unsynced       each power cut also loses what was not synced: file data\n"
    "                        and directory changes\n"
    "  --expect RELEASE      at the end compare the device with release directory\n"
    "                        RELEASE, as `fota-sim diff` does\n"
    "  --json                print one JSON object instead of the text (docs/simulator.md)\n"
    "\n"
    "Each command's console output is kept in DIR/.sim/boot/. The policy:\n"
    "docs/simulator.md.\n"
    "\n" EXIT_STATUS_TABLE;

const char* const kStatusUsage =
    "usage: fota-sim status DIR [--json]\n"
    "\n"
    "Shows the state the agent left for the next boot, in words: update status,\n"
    "boot-mode byte, FOTA flag file, updated-partition record, markers, backup\n"
    "record, package, root filesystem partitions, and what the next boot will do.\n"
    "\n" EXIT_STATUS_TABLE;

const char* const kDiffUsage =
    "usage: fota-sim diff DIR RELEASE_DIR [--json]\n"
    "\n"
    "Compares the device with a release directory (docs/package-format.md) image\n"
    "by image and the root filesystem file by file.\n"
    "\n" EXIT_STATUS_TABLE;

PlannedCut parse_cut(const std::string& v) {
    size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1), c = v.rfind(':');
    if (a == std::string::npos || b == std::string::npos || c == b) throw Usage("--power-cut wants BOOT:STEP:PATH:N");
    PlannedCut cut;
    cut.boot = static_cast<int>(number(v.substr(0, a), "boot"));
    cut.step = static_cast<int>(number(v.substr(a + 1, b - a - 1), "command"));
    cut.cut = PowerCut::after_nth_write(v.substr(b + 1, c - b - 1), number(v.substr(c + 1), "write count"));
    return cut;
}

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
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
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
    const char* key;
    const char* label;
    std::string value;
};

std::string record_words(const Device& dev) {
    if (!dev.exists(FOTA_PART_UPDATED_FLAG_PATH)) return "absent";
    std::string b = dev.read_file(FOTA_PART_UPDATED_FLAG_PATH);
    if (b.size() < FOTA_PART_FLAG_STATUS_OFFSET + 4) return "too short (" + std::to_string(b.size()) + " bytes)";
    uint32_t word = fota::get_le32(reinterpret_cast<const unsigned char*>(b.data()) + FOTA_PART_FLAG_STATUS_OFFSET);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", word);
    if (word == FOTA_PART_STATUS_INVALID) return std::string(hex) + " (invalid)";
    std::string names;
    for (uint32_t bit = 1; bit < FOTA_RECO_STATUS_BIT; bit <<= 1)
        if (const image_kind* image = (word & bit) ? find_image_kind_by_bit(bit) : nullptr)
            names += std::string(" ") + image->name;
    if (word & FOTA_RECO_STATUS_BIT) names += " (recovery update running)";
    return std::string(hex) + (names.empty() ? " (nothing finished)" : ":" + names);
}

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
    return "name " + shown(std::string(info.name, FOTA_BACKUP_NAME_SIZE), FOTA_BACKUP_NAME_SIZE) + ", length " + len +
           ", status " + std::to_string(info.status) + " (" + st + ")";
}

std::string partition_words(const Device& dev, int mtd) {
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

void print_diff(const ReleaseDiff& d) {
    for (const auto& img : d.images)
        std::printf("  %-28s %-8s %s\n", img.image.c_str(), img.equal ? "equal" : "DIFFERS", img.detail.c_str());
    const size_t shown_max = 50;
    for (size_t i = 0; i < d.rootfs_lines.size() && i < shown_max; ++i) std::printf("    %s\n", d.rootfs_lines[i].c_str());
    if (d.rootfs_lines.size() > shown_max) std::printf("    ... and %zu more\n", d.rootfs_lines.size() - shown_max);
    std::printf("%s\n", d.equal() ? "the device holds the release" : "the device differs from the release");
}

int boot_status(const BootReport& report, const ReleaseDiff* expected) {
    if (!report.boots.empty() && report.boots.back().end == BootRecord::End::program_refused) return kExitError;
    if (!report.bricked.empty()) return kExitBricked;
    if (!report.settled) return kExitNotSettled;
    if (report.update == UpdateResult::failed) return kExitUpdateFailed;
    if (expected && !expected->equal()) return kExitDiffers;
    return kExitOk;
}

PlannedCut parse_point_cut(const std::string& v) {
    size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
    if (b == std::string::npos) throw Usage("--power-cut-point wants BOOT:STEP:N");
    PlannedCut cut;
    cut.boot = static_cast<int>(number(v.substr(0, a), "boot"));
    cut.step = static_cast<int>(number(v.substr(a + 1, b - a - 1), "command"));
    cut.cut = PowerCut::at_write_point(number(v.substr(b + 1), "write point"));
    if (cut.cut.point == 0) throw Usage("--power-cut-point wants a point from 1");
    return cut;
}

int boot_cmd(const std::vector<std::string>& args) {
    std::string dir, agent, factory, stage, expect;
    bool json = false;
    BootOptions opt;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw Usage(a + " needs a value");
            return args[++i];
        };
        if (is_help(a)) {
            std::fputs(kBootUsage, stdout);
            return kExitOk;
        } else if (a == "--agent") agent = value();
        else if (a == "--recovery-agent") {
            std::string v = value();
            if (v == "installed") opt.recovery_agent = RecoveryAgent::installed;
            else if (v == "build") opt.recovery_agent = RecoveryAgent::build;
            else throw Usage("--recovery-agent wants installed or build, not '" + v + "'");
        } else if (a == "--factory") factory = value();
        else if (a == "--stage") stage = value();
        else if (a == "--expect") expect = value();
        else if (a == "--json") json = true;
        else if (a == "--max-boots") opt.max_boots = static_cast<int>(number(value(), "boot count"));
        else if (a == "--power-cut") opt.cuts.push_back(parse_cut(value()));
        else if (a == "--power-cut-point") opt.cuts.push_back(parse_point_cut(value()));
        else if (a == "--wear-out") opt.block_failures.push_back(block_failure(value()));
        else if (a == "--timeout") opt.timeout_seconds = std::atof(value().c_str());
        else if (a == "--lose-unsynced") opt.lose_unsynced = true;
        else if (!a.empty() && a[0] == '-') throw Usage("unknown option " + a);
        else if (dir.empty()) dir = a;
        else throw Usage("one device directory only");
    }
    if (dir.empty()) throw Usage("boot needs a device directory");
    Device dev = Device::open(dir);
    opt.agent_path = agent.empty() ? default_agent() : agent;
    check_program(opt.agent_path);
    // Everything that can be refused is refused before the device is touched.
    if (!expect.empty()) release_version(expect);
    if (!expect.empty()) opt.known_releases.push_back(expect);
    std::string package;
    if (!stage.empty()) package = read_package(dev, stage);
    if (!factory.empty()) {
        install_release(dev, factory);
        if (!json) std::printf("factory release %s installed\n", factory.c_str());
    }
    if (!stage.empty()) {
        hand_over_package(dev, package);
        if (!json) std::printf("package %s handed over as %s\n", stage.c_str(), FOTA_PACKAGE_PATH);
    }
    BootReport report = boot_device(dev, opt);
    ReleaseDiff expected;
    if (!expect.empty()) expected = compare_release(dev, expect);
    int status = boot_status(report, expect.empty() ? nullptr : &expected);
    if (status == kExitError) std::fprintf(stderr, "fota-sim boot: %s\n", report.outcome.c_str());
    if (json) {
        fota_json::JsonWriter j;
        j.begin_object().key("device").value(dev.dir());
        j.key("factory");
        if (factory.empty()) j.null();
        else j.value(factory);
        j.key("staged");
        if (stage.empty()) j.null();
        else j.value(stage);
        write_boot_report(j, report);
        j.key("expect");
        if (expect.empty()) {
            j.null();
        } else {
            j.begin_object().key("release").value(expect);
            write_release_diff(j, expected);
            j.end_object();
        }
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

// The positional arguments of status and diff, and whether --json was given.
std::vector<std::string> plain_args(const std::vector<std::string>& args, bool& json) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        if (a == "--json") json = true;
        else if (!a.empty() && a[0] == '-') throw Usage("unknown option " + a);
        else out.push_back(a);
    }
    return out;
}

std::vector<StatusRow> status_rows(const Device& dev) {
    BootState s = read_boot_state(dev);
    std::vector<StatusRow> rows;
    rows.push_back({"update_status", "update status",
                    dev.exists(FOTA_UPDATE_STATUS_PATH)
                        ? std::to_string(s.update_status) + " (" + status_meaning(s.update_status) + ")"
                        : "absent (" + std::string(status_meaning(-1)) + ")"});
    rows.push_back({"boot_mode", "boot-mode byte",
                    s.boot_mode < 0 ? "absent" : std::to_string(s.boot_mode) + " " + boot_mode_name(s.boot_mode)});
    rows.push_back({"flag_file", "FOTA flag file", flag_file_name(s.flag)});
    rows.push_back({"updated_record", "updated record", record_words(dev)});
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
    std::string pkg = s.package_staged ? std::to_string(dev.read_file(FOTA_PACKAGE_PATH).size()) + " bytes" : "absent";
    for (const char* suffix : {FOTA_VERIFY_FAILED_SUFFIX, FOTA_RECO_FAILED_SUFFIX, FOTA_SYSTEM_FAILED_SUFFIX})
        if (dev.exists(std::string(FOTA_PACKAGE_PATH) + suffix)) pkg += std::string("; quarantined as delta.package") + suffix;
    if (s.new_package) pkg += "; handed over, update not started";
    rows.push_back({"package", "package", pkg});
    std::string prog = dev.host_path(FOTA_RECOVERY_PROGRAM_PATH), problem = host_program_problem(prog);
    rows.push_back({"recovery_program", "recovery program",
                    problem == "not found" ? std::string("absent")
                    : problem.empty()      ? "runs on this host"
                                           : "cannot run on this host: " + problem});
    std::string mtd_num = dev.exists(FOTA_UBI_MTD_NUM_PATH) ? dev.read_file(FOTA_UBI_MTD_NUM_PATH) : "absent";
    while (!mtd_num.empty() && mtd_num.back() == '\n') mtd_num.pop_back();
    rows.push_back({"ubi0_mtd_num", "ubi0 mtd_num", mtd_num});
    rows.push_back({"mtd5", "mtd5", partition_words(dev, 5)});
    rows.push_back({"mtd7", "mtd7", partition_words(dev, 7)});
    BootChoice next = choose_boot(s);
    rows.push_back({"next_boot", "next boot",
                    std::string(system_name(next.system)) + " system, root filesystem from mtd" +
                        std::to_string(next.mtd_num)});
    return rows;
}

int status_cmd(const std::vector<std::string>& args) {
    if (args.size() == 1 && is_help(args[0])) {
        std::fputs(kStatusUsage, stdout);
        return kExitOk;
    }
    bool json = false;
    std::vector<std::string> dirs = plain_args(args, json);
    if (dirs.size() != 1) throw Usage("status needs exactly one device directory");
    Device dev = Device::open(dirs[0]);
    std::vector<StatusRow> rows = status_rows(dev);
    if (!json) {
        std::printf("device %s\n", dev.dir().c_str());
        for (const auto& r : rows) std::printf("  %-20s %s\n", r.label, r.value.c_str());
        return kExitOk;
    }
    fota_json::JsonWriter j;
    j.begin_object().key("device").value(dev.dir());
    for (const auto& r : rows) j.key(r.key).value(r.value);
    // The two numbers a pipeline branches on, null when absent.
    BootState st = read_boot_state(dev);
    j.key("update_status_code");
    if (dev.exists(FOTA_UPDATE_STATUS_PATH)) j.value(st.update_status);
    else j.null();
    j.key("boot_mode_code");
    if (st.boot_mode >= 0) j.value(st.boot_mode);
    else j.null();
    j.key("exit_status").value(kExitOk).end_object();
    std::printf("%s\n", j.text().c_str());
    return kExitOk;
}

int diff_cmd(const std::vector<std::string>& args) {
    if (args.size() == 1 && is_help(args[0])) {
        std::fputs(kDiffUsage, stdout);
        return kExitOk;
    }
    bool json = false;
    std::vector<std::string> dirs = plain_args(args, json);
    if (dirs.size() != 2) throw Usage("diff needs a device directory and a release directory");
    Device dev = Device::open(dirs[0]);
    ReleaseDiff d = compare_release(dev, dirs[1]);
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

int guarded(int (*cmd)(const std::vector<std::string>&), const char* name, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        return cmd(args);
    } catch (const Usage& e) {
        std::fprintf(stderr, "fota-sim %s: %s (see fota-sim %s --help)\n", name, e.what(), name);
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fota-sim %s: %s\n", name, e.what());
        return kExitError;
    }
}

}  // namespace

int boot_main(int argc, char** argv) { return guarded(boot_cmd, "boot", argc, argv); }
int status_main(int argc, char** argv) { return guarded(status_cmd, "status", argc, argv); }
int diff_main(int argc, char** argv) { return guarded(diff_cmd, "diff", argc, argv); }

}  // namespace sim
