// A sensor fact and a compressor configuration as the tool, the tests, the fuzz targets
// and the benchmarks hold them before they become the library's byte records. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fleetkit {

struct Reading {
  std::string id;
  std::string s;
  double v = 0;
  std::string u;
};

struct Fact {
  std::string id;
  std::string s;
  double timestamp = 0;
  std::vector<Reading> readings;
  std::optional<std::string> geohash;
  std::optional<std::string> url;
  std::optional<std::string> msg;
  std::optional<std::uint32_t> aid = std::nullopt;  // the sending device; not in the record
};

struct CompressorSettings {
  std::uint32_t precision = 4;  // 4 decimals: the receiver's JSON shows values as sent
  // A byte rather than a bool, so that tests can write every flag a host could send.
  std::uint8_t ms_timestamps = 0;
  std::vector<std::pair<std::string, std::string>> units;   // name -> code, in order
  std::vector<std::pair<std::string, std::string>> states;  // name -> code, in order
};

}  // namespace fleetkit
