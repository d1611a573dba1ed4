// Text from a package or a release, made safe for a terminal and for JSON.
#pragma once

#include <string>

namespace pack {

// Bytes outside printable ASCII as \xNN and the backslash doubled; the rest
// as it is. A name that is plain ASCII reads unchanged.
std::string printable(const std::string& text);

}  // namespace pack
