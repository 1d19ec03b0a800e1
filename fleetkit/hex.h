// Bytes written as hex for tests and tools: "3F 01 12" and back.
#pragma once

#include <string>
#include <string_view>

namespace fleetkit {

// "3F 01 12" -> the three bytes; spaces are ignored, either case is read.
[[nodiscard]] std::string hex(std::string_view text);

// The bytes as upper-case hex pairs separated by spaces: the form hex() reads.
[[nodiscard]] std::string to_hex(std::string_view bytes);

}  // namespace fleetkit
