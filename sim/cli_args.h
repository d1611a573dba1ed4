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
