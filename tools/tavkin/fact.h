// The tool's use of the shared fact model (fleetkit/fact.h): its JSON Lines form (the
// source form that `tavkin encode` reads and `tavkin demo` measures) beside the byte
// records the library takes.
#pragma once

#include <cstddef>
#include <string>

#include "fleetkit/fact.h"
#include "fleetkit/record_writer.h"

namespace tavkin {

using fleetkit::CompressorSettings;
using fleetkit::config_record;
using fleetkit::Fact;
using fleetkit::fact_record;
using fleetkit::Reading;

// One JSON Lines entry (no line break) in the schema `tavkin encode` reads.
void append_fact_json(std::string& out, const Fact& fact);

// The longest code in either map: compact texts grow by at most this much per mapped name.
[[nodiscard]] std::size_t longest_code(const CompressorSettings& settings);

}  // namespace tavkin
