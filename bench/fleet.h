// Benchmark data: the steady fleet (fleetkit/steady_fleet.h) and the worked example in the
// forms the cases take: fact records and configuration records for the library, compact
// JSON for the general-purpose peer. The same seed always gives the same facts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleetkit/record_writer.h"
#include "fleetkit/steady_fleet.h"
#include "fleetkit/worked_example.h"

namespace bench {

using fleetkit::example_fact;
using fleetkit::Fact;
using fleetkit::fact_record;
using fleetkit::FleetRates;
using fleetkit::put_u32;
using fleetkit::put_u64;
using fleetkit::Reading;
using fleetkit::sixteen_reading_fact;

// `count` facts of the steady fleet started from `seed`.
inline std::vector<Fact> fleet_facts(std::uint64_t seed, std::size_t count) {
  return fleetkit::steady_fleet_facts(seed, count);
}

// The configuration records of the fleet's compressor and of the worked example's.
inline std::string fleet_config() { return fleetkit::config_record(fleetkit::SteadyFleet::compressor_settings()); }
inline std::string example_config() { return fleetkit::config_record(fleetkit::example_settings()); }

// The fact as compact JSON, as a user of a general-purpose compressor would send it.
std::string fact_json(const Fact& fact);
// The same appended to a buffer the caller reuses.
void append_fact_json(std::string& out, const Fact& fact);

}  // namespace bench
