/*
 * Tests the compressor config reader and the handle table behind the exports.
 * read_compressor_config turns a config record into a scale, a millisecond flag and two
 * case-insensitive code maps, and the table hands out typed handles for parsed compressors.
 * acquire_compressor returns shared ownership, so a compressor freed from the table lives on while
 * a caller still holds it. Once the handle is freed, compress_fact_with_handle fails. The last
 * test races creates, frees and handle lookups from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "compressor/compress_fact.h"
#include "compressor/compressor_table.h"
#include "compressor/fact_compressor.h"
#include "fusion/fusion_state_table.h"
#include "fleetkit/record_writer.h"
#include "fleetkit/worked_example.h"
#include "support/bytes.h"

namespace vm {
namespace {

using fleetkit::CompressorSettings;
using fleetkit::config_record;

TEST(CompressorConfig, SmallestRecord) {
  const std::string bytes = config_record({0, 0, {}, {}});
  // Thirteen bytes make up the smallest record: a 4-byte precision, a flag byte and 4-byte pair
  // counts, all zero.
  ASSERT_EQ(bytes.size(), 13u);
  const auto c = read_compressor_config(as_bytes(bytes));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scale, 1u);
  EXPECT_FALSE(c->ms_timestamps);
  EXPECT_EQ(c->unit_map.size(), 0u);
  EXPECT_EQ(c->state_map.size(), 0u);
}

TEST(CompressorConfig, PrecisionAndFlag) {
  // Scale is 10 to the power of the precision, so 2 gives 100 and 18 gives 10^18. Precision 19 and
  // above is refused, and any nonzero flag byte turns on millisecond timestamps.
  static const struct { std::uint32_t precision; std::uint8_t flag; bool ok; std::uint64_t scale; bool ms; } kCases[] = {
      {0, 0, true, 1, false}, {2, 1, true, 100, true}, {2, 0xFF, true, 100, true},
      {18, 0, true, 1000000000000000000ull, false}, {19, 0, false, 0, false},
      {0xFFFFFFFF, 0, false, 0, false},
  };
  for (const auto& c : kCases) {
    const std::string bytes = config_record({c.precision, c.flag, {}, {}});
    const auto parsed = read_compressor_config(as_bytes(bytes));
    ASSERT_EQ(parsed.has_value(), c.ok) << c.precision;
    if (!parsed) continue;
    EXPECT_EQ(parsed->scale, c.scale);
    EXPECT_EQ(parsed->ms_timestamps, c.ms);
  }
}

TEST(CompressorConfig, LaterPairWinsIgnoringCase) {
  // Keys match regardless of case and a later pair replaces an earlier one. KM and km therefore
  // merge into one entry with code b, which leaves two units.
  const std::string bytes =
      config_record({2, 0, {{"KM", "a"}, {"km", "b"}, {"Volt", "V"}}, {{"ON", "1"}, {"on", ""}}});
  const auto c = read_compressor_config(as_bytes(bytes));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->unit_map.size(), 2u);
  ASSERT_NE(c->unit_map.find("Km"), nullptr);
  EXPECT_EQ(*c->unit_map.find("Km"), "b");
  ASSERT_NE(c->unit_map.find("volt"), nullptr);
  EXPECT_EQ(*c->unit_map.find("volt"), "V");
  ASSERT_NE(c->state_map.find("On"), nullptr);
  EXPECT_EQ(*c->state_map.find("On"), "");  // an empty code is a code
  EXPECT_EQ(c->unit_map.find("ON"), nullptr);  // the maps are separate
}

TEST(CompressorConfig, MalformedRecordsFail) {
  const auto valid = fleetkit::RecordWriter{}.config({3, 1, {{"celsius", "c1"}, {"km", "K"}}, {{"ok", "0"}}});
  // Every proper prefix is short somewhere; one byte more is left over.
  for (std::size_t n = 0; n < valid.bytes.size(); ++n) {
    // Each prefix, down to the empty one, must fail.
    const std::string cut = valid.bytes.substr(0, n);
    EXPECT_FALSE(read_compressor_config(as_bytes(cut))) << "cut at " << n;
  }
  // A trailing byte fails as well.
  EXPECT_FALSE(read_compressor_config(as_bytes(valid.bytes + '\0')));
  ASSERT_TRUE(read_compressor_config(as_bytes(valid.bytes)));

  // Invalid UTF-8 in each name and code in turn.
  for (const auto& [offset, length] : valid.texts) {
    std::string bad = valid.bytes;
    // valid.texts lists the offset and length of each name and code. Setting a text's last byte to
    // 0xFF makes that text invalid UTF-8.
    bad[offset + length - 1] = '\xFF';
    EXPECT_FALSE(read_compressor_config(as_bytes(bad))) << "text at " << offset;
  }

  // A huge declared count with nothing behind it fails when the bytes run out, without
  // reserving room for four billion pairs.
  fleetkit::RecordWriter huge;
  // The record holds precision 2 and flag 0, then a pair count of 0xFFFFFFFF followed by a single
  // pair.
  huge.u32(2).u8(0).u32(0xFFFFFFFF).text("a").text("b");
  EXPECT_FALSE(read_compressor_config(as_bytes(huge.bytes)));
}

// A compressor handle and a fusion-state handle are distinct types, and neither is a bare
// number: mixing them up fails to compile.
static_assert(!std::is_convertible_v<CompressorHandle, FusionStateHandle>);
static_assert(!std::is_convertible_v<FusionStateHandle, CompressorHandle>);
static_assert(!std::is_convertible_v<std::uint64_t, CompressorHandle>);
static_assert(!std::is_convertible_v<std::uint64_t, FusionStateHandle>);

TEST(CompressorTable, HandlesCountUpOnlyForValidRecords) {
  const std::string valid = config_record({});
  const std::string invalid = config_record({19, 0, {}, {}});
  const auto first = create_compressor(as_bytes(valid));
  ASSERT_TRUE(first);
  // Number 0 names no compressor, as the checks against CompressorHandle{0} below confirm.
  EXPECT_GE(handle_number(*first), 1u);
  EXPECT_FALSE(create_compressor(as_bytes(invalid)));
  const auto second = create_compressor(as_bytes(valid));
  ASSERT_TRUE(second);
  EXPECT_EQ(handle_number(*second), handle_number(*first) + 1);  // the failed create used up no number

  // acquire finds a live compressor and returns null once it is freed. A second free returns
  // false.
  EXPECT_NE(acquire_compressor(*first), nullptr);
  EXPECT_TRUE(free_compressor(*first));
  EXPECT_FALSE(free_compressor(*first));
  EXPECT_EQ(acquire_compressor(*first), nullptr);
  EXPECT_FALSE(free_compressor(CompressorHandle{0}));
  EXPECT_EQ(acquire_compressor(CompressorHandle{0}), nullptr);
  EXPECT_TRUE(free_compressor(*second));
}

TEST(CompressorTable, AcquiredCompressorOutlivesItsHandle) {
  const std::string config = config_record(fleetkit::example_settings());
  const auto handle = create_compressor(as_bytes(config));
  ASSERT_TRUE(handle);
  // held shares ownership, so the free below removes only the table's reference.
  auto held = acquire_compressor(*handle);
  ASSERT_NE(held, nullptr);
  const std::weak_ptr<const FactCompressor> watch = held;
  ASSERT_TRUE(free_compressor(*handle));

  const std::string record = fleetkit::fact_record(fleetkit::example_fact());
  std::string out;
  // Compressing through the held object still works, but compressing through the freed handle
  // fails.
  ASSERT_TRUE(compress_fact(*held, as_bytes(record), out));
  EXPECT_EQ(out, fleetkit::kExampleCompact);
  EXPECT_FALSE(compress_fact_with_handle(*handle, as_bytes(record), out));

  held.reset();
  EXPECT_TRUE(watch.expired());  // the last reference destroyed it
}

// Creates, frees and compressions racing on the same table (run under TSan as well).
TEST(CompressorTable, ConcurrentUse) {
  const std::string config = config_record(fleetkit::example_settings());
  const std::string record = fleetkit::fact_record(fleetkit::example_fact());
  // Each thread runs 300 rounds. A round creates a handle, compresses through it and through its
  // predecessor's number, and frees it on odd rounds.
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::vector<CompressorHandle>> handles(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string out;
      for (int i = 0; i < kRounds; ++i) {
        const auto h = create_compressor(as_bytes(config));
        if (!h) {
          // A failed create counts as a mismatch, so the final check also proves that every create
          // succeeded.
          ++mismatches;
          continue;
        }
        handles[t].push_back(*h);
        // Also try a neighbour's handle, which may be freed at any moment.
        for (CompressorHandle probe : {*h, CompressorHandle{handle_number(*h) - 1}}) {
          out.clear();
          if (compress_fact_with_handle(probe, as_bytes(record), out) &&
              out != fleetkit::kExampleCompact)
            ++mismatches;
        }
        // Only this thread frees its own handle, so the free must succeed.
        if (i % 2 == 1 && !free_compressor(*h)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  std::vector<CompressorHandle> all;
  for (const auto& v : handles) all.insert(all.end(), v.begin(), v.end());
  // After sorting, any handle given out by two creates sits next to its twin.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle was handed out twice";
  // Handles already freed in odd rounds just return false here.
  for (CompressorHandle h : all) free_compressor(h);
}

}  // namespace
}  // namespace vm
