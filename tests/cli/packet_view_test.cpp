// Packets taken apart for inspection: header and checksums of the worked 79-byte full
// packet and 16-byte heartbeat, difference bodies read as receivers read them, the mask
// length guessed when the template is not at hand, and template edit bodies read and
// applied to their base signature.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <utility>

#include "packet_view.h"
#include "signature_text.h"

namespace tavkin {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

const std::string kHeartbeat = "\x7f"                  // DATA_HEART
                               "\x01"                  // one hop
                               "\x12\x34\x56\x78"      // device 305419896
                               "\x18"                  // template 24
                               "\x01\x8b\xcf\xe5\x68\x00"  // 1700000000000 ms
                               "\x00"s                 // CRC-8 of the empty body
                               "\x5f\xe7";             // CRC-16

TEST(ViewPacket, WorkedFullPacket) {
  const std::string text = "305419896;node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|";
  const std::string packet = "\x3f\x01\x12\x34\x56\x78\x18\x01\x8b\xcf\xe5\x68\x00"s + text + "\xb0\xff\x46";
  ASSERT_EQ(packet.size(), 79u);
  std::string error;
  const auto v = view_packet(packet, error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->cmd, 63);
  EXPECT_EQ(v->route, std::vector<std::uint32_t>{305419896});
  EXPECT_EQ(v->tid, 24);
  EXPECT_EQ(v->timestamp_raw, 1700000000000u);
  EXPECT_EQ(v->body, text);
  EXPECT_EQ(v->crc8_stored, v->crc8_computed);
  EXPECT_EQ(v->crc16_stored, 0xff46);
  EXPECT_EQ(v->crc16_computed, 0xff46);
}

TEST(ViewPacket, HeartbeatAndDamage) {
  std::string error;
  auto v = view_packet(kHeartbeat, error);
  ASSERT_TRUE(v) << error;
  EXPECT_TRUE(v->body.empty());
  EXPECT_EQ(v->crc16_computed, 0x5fe7);
  std::string damaged = kHeartbeat;
  damaged[8] ^= 1;  // a timestamp bit
  v = view_packet(damaged, error);
  ASSERT_TRUE(v);
  EXPECT_NE(v->crc16_stored, v->crc16_computed);
  EXPECT_FALSE(view_packet(kHeartbeat.substr(0, 11), error));
  EXPECT_NE(error.find("route of 1 needs at least 16 bytes"), std::string::npos) << error;
}

TEST(DiffBody, ReadAsReceiversDo) {
  // Nine values, positions 0 and 8 changed to "x" and "y".
  const std::string body = "\x01\x01\x01x\x01y";
  const auto diff = read_diff_body(body, 9);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->mask_bytes, 2u);
  ASSERT_EQ(diff->changes.size(), 2u);
  EXPECT_EQ(diff->changes[0].position, 0u);
  EXPECT_EQ(diff->changes[0].value, "x");
  EXPECT_EQ(diff->changes[1].position, 8u);
  EXPECT_EQ(diff->changes[1].value, "y");
  EXPECT_FALSE(read_diff_body("\x02\x05" "43", 3));  // length byte runs past the body
  EXPECT_FALSE(read_diff_body("\x02\x02" "43", 129));  // more than 128 values
  EXPECT_EQ(read_diff_body("\x00"s, 2)->changes.size(), 0u);
}

TEST(DiffBody, MaskLengthGuess) {
  EXPECT_EQ(plausible_mask_lengths("\x02\x02" "43"), std::vector<std::size_t>{1});
  EXPECT_EQ(plausible_mask_lengths("\x01\x01\x01x\x01y"), std::vector<std::size_t>{2});
  EXPECT_TRUE(plausible_mask_lengths("\x02").empty());
}

TEST(CommandName, EveryCodeTheToolsName) {
  const std::pair<std::uint8_t, std::string_view> names[] = {
      {63, "DATA_FULL"}, {64, "DATA_FULL_SEC"}, {127, "DATA_HEART"}, {128, "DATA_HEART_SEC"},
      {170, "DATA_DIFF"}, {171, "DATA_DIFF_SEC"}, {237, "DATA_EDIT"}, {238, "DATA_EDIT_SEC"},
      {239, "not a data command"}, {0, "not a data command"}};
  for (const auto& [cmd, name] : names) EXPECT_EQ(command_name(cmd), name) << int{cmd};
}

// A signed packet's plain command: the data commands' and the template edit's (which the
// library's header reader does not count as data); other codes are their own.
TEST(CommandName, BaseCommandOfEverySecureVariant) {
  const std::pair<std::uint8_t, std::uint8_t> bases[] = {{63, 63}, {64, 63}, {127, 127}, {128, 127}, {170, 170},
                                                         {171, 170}, {237, 237}, {238, 237}, {239, 239}, {0, 0}};
  for (const auto& [cmd, base] : bases) EXPECT_EQ(base_command(cmd), base) << int{cmd};
}

TEST(EditBody, ReadsBaseEditsAndValuesPart) {
  const std::string body = "\x03"            // base template 3
                           "\x02"            // two edits
                           "\x09\x01\x04temp"  // keep 9, cut 1, add "temp"
                           "\x80\x01\x00\x00"  // keep 128 (two-byte varint), cut 0, add nothing
                           "\x02\x01" "z"s;  // values part: value 1 changed to "z"
  std::string error;
  const auto edit = read_edit_body(body, error);
  ASSERT_TRUE(edit) << error;
  EXPECT_EQ(edit->base_tid, 3);
  ASSERT_EQ(edit->edits.size(), 2u);
  EXPECT_EQ((std::tuple{edit->edits[0].keep, edit->edits[0].cut, edit->edits[0].added}),
            (std::tuple{9u, 1u, "temp"sv}));
  EXPECT_EQ((std::tuple{edit->edits[1].keep, edit->edits[1].cut, edit->edits[1].added}),
            (std::tuple{128u, 0u, ""sv}));
  EXPECT_EQ(edit->values, "\x02\x01z");

  const auto none = read_edit_body("\x07\x00"s, error);  // no edit, no values part
  ASSERT_TRUE(none) << error;
  EXPECT_EQ(none->base_tid, 7);
  EXPECT_TRUE(none->edits.empty());
  EXPECT_TRUE(none->values.empty());

  const auto widest = read_edit_body("\x00\x01\xff\xff\xff\xff\x0f\x00\x00"s, error);  // keep 2^32 - 1
  ASSERT_TRUE(widest) << error;
  EXPECT_EQ(widest->edits[0].keep, 0xFFFF'FFFFu);
}

TEST(EditBody, RefusedWhereItEndsInsideTheEdits) {
  // (body, what the reason names)
  const std::pair<std::string, std::string_view> cases[] = {
      {""s, "no base template"},
      {"\x03"s, "no base template"},
      {"\x03\x01"s, "edit 1 of 1: a length does not read"},
      {"\x03\x01\x00\x00"s, "edit 1 of 1: a length does not read"},      // no add length
      {"\x03\x01\x00\x00\x03" "ab"s, "edit 1 of 1 adds 3 bytes"},           // added bytes cut short
      {"\x03\x02\x00\x00\x00"s, "edit 2 of 2: a length does not read"},  // one edit of two
      {"\x03\x01\x80\x80\x80\x80\x80\x00\x00\x00"s, "a length does not read"},  // six bytes
      {"\x03\x01\xff\xff\xff\xff\x1f\x00\x00"s, "a length does not read"},       // 2^33 - 1
      {"\x03\x01\x00\x00\x80"s, "a length does not read"},              // ends inside a varint
  };
  for (const auto& [body, reason] : cases) {
    std::string error;
    EXPECT_FALSE(read_edit_body(body, error)) << printable(body);
    EXPECT_NE(error.find(reason), std::string::npos) << printable(body) << ": " << error;
  }
}

TEST(EditBody, AppliedToTheBaseSignature) {
  const std::string sig = "n.{TS}|t>\x01:\x01|&u4pruy|";
  ASSERT_EQ(sig.size(), 21u);
  struct Case {
    std::vector<SignatureEdit> edits;
    std::optional<std::string> result;
    std::size_t failed_edit;
  };
  const Case cases[] = {
      {{}, sig, 0},
      {{{7, 1, "temp"}}, "n.{TS}|temp>\x01:\x01|&u4pruy|", 0},
      {{{7, 1, "temp"}, {11, 1, "z"}}, "n.{TS}|temp>\x01:\x01|&u4pruz|", 0},  // the second from where the first ended
      {{{0, 0, "x"}, {21, 0, "y"}}, "xn.{TS}|t>\x01:\x01|&u4pruy|y", 0},     // at both ends
      {{{0, 21, ""}}, "", 0},                                                // everything cut
      {{{20, 2, ""}}, std::nullopt, 1},                                      // cuts past the end
      {{{15, 0, ""}, {7, 0, ""}}, std::nullopt, 2},
      {{{0, 0xFFFF'FFFFu, ""}}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    std::size_t failed = 0;
    EXPECT_EQ(apply_edits(sig, c.edits, failed), c.result) << printable(c.result.value_or("(refused)"));
    EXPECT_EQ(failed, c.failed_edit);
  }
}

TEST(Signature, SlotsMadeVisible) {
  const std::string sig = "d1.{TS}|t>\x01:\x01|h>\x01:\x01|&g\x02|";
  EXPECT_EQ(render_signature(sig), "d1.{TS}|t>{0}:{1}|h>{2}:{3}|&g\\x02|");
  EXPECT_EQ(render_filled(sig, {"ok", "42", "0.%"}), "d1.{TS}|t>ok:42|h>0.%:\\x01|&g\\x02|");
  EXPECT_EQ(slot_labels(sig), (std::vector<std::string>{"t state.unit", "t value", "h state.unit", "h value"}));
}

TEST(Timestamp, SecondsOrMilliseconds) {
  EXPECT_EQ(timestamp_as_date(1700000000000), "2023-11-14 22:13:20.000 UTC (read as milliseconds)");
  EXPECT_EQ(timestamp_as_date(1700000000), "2023-11-14 22:13:20 UTC (read as seconds)");
}

}  // namespace
}  // namespace tavkin
