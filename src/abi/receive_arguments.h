// The arguments every receive export shares: its flags as engine options, and a registry
// root given as (pointer, length). Used by the receive and view export shims only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "requests/decompress_packet.h"

namespace vm {

// VM_RECEIVE_* flags as options; a precision field of 0 (or above 19) leaves the readings
// at ten-thousandths.
[[nodiscard]] ReceiveOptions receive_options_of(std::uint32_t flags) noexcept;

// None for length 0; false for a NULL pointer with a length (`out` untouched).
[[nodiscard]] bool read_receive_root(const std::uint8_t* root, std::size_t root_len,
                                     std::optional<std::string_view>& out) noexcept;

}  // namespace vm
