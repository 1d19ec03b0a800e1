/*
 * Exercises the C exports through raw byte records: compressors are created from a config record
 * and freed by a 64-bit handle, facts are compressed into caller buffers, and texts are decomposed
 * without any handle. Each sized export follows the result rule these tests check. A positive
 * value is the count of bytes written, a negative value is the size the caller must supply, and
 * zero is a failure. Handle numbers rise by one per successful create and stay valid until freed,
 * and a compression racing a free either completes or returns zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fleetkit/record_writer.h"
#include "fleetkit/worked_example.h"
#include "velmarinthos_tavkin.h"

namespace {

using namespace std::string_literals;
using fleetkit::config_record;
using fleetkit::fact_record;

// Views the string's bytes as the unsigned pointer the exports take, so the string must outlive
// each call that uses the pointer.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds a config record from the settings and returns the new handle, or 0 when the export
// rejects the record.
uint64_t create(const fleetkit::CompressorSettings& settings) {
  const std::string config = config_record(settings);
  return vm_compressor_create_v1(u8(config), config.size());
}

TEST(CompressorExports, CreateAndFree) {
  const std::string valid = config_record({});
  // Null data, zero length and a record one byte short are each rejected with handle 0.
  EXPECT_EQ(vm_compressor_create_v1(nullptr, 13), 0u);
  EXPECT_EQ(vm_compressor_create_v1(u8(valid), 0), 0u);
  EXPECT_EQ(vm_compressor_create_v1(u8(valid), valid.size() - 1), 0u);

  const uint64_t first = vm_compressor_create_v1(u8(valid), valid.size());
  ASSERT_NE(first, 0u);
  // A precision of 19 is refused.
  EXPECT_EQ(create({19, 0, {}, {}}), 0u);
  // One byte past a valid record is refused too, because the length must match the record exactly.
  const std::string extra = valid + '\0';
  EXPECT_EQ(vm_compressor_create_v1(u8(extra), extra.size()), 0u);
  const uint64_t second = vm_compressor_create_v1(u8(valid), valid.size());
  EXPECT_EQ(second, first + 1);  // failures use up no handle number

  // Free returns 1 only the first time. Handle 0, an already freed handle and a number never
  // handed out all give 0.
  EXPECT_EQ(vm_compressor_free_v1(first), 1);
  EXPECT_EQ(vm_compressor_free_v1(first), 0);
  EXPECT_EQ(vm_compressor_free_v1(0), 0);
  EXPECT_EQ(vm_compressor_free_v1(second), 1);
  EXPECT_EQ(vm_compressor_free_v1(second + 1000), 0);
}

TEST(CompressorExports, CompressFollowsTheResultBufferRule) {
  const uint64_t h = create(fleetkit::example_settings());
  ASSERT_NE(h, 0u);
  const std::string record = fact_record(fleetkit::example_fact());
  const std::string expected = fleetkit::kExampleCompact;
  const auto n = static_cast<int32_t>(expected.size());

  // A null buffer turns the call into a size query, and -n tells the caller how many bytes to
  // supply.
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), record.size(), nullptr, 1000), -n);
  std::vector<uint8_t> buf(expected.size() + 8, '#');
  // One byte short gives the same -n, and the next check proves the buffer kept every fill byte.
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), record.size(), buf.data(), expected.size() - 1), -n);
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), '#')) << "wrote into a short buffer";
  // With room to spare, n bytes are written and the 8 trailing fill bytes stay as they were.
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), record.size(), buf.data(), buf.size()), n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), expected);
  EXPECT_EQ(std::string(buf.begin() + n, buf.end()), std::string(8, '#')) << "wrote past the text";
  // A buffer of exactly n bytes is enough.
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), record.size(), buf.data(), expected.size()), n);

  // Zero is the failure result. Handle 0, a null record, zero length, a record cut by one byte and
  // a record with one byte appended all give it.
  EXPECT_EQ(vm_compress_fact_v1(0, u8(record), record.size(), buf.data(), buf.size()), 0);
  EXPECT_EQ(vm_compress_fact_v1(h, nullptr, record.size(), buf.data(), buf.size()), 0);
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), 0, buf.data(), buf.size()), 0);
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), record.size() - 1, buf.data(), buf.size()), 0);
  const std::string longer = record + 'x';
  EXPECT_EQ(vm_compress_fact_v1(h, u8(longer), longer.size(), buf.data(), buf.size()), 0);

  ASSERT_EQ(vm_compressor_free_v1(h), 1);
  // Once freed, the handle compresses nothing and yields 0.
  EXPECT_EQ(vm_compress_fact_v1(h, u8(record), record.size(), buf.data(), buf.size()), 0);
}

// Compressions racing with the free of their handle either finish with the whole text
// or find no compressor; none is cut short or crashes.
// VM_COMPACT_TEXT_BOUND holds for records built to make the text grow most: units of many
// one-byte factors that each fold a number into a prefix or map to the longest code, values
// that need the longest codes, and trailers that grow by Base64.
TEST(CompressorExports, CompactTextBoundHoldsForTheLongestTexts) {
  // A 40-byte code makes each mapped unit or state expand as far as this test pushes it.
  const std::string long_code(40, 'C');
  const struct {
    const char* name;
    fleetkit::CompressorSettings config;
    std::string unit;
    double value;
  } kCases[] = {
      {"factors of one byte", {18, 0, {}, {}}, "m/m/m/m/m/m/m/m/m/m/m/m", -9.2e18},
      {"numbers folded into prefixes", {0, 0, {}, {}}, "1000m/2000k/1500W/0.5mA/2.5kW/1e9x", 1e300},
      {"each factor mapped to a long code", {4, 1, {{"a", long_code}}, {{"s", long_code}}}, "a/a/a/a/a/a/a/a/a/a", -1.5e15},
      {"no unit at all", {2, 1, {}, {}}, "", -0.125},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t handle = create(c.config);
    ASSERT_NE(handle, 0u);
    std::size_t longest = 0;
    // The bound takes the longest code from either map, so cases with empty maps pass 0.
    for (const auto& [name, code] : c.config.units) longest = std::max(longest, code.size());
    for (const auto& [name, code] : c.config.states) longest = std::max(longest, code.size());
    // Thirty slashes and thirty 0x01 bytes in the last two text fields push the trailers toward
    // their longest.
    fleetkit::Fact fact{"n", "s", 1700000000.0, {}, "g", "x" + std::string(30, '/'), std::string(30, '\x01')};
    // Eight readings each carry the case's unit and value, so every reading pays for the unit's
    // expansion.
    for (int i = 0; i < 8; ++i) fact.readings.push_back({"r", "s", c.value, c.unit});
    const std::string record = fact_record(fact);
    // The buffer is exactly the macro's bound, so any text longer than the bound shows up as a
    // negative result.
    const std::size_t bound = VM_COMPACT_TEXT_BOUND(record.size(), longest);
    std::vector<uint8_t> out(bound);
    const int32_t n = vm_compress_fact_v1(handle, u8(record), record.size(), out.data(), out.size());
    // A negative n is the size that was needed, and it is printed beside the bound.
    EXPECT_GT(n, 0) << "needed " << -n << " bytes, the bound gave " << bound;
    vm_compressor_free_v1(handle);
  }
}

TEST(CompressorExports, FreeDuringCompression) {
  const std::string record = fact_record(fleetkit::example_fact());
  const std::string expected = fleetkit::kExampleCompact;
  // Each of twenty rounds makes a fresh handle, lets two workers compress through it and frees it
  // from the main thread.
  for (int round = 0; round < 20; ++round) {
    const uint64_t h = create(fleetkit::example_settings());
    ASSERT_NE(h, 0u);
    std::atomic<bool> go{false};
    std::atomic<int> bad{0}, done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
      workers.emplace_back([&] {
        uint8_t buf[256];
        // Busy-wait so both workers start as close as possible to the free.
        while (!go) {}
        for (int i = 0; i < 200; ++i) {
          const int32_t r = vm_compress_fact_v1(h, u8(record), record.size(), buf, sizeof buf);
          // A result of 0 means the handle was already gone. Anything else must be the whole
          // expected text.
          if (r == 0) continue;
          if (r != static_cast<int32_t>(expected.size()) ||
              std::string(reinterpret_cast<char*>(buf), r) != expected)
            ++bad;
          ++done;
        }
      });
    }
    go = true;
    // The free succeeds once even while compressions are in flight.
    EXPECT_EQ(vm_compressor_free_v1(h), 1);
    for (auto& w : workers) w.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

TEST(DecomposeExport, RecordAndFailures) {
  const std::string text = "a.b.T|";
  // Three big-endian 4-byte fields come first: ts length 1, sig length 10 and value count 0. The
  // ts and sig bytes follow, so the total is 12 + 1 + 10 = 23.
  const std::string expected = "\0\0\0\x01"s "\0\0\0\x0A"s "\0\0\0\0"s "T" "a.b.{TS}||";
  ASSERT_EQ(expected.size(), 23u);
  std::vector<uint8_t> buf(32, '#');
  EXPECT_EQ(vm_auto_decompose_input(u8(text), text.size(), buf.data(), buf.size()), 23);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 23), expected);
  // The byte after the record is untouched.
  EXPECT_EQ(buf[23], '#');
  // A buffer that is too small, or no buffer at all, returns -23 in the same way compression does.
  EXPECT_EQ(vm_auto_decompose_input(u8(text), text.size(), buf.data(), 22), -23);
  EXPECT_EQ(vm_auto_decompose_input(u8(text), text.size(), nullptr, 0), -23);

  const std::string example = fleetkit::kExampleCompact;
  // Capacity 0 asks for the size, and the buffer is then resized to exactly that.
  const int32_t n = vm_auto_decompose_input(u8(example), example.size(), buf.data(), 0);
  ASSERT_LT(n, 0);
  buf.assign(static_cast<size_t>(-n), 0);
  ASSERT_EQ(vm_auto_decompose_input(u8(example), example.size(), buf.data(), buf.size()), -n);
  const std::string mark = "\x3E\x01\x3A\x01";
  const std::string sig = "node7.1.{TS}|t1" + mark + "|h" + mark + "|d" + mark + "|&hi|#czE|@eHl6|";
  // The header holds ts length 8, the sig's length in its last byte (the length is under 256) and
  // 6 values. The ts and sig follow, then each value behind its own 4-byte length.
  std::string want = "\0\0\0\x08"s + '\0' + '\0' + '\0' + static_cast<char>(sig.size()) +
                     "\0\0\0\x06"s + "AYvP5WgA" + sig;
  for (const char* v : {"0.c1", "yG", "0.m/s2", "q0U", "0.1,km", "-c"})
    want += "\0\0\0"s + static_cast<char>(std::strlen(v)) + v;
  EXPECT_EQ(std::string(buf.begin(), buf.end()), want);

  // Each is refused: one has no bar, one has no dot before the bar, and two bodies are not valid
  // UTF-8.
  for (const std::string& bad : {"a.b.T"s, "ab|x"s, "a.b.T|\xFF"s, "\xC0\x80.b.T|"s}) {
    EXPECT_EQ(vm_auto_decompose_input(u8(bad), bad.size(), buf.data(), buf.size()), 0) << bad;
  }
  // Null text and zero length fail too.
  EXPECT_EQ(vm_auto_decompose_input(nullptr, 6, buf.data(), buf.size()), 0);
  EXPECT_EQ(vm_auto_decompose_input(u8(text), 0, buf.data(), buf.size()), 0);
}

}  // namespace
