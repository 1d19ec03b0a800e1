// The benchmarks' fleet: eight sensor nodes that report in turn, once per second of fleet
// time each, with fixed change rates. Its random source is spelled out (not a standard
// distribution), so the same seed gives the same facts on any machine. Not thread-safe
// (one SteadyFleet per thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fact.h"

namespace fleetkit {

// Change rates of the fleet, per fact of a device. Values are quantized to 0.01 (the
// compressor's precision), so a value that "changes" always changes its code.
struct FleetRates {
  static constexpr int kDevices = 8;                 // readings per device: 3, 4, 5, 3, 4, ...
  static constexpr double kValueDrift = 0.25;        // each reading's value moves 1-3 steps
  static constexpr double kReadingStateFlip = 0.01;  // "ok" <-> "warn"
  static constexpr double kNodeDegrades = 0.005;     // "online" -> "degraded"
  static constexpr double kNodeRecovers = 0.2;       // "degraded" -> "online"
  static constexpr double kMessage = 0.03;           // one of three message texts
  static constexpr double kUrl = 0.01;               // the device's status link
};

class SteadyFleet {
 public:
  explicit SteadyFleet(std::uint64_t seed);
  // The next fact, its `aid` set.
  Fact next();

  // The fleet's compressor configuration (precision 2, millisecond timestamps, its units
  // and states mapped to short codes).
  [[nodiscard]] static CompressorSettings compressor_settings();

 private:
  struct Device;
  double uniform();  // [0, 1)
  std::uint64_t state_;
  std::uint64_t round_ = 0;
  int turn_ = 0;
  std::vector<Device> devices_;
};

// `count` facts of a steady fleet started from `seed`.
std::vector<Fact> steady_fleet_facts(std::uint64_t seed, std::size_t count);

// A device of the steady fleet with 16 sensors, as one fact.
Fact sixteen_reading_fact();

}  // namespace fleetkit
