// wep_fota_pack: builds, diffs, inspects and verifies delta packages.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsdiff_gen.h"
#include "build_report.h"
#include "file_bytes.h"
#include "fota/package.h"
#include "fota/records.h"
#include "inspection_report.h"
#include "json_writer.h"
#include "package_builder.h"
#include "package_inspector.h"
#include "printable.h"
#include "progress.h"
#include "signing.h"

namespace {

// Exit statuses (docs/tools.md).
const int kSuccess = 0;
// Also the status for an exception that main's handlers recognise neither as a usage error, nor as
// an I/O error, nor as memory running out.
const int kFailed = 1;  // the package or the releases were read and judged bad
const int kUsage = 2;
// Running out of memory ends with this status too; see main.
const int kIoError = 3;  // a file could not be opened, read or written

const char* const usage_main =
    "usage: wep_fota_pack COMMAND [OPTIONS] [ARGS]\n"
    "       wep_fota_pack --version | --help\n"
    "\n"
    "commands:\n"
    "  build OLD NEW -o PACKAGE   delta package from two release directories\n"
    "  diff OLDFILE NEWFILE PATCH one BSDIFF40 patch\n"
    "  inspect PACKAGE            header, members, manifest, rootfs records and checks\n"
    "  verify PACKAGE --version V the agent's checks against version V\n"
    "  keygen PRIVATE PUBLIC      a new Ed25519 key pair for signing packages\n"
    "\n"
    "wep_fota_pack COMMAND --help shows a command's options. Options take their\n"
    "value as --opt=VALUE or --opt VALUE.\n"
    "\n"
    "Exit status: 0 success; 1 the thing checked failed (a package rejected, a\n"
    "release pair refused); 2 usage error; 3 a file could not be opened, read or\n"
    "written.\n"
    "The release layout and the package format: docs/package-format.md; the\n"
    "options and the --json output: docs/tools.md.\n";

// Reaches the user through Command::usage: on standard output for --help, on standard error after
// a usage error. Nothing ties the text to the option table in commands(), so a changed option has
// to be edited in both.
const char* const usage_build =
    "usage: wep_fota_pack build OLD NEW -o PACKAGE [options]\n"
    "\n"
    "Writes the delta package that takes a device from release OLD to release NEW.\n"
    "\n"
    "  -o, --output=PACKAGE  the package to write (required); checked before any work\n"
    "  --profile=FILE        device profile (partition sizes); default: OLD/profile,\n"
    "                        else NEW/profile. Needed when uboot.bin or kloader.bin changed\n"
    "  -j, --jobs=N          threads (default: one per core)\n"
    "  --allow-ignored       build even when an image the agent never writes changed\n"
    "                        (userdata.bin, nvro.bin, imagefs/nvrwoall.bin)\n"
    "  --allow-empty         build even when no image changed (refused otherwise: such\n"
    "                        a package costs a device two reboots for nothing)\n"
    "  --allow-downgrade     no warning when NEW's version orders before OLD's\n"
    "  --sign=KEY            sign the manifest with the private key file KEY\n"
    "                        (from keygen; refused when others may read it)\n"
    "  -q, --quiet           no progress on standard error (warnings stay)\n"
    "  --progress            progress on standard error even when it is not a terminal\n"
    "  --json                the summary as one JSON object on standard output\n"
    "\n"
    "Exit status 0 when written, 1 when the releases are refused, 2 on a usage\n"
    "error, 3 when a file cannot be read or written.\n";

const char* const usage_diff =
    "usage: wep_fota_pack diff OLDFILE NEWFILE PATCH [-j N] [-q | --progress]\n"
    "\n"
    "Writes a BSDIFF40 patch from OLDFILE to NEWFILE (applies with bspatch).\n"
    "  -j, --jobs=N  threads for the one diff (default 1); the patch is the same\n"
    "                for every N\n"
    "  -q, --quiet   no progress on standard error\n"
    "  --progress    progress even when standard error is not a terminal\n"
    "Exit status 0 when written, 2 on a usage error, 3 when a file cannot be\n"
    "read or written.\n";

const char* const usage_inspect =
    "usage: wep_fota_pack inspect PACKAGE [--pubkeys=FILE] [--json]\n"
    "\n"
    "Prints the header, the members with sizes and kinds, the rootfs records, the\n"
    "manifest and every check against it (member sizes and SHA-256, versions,\n"
    "rootfs entries), the signature verdict, and the verdict of the agent's own\n"
    "verifier (magic, checksum, member bounds; the version is not compared) and of\n"
    "its rootfs record check. A file that is not a package gets a one-line verdict.\n"
    "  --pubkeys=FILE  check the signature against a device key file; an unsigned\n"
    "                  or wrongly signed package then fails\n"
    "  --json          one JSON object on standard output instead of the text\n"
    "Exit status 0 when the package passes, 1 when it does not, 2 on a usage\n"
    "error, 3 when the file cannot be read.\n";

const char* const usage_verify =
    "usage: wep_fota_pack verify PACKAGE --version=V [--pubkeys=FILE] [--json]\n"
    "\n"
    "Runs the agent's own verifier as on a device running version V, and the\n"
    "checks of inspect, the manifest's from version compared with V.\n"
    "  --version=V     the version the device runs (required)\n"
    "  --pubkeys=FILE  the device's key file: the signature must be good\n"
    "  --json          one JSON object on standard output instead of the text\n"
    "Exit status 0 when it would be accepted, 1 when rejected, 2 on a usage\n"
    "error, 3 when the file cannot be read.\n";

const char* const usage_keygen =
    "usage: wep_fota_pack keygen PRIVATE PUBLIC\n"
    "\n"
    "Writes a new Ed25519 key pair: PRIVATE as PKCS#8 PEM, mode 0600, and PUBLIC\n"
    "as one hex line, the format of the device's key file (/etc_ro/fota_pubkeys\n"
    "holds one such line per accepted key). Neither file may exist yet. The\n"
    "private key is never printed; keep it out of every source tree.\n"
    "Exit status 0 when written, 1 when a file exists already, 2 on a usage\n"
    "error, 3 when a file cannot be written.\n";

// Thrown by parse, thread_count and the cmd_ functions for a command line that cannot be run. It
// is a std::runtime_error, so main has to catch it before its std::exception handler; otherwise it
// would end with status 1 and no usage text.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the command line gave: options by their long name, then the operands.
struct Parsed {
    // Kept in command-line order, repeats included; an option that takes no value is stored with
    // an empty string.
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
    // Noted rather than acted on: the scan goes on, so "build --help --bogus" is still a usage
    // error.
    bool help = false;

    bool has(const std::string& name) const {
        for (const auto& o : options)
            if (o.first == name) return true;
        return false;
    }
    // No value means the option was not given; "--pubkeys=" counts as given and yields an empty
    // string. For "-j 2 -j 8" the result is "8".
    std::optional<std::string> value(const std::string& name) const {
        std::optional<std::string> v;
        for (const auto& o : options)
            if (o.first == name) v = o.second;  // the last one given wins
        return v;
    }
};

// getopt_long over a command's arguments; -h and --help are every command's.
Parsed parse(const std::string& command, const std::vector<std::string>& args, const std::string& shorts,
             std::vector<option> longs) {
    std::vector<std::string> storage{"wep_fota_pack " + command};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into storage's own strings, so storage must not grow or change from here
    // on; optarg points into them as well.
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    // longs is a by-value copy, so the command's table stays as it was. getopt_long finds the
    // table's end by the all-zero entry, which therefore has to come last.
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({nullptr, 0, nullptr, 0});
    // The leading colon makes a missing value come back as ':' instead of '?', which lets the two
    // errors have their own messages. For build the string becomes ":ho:j:q".
    const std::string optstring = ":h" + shorts;

    Parsed p;
    optind = 0;  // a fresh scan
    // Keeps getopt from printing its own messages; errors travel as UsageError to fail, which
    // escapes them and can also write them as JSON.
    opterr = 0;
    // getopt_long sets index for a long option only, so -1 marks a short one. The loop resets it
    // after each option, also after a continue; otherwise in "--json -j 4" the -j would be stored
    // under the name json.
    int index = -1;
    for (int c; (c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), optstring.c_str(), longs.data(),
                                 &index)) != -1;
         index = -1) {
        // The argument just consumed, for messages where optopt is 0. Without their values,
        // "--sign" (val 0) is reported as "--sign", but "--output" (val 'o') as "-o".
        const std::string given = argv[optind - 1];
        if (c == '?') throw UsageError("unknown option " + (optopt ? "-" + std::string(1, char(optopt)) : given));
        if (c == ':') throw UsageError("option " + (optopt ? "-" + std::string(1, char(optopt)) : given) +
                                       " needs a value");
        if (c == 'h') {
            p.help = true;
            continue;
        }
        std::string name;
        // Several long options share val 0, so c cannot tell them apart and the table index has
        // to. It also gives the full name when the user typed an unambiguous abbreviation such as
        // "--out".
        if (index >= 0) {
            name = longs[static_cast<size_t>(index)].name;
        } else {
            // A short letter is turned into the long name that carries it as val: "-j 4" is stored
            // as jobs. The commands then ask for long names alone.
            for (const option& o : longs)
                if (o.name && o.val == c) name = o.name;
        }
        p.options.push_back({name, optarg ? optarg : ""});
    }
    // By default glibc moves operands behind the options while scanning, so what is left from
    // optind on is the operands in their given order: "build OLD -o P NEW" leaves OLD and NEW. The
    // strings are copied because storage ends with this call.
    for (int i = optind; i < static_cast<int>(argv.size() - 1); ++i) p.operands.push_back(argv[size_t(i)]);
    return p;
}

// Diff progress goes to a terminal unless -q; elsewhere only with --progress.
pack::ProgressPrinter::Mode progress_mode(const Parsed& p) {
    bool tty = isatty(STDERR_FILENO) == 1;
    // Tested first, so -q wins over --progress and over a terminal.
    if (p.has("quiet")) return pack::ProgressPrinter::Mode::Off;
    if (tty) return pack::ProgressPrinter::Mode::Live;
    return p.has("progress") ? pack::ProgressPrinter::Mode::Lines : pack::ProgressPrinter::Mode::Off;
}

// -j N: 1 to 1024 threads.
unsigned thread_count(const std::string& v) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // end stops at the first character that is not part of the number, so "8x" is refused. "-1"
    // wraps round to a huge value and fails the upper bound, as does a number too large for
    // strtoul; an empty string is refused as well.
    if (v.empty() || *end != '\0' || n == 0 || n > 1024) throw UsageError("bad thread count: " + v);
    return static_cast<unsigned>(n);
}

// Shared by build and diff. The 'q' here maps -q to quiet, but each command must also list q in
// its shorts for getopt to accept the letter.
const option progress_options[] = {{"quiet", no_argument, nullptr, 'q'}, {"progress", no_argument, nullptr, 0}};

// A refused release pair does not come back as a return value: build_package throws, and main
// picks the status. Returning from it means success.
int cmd_build(const Parsed& p) {
    if (p.operands.size() != 2) throw UsageError("build needs OLD and NEW release directories");
    pack::BuildOptions o;
    o.output = p.value("output").value_or("");
    // value_or has merged a missing -o with an empty one, so both are refused here.
    if (o.output.empty()) throw UsageError("build needs -o PACKAGE");
    o.old_dir = p.operands[0];
    o.new_dir = p.operands[1];
    o.profile = p.value("profile").value_or("");
    // Without -j the default in BuildOptions stands.
    if (std::optional<std::string> v = p.value("jobs")) o.threads = thread_count(*v);
    o.allow_ignored = p.has("allow-ignored");
    o.allow_empty = p.has("allow-empty");
    o.allow_downgrade = p.has("allow-downgrade");
    o.sign_key = p.value("sign").value_or("");
    // o holds a plain pointer to this local, so the printer must live until build_package returns.
    // It writes to standard error, which leaves standard output to the summary or the JSON object.
    pack::ProgressPrinter progress(&std::cerr, progress_mode(p));
    o.progress = &progress;

    pack::BuildSummary s = pack::build_package(o);
    if (p.has("json"))
        std::cout << pack::build_summary_json(s, o.output);
    else
        pack::print_build_summary(s, o.output, std::cout);
    return kSuccess;
}

int cmd_diff(const Parsed& p) {
    if (p.operands.size() != 3) throw UsageError("diff needs OLDFILE NEWFILE PATCH");
    pack::BsdiffOptions options;
    if (std::optional<std::string> v = p.value("jobs")) options.threads = thread_count(*v);
    // Comes before the reading and diffing, so a PATCH path refused here costs no long
    // computation.
    pack::check_writable(p.operands[2]);
    std::vector<unsigned char> before = pack::read_bytes(p.operands[0]);
    pack::ProgressPrinter progress(&std::cerr, progress_mode(p));
    const std::string& name = p.operands[1];
    // The callback holds progress and name by reference; both outlive the bsdiff_make_file call
    // that uses it.
    options.progress = [&](uint64_t scanned, uint64_t total) { progress.diff(name, scanned, total); };
    // The new file is read a range at a time: only the old one is held whole.
    std::vector<unsigned char> patch = pack::bsdiff_make_file(before.data(), before.size(), name, options);
    // Ends the progress display before the summary goes to the same stream.
    progress.finish();
    pack::write_bytes(p.operands[2], patch);
    std::cerr << "patch " << p.operands[2] << ": " << patch.size() << " bytes ("
              << pack::ratio_text(patch.size(), std::filesystem::file_size(name)) << " of the new file)\n";
    return kSuccess;
}

// The output form does not affect the status: text and JSON both end with what passed() says.
int report(const pack::Inspection& in, const Parsed& p) {
    if (p.has("json"))
        std::cout << pack::inspection_json(in);
    else
        pack::print_inspection(in, std::cout);
    return in.passed() ? kSuccess : kFailed;
}

int cmd_inspect(const Parsed& p) {
    if (p.operands.size() != 1) throw UsageError("inspect needs PACKAGE");
    // With no version there is nothing to compare the package's from version with; verify passes
    // one and otherwise takes the same path.
    return report(pack::inspect_package(p.operands[0], std::nullopt, p.value("pubkeys")), p);
}

int cmd_verify(const Parsed& p) {
    std::optional<std::string> version = p.value("version");
    // Asks whether --version was given, not what it holds; the value goes to inspect_package as
    // typed.
    if (p.operands.size() != 1 || !version) throw UsageError("verify needs PACKAGE --version V");
    return report(pack::inspect_package(p.operands[0], version, p.value("pubkeys")), p);
}

int cmd_keygen(const Parsed& p) {
    if (p.operands.size() != 2) throw UsageError("keygen needs PRIVATE PUBLIC");
    // A refusal to replace an existing file arrives as an exception, so the line below is printed
    // only for a pair that was written. It shows the two paths and the public key, nothing of the
    // private one.
    pack::PublicKey pub = pack::generate_keypair(p.operands[0], p.operands[1]);
    std::cout << "private key " << p.operands[0] << " (mode 0600), public key " << p.operands[1] << ": "
              << pack::public_key_line(pub) << "\n";
    return kSuccess;
}

// The numbers come from the constants the tool was compiled with. The operation range and the
// patch format name are plain text and have to be kept up by hand.
void print_version() {
    std::printf(
        "wep_fota_pack %s\n"
        "writes and reads:\n"
        "  package container  magic 0x%08X, %d-byte head, %d-byte member entries\n"
        "  rootfs delta       records of a %d-byte head, operations 0 to 5\n"
        "  manifest           format %d (reads format %d only)\n"
        "  patches            BSDIFF40\n",
        FOTA_PACK_VERSION, FOTA_PACKAGE_MAGIC, FOTA_HEAD_INFO_SIZE, FOTA_FILE_INFO_SIZE, FOTA_FILE_HEAD_SIZE,
        FOTA_MANIFEST_FORMAT, FOTA_MANIFEST_FORMAT);
}

// One row of the command table: what main needs to find, parse, explain and run a command. Each
// letter in shorts needs an entry in longs with that letter as val; without one, parse would store
// the option under an empty name.
struct Command {
    const char* name;
    const char* usage;
    // Without the leading colon and the h, which parse adds.
    const char* shorts;
    std::vector<option> longs;
    // Called after a parse that succeeded without --help; returns the exit status and reports
    // failures by throwing.
    int (*run)(const Parsed&);
};

// The table is built anew on each call and returned by value; main's loop keeps it alive while a
// command runs.
std::vector<Command> commands() {
    // An entry with a letter has a short form and must match the shorts string below; those with 0
    // exist in the long form only.
    std::vector<option> build = {{"output", required_argument, nullptr, 'o'},
                                 {"profile", required_argument, nullptr, 0},
                                 {"jobs", required_argument, nullptr, 'j'},
                                 {"allow-ignored", no_argument, nullptr, 0},
                                 {"allow-empty", no_argument, nullptr, 0},
                                 {"allow-downgrade", no_argument, nullptr, 0},
                                 {"sign", required_argument, nullptr, 0},
                                 {"json", no_argument, nullptr, 0}};
    build.insert(build.end(), std::begin(progress_options), std::end(progress_options));
    std::vector<option> diff(std::begin(progress_options), std::end(progress_options));
    diff.push_back({"jobs", required_argument, nullptr, 'j'});
    std::vector<option> inspect = {{"pubkeys", required_argument, nullptr, 0}, {"json", no_argument, nullptr, 0}};
    // Copied before version is added, so inspect itself refuses --version.
    std::vector<option> verify = inspect;
    verify.push_back({"version", required_argument, nullptr, 0});
    // keygen has no options of its own: parse still adds --help, and anything else is a usage
    // error.
    return {{"build", usage_build, "o:j:q", build, cmd_build},
            {"diff", usage_diff, "j:q", diff, cmd_diff},
            {"inspect", usage_inspect, "", inspect, cmd_inspect},
            {"verify", usage_verify, "", verify, cmd_verify},
            {"keygen", usage_keygen, "", {}, cmd_keygen}};
}

// With --json a failure is an object too, so a pipeline always reads one.
// Messages may carry names from a release tree: shown escaped.
int fail(const std::string& command, const std::string& message, int status, bool json, const char* usage) {
    // Escaped once, then used for both the standard error line and the JSON object.
    const std::string what = pack::printable(message);
    std::cerr << "wep_fota_pack " << command << ": " << (status == kUsage ? "" : "error: ") << what << "\n";
    // Null except for usage errors: the option list would not help with a file that cannot be
    // read.
    if (usage) std::cerr << usage;
    if (json) {
        fota_json::JsonWriter w;
        // Repeats the exit status, so a reader of the object needs no access to the process's own.
        w.begin_object().key("error").value(what).key("status").value(status).end_object();
        std::cout << w.text() << "\n";
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << usage_main;
        return kUsage;
    }
    // Looked for in the first argument only; after a command name, --help is left to parse and
    // shows that command's options.
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::cout << usage_main;
        return kSuccess;
    }
    // Also first argument only, so it does not clash with verify's --version=V, which follows the
    // command name.
    if (args[0] == "--version" || args[0] == "-V") {
        print_version();
        return kSuccess;
    }
    std::string name = args[0];
    // parse puts its own text in slot 0, so the command name must go or it would count as an
    // operand.
    args.erase(args.begin());
    for (const Command& c : commands()) {
        if (name != c.name) continue;
        bool json = false;
        // Read from the raw arguments because parse may throw, and then there is no Parsed to ask;
        // a bad option next to --json still yields an error object.
        for (const std::string& a : args) json = json || a == "--json";
        try {
            Parsed p = parse(name, args, c.shorts, c.longs);
            // Before run, so "build --help" succeeds without the operands build requires.
            if (p.help) {
                std::cout << c.usage;
                return kSuccess;
            }
            // Called inside the try, so what a command throws gets its status from the same
            // handlers as a parse error.
            return c.run(p);
        } catch (const UsageError& e) {
            return fail(name, e.what(), kUsage, json, c.usage);
        } catch (const pack::IoError& e) {
            return fail(name, e.what(), kIoError, json, nullptr);
        } catch (const std::bad_alloc&) {
            // Needs its own handler ahead of std::exception, which would otherwise take it and
            // report status 1.
            return fail(name, "out of memory", kIoError, json, nullptr);
        } catch (const std::exception& e) {
            // The remaining failures, such as a refused release pair; it has to stay last because
            // it would also catch the types handled above.
            return fail(name, e.what(), kFailed, json, nullptr);
        }
    }
    // Reached only when no table entry has this name: a matching one returns, whether its command
    // succeeds or throws.
    std::cerr << "wep_fota_pack: unknown command \"" << name << "\"\n" << usage_main;
    return kUsage;
}
