// Programs for the device's CPU (32-bit ARM) on the simulator: they run under
// the host's qemu-arm with the guest shim (guest_shim.c), when the host has
// what that takes.
#pragma once

#include <string>

namespace sim {

// An ELF file for 32-bit little-endian ARM.
bool is_armhf_program(const std::string& path);

// "" when the simulator can run this ARM program, else why not: a static
// program, no ARM C library or qemu-arm on this host, a simulator built
// without the guest shim.
std::string armhf_program_problem(const std::string& path);

}  // namespace sim
