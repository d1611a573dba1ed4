// Command-line helpers shared by the simulator's subcommands: one getopt_long
// table per subcommand, whose rows also make its help.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run.h"

namespace sim {

// Exit statuses of the simulator's own (docs/simulator.md, "CLI").
constexpr int kExitOk = 0;
constexpr int kExitError = 1;  // init, trace, boot, status, diff: a runtime error
constexpr int kExitUsage = 2;
// run and exec end with the program's status, so their own errors take the
// statuses a shell and timeout(1) use for a command that did not run.
constexpr int kExitRunFailed = 125;      // the device, the profile, the sandbox
constexpr int kExitCannotExecute = 126;  // the program is there but cannot run here
constexpr int kExitNotFound = 127;       // the program is not there
constexpr int kExitTimedOut = 124;
constexpr int kExitPowerCut = 137;  // as a process killed by SIGKILL

// A usage error: the CLI prints it with a pointer to the subcommand's help.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One row of a subcommand's option table.
struct Option {
    const char* name;   // the long name, without "--"
    char short_name;    // 0: long form only
    const char* value;  // the value's name in the help; nullptr: takes none
    const char* help;   // its help, filled to the width; '\n' breaks a line
    std::function<void(const std::string& value)> set;
};

struct CommandLine {
    bool help = false;                      // --help or -h: nothing else was parsed after it
    std::vector<std::string> positional;    // before "--", in order
    bool dashes = false;                    // "--" was given
    std::vector<std::string> after_dashes;  // everything after the first "--"
};

// Parses `args` (a subcommand's own arguments) with getopt_long: "--opt=value"
// and "--opt value", short forms, options and operands in any order before
// "--"; "-h" and "--help" come with every table. Throws Usage.
CommandLine parse_command_line(const std::vector<Option>& options, const std::vector<std::string>& args);

// "usage" then "about" then the table's rows (and --help), then "footer".
std::string help_text(const char* usage, const char* about, const std::vector<Option>& options,
                      const char* footer);

// A decimal number, or Usage naming what it should have been.
uint64_t number(const std::string& s, const char* what);
// A path on the device as a power cut names it: absolute, or Usage.
const std::string& device_path(const std::string& s, const char* option);
// A non-negative number of seconds (fractions allowed), or Usage.
double seconds(const std::string& s, const char* what);

// --wear-out MTD:BLOCK:OPS:AFTER (BLOCK a number or "any", OPS erase,
// program or both): a block that wears out during the run (run.h).
BlockFailure block_failure(const std::string& v);

// The agent `run` and `boot` use without --agent: $FOTA_AGENT, else the
// build's src/wep_fota_reco beside this program's sim/ directory.
std::string default_agent();

}  // namespace sim
