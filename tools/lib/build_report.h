// What build prints: the member table for a person, one JSON object for a
// pipeline (docs/tools.md), both with the same figures.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "package_builder.h"

namespace pack {

void print_build_summary(const BuildSummary& s, const std::string& package, std::ostream& out);
std::string build_summary_json(const BuildSummary& s, const std::string& package);

// part of whole as a percentage with two decimals ("12.34%"), "-" for no whole.
std::string ratio_text(uint64_t part, uint64_t whole);

}  // namespace pack
