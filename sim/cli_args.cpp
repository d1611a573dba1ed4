/*
 * Turns a subcommand's words into option callbacks and operands, and renders help from the same
 * Option rows. parse_command_line builds getopt_long's tables from the rows and runs each row's
 * set as its option is met, so a Usage thrown halfway leaves the earlier callbacks done. The
 * converters below it turn value strings into numbers, paths and BlockFailure, and throw Usage on
 * bad text. Parsing goes through getopt's process-wide variables, so two calls must not overlap.
 */
#include "cli_args.h"

#include <getopt.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "device.h"

namespace sim {
namespace {

const Option kHelpRow{"help", 'h', nullptr, "this help", nullptr};

// getopt_long's value of row i: its short letter, else past every letter.
int option_value(const Option& o, size_t i) {
    // Row 3 without a letter gets 259. No char reaches 256, so these values can't collide with a
    // letter or with the '?' and ':' that report errors.
    return o.short_name ? o.short_name : 256 + static_cast<int>(i);
}

std::string spelled(const Option& o) {
    // Four blanks are as wide as "-h, ", which keeps the long names aligned.
    std::string s = o.short_name ? std::string("-") + o.short_name + ", " : "    ";
    s += std::string("--") + o.name;
    if (o.value) s += std::string(" ") + o.value;
    return s;
}

}  // namespace

CommandLine parse_command_line(const std::vector<Option>& options, const std::vector<std::string>& args) {
    CommandLine cl;
    // The first "--" ends the options even where a value was due: in "--out -- x" the option --out
    // is reported as lacking its value.
    size_t end = 0;
    while (end < args.size() && args[end] != "--") ++end;
    if (end < args.size()) {
        cl.dashes = true;
        cl.after_dashes.assign(args.begin() + static_cast<long>(end) + 1, args.end());
    }

    // Help is row 0. The index feeds option_value, so the table and row_of must both walk this
    // same vector.
    std::vector<const Option*> rows{&kHelpRow};
    for (const auto& o : options) rows.push_back(&o);
    std::vector<struct option> table;
    std::string shorts = ":";  // a missing value returns ':' rather than '?'
    for (size_t i = 0; i < rows.size(); ++i) {
        table.push_back({rows[i]->name, rows[i]->value ? required_argument : no_argument, nullptr,
                         option_value(*rows[i], i)});
        if (rows[i]->short_name) shorts += std::string(1, rows[i]->short_name) + (rows[i]->value ? ":" : "");
    }
    // getopt_long finds the end of the table by this all-zero row.
    table.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes its vector: give it a copy that ends before "--".
    std::vector<std::string> words{"fota-sim"};
    words.insert(words.end(), args.begin(), args.begin() + static_cast<long>(end));
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not grow or change from here on.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    optind = 0;  // a full reset, so each call parses afresh
    // Stops getopt_long from printing its own messages; errors leave as Usage instead.
    opterr = 0;
    auto row_of = [&rows](int value) -> const Option* {
        for (size_t i = 0; i < rows.size(); ++i)
            if (value && value == option_value(*rows[i], i)) return rows[i];
        return nullptr;
    };
    int c, at = -1;
    while ((c = getopt_long(argc, argv.data(), shorts.c_str(), table.data(), &at)) != -1) {
        const std::string given = argv[optind - 1];
        if (c == '?' || c == ':') {
            // For a missing or unwanted value optopt holds the row's value, for an unknown short
            // option its letter, and for an unknown or ambiguous long one 0, which row_of matches
            // to no row.
            const Option* row = row_of(optopt);
            if (c == ':' && row) throw Usage(given + " needs a value (" + row->value + ")");
            if (row) throw Usage(std::string("--") + row->name + " takes no value");
            if (optopt) throw Usage(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            // Only the part before '=' is compared, so "--de=5" lists every row that starts with
            // "--de".
            std::string stem = given.substr(0, given.find('=')), matches;
            for (const Option* r : rows)
                if (std::string("--").append(r->name).compare(0, stem.size(), stem) == 0)
                    matches += std::string(matches.empty() ? "" : ", ") + "--" + r->name;
            // A comma means at least two rows matched. A stem of just "--", as in "--=x", is a
            // prefix of them all and counts as unknown.
            if (stem.size() > 2 && matches.find(',') != std::string::npos)
                throw Usage("ambiguous option '" + given + "' (" + matches + ")");
            throw Usage("unknown option '" + given + "'");
        }
        const Option* row = row_of(c);
        // Must come before the set call below, as the help row has no callback. Callbacks of
        // options ahead of it have already run, and positional stays empty.
        if (row == &kHelpRow) {
            cl.help = true;
            return cl;
        }
        // optarg is null for a row without a value, and a std::string can't be built from null.
        // The string passed is a temporary, so a callback has to copy what it keeps.
        row->set(row->value ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) cl.positional.push_back(argv[static_cast<size_t>(i)]);
    return cl;
}

std::string help_text(const char* usage, const char* about, const std::vector<Option>& options,
                      const char* footer) {
    const size_t column = 28, width = 80;
    std::string out = std::string(usage) + "\n";
    // No line end is added after about, so it must bring its own to get a blank line before the
    // options.
    if (about && *about) out += std::string("\n") + about;
    out += "\nOptions:\n";
    std::vector<const Option*> rows;
    for (const auto& o : options) rows.push_back(&o);
    rows.push_back(&kHelpRow);
    for (const Option* o : rows) {
        std::string line = "  " + spelled(*o);
        // Leaves at least two blanks before the help column: 26 characters stay on the line, 27
        // get a line of their own.
        if (line.size() + 2 > column) {
            out += line + "\n";
            line.clear();
        }
        // The help's words, filled to the width; '\n' breaks a line.
        std::string text = o->help;
        for (size_t at = 0; at <= text.size();) {
            size_t end = text.find_first_of(" \n", at);
            if (end == std::string::npos) end = text.size();
            std::string word = text.substr(at, end - at);
            // Lines stay under 80: at 70 characters a word of 8 fits (79) and one of 9 wraps. A
            // line without a word yet is never full, so an overlong word is printed whole.
            bool full = line.size() > column && line.size() + 1 + word.size() >= width;
            if (full) {
                out += line + "\n";
                line.clear();
            }
            if (line.size() < column)
                line.resize(column, ' ');
            else
                line += ' ';
            line += word;
            if (end < text.size() && text[end] == '\n') {
                out += line + "\n";
                line.clear();
            }
            at = end + 1;
        }
        out += line + "\n";
    }
    if (footer && *footer) out += std::string("\n") + footer;
    return out;
}

uint64_t number(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    // strtoull reports overflow only through errno, hence the reset above. It would also wrap "-1"
    // to a huge value, so a leading minus is refused; *end catches a tail as in "12k".
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || s[0] == '-' || *end || errno) throw Usage(std::string("bad ") + what + ": '" + s + "'");
    return v;
}

// Returns its own argument, so the result lives no longer than s.
const std::string& device_path(const std::string& s, const char* option) {
    if (s.empty() || s[0] != '/')
        throw Usage(std::string(option) + " wants an absolute path on the device, not '" + s + "'");
    return s;
}

double seconds(const std::string& s, const char* what) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Overflow gives infinity, so isfinite refuses it together with a typed "inf" or "nan".
    if (s.empty() || *end || !std::isfinite(v) || v < 0)
        throw Usage(std::string("bad ") + what + ": '" + s + "'");
    return v;
}

std::string default_agent() {
    if (const char* env = std::getenv("FOTA_AGENT"); env && *env) return env;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "./fota-sim";
    // /b/sim/fota-sim gives /b/sim/../src/wep_fota_reco. realpath fails if that doesn't exist, so
    // it is the existence test too.
    std::string guess = dir.substr(0, dir.rfind('/')) + "/../src/wep_fota_reco";
    char real[PATH_MAX];
    if (::realpath(guess.c_str(), real)) return real;
    throw Error("agent not found beside fota-sim; give --agent PATH or set FOTA_AGENT");
}

BlockFailure block_failure(const std::string& v) {
    const char* form = "--wear-out wants MTD:BLOCK|any:erase|program|both:AFTER";
    // Once a colon is missing the later searches are skipped, since npos + 1 would wrap to 0 and
    // search from the start; testing c covers all three. "3:any:erase:100" gives 1, 5 and 11. A
    // fourth colon lands in the last field, where number() refuses it.
    size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1),
           c = b == std::string::npos ? b : v.find(':', b + 1);
    if (c == std::string::npos) throw Usage(form);
    BlockFailure f;
    f.mtd = static_cast<int>(number(v.substr(0, a), "mtd"));
    std::string block = v.substr(a + 1, b - a - 1), ops = v.substr(b + 1, c - b - 1);
    f.block = block == "any" ? -1 : static_cast<int64_t>(number(block, "block"));
    if (ops != "erase" && ops != "program" && ops != "both") throw Usage(form);
    // Each flag is cleared only by the other operation's word, so "both" sets the two.
    f.erase = ops != "program";
    f.program = ops != "erase";
    f.after = number(v.substr(c + 1), "count of successes");
    return f;
}

}  // namespace sim
