// Command-line helpers shared by the simulator's subcommands.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "device.h"
#include "run.h"

namespace sim {

// A usage error: the CLI prints it with the subcommand's usage, exit status 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline bool is_help(const std::string& a) { return a == "--help" || a == "-h"; }

// A decimal number, or Usage naming what it should have been.
inline uint64_t number(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || *end || errno) throw Usage(std::string("bad ") + what + ": '" + s + "'");
    return v;
}

// --wear-out MTD:BLOCK:OPS:AFTER (BLOCK a number or "any", OPS erase,
// program or both): a block that wears out during the run (run.h).
inline BlockFailure block_failure(const std::string& v) {
    const char* form = "--wear-out wants MTD:BLOCK|any:erase|program|both:AFTER";
    size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1),
           c = b == std::string::npos ? b : v.find(':', b + 1);
    if (c == std::string::npos) throw Usage(form);
    BlockFailure f;
    f.mtd = static_cast<int>(number(v.substr(0, a), "mtd"));
    std::string block = v.substr(a + 1, b - a - 1), ops = v.substr(b + 1, c - b - 1);
    f.block = block == "any" ? -1 : static_cast<int64_t>(number(block, "block"));
    if (ops != "erase" && ops != "program" && ops != "both") throw Usage(form);
    f.erase = ops != "program";
    f.program = ops != "erase";
    f.after = number(v.substr(c + 1), "count of successes");
    return f;
}

// The agent `run` and `boot` use without --agent: $FOTA_AGENT, else the
// build's src/wep_fota_reco beside this program's sim/ directory.
inline std::string default_agent() {
    if (const char* env = std::getenv("FOTA_AGENT"); env && *env) return env;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "./fota-sim";
    std::string guess = dir.substr(0, dir.rfind('/')) + "/../src/wep_fota_reco";
    char real[PATH_MAX];
    if (::realpath(guess.c_str(), real)) return real;
    throw Error("agent not found beside fota-sim; give --agent PATH or set FOTA_AGENT");
}

}  // namespace sim
