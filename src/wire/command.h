// Data command codes. Each plain data command has a secure variant one higher; any other
// byte is not a data command and is its own base command.
#pragma once

#include <cstdint>

namespace vm {

inline constexpr std::uint8_t DATA_FULL = 63;
inline constexpr std::uint8_t DATA_HEART = 127;
inline constexpr std::uint8_t DATA_DIFF = 170;
inline constexpr std::uint8_t DATA_FULL_SEC = 64;
inline constexpr std::uint8_t DATA_HEART_SEC = 128;
inline constexpr std::uint8_t DATA_DIFF_SEC = 171;

// A new template sent as an edit of one the receiver holds (fusion/template_edit.h). Not a
// data command: receivers of the published packets refuse it as an unknown command, and
// only senders that were asked for edits send it.
inline constexpr std::uint8_t DATA_EDIT = 237;
inline constexpr std::uint8_t DATA_EDIT_SEC = 238;  // a signed template edit

constexpr bool is_plain_data(std::uint8_t cmd) noexcept {
  return cmd == DATA_FULL || cmd == DATA_HEART || cmd == DATA_DIFF;
}
constexpr bool is_secure_data(std::uint8_t cmd) noexcept {
  return cmd == DATA_FULL_SEC || cmd == DATA_HEART_SEC || cmd == DATA_DIFF_SEC;
}
constexpr bool is_data_command(std::uint8_t cmd) noexcept {
  return is_plain_data(cmd) || is_secure_data(cmd);
}
constexpr std::uint8_t normalize_data_command(std::uint8_t cmd) noexcept {
  return is_secure_data(cmd) ? static_cast<std::uint8_t>(cmd - 1) : cmd;
}
// Whether a packet of this (base) command teaches its receiver a template.
constexpr bool teaches_template(std::uint8_t base_cmd) noexcept {
  return base_cmd == DATA_FULL || base_cmd == DATA_EDIT;
}
// The command a signed packet carries in place of `cmd` (a data command or a template edit).
constexpr std::uint8_t signed_command(std::uint8_t cmd) noexcept {
  return cmd == DATA_EDIT ? DATA_EDIT_SEC : is_plain_data(cmd) ? static_cast<std::uint8_t>(cmd + 1) : cmd;
}
// Whether `cmd` is a command a signed packet carries.
constexpr bool is_signed_command(std::uint8_t cmd) noexcept { return is_secure_data(cmd) || cmd == DATA_EDIT_SEC; }
constexpr std::uint8_t secure_variant(std::uint8_t cmd) noexcept {
  return is_plain_data(cmd) ? static_cast<std::uint8_t>(cmd + 1) : cmd;
}

}  // namespace vm
