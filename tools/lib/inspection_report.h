// What inspect and verify print: the text for a person, one JSON object for
// a pipeline (docs/tools.md), both with the same figures.
#pragma once

#include <ostream>
#include <string>

#include "package_inspector.h"

namespace pack {

// Ends with "result: pass" or "result: FAIL". Names and texts from the file
// are shown escaped (printable.h).
void print_inspection(const Inspection& in, std::ostream& out);
std::string inspection_json(const Inspection& in);

}  // namespace pack
