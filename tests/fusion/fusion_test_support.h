// Small helpers shared by the fusion tests: byte strings written as hex, and value lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleetkit/hex.h"

namespace vm::testing {

using fleetkit::hex;

inline std::vector<std::string_view> views(const std::vector<std::string>& values) {
  return {values.begin(), values.end()};
}

}  // namespace vm::testing
