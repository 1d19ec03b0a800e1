// Records sent through the steady road (send_record) against the same records sent always
// in full (send_record_in_full) on a twin registry: the packets and the registry texts must
// be the same, whatever the records do to their shape. Then the shape changes that must
// leave the steady road.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compressor/fact_compressor.h"
#include "fleetkit/record_writer.h"
#include "registry/registry_text.h"
#include "requests/send_record.h"

namespace vm {
namespace {

using ConfigSpec = fleetkit::CompressorSettings;
using FactSpec = fleetkit::Fact;
using ReadingSpec = fleetkit::Reading;

FactCompressor compressor_of(const ConfigSpec& settings) {
  const std::string bytes = fleetkit::config_record(settings);
  auto c = read_compressor_config(as_bytes(bytes));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : FactCompressor{};
}

std::string record_of(const FactSpec& fact) { return fleetkit::fact_record(fact); }

std::string registry_text(const TemplateRegistry& registry, DeviceId aid) {
  std::string text;
  if (const DeviceTemplates* device = find_device(registry, aid)) append_registry_text(text, aid, *device);
  return text;
}

// The two roads side by side.
struct Twins {
  TemplateRegistry steady, full;

  // Sends `record` on both; the packets must be the same. True when there was one.
  bool send(const FactCompressor& c, DeviceId aid, SendOptions options, const std::string& record) {
    std::string a, b;
    const std::string prefix = std::to_string(raw(aid)) + ";";
    const SendResult ra = send_record(steady, c, aid, options, as_bytes(record), prefix, std::nullopt, nullptr, a);
    const SendResult rb =
        send_record_in_full(full, c, aid, options, as_bytes(record), prefix, std::nullopt, nullptr, b);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a, b);
    last_packet = a;
    return ra == SendResult::packet && ra == rb && a == b;
  }
  bool same_registry(DeviceId aid) const { return registry_text(steady, aid) == registry_text(full, aid); }
  std::string last_packet;
};

const std::vector<std::string> kPlainPieces = {"a", "Z", "7", ".", "é", "-"};
const std::vector<std::string> kAnyPieces = {"a", "Z", "7", ".", ":", ">", "|", ";", "{TS}", "\x01", "é", "-"};

rc::Gen<std::string> text_of(const std::vector<std::string>& pieces) {
  return rc::gen::map(rc::gen::container<std::vector<std::string>>(rc::gen::elementOf(pieces)),
                      [](const std::vector<std::string>& parts) {
                        std::string s;
                        for (const auto& p : parts) s += p;
                        return s;
                      });
}

rc::Gen<double> any_value() {
  return rc::gen::oneOf(rc::gen::arbitrary<double>(),
                        rc::gen::elementOf(std::vector<double>{0.0, -0.0, 0.5, -2.5, 21.505, 1e300, 1e18,
                                                               std::numeric_limits<double>::infinity(),
                                                               std::numeric_limits<double>::quiet_NaN()}),
                        rc::gen::map(rc::gen::inRange(0, 4), [](int v) { return 20.0 + v * 0.25; }));
}

// Mostly texts that decomposition takes as they are; now and then one with a separator, a
// "{TS}" or a 0x01, which send their fact whole or split it elsewhere.
rc::Gen<std::string> any_id() {
  return rc::gen::weightedOneOf<std::string>({{6, text_of(kPlainPieces)}, {1, text_of(kAnyPieces)}});
}

FactSpec any_shape() {
  FactSpec fact;
  fact.id = *any_id();
  fact.s = *rc::gen::elementOf(std::vector<std::string>{"online", "ok", "x:y", "a|b"});
  const auto count = *rc::gen::inRange(0, 5);
  for (int i = 0; i < count; ++i)
    fact.readings.push_back({*any_id(), *rc::gen::elementOf(std::vector<std::string>{"ok", "bad", ">"}), 0,
                             *rc::gen::elementOf(std::vector<std::string>{"celsius", "m/s2", "1000m", ":"})});
  if (*rc::gen::arbitrary<bool>()) fact.geohash = *any_id();
  if (*rc::gen::arbitrary<bool>()) fact.url = *rc::gen::weightedOneOf<std::string>({{6, text_of({"https://", "a", "/"})}, {1, text_of({"a", "\x01"})}});
  if (*rc::gen::arbitrary<bool>()) fact.msg = *text_of({"hi", " ", "|"});
  return fact;
}

void new_values(FactSpec& fact) {
  fact.timestamp = *rc::gen::oneOf(rc::gen::map(rc::gen::inRange(0, 4), [](int t) { return 1.7e9 + t; }),
                                   rc::gen::arbitrary<double>());
  for (ReadingSpec& r : fact.readings) r.v = *any_value();
}

// Random sequences of records of two devices: values and timestamps changed, a shape kept,
// one byte of a shape changed, shapes swapped; with random forced full packets, state
// checks, key frames and packets that were never handed out. Both roads give the same
// packets and leave the same registry texts.
RC_GTEST_PROP(SteadySend, SameAsTheFullRoad, ()) {
  const FactCompressor c = compressor_of({*rc::gen::inRange<std::uint32_t>(0, 6),
                                          *rc::gen::inRange<std::uint8_t>(0, 2),
                                          {{"celsius", "c1"}},
                                          {{"online", "1"}, {"ok", "0"}}});
  std::vector<FactSpec> shapes = {any_shape(), any_shape()};
  Twins twins;
  const KeyFrameRule key_frames{*rc::gen::elementOf(std::vector<std::uint64_t>{0, 3}), 0};
  const auto steps = *rc::gen::inRange(10, 60);
  int steady_sends = 0;
  for (int step = 0; step < steps; ++step) {
    const DeviceId aid{*rc::gen::inRange<std::uint32_t>(1, 3)};
    FactSpec& fact = shapes[*rc::gen::inRange<std::size_t>(0, shapes.size())];
    new_values(fact);
    std::string record = record_of(fact);
    if (*rc::gen::inRange(0, 5) == 0) {
      // One byte that is not a value, changed (the record may stop being one).
      std::vector<std::uint32_t> values;
      RC_ASSERT(value_offsets(as_bytes(record), values));
      std::size_t at = *rc::gen::inRange<std::size_t>(0, record.size());
      bool in_value = false;
      for (const std::uint32_t v : values) in_value |= at >= v && at < v + 8;
      if (!in_value) record[at] = static_cast<char>(record[at] ^ *rc::gen::inRange(1, 256));
    } else if (*rc::gen::inRange(0, 8) == 0) {
      fact = any_shape();
      new_values(fact);
      record = record_of(fact);
    }
    SendOptions options;
    options.force_full = *rc::gen::inRange(0, 8) == 0;
    options.state_check = *rc::gen::arbitrary<bool>();
    options.key_frames = key_frames;
    steady_sends += takes_steady_road(twins.steady, c, aid, as_bytes(record)) ? 1 : 0;
    if (twins.send(c, aid, options, record) && *rc::gen::inRange(0, 10) == 0) {
      note_not_handed_out(twins.steady, twins.last_packet);
      note_not_handed_out(twins.full, twins.last_packet);
    }
    RC_ASSERT(twins.same_registry(DeviceId{1}));
    RC_ASSERT(twins.same_registry(DeviceId{2}));
  }
  RC_TAG(steady_sends == 0 ? "no steady send" : steady_sends < 5 ? "1-4 steady sends" : "5+ steady sends");
}

FactSpec base_fact() {
  return {"node7", "online", 1.7e9, {{"t1", "ok", 21.5, "celsius"}, {"h", "ok", 40, "m/s2"}}, "u4pr", std::nullopt,
          "hi"};
}

// A device met once keeps no shape; from its second record on it does, and a record
// whose values alone differ takes the steady road.
TEST(SteadySend, KeptFromTheSecondRecord) {
  const FactCompressor c = compressor_of({2, 0, {{"celsius", "c1"}}, {{"ok", "0"}}});
  Twins twins;
  FactSpec fact = base_fact();
  const DeviceId aid{5};
  ASSERT_TRUE(twins.send(c, aid, {}, record_of(fact)));
  EXPECT_FALSE(takes_steady_road(twins.steady, c, aid, as_bytes(record_of(fact))));
  ASSERT_TRUE(twins.send(c, aid, {}, record_of(fact)));
  fact.timestamp += 60;
  fact.readings[0].v = -3.25;
  EXPECT_TRUE(takes_steady_road(twins.steady, c, aid, as_bytes(record_of(fact))));
  EXPECT_TRUE(twins.send(c, aid, {}, record_of(fact)));
  EXPECT_TRUE(twins.same_registry(aid));
}

// A record of many kilobytes keeps no shape: its device would hold it twice over.
TEST(SteadySend, HugeRecordsKeepNoShape) {
  const FactCompressor c = compressor_of({2, 0, {{"celsius", "c1"}}, {{"ok", "0"}}});
  Twins twins;
  FactSpec fact = base_fact();
  fact.msg = std::string(20000, 'm');
  const DeviceId aid{6};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(twins.send(c, aid, {}, record_of(fact)));
  EXPECT_FALSE(takes_steady_road(twins.steady, c, aid, as_bytes(record_of(fact))));
}

// Each change of a byte that is not a value leaves the steady road, and the record sent
// then gives the packet of the full road.
TEST(SteadySend, ShapeChangesGoTheFullRoad) {
  const ConfigSpec config{2, 0, {{"celsius", "c1"}}, {{"ok", "0"}}};
  const FactCompressor c = compressor_of(config);
  struct Case {
    const char* name;
    void (*change)(FactSpec&);
  };
  const Case cases[] = {
      {"fact id", [](FactSpec& f) { f.id = "node8"; }},
      {"fact state", [](FactSpec& f) { f.s = "offline"; }},
      {"reading id", [](FactSpec& f) { f.readings[1].id = "g"; }},
      {"reading state", [](FactSpec& f) { f.readings[0].s = "bad"; }},
      {"unit", [](FactSpec& f) { f.readings[0].u = "kelvin"; }},
      {"one reading more", [](FactSpec& f) { f.readings.push_back({"p", "ok", 1, "Pa"}); }},
      {"one reading less", [](FactSpec& f) { f.readings.pop_back(); }},
      {"geohash", [](FactSpec& f) { f.geohash = "u4ps"; }},
      {"no geohash", [](FactSpec& f) { f.geohash.reset(); }},
      {"url added", [](FactSpec& f) { f.url = "https://a"; }},
      {"msg", [](FactSpec& f) { f.msg = "ho"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Twins twins;
    const DeviceId aid{9};
    FactSpec fact = base_fact();
    ASSERT_TRUE(twins.send(c, aid, {}, record_of(fact)));
    ASSERT_TRUE(twins.send(c, aid, {}, record_of(fact)));
    k.change(fact);
    EXPECT_FALSE(takes_steady_road(twins.steady, c, aid, as_bytes(record_of(fact))));
    EXPECT_TRUE(twins.send(c, aid, {}, record_of(fact)));
    EXPECT_TRUE(twins.same_registry(aid));
  }
}

// Neither another compressor (even of the same configuration) nor another device shares
// a device's shape.
TEST(SteadySend, ShapeBelongsToItsCompressorAndDevice) {
  const ConfigSpec config{2, 0, {{"celsius", "c1"}}, {{"ok", "0"}}};
  const FactCompressor c = compressor_of(config);
  const FactCompressor same_config = compressor_of(config);
  Twins twins;
  const std::string record = record_of(base_fact());
  ASSERT_TRUE(twins.send(c, DeviceId{1}, {}, record));
  ASSERT_TRUE(twins.send(c, DeviceId{1}, {}, record));
  EXPECT_TRUE(takes_steady_road(twins.steady, c, DeviceId{1}, as_bytes(record)));
  EXPECT_FALSE(takes_steady_road(twins.steady, same_config, DeviceId{1}, as_bytes(record)));
  EXPECT_FALSE(takes_steady_road(twins.steady, c, DeviceId{2}, as_bytes(record)));
}

// Steady records across what the template goes through meanwhile: a forced full packet,
// a packet not handed out, its number recycled by a flood of new templates. The packets
// stay those of the full road.
TEST(SteadySend, TemplateChangesBetweenSteadyRecords) {
  const FactCompressor c = compressor_of({2, 0, {{"celsius", "c1"}}, {{"ok", "0"}}});
  Twins twins;
  const DeviceId aid{3};
  FactSpec fact = base_fact();
  const auto with = [](bool force_full, bool state_check) {
    SendOptions options;
    options.force_full = force_full;
    options.state_check = state_check;
    return options;
  };
  const auto next = [&] {
    fact.timestamp += 1;
    fact.readings[0].v += 0.5;
    return record_of(fact);
  };
  ASSERT_TRUE(twins.send(c, aid, {}, next()));
  ASSERT_TRUE(twins.send(c, aid, {}, next()));
  EXPECT_TRUE(twins.send(c, aid, with(true, false), next()));
  note_not_handed_out(twins.steady, twins.last_packet);
  note_not_handed_out(twins.full, twins.last_packet);
  EXPECT_TRUE(twins.send(c, aid, {}, next()));
  FactSpec other = fact;
  for (int i = 0; i < 300; ++i) {
    other.geohash = "g" + std::to_string(i);
    ASSERT_TRUE(twins.send(c, aid, {}, record_of(other)));
  }
  EXPECT_TRUE(twins.send(c, aid, with(false, true), next()));
  EXPECT_TRUE(twins.send(c, aid, with(false, true), next()));
  EXPECT_TRUE(twins.same_registry(aid));
}

}  // namespace
}  // namespace vm
