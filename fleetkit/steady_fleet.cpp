// The benchmarks' steady fleet; see steady_fleet.h.
#include "steady_fleet.h"

#include <cmath>
#include <string>

namespace fleetkit {
namespace {

struct SensorKind {
  const char* id;
  const char* unit;
  double start;  // typical value
  double step;   // one drift step
};

// Realistic units, including a decimal multiplier ("1000m") that folds into an SI prefix.
constexpr SensorKind kKinds[] = {
    {"t", "Celsius", 21.50, 0.01}, {"h", "%", 45.00, 0.10},   {"p", "hPa", 1013.25, 0.05},
    {"a", "m/s2", 9.81, 0.01},     {"alt", "1000m", 0.35, 0.01}, {"bat", "V", 3.70, 0.01},
};
// The element count of kKinds, which is 6.
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

constexpr const char* kMessages[] = {"door opened", "battery low", "maintenance due"};
constexpr const char* kGeohashes[] = {"u4pruydqqvj", "u4pruydqqvm", "u33dc0cppj",  "gcpvj0duq5",
                                      "dr5regw3pp",  "9q8yyk8ytp",  "xn774c06kf", "r3gx2f77bn"};

// Rounds to hundredths, so 21.504 becomes 21.5, matching the precision 2 of compressor_settings().
double quantize(double v) { return std::round(v * 100) / 100; }

}  // namespace

struct SteadyFleet::Device {
  std::uint32_t aid;
  std::string id;
  std::string state = "online";
  std::vector<Reading> readings;
};

SteadyFleet::SteadyFleet(std::uint64_t seed) : state_(seed) {
  for (int d = 0; d < FleetRates::kDevices; ++d) {
    // The devices get aids 1001 to 1008 and ids dev-1 to dev-8.
    Device device{1001u + static_cast<std::uint32_t>(d), "dev-" + std::to_string(d + 1), "online", {}};
    // The formula 3 + d % 3 gives 3, 4, 5, 3, 4, 5, 3 and 4 sensors.
    const int sensors = 3 + d % 3;
    for (int s = 0; s < sensors; ++s) {
      // Sensor s of device d takes kind (d + s) mod 6, so device 2 has p, a, alt, bat and t.
      const SensorKind& k = kKinds[(d + s) % kKindCount];
      // Start values are offset by d - 4 steps, so device 0's first value is 21.50 + 0.01 * -4 =
      // 21.46.
      device.readings.push_back({k.id, "ok", quantize(k.start + k.step * (d - 4)), k.unit});
    }
    devices_.push_back(std::move(device));
  }
}

double SteadyFleet::uniform() {
  // splitmix64: the same sequence everywhere, unlike the standard distributions.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits scaled by 2^-53 give a double in [0, 1), so uniform() never returns 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

Fact SteadyFleet::next() {
  Device& d = devices_[static_cast<std::size_t>(turn_)];
  // Only one draw is spent on the state, whichever way it may go, and the order of draws from here
  // on fixes the facts a seed produces.
  if (d.state == "online" ? uniform() < FleetRates::kNodeDegrades : uniform() < FleetRates::kNodeRecovers)
    d.state = d.state == "online" ? "degraded" : "online";
  for (std::size_t i = 0; i < d.readings.size(); ++i) {
    Reading& r = d.readings[i];
    // The index is turn_ + i, the same kind index the constructor used, because turn_ equals the
    // device's index.
    const double step = kKinds[(static_cast<std::size_t>(turn_) + i) % kKindCount].step;
    if (uniform() < FleetRates::kValueDrift) {
      // uniform() * 3 truncates to 0, 1 or 2, so a value moves 1 to 3 steps, and a further draw
      // picks the sign.
      const int steps = 1 + static_cast<int>(uniform() * 3);
      r.v = quantize(r.v + (uniform() < 0.5 ? -steps : steps) * step);
    }
    if (uniform() < FleetRates::kReadingStateFlip) r.s = r.s == "ok" ? "warn" : "ok";
  }

  Fact f;
  f.aid = d.aid;
  f.id = d.id;
  f.s = d.state;
  // Each round adds one second, and devices are 0.125 s apart within it, so device 3 in round 2
  // reports at 1700000002.375.
  f.timestamp = 1700000000.0 + static_cast<double>(round_) + 0.125 * turn_;
  f.readings = d.readings;
  // There is one fixed geohash per device; the table's eight entries match kDevices.
  f.geohash = kGeohashes[turn_];
  // The index draw happens only when a message is chosen, and it truncates to 0, 1 or 2.
  if (uniform() < FleetRates::kMessage) f.msg = kMessages[static_cast<int>(uniform() * 3)];
  if (uniform() < FleetRates::kUrl) f.url = "https://fleet.example.net/status/" + d.id;

  // After the last device, the turn wraps to 0 and the round advances, which moves the timestamps
  // forward one second.
  if (++turn_ == FleetRates::kDevices) {
    turn_ = 0;
    ++round_;
  }
  return f;
}

std::vector<Fact> steady_fleet_facts(std::uint64_t seed, std::size_t count) {
  SteadyFleet fleet(seed);
  std::vector<Fact> facts;
  facts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) facts.push_back(fleet.next());
  return facts;
}

Fact sixteen_reading_fact() {
  // The aggregate order is id, state, timestamp, readings, geohash, url, msg and aid.
  Fact f{"dev-17", "online", 1700000123.5, {}, "u4pruydqqvj", {}, {}, 1017};
  for (int i = 0; i < 16; ++i) {
    const SensorKind& k = kKinds[i % kKindCount];
    // Ids repeat the six kinds with a round suffix, running t1, h1, ..., bat1, t2, and so on up to
    // a3 for i = 15.
    f.readings.push_back({std::string(k.id) + std::to_string(i / kKindCount + 1), "ok",
                          quantize(k.start + 0.37 * i), k.unit});
  }
  return f;
}

CompressorSettings SteadyFleet::compressor_settings() {
  // The fields are precision 2 and ms_timestamps 1, then the unit and state pairs, in the
  // aggregate order of CompressorSettings.
  return {2,
          1,
          {{"celsius", "c1"}, {"%", "pc"}, {"hpa", "hP"}},
          {{"online", "1"}, {"ok", "0"}, {"warn", "2"}, {"degraded", "3"}}};
}

}  // namespace fleetkit
