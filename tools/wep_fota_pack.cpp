// wep_fota_pack: builds, diffs, inspects and verifies delta packages.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsdiff_gen.h"
#include "file_bytes.h"
#include "fota/package.h"
#include "package_builder.h"
#include "package_inspector.h"
#include "signing.h"

namespace {

const char* const usage_main =
    "usage: wep_fota_pack COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  build OLD NEW -o PACKAGE   delta package from two release directories\n"
    "  diff OLDFILE NEWFILE PATCH one BSDIFF40 patch\n"
    "  inspect PACKAGE            header, members, manifest, rootfs records and checks\n"
    "  verify PACKAGE --version V the agent's checks against version V\n"
    "  keygen PRIVATE PUBLIC      a new Ed25519 key pair for signing packages\n"
    "\n"
    "wep_fota_pack COMMAND --help shows a command's options.\n"
    "The release layout and the package format: docs/package-format.md.\n";

const char* const usage_build =
    "usage: wep_fota_pack build OLD NEW -o PACKAGE [options]\n"
    "\n"
    "Writes the delta package that takes a device from release OLD to release NEW.\n"
    "\n"
    "  -o, --output PACKAGE  the package to write (required)\n"
    "  --profile FILE        device profile (partition sizes); default: OLD/profile,\n"
    "                        else NEW/profile. Needed when uboot.bin or kloader.bin changed\n"
    "  -j, --jobs N          threads (default: one per core)\n"
    "  --allow-ignored       build even when an image the agent never writes changed\n"
    "                        (userdata.bin, nvro.bin, imagefs/nvrwoall.bin)\n"
    "  --sign KEY            sign the manifest with the private key file KEY\n"
    "                        (from keygen; refused when others may read it)\n"
    "  -q, --quiet           no progress lines on standard error\n";

const char* const usage_diff =
    "usage: wep_fota_pack diff [-j N] OLDFILE NEWFILE PATCH\n"
    "\n"
    "Writes a BSDIFF40 patch from OLDFILE to NEWFILE (applies with bspatch).\n"
    "\n"
    "  -j, --jobs N  threads (default 1); the patch is the same for every N\n";

const char* const usage_inspect =
    "usage: wep_fota_pack inspect PACKAGE [--pubkeys FILE]\n"
    "\n"
    "Prints the header, the members with sizes and kinds, the rootfs records, the\n"
    "manifest and every check against it (member sizes and SHA-256, versions,\n"
    "rootfs entries), the signature verdict, and the verdict of the agent's own\n"
    "verifier (magic, checksum, member bounds; the version is not compared) and of\n"
    "its rootfs record check.\n"
    "  --pubkeys FILE  check the signature against a device key file; an unsigned\n"
    "                  or wrongly signed package then fails\n"
    "Exit status 0 when the package passes, 1 when it does not.\n";

const char* const usage_verify =
    "usage: wep_fota_pack verify PACKAGE --version V [--pubkeys FILE]\n"
    "\n"
    "Runs the agent's own verifier as on a device running version V, and the\n"
    "checks of inspect, the manifest's from version compared with V.\n"
    "Exit status 0 when it would be accepted, 1 when rejected.\n";

const char* const usage_keygen =
    "usage: wep_fota_pack keygen PRIVATE PUBLIC\n"
    "\n"
    "Writes a new Ed25519 key pair: PRIVATE as PKCS#8 PEM, mode 0600, and PUBLIC\n"
    "as one hex line, the format of the device's key file (/etc_ro/fota_pubkeys\n"
    "holds one such line per accepted key). Neither file may exist yet. The\n"
    "private key is never printed; keep it out of every source tree.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "-h" || a == "--help") return true;
    return false;
}

std::string take_value(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) throw UsageError("option " + args[i] + " needs a value");
    return args[++i];
}

std::string ratio_text(uint64_t part, uint64_t whole) {
    if (whole == 0) return "-";
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << 100.0 * static_cast<double>(part) / static_cast<double>(whole) << "%";
    return s.str();
}

int cmd_build(const std::vector<std::string>& args) {
    pack::BuildOptions o;
    std::vector<std::string> positional;
    bool quiet = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o" || a == "--output") o.output = take_value(args, i);
        else if (a == "--profile") o.profile = take_value(args, i);
        else if (a == "-j" || a == "--jobs") {
            std::string v = take_value(args, i);
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n == 0 || n > 1024) throw UsageError("bad thread count: " + v);
            o.threads = static_cast<unsigned>(n);
        } else if (a == "--allow-ignored") o.allow_ignored = true;
        else if (a == "--sign") o.sign_key = take_value(args, i);
        else if (a == "-q" || a == "--quiet") quiet = true;
        else if (!a.empty() && a[0] == '-') throw UsageError("unknown option " + a);
        else positional.push_back(a);
    }
    if (positional.size() != 2) throw UsageError("build needs OLD and NEW release directories");
    if (o.output.empty()) throw UsageError("build needs -o PACKAGE");
    o.old_dir = positional[0];
    o.new_dir = positional[1];
    if (!quiet) o.progress = &std::cerr;

    pack::BuildSummary s = pack::build_package(o);
    std::cout << "package " << o.output << ": " << s.old_version << " -> " << s.new_version << ", "
              << s.members.size() << " members, " << s.package_size << " bytes\n";
    std::cout << "  " << std::left << std::setw(18) << "member" << std::setw(14) << "kind" << std::right
              << std::setw(12) << "size" << std::setw(14) << "new image" << std::setw(10) << "ratio" << "\n";
    uint64_t total = 0, full = 0;
    for (const pack::MemberSummary& m : s.members) {
        std::cout << "  " << std::left << std::setw(18) << m.name << std::setw(14) << m.kind << std::right
                  << std::setw(12) << m.size << std::setw(14) << m.full_size << std::setw(10)
                  << ratio_text(m.size, m.full_size) << "\n";
        total += m.size;
        full += m.full_size;
    }
    std::cout << "  " << std::left << std::setw(32) << "all members" << std::right << std::setw(12) << total
              << std::setw(14) << full << std::setw(10) << ratio_text(total, full) << "\n";
    if (!s.rootfs_records.empty()) {
        size_t counts[6] = {};
        for (const pack::RootfsRecord& r : s.rootfs_records)
            if (r.operate < 6) ++counts[r.operate];
        std::cout << "  rootfs records: " << s.rootfs_records.size() << " (modify " << counts[0] << ", add "
                  << counts[1] << ", delete " << counts[2] << ", chmod " << counts[3] << ", add dir " << counts[4]
                  << ", delete dir " << counts[5] << ")\n";
    }
    for (const std::string& n : s.notes) std::cout << "  note: " << n << "\n";
    std::cout << "  " << (s.public_key.empty() ? "unsigned" : "signed by the key " + s.public_key) << "\n";
    return 0;
}

int cmd_diff(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    pack::BsdiffOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-j" || args[i] == "--jobs") {
            std::string v = take_value(args, i);
            char* end = nullptr;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n == 0 || n > 1024) throw UsageError("bad thread count: " + v);
            options.threads = static_cast<unsigned>(n);
        } else if (!args[i].empty() && args[i][0] == '-') throw UsageError("unknown option " + args[i]);
        else files.push_back(args[i]);
    }
    if (files.size() != 3) throw UsageError("diff needs OLDFILE NEWFILE PATCH");
    std::vector<unsigned char> before = pack::read_bytes(files[0]);
    std::vector<unsigned char> patch = pack::bsdiff_make_file(before.data(), before.size(), files[1], options);
    uint64_t new_size = std::filesystem::file_size(files[1]);
    pack::write_bytes(files[2], patch);
    std::cerr << "patch " << files[2] << ": " << patch.size() << " bytes (" << ratio_text(patch.size(), new_size)
              << " of the new file)\n";
    return 0;
}

int report(const pack::Inspection& in) {
    pack::print_inspection(in, std::cout);
    std::cout << "agent verdict (its own verifier" << (in.version_checked ? "" : ", version not compared")
              << "): " << (in.accepted ? "accepted" : "rejected: " + in.failure) << "\n";
    std::cout << "result: " << (in.passed() ? "pass" : "FAIL") << "\n";
    return in.passed() ? 0 : 1;
}

struct CheckArgs {
    std::vector<std::string> positional;
    std::optional<std::string> version, pubkeys;
};

CheckArgs check_args(const std::vector<std::string>& args, bool takes_version) {
    CheckArgs c;
    for (size_t i = 0; i < args.size(); ++i) {
        if (takes_version && args[i] == "--version") c.version = take_value(args, i);
        else if (args[i] == "--pubkeys") c.pubkeys = take_value(args, i);
        else if (!args[i].empty() && args[i][0] == '-') throw UsageError("unknown option " + args[i]);
        else c.positional.push_back(args[i]);
    }
    return c;
}

int cmd_inspect(const std::vector<std::string>& args) {
    CheckArgs c = check_args(args, false);
    if (c.positional.size() != 1) throw UsageError("inspect needs PACKAGE");
    return report(pack::inspect_package(c.positional[0], std::nullopt, c.pubkeys));
}

int cmd_verify(const std::vector<std::string>& args) {
    CheckArgs c = check_args(args, true);
    if (c.positional.size() != 1 || !c.version) throw UsageError("verify needs PACKAGE --version V");
    return report(pack::inspect_package(c.positional[0], c.version, c.pubkeys));
}

int cmd_keygen(const std::vector<std::string>& args) {
    if (args.size() != 2) throw UsageError("keygen needs PRIVATE PUBLIC");
    pack::PublicKey pub = pack::generate_keypair(args[0], args[1]);
    std::cout << "private key " << args[0] << " (mode 0600), public key " << args[1] << ": "
              << pack::public_key_line(pub) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::cout << usage_main;
        return args.empty() ? 2 : 0;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    struct Command {
        const char* name;
        const char* usage;
        int (*run)(const std::vector<std::string>&);
    };
    const Command commands[] = {{"build", usage_build, cmd_build},
                                {"diff", usage_diff, cmd_diff},
                                {"inspect", usage_inspect, cmd_inspect},
                                {"verify", usage_verify, cmd_verify},
                                {"keygen", usage_keygen, cmd_keygen}};
    for (const Command& c : commands) {
        if (cmd != c.name) continue;
        if (wants_help(args)) {
            std::cout << c.usage;
            return 0;
        }
        try {
            return c.run(args);
        } catch (const UsageError& e) {
            std::cerr << "wep_fota_pack " << cmd << ": " << e.what() << "\n" << c.usage;
            return 2;
        } catch (const std::exception& e) {
            std::cerr << "wep_fota_pack " << cmd << ": error: " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "wep_fota_pack: unknown command \"" << cmd << "\"\n" << usage_main;
    return 2;
}
