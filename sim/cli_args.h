// Command-line helpers shared by the simulator's subcommands.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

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

}  // namespace sim
