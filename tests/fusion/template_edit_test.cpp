/*
 * Tests how a new template travels as an edit against a base template the receiver already holds.
 * write_template_edit picks a base from the device's templates and writes the base number, byte
 * edits to its signature and a values part, or returns nothing when no base qualifies. rebuild
 * plays the receiver twice over: it reads the body and applies the signature edits directly, then
 * feeds the same body to receive_edit in a fresh registry holding only the base, and accepts only
 * when both agree. Later tests cover which bases qualify, the choice among bases, random round
 * trips, malformed bodies and the state check over the rebuilt template.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fusion/state_check.h"
#include "fusion/template_edit.h"
#include "fusion_test_support.h"

namespace vm {
namespace {

using Values = std::vector<std::string>;

constexpr DeviceId kAid{9};
// The two signatures differ only in the two bytes after offset 25, before the final '|'. An edit
// therefore keeps 25 bytes, cuts 2 and adds 2.
constexpr std::string_view kMoving = "truck.1.{TS}|t>\x01:\x01|&u4pruyd|";
constexpr std::string_view kMoved = "truck.1.{TS}|t>\x01:\x01|&u4pruzq|";

using testing::views;

// A device whose template `tid` went out in this process (the receiver holds it).
void sent(DeviceTemplates& device, std::uint32_t tid, std::string_view sig, const Values& values) {
  learn_template(device, TemplateId{tid}, sig, values);
  // Stamping last_used from the bumped clock and noting the number as recent is what marks a
  // template as sent. The "loaded from a file" case resets use, and the base then no longer
  // qualifies.
  find_template(device, TemplateId{tid})->use.last_used = ++device.use_clock;
  note_recent(device, TemplateId{tid});
}

// What a receiver holding the same base makes of the body the sender wrote.
struct Rebuilt {
  std::string sig;
  Values values;
};
// Returns nullopt when the body names a base other than the given one, when the signature edits do
// not apply, or when receive_edit refuses or rebuilds another signature. Any disagreement between
// the direct read and the receiving path is therefore one failure.
std::optional<Rebuilt> rebuild(const TemplateRecord& base, std::string_view body) {
  const auto edit = read_template_edit(body);
  if (!edit || raw(edit->base) != raw(base.tid)) return std::nullopt;
  Rebuilt r;
  if (!apply_signature_edits(*edit, base.sig, r.sig)) return std::nullopt;
  TemplateRegistry registry;
  DeviceTemplates& device = device_for(registry, kAid);
  learn_template(device, base.tid, base.sig, base.values);
  // No expected state, so receive_edit runs no state check. Number 200 is just where the receiver
  // stores the result.
  const EditReceive got = receive_edit(registry, kAid, TemplateId{200}, body, std::nullopt);
  if (got.status != ReceiveStatus::applied || got.received.sig != r.sig) return std::nullopt;
  r.values.assign(got.received.values.begin(), got.received.values.end());
  return r;
}

TEST(TemplateEdit, MovedGeohashTravelsAsAFewBytes) {
  DeviceTemplates device;
  sent(device, 24, kMoving, {"ok", "21"});
  const Values now{"ok", "22"};
  std::string body;
  // 40 stands for the size of the whole text. The edit is written only when its body comes out
  // shorter.
  const auto base = write_template_edit(device, TemplateId{25}, kMoved, views(now), 40, body);
  ASSERT_EQ(base, TemplateId{24});
  // base 24, one edit: keep 25 bytes, cut 2, add "zq"; then value 1 changed to "22".
  EXPECT_EQ(fleetkit::to_hex(body), "18 01 19 02 02 7A 71 02 02 32 32");
  const auto rebuilt = rebuild(*find_template(device, TemplateId{24}), body);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->sig, kMoved);
  EXPECT_EQ(rebuilt->values, now);
}

TEST(TemplateEdit, OnlyBasesTheReceiverHoldsQualify) {
  const Values values{"ok", "21"};
  static const struct {
    const char* note;
    void (*prepare)(DeviceTemplates&);
    std::size_t whole_size;
    bool edits;
  } kCases[] = {
      {"sent in this process", [](DeviceTemplates&) {}, 40, true},
      {"loaded from a file, not sent since",
       [](DeviceTemplates& d) { find_template(d, TemplateId{24})->use = TemplateUse{}; }, 40, false},
      {"its last packet was not handed out", [](DeviceTemplates& d) { mark_whole_due(d, TemplateId{24}); }, 40,
       false},
      {"another value count",
       [](DeviceTemplates& d) { find_template(d, TemplateId{24})->values.push_back("x"); }, 40, false},
      {"holds no values", [](DeviceTemplates& d) { find_template(d, TemplateId{24})->has_values = false; }, 40,
       false},
      {"the edit is not shorter than the whole text", [](DeviceTemplates&) {}, 8, false},
  };
  // Each case starts from a fresh device so that one case's preparation cannot leak into the next.
  for (const auto& c : kCases) {
    DeviceTemplates device;
    sent(device, 24, kMoving, values);
    c.prepare(device);
    std::string body;
    EXPECT_EQ(write_template_edit(device, TemplateId{25}, kMoved, views(values), c.whole_size, body).has_value(),
              c.edits)
        << c.note;
  }
}

// Template 32's signature is a prefix of the others. 31 differs from the first target in one byte,
// and 30 shares with the second target everything up to its last few bytes, so each target should
// go to the base it shares most with.
TEST(TemplateEdit, PicksTheCheapestOfTheRecentBases) {
  DeviceTemplates device;
  sent(device, 30, "x.{TS}|t>\x01:\x01|@bWVzc2FnZSBvbmU|", {"ok", "1"});
  sent(device, 31, "x.{TS}|t>\x01:\x01|&abcdefg|", {"ok", "1"});
  sent(device, 32, "x.{TS}|t>\x01:\x01|", {"ok", "1"});
  std::string body;
  const Values values{"ok", "1"};
  EXPECT_EQ(write_template_edit(device, TemplateId{33}, "x.{TS}|t>\x01:\x01|&abcdefh|", views(values), 100, body),
            TemplateId{31});
  EXPECT_EQ(write_template_edit(device, TemplateId{33}, "x.{TS}|t>\x01:\x01|@bWVzc2FnZSB0d28|", views(values), 100,
                                body),
            TemplateId{30});
}

// Random signatures edited at random places: whatever the sender writes, a receiver that
// holds the base rebuilds exactly the new signature and values.
TEST(TemplateEdit, ReceiverRebuildsWhatTheSenderMeant) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() % 4 == 0 ? 'a' : 32 + rng() % 95));
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    Values base_values(rng() % 20), values;
    // The timestamp mark and the slots first, so that every edited signature rebuilds.
    const std::string head = "{TS}|" + std::string(base_values.size(), '\x01') + "|";
    std::string base_sig = head + text(rng() % 300);
    std::string sig = base_sig;
    for (int e = static_cast<int>(rng() % 6); e >= 0; --e) {
      // The position runs from the end of the head to the end of the signature inclusive, so an
      // edit can also append. The cut is clamped to the bytes left after that position.
      const std::size_t at = head.size() + rng() % (sig.size() - head.size() + 1);
      const std::size_t cut = std::min<std::size_t>(rng() % 12, sig.size() - at);
      sig.replace(at, cut, text(rng() % 12));
    }
    // Forces the new signature to differ from its base even when the random edits cancelled out.
    if (sig == base_sig) sig += "!";
    for (std::string& v : base_values) v = text(rng() % 5);
    values = base_values;
    for (std::string& v : values)
      if (rng() % 3 == 0) v = text(rng() % 5);

    DeviceTemplates device;
    sent(device, 24, base_sig, base_values);
    std::string body;
    // 10000 exceeds any body these sizes can produce, so length never rules out the edit and the
    // only base, 24, must be chosen.
    ASSERT_EQ(write_template_edit(device, TemplateId{25}, sig, views(values), 10000, body), TemplateId{24});
    const auto rebuilt = rebuild(*find_template(device, TemplateId{24}), body);
    ASSERT_TRUE(rebuilt) << "round " << round;
    EXPECT_EQ(rebuilt->sig, sig) << "round " << round;
    EXPECT_EQ(rebuilt->values, values) << "round " << round;
  }
}

TEST(TemplateEdit, ReadRefusesBodiesCutShort) {
  static const char* const kBodies[] = {
      "",                 // no base
      "18",               // no edit count
      "18 01",            // edit missing
      "18 01 05 00",      // add missing
      "18 01 05 00 03 61", // added bytes cut short
      "18 01 80 80 80 80 80 00 00",  // a varint of six bytes
      "18 01 ff ff ff ff 1f 00 00",  // a varint past 32 bits
  };
  // Every truncated body and every over-long or over-wide varint must be refused rather than read
  // past its end.
  for (const char* body : kBodies) EXPECT_FALSE(read_template_edit(testing::hex(body))) << body;
  const std::string no_edits = testing::hex("18 00 00");  // the read keeps views into it
  const auto empty = read_template_edit(no_edits);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->edit_count, 0u);
  // With zero edits, everything after the edit count is the values difference, here a single zero
  // byte.
  EXPECT_EQ(empty->difference, std::string_view("\0", 1));
}

TEST(TemplateEdit, ReceiverRefusesAndForgetsTheNumber) {
  const std::string sig(kMoving);
  static const struct {
    const char* note;
    const char* body;
    bool unknown_base;
  } kCases[] = {
      {"base never learnt", "2a 00 00", true},
      {"an edit keeps more than the base holds", "18 01 40 00 00 00", false},
      {"an edit cuts past the base", "18 01 18 40 00 00", false},
      {"the values part is cut short", "18 01 18 02 02 7a 71 02 05 32", false},
      {"the edit removes a value slot", "18 01 0f 01 00 00", false},
  };
  // Template 25 is learnt first so that each case shows a refused edit dropping whatever 25 held
  // (changed is true) while base 24 keeps its values.
  for (const auto& c : kCases) {
    TemplateRegistry registry;
    DeviceTemplates& device = device_for(registry, kAid);
    learn_template(device, TemplateId{24}, sig, {"ok", "21"});
    learn_template(device, TemplateId{25}, "old.{TS}|", {});
    // In the slot case, the body keeps 15 bytes "truck.1.{TS}|t>" and cuts 1, which removes the
    // first \x01. The rebuilt signature would then hold one slot for two values.
    const EditReceive got = receive_edit(registry, kAid, TemplateId{25}, testing::hex(c.body), std::nullopt);
    EXPECT_EQ(got.status, ReceiveStatus::refused) << c.note;
    EXPECT_EQ(got.unknown_base, c.unknown_base) << c.note;
    EXPECT_TRUE(got.changed) << c.note;
    EXPECT_EQ(find_template(device, TemplateId{25}), nullptr) << c.note;
    EXPECT_EQ(*stored_values(device, TemplateId{24}), (Values{"ok", "21"})) << c.note;
  }
}

TEST(TemplateEdit, StateCheckCoversTheNewTemplate) {
  const std::string body = testing::hex("18 01 19 02 02 7a 71 02 02 32 32");
  const std::uint64_t ts = 1700000000000;
  const Values after{"ok", "22"};
  const std::uint8_t good = state_check(kMoved, std::span<const std::string>(after), ts);
  for (const bool holds : {true, false}) {
    TemplateRegistry registry;
    DeviceTemplates& device = device_for(registry, kAid);
    learn_template(device, TemplateId{24}, kMoving, {"ok", "21"});
    // Flipping the low bit gives a check byte that differs from the good one, so the false round
    // must fail.
    const ExpectedState expected{static_cast<std::uint8_t>(holds ? good : good ^ 1), ts};
    const EditReceive got = receive_edit(registry, kAid, TemplateId{25}, body, expected);
    EXPECT_EQ(got.status, holds ? ReceiveStatus::applied : ReceiveStatus::state_mismatch);
    // A failed check marks base 24 as diverged and leaves 25 unstored. A passing check stores 25
    // and leaves the base unmarked.
    EXPECT_EQ(is_diverged(device, TemplateId{24}), !holds) << "the base drifted when the check fails";
    EXPECT_EQ(stored_values(device, TemplateId{25}) != nullptr, holds);
  }
}

}  // namespace
}  // namespace vm
