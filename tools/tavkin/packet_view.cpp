// Packet taken apart for people; see packet_view.h.
#include "packet_view.h"

#include <ctime>

#include <fmt/format.h>

#include "velmarinthos_tavkin.h"

namespace tavkin {
namespace {

// Fails the build if this tool's number for a template edit and the library's ever differ.
static_assert(kDataEdit == VM_DATA_EDIT);

// Views the string's chars as the unsigned bytes the library's C functions take, without copying.
const auto* as_bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// An unsigned LEB128 number at `at`, which moves past it: at most 5 bytes, below 2^32.
std::optional<std::uint32_t> read_varint(std::string_view s, std::size_t& at) {
  // Seven bits per byte, lowest first, at shifts 0, 7, 14, 21 and 28, so at most five bytes.
  // Example: 0x96 0x01 gives 0x16 | 1 << 7 = 150. A fifth byte can reach 2^35, hence the check
  // below. Running out of bytes, or a fifth byte with its high bit set, gives nullopt after `at`
  // has moved past the bytes read.
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 35 && at < s.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(s[at++]);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) {
      if (value > 0xFFFF'FFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

// Reads the changes of a body whose mask is `mask_bytes` long; bits at positions
// `value_count` and above are ignored, as receivers do.
std::optional<DiffBody> read_changes(std::string_view body, std::size_t mask_bytes, std::size_t value_count) {
  if (body.size() < mask_bytes) return std::nullopt;
  DiffBody diff;
  diff.mask_bytes = mask_bytes;
  std::size_t p = mask_bytes;
  for (std::size_t i = 0; i < value_count; ++i) {
    // Mask bit i sits in byte mask_bytes-1-i/8 at bit i%8, so bit 0 is the lowest bit of the last
    // mask byte. Example: the one-byte mask 0x05 marks positions 0 and 2.
    const std::size_t byte = mask_bytes - 1 - i / 8;
    if (((static_cast<unsigned char>(body[byte]) >> (i % 8)) & 1) == 0) continue;
    if (p >= body.size()) return std::nullopt;
    // Each change is a length byte k followed by k value bytes, so k runs from 0 to 255.
    const std::size_t k = static_cast<unsigned char>(body[p]);
    if (p + 1 + k > body.size()) return std::nullopt;
    diff.changes.push_back({i, body.substr(p + 1, k)});
    p += 1 + k;
  }
  // Counts the bytes left after the last change; a body too short for a change it announces fails
  // instead.
  diff.trailing_bytes = body.size() - p;
  return diff;
}

}  // namespace

std::optional<PacketView> view_packet(std::string_view packet, std::string& error) {
  std::uint64_t h[9];
  if (packet.size() < 5) {
    error = fmt::format("a packet has at least 12 bytes; this one has {}", packet.size());
    return std::nullopt;
  }
  // Fills h with nine header fields, of which only indexes 0, 3, 5, 6 and 7 are used here.
  if (vm_parse_header_min(as_bytes(packet), packet.size(), h, 9) != 1) {
    // On failure, the byte at offset 1 is read as the route count only to word the error.
    const std::size_t c = static_cast<unsigned char>(packet[1]);
    error = fmt::format("a packet with a route of {} needs at least {} bytes; this one has {}", c,
                        4 * c + 12, packet.size());
    return std::nullopt;
  }
  PacketView v;
  v.cmd = static_cast<std::uint8_t>(h[0]);
  v.base_cmd = base_command(v.cmd);
  v.secure = v.base_cmd != v.cmd;
  const std::size_t c = h[3];
  for (std::size_t i = 0; i < c; ++i) {
    // Route entries are 4-byte big-endian numbers from offset 2, after the command and route count
    // bytes.
    const auto* p = as_bytes(packet) + 2 + 4 * i;
    v.route.push_back(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
  }
  v.source_aid = static_cast<std::uint32_t>(h[5]);
  v.tid = static_cast<std::uint8_t>(h[6]);
  v.timestamp_raw = h[7];
  // The region after the 9 + 4c header bytes and before the 2-byte CRC-16, size - 11 - 4c bytes
  // long. Example: c = 1 and 20 bytes give offset 13 and 5 bytes. Its last byte is the CRC-8, and
  // the rest is the body.
  const std::string_view region = packet.substr(9 + 4 * c, packet.size() - 11 - 4 * c);
  v.body = region.substr(0, region.size() - 1);
  v.crc8_stored = static_cast<std::uint8_t>(region.back());
  // CRC-8 with polynomial 0x07 and initial value 0, over the body alone. Stored and computed
  // values are kept apart for the caller to compare.
  v.crc8_computed = vm_crc8(as_bytes(v.body), v.body.size(), 0x07, 0x00);
  v.crc16_stored = static_cast<std::uint16_t>(static_cast<unsigned char>(packet[packet.size() - 2]) << 8 |
                                              static_cast<unsigned char>(packet.back()));
  // CRC-16 with polynomial 0x1021 and initial value 0xFFFF, over every byte before the big-endian
  // trailer.
  v.crc16_computed = vm_crc16_ccitt_pub(as_bytes(packet), packet.size() - 2, 0x1021, 0xFFFF);
  return v;
}

std::uint8_t base_command(std::uint8_t cmd) {
  if (cmd == kDataEditSigned) return kDataEdit;
  return vm_cmd_normalize_data(cmd);
}

std::string_view command_name(std::uint8_t cmd) {
  // Each secure command is its plain code plus one.
  switch (cmd) {
    case 63: return "DATA_FULL";
    case 64: return "DATA_FULL_SEC";
    case 127: return "DATA_HEART";
    case 128: return "DATA_HEART_SEC";
    case 170: return "DATA_DIFF";
    case 171: return "DATA_DIFF_SEC";
    case kDataEdit: return "DATA_EDIT";
    case kDataEditSigned: return "DATA_EDIT_SEC";
    default: return "not a data command";
  }
}

std::optional<DiffBody> read_diff_body(std::string_view body, std::size_t value_count) {
  // More than 128 values would need a mask longer than 16 bytes. (value_count + 7) / 8 rounds up,
  // so 10 values take 2 mask bytes.
  if (value_count > 128) return std::nullopt;
  return read_changes(body, (value_count + 7) / 8, value_count);
}

std::optional<DiffBody> read_diff_body_with_mask(std::string_view body, std::size_t mask_bytes) {
  return read_changes(body, mask_bytes, 8 * mask_bytes);
}

std::optional<EditBody> read_edit_body(std::string_view body, std::string& error) {
  if (body.size() < 2) {
    error = "no base template and edit count";
    return std::nullopt;
  }
  EditBody edit;
  edit.base_tid = static_cast<std::uint8_t>(body[0]);
  const std::size_t count = static_cast<unsigned char>(body[1]);
  std::size_t at = 2;
  // Lengths are read in the order keep, cut, add. The first that fails stops the rest, so every
  // failure lands in the !add test.
  for (std::size_t i = 1; i <= count; ++i) {
    const auto keep = read_varint(body, at);
    const auto cut = keep ? read_varint(body, at) : std::nullopt;
    const auto add = cut ? read_varint(body, at) : std::nullopt;
    if (!add) {
      error = fmt::format("edit {} of {}: a length does not read", i, count);
      return std::nullopt;
    }
    // `at` never passes the body's end, so this subtraction cannot wrap.
    if (*add > body.size() - at) {
      error = fmt::format("edit {} of {} adds {} bytes, past the end of the body", i, count, *add);
      return std::nullopt;
    }
    edit.edits.push_back({*keep, *cut, body.substr(at, *add)});
    at += *add;
  }
  edit.values = body.substr(at);
  return edit;
}

std::optional<std::string> apply_edits(std::string_view base_sig, const std::vector<SignatureEdit>& edits,
                                       std::size_t& failed_edit) {
  std::string sig;
  std::size_t at = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const SignatureEdit& edit = edits[i];
    // The sum is widened to 64 bits so two large 32-bit lengths cannot wrap. Example: base
    // "abcdef" and one edit with keep 2, cut 1 and add "X" give "ab" + "X", then the rest "def":
    // "abXdef".
    if (std::uint64_t{edit.keep} + edit.cut > base_sig.size() - at) {
      failed_edit = i + 1;
      return std::nullopt;
    }
    sig.append(base_sig.substr(at, edit.keep)).append(edit.added);
    at += std::size_t{edit.keep} + edit.cut;
  }
  sig.append(base_sig.substr(at));
  return sig;
}

std::vector<std::size_t> plausible_mask_lengths(std::string_view body) {
  std::vector<std::size_t> lengths;
  // Every bit of an m-byte mask counts, as in read_diff_body_with_mask; an empty body gives no
  // lengths.
  for (std::size_t m = 1; m <= 16 && m <= body.size(); ++m) {
    const auto diff = read_changes(body, m, 8 * m);
    if (diff && diff->trailing_bytes == 0) lengths.push_back(m);
  }
  return lengths;
}

std::string timestamp_as_date(std::uint64_t raw) {
  // Example: 1500 is read as seconds, while 100000000000 is read as milliseconds, giving 100000000
  // seconds and .000.
  const bool millis = raw >= 100'000'000'000ULL;
  const std::time_t seconds = static_cast<std::time_t>(millis ? raw / 1000 : raw);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  const std::string date = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return millis ? fmt::format("{}.{:03} UTC (read as milliseconds)", date, raw % 1000)
                : fmt::format("{} UTC (read as seconds)", date);
}

}  // namespace tavkin
