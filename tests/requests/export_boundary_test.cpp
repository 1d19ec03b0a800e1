// The boundary of all 39 exports: each called with NULL, 0 inputs, and each that writes a
// result called with a buffer one byte too small (pre-filled with junk, left untouched)
// and with exactly enough room (nothing written past the answer).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "batch_support.h"

namespace {

using namespace requests;

// Two 0x01 slot bytes follow the timestamp mark, matching the two strings "s" and "v" that the
// fusion-state inputs below write after the signature with a count of 2.
constexpr std::string_view kSig = "a.{TS}|b>\x01:\x01|";

// Writes a 32-bit length with put_u32, then the bytes, so an empty string still takes four bytes
// in the input.
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// The input of the compress export and the good item of the batch; it is rebuilt on each call, so
// every input maker gives identical bytes.
std::string exact_fact_record() { return fleetkit::fact_record(fleetkit::example_fact()); }

// An export that writes a result by the result buffer rule, and a maker of an input that
// gives the same answer every time it is made (stateful exports get a fresh context or
// state per input).
struct ResultExport {
  // Also the scoped trace label, and the key matched against the export list in CoversEveryExport.
  const char* name;
  std::function<int32_t(const uint8_t*, size_t, uint8_t*, size_t)> call;
  std::function<std::string()> input;
  // A positive value is the answer length and must come back negated when no output buffer is
  // given; 0 means the export refuses empty input and writes nothing.
  int32_t null_input_result;  // with NULL, 0 as input and a roomy buffer
};

// CoversEveryExport passes 0 and only reads the names, so the lambdas that capture the handle are
// never called with it.
std::vector<ResultExport> result_exports(std::uint64_t compressor) {
  // Adapts a plain exported function pointer to the common std::function signature used by the
  // checks.
  const auto plain = [](Export f) { return [f](const uint8_t* i, size_t n, uint8_t* o, size_t c) { return f(i, n, o, c); }; };
  const auto fixed = [](const char* text) { return [text] { return std::string(text); }; };
  return {
      {"vm_handshake_negotiate_v1", plain(vm_handshake_negotiate_v1), fixed("x"), 64},
      {"vm_node_dispatch_json_v1", plain(vm_node_dispatch_json_v1), fixed("x"), 63},
      {"vm_node_ensure_id_json_v1", plain(vm_node_ensure_id_json_v1), fixed("x"), 64},
      {"vm_node_transmit_json_v1", plain(vm_node_transmit_json_v1), fixed("x"), 63},
      {"vm_transporter_listen_v1", plain(vm_transporter_listen_v1), fixed("x"), 63},
      {"vm_transporter_send_v1", plain(vm_transporter_send_v1), fixed("x"), 61},
      {"vm_standardize_json_v1", plain(vm_standardize_json_v1), fixed("x"), 2},
      {"vm_compress_fact_v1",
       [compressor](const uint8_t* i, size_t n, uint8_t* o, size_t c) { return vm_compress_fact_v1(compressor, i, n, o, c); },
       exact_fact_record, 0},
      {"vm_auto_decompose_input", plain(vm_auto_decompose_input), fixed(fleetkit::kExampleCompact), 0},
      // An empty directory takes keys away (from a context that has none): {"ok":true}.
      {"vm_context_keys_v1",
       [](const uint8_t* i, size_t n, uint8_t* o, size_t c) { return vm_context_keys_v1(7'499'999'999, i, n, o, c); },
       fixed(""), 11},
      {"vm_fusion_state_apply_v1",
       [](const uint8_t* i, size_t n, uint8_t* o, size_t c) {
         // A new state per call, freed before returning, so the probing, short and exact calls
         // each start from the same empty state and give the same answer.
         const uint64_t h = vm_fusion_state_create_v1();
         const int32_t r = vm_fusion_state_apply_v1(h, i, n, o, c);
         vm_fusion_state_free_v1(h);
         return r;
       },
       [] {
         // Built as a u32 of 7, one zero byte, the signature, a count of 2 and the two strings,
         // each string length-prefixed by put_str.
         std::string in;
         put_u32(in, 7);
         in.push_back(0);
         put_str(in, kSig);
         put_u32(in, 2);
         put_str(in, "s");
         put_str(in, "v");
         return in;
       },
       0},
      {"vm_fusion_state_receive_apply_v1",
       [](const uint8_t* i, size_t n, uint8_t* o, size_t c) {
         // The state is seeded with the same signature and values first, so the 127 packet below
         // has a template to apply to.
         const uint64_t h = vm_fusion_state_create_v1();
         std::string seed;
         put_u32(seed, 7);
         put_u32(seed, 1);
         put_u32(seed, 24);
         put_str(seed, kSig);
         put_u32(seed, 2);
         put_str(seed, "s");
         put_str(seed, "v");
         const int32_t seeded = vm_fusion_state_seed_v1(h, reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
         // If seeding fails the result is 0, which fails the later check that the probe answers a
         // negative size, so a broken seed is not silently skipped.
         const int32_t r = seeded == 1 ? vm_fusion_state_receive_apply_v1(h, i, n, o, c) : 0;
         vm_fusion_state_free_v1(h);
         return r;
       },
       [] {
         std::string in;
         put_u32(in, 7);
         // 127 is the command that the end-to-end test expects for a heartbeat; the packet carries
         // an eight-character timestamp text and an empty string.
         in.push_back(127);
         put_u32(in, 24);
         put_str(in, "AAAAAAAA");
         put_str(in, "");
         return in;
       },
       0},
      {"vm_fusion_decompress_json_v1", plain(vm_fusion_decompress_json_v1),
       [] { return decompress_json(fresh_ctx(), frame(63, {1}, 24, 0, fleetkit::kExampleCompact)); }, 0},
      {"vm_fusion_run_json_v1", plain(vm_fusion_run_json_v1),
       [] { return RunRequest{fresh_ctx(), std::string("1;") + fleetkit::kExampleCompact}.json(); }, 0},
      {"vm_fusion_relay_json_v1", plain(vm_fusion_relay_json_v1),
       [] { return RunRequest{fresh_ctx(), std::string("1;") + fleetkit::kExampleCompact}.json(); }, 0},
      {"vm_pipeline_batch_v1", plain(vm_pipeline_batch_v1),
       [compressor] { return batch_input(compressor, fresh_ctx(), "", {{1, 0, exact_fact_record()}, {1, 0, "bad"}}); }, 0},
  };
}

// Each export is checked in order: empty input with and without a buffer, then a size probe, a
// buffer one byte short, and one of the exact size.
TEST(ExportBoundary, ResultBufferRuleForEveryExportThatWritesOne) {
  const std::uint64_t compressor = create_compressor(fleetkit::example_settings());
  ASSERT_NE(compressor, 0u);
  for (const ResultExport& e : result_exports(compressor)) {
    SCOPED_TRACE(e.name);
    std::vector<std::uint8_t> buf(4096, kJunk);
    // With NULL, 0 input the export answers exactly null_input_result; vm_standardize_json_v1, for
    // example, writes 2 bytes.
    EXPECT_EQ(e.call(nullptr, 0, buf.data(), buf.size()), e.null_input_result);
    // Without a buffer a positive length turns into its negative, the size needed, so 2 becomes
    // -2, while a refusal stays 0.
    EXPECT_EQ(e.call(nullptr, 0, nullptr, 0), e.null_input_result > 0 ? -e.null_input_result : 0);
    const std::string any = e.input();
    // A valid pointer with zero length must be taken as empty input, not read.
    EXPECT_EQ(e.call(reinterpret_cast<const uint8_t*>(any.data()), 0, buf.data(), buf.size()), e.null_input_result)
        << "a zero length with a valid pointer";
    // NULL with a nonzero length must also be taken as empty rather than read.
    EXPECT_EQ(e.call(nullptr, any.size(), buf.data(), buf.size()), e.null_input_result) << "NULL with a length";
    // Starts after the bytes the empty-input answer wrote; max keeps the start at 0 when nothing
    // was written.
    for (std::size_t k = static_cast<std::size_t>(std::max(e.null_input_result, 0)); k < buf.size(); ++k) {
      ASSERT_EQ(buf[k], kJunk) << "written at " << k;
    }

    std::string in = e.input();
    // Probing without a buffer must give a negative size, from which n, the exact answer length,
    // is taken.
    const int32_t needed = e.call(reinterpret_cast<const uint8_t*>(in.data()), in.size(), nullptr, 0);
    ASSERT_LT(needed, 0);
    const auto n = static_cast<std::size_t>(-needed);

    in = e.input();
    std::vector<std::uint8_t> small(n + 16, kJunk);
    // With one byte too little the export answers the same negative size and leaves all n + 16
    // junk bytes as they were.
    EXPECT_EQ(e.call(reinterpret_cast<const uint8_t*>(in.data()), in.size(), small.data(), n - 1), needed);
    EXPECT_EQ(small, std::vector<std::uint8_t>(n + 16, kJunk)) << "wrote into a buffer one byte too small";

    in = e.input();
    std::vector<std::uint8_t> exact(n + 16, kJunk);
    // With exactly n bytes the answer is the positive length, and the 16 guard bytes after it stay
    // junk.
    EXPECT_EQ(e.call(reinterpret_cast<const uint8_t*>(in.data()), in.size(), exact.data(), n), -needed);
    for (std::size_t k = n; k < exact.size(); ++k) ASSERT_EQ(exact[k], kJunk) << "wrote past the answer at " << k;
  }
  // Freeing a live handle answers 1; freeing 0 answers 0 further down.
  EXPECT_EQ(vm_compressor_free_v1(compressor), 1);
}

// The exports that answer a fixed value, a NUL-terminated text, a handle or a count.
TEST(ExportBoundary, ExportsWithoutAResultBuffer) {
  std::uint8_t version[32];
  std::memset(version, kJunk, sizeof version);
  EXPECT_EQ(vm_tavkin_version(nullptr, 0), 0);
  // 25 bytes are refused without writing; 26 is enough for the text and its NUL, and byte 26 stays
  // junk.
  EXPECT_EQ(vm_tavkin_version(version, 25), 0);
  EXPECT_EQ(version[0], kJunk);
  EXPECT_EQ(vm_tavkin_version(version, 26), 1);
  EXPECT_EQ(version[26], kJunk);

  char b62[16];
  std::memset(b62, static_cast<char>(kJunk), sizeof b62);
  EXPECT_EQ(vm_b62_encode_i64(-62, nullptr, 0), 0);
  // -62 in base 62 is "-10", since 62 = 1 * 62 + 0, so with the NUL it needs 4 bytes and 3 are
  // refused.
  EXPECT_EQ(vm_b62_encode_i64(-62, b62, 3), 0) << "\"-10\" and its NUL need 4 bytes";
  EXPECT_EQ(static_cast<std::uint8_t>(b62[0]), kJunk);
  EXPECT_EQ(vm_b62_encode_i64(-62, b62, 4), 1);
  EXPECT_STREQ(b62, "-10");
  EXPECT_EQ(static_cast<std::uint8_t>(b62[4]), kJunk);

  int32_t ok = 7;
  // NULL text decodes to 0 and clears the ok flag; a NULL flag pointer is also tolerated.
  EXPECT_EQ(vm_b62_decode_i64(nullptr, &ok), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(vm_b62_decode_i64(nullptr, nullptr), 0);

  // NULL data is treated as empty even with a nonzero length, so each CRC returns its initial
  // value unchanged.
  EXPECT_EQ(vm_crc16_ccitt_pub(nullptr, 0, 0x1021, 0xFFFF), 0xFFFF);
  EXPECT_EQ(vm_crc16_ccitt_pub(nullptr, 9, 0x1021, 0x1234), 0x1234);
  EXPECT_EQ(vm_crc8(nullptr, 0, 0x07, 0x00), 0x00);
  EXPECT_EQ(vm_crc8(nullptr, 9, 0x07, 0x5A), 0x5A);

  EXPECT_EQ(vm_cmd_is_data(0), 0);
  EXPECT_EQ(vm_cmd_normalize_data(0), 0);
  EXPECT_EQ(vm_cmd_secure_variant(0), 0);

  std::uint64_t slots[10];
  std::memset(slots, kJunk, sizeof slots);
  const std::string packet = frame(63, {1}, 24, 0, "");
  // Nine slots are needed; eight are refused, and a refused call leaves every slot at its junk
  // pattern.
  EXPECT_EQ(vm_parse_header_min(nullptr, 0, slots, 9), 0);
  EXPECT_EQ(vm_parse_header_min(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), slots, 8), 0);
  EXPECT_EQ(vm_parse_header_min(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), nullptr, 9), 0);
  for (std::uint64_t s : slots) EXPECT_EQ(s, 0xEEEEEEEEEEEEEEEEull);
  // A full frame with nine slots answers 1 and fills only slots 0 to 8, so slot 9 keeps its junk.
  EXPECT_EQ(vm_parse_header_min(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), slots, 9), 1);
  EXPECT_EQ(slots[9], 0xEEEEEEEEEEEEEEEEull);

  // Keys and tags have a fixed size: NULL pointers and short buffers answer 0, writing nothing.
  std::uint8_t key[17];
  std::memset(key, kJunk, sizeof key);
  const std::uint8_t master[32] = {};
  // Only sizes matter here: the key is 16 bytes, a capacity of 15 is refused, and key[16] serves
  // as a guard byte.
  EXPECT_EQ(vm_device_key_v1(nullptr, 0, 1, key, 16), 0);
  EXPECT_EQ(vm_device_key_v1(master, 32, 1, nullptr, 0), 0);
  EXPECT_EQ(vm_device_key_v1(master, 32, 1, key, 15), 0);
  EXPECT_EQ(key[0], kJunk);
  EXPECT_EQ(vm_device_key_v1(master, 32, 1, key, 16), 16);
  EXPECT_EQ(key[16], kJunk);
  std::uint8_t tag[8];
  std::memset(tag, kJunk, sizeof tag);
  const std::string signed_packet = frame(64, {0, 0, 1}, 24, 0, "");
  const auto* sp = reinterpret_cast<const uint8_t*>(signed_packet.data());
  // A tag is 7 bytes; 6 are refused untouched, and tag[7] checks that nothing is written past it.
  EXPECT_EQ(vm_packet_tag_v1(nullptr, 0, nullptr, 0, tag, 7), 0);
  EXPECT_EQ(vm_packet_tag_v1(key, 16, sp, signed_packet.size(), nullptr, 0), 0);
  EXPECT_EQ(vm_packet_tag_v1(key, 16, sp, signed_packet.size(), tag, 6), 0);
  EXPECT_EQ(tag[0], kJunk);
  EXPECT_EQ(vm_packet_tag_v1(key, 16, sp, signed_packet.size(), tag, 7), 7);
  EXPECT_EQ(tag[7], kJunk);

  // NULL settings create no compressor, even with a length, and the zero handle is never freed.
  EXPECT_EQ(vm_compressor_create_v1(nullptr, 0), 0u);
  EXPECT_EQ(vm_compressor_create_v1(nullptr, 10), 0u);
  EXPECT_EQ(vm_compressor_free_v1(0), 0);

  const std::uint64_t state = vm_fusion_state_create_v1();
  EXPECT_NE(state, 0u);
  // Seeding a live state with empty input answers 0.
  EXPECT_EQ(vm_fusion_state_seed_v1(state, nullptr, 0), 0);
  EXPECT_EQ(vm_fusion_state_free_v1(0), 0);
  EXPECT_EQ(vm_fusion_state_free_v1(state), 1);

  // Reading the count of failed saves counts nothing.
  const std::uint64_t failures = vm_registry_save_failures_v1();
  EXPECT_EQ(vm_registry_save_failures_v1(), failures);

  // The typed receive calls nothing without a callback, or with NULL and a length; a
  // context never used has nothing to save or drop.
  int called = 0;
  // Counts every callback through the user pointer, so `called` shows whether any callback ran.
  const auto count_calls = [](void* user, const vm_received_v1*) { ++*static_cast<int*>(user); };
  EXPECT_EQ(vm_receive_packet_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, nullptr, &called), 0);
  EXPECT_EQ(vm_receive_packet_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 1, count_calls, &called), 0);
  EXPECT_EQ(vm_receive_packets_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, nullptr, &called), 0);
  EXPECT_EQ(vm_receive_packets_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 1, count_calls, &called), 0);
  EXPECT_EQ(called, 0);
  // An empty buffer holds no packets to report, so the plural form calls nothing even with a
  // callback.
  EXPECT_EQ(vm_receive_packets_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, count_calls, &called), 0);
  // The single-packet form reports an empty input once, through the callback, and answers 1.
  EXPECT_EQ(vm_receive_packet_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, count_calls, &called), 1);
  EXPECT_EQ(called, 1);

  // The views: nothing without a view or callback, with NULL and a length, or with NULL
  // readings and a capacity; an empty packet is a packet too short.
  const auto count_views = [](void* user, const vm_fact_view_v1*) { ++*static_cast<int*>(user); };
  vm_fact_view_v1 view;
  std::memset(&view, kJunk, sizeof view);
  vm_reading_view_v1 readings[2];
  EXPECT_EQ(vm_receive_view_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, nullptr, readings, 2), 0);
  EXPECT_EQ(vm_receive_view_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 1, &view, readings, 2), 0);
  EXPECT_EQ(vm_receive_view_v1(fresh_ctx(), nullptr, 1, 0, nullptr, 0, &view, readings, 2), 0);
  // NULL readings with a nonzero capacity are refused; with capacity 0 the call goes through.
  EXPECT_EQ(vm_receive_view_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, &view, nullptr, 2), 0);
  EXPECT_EQ(view.outcome, static_cast<int32_t>(0xEEEEEEEE)) << "a refused call wrote the view";
  // An empty packet is reported as malformed, with command 0 and no readings pointer.
  EXPECT_EQ(vm_receive_view_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, &view, nullptr, 0), 1);
  EXPECT_EQ(view.outcome, VM_RECEIVE_MALFORMED);
  EXPECT_EQ(view.command, 0);
  EXPECT_EQ(view.readings, nullptr);
  called = 0;
  EXPECT_EQ(vm_receive_views_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, nullptr, &called), 0);
  EXPECT_EQ(vm_receive_views_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 1, count_views, &called), 0);
  EXPECT_EQ(vm_receive_views_v1(fresh_ctx(), nullptr, 1, 0, nullptr, 0, count_views, &called), 0);
  EXPECT_EQ(vm_receive_views_v1(fresh_ctx(), nullptr, 0, 0, nullptr, 0, count_views, &called), 0);
  EXPECT_EQ(called, 0);

  const std::uint64_t unused = fresh_ctx();
  // A context never used has nothing to save, with or without the fsync flag or a path length.
  EXPECT_EQ(vm_context_save_v1(unused, nullptr, 0, VM_SAVE_FSYNC), 0);
  EXPECT_EQ(vm_context_save_v1(unused, nullptr, 7, 0), 0);
  EXPECT_EQ(vm_context_drop_v1(unused), 0);
}

// The two tests above cover exactly the exports of the library's export list.
TEST(ExportBoundary, CoversEveryExport) {
  std::set<std::string> covered;
  // Only the names are read, so the 0 handle is never used.
  for (const ResultExport& e : result_exports(0)) covered.insert(e.name);
  for (const char* n : {"vm_tavkin_version", "vm_b62_encode_i64", "vm_b62_decode_i64", "vm_crc16_ccitt_pub", "vm_crc8",
                        "vm_cmd_is_data", "vm_cmd_normalize_data", "vm_cmd_secure_variant", "vm_parse_header_min",
                        "vm_compressor_create_v1", "vm_compressor_free_v1", "vm_fusion_state_create_v1",
                        "vm_fusion_state_seed_v1", "vm_fusion_state_free_v1", "vm_registry_save_failures_v1",
                        "vm_receive_packet_v1", "vm_receive_packets_v1", "vm_receive_view_v1", "vm_receive_views_v1",
                        "vm_context_save_v1", "vm_context_drop_v1", "vm_device_key_v1", "vm_packet_tag_v1"}) {
    covered.insert(n);
  }
  std::set<std::string> listed;
  // Only lines starting with "vm_" count as export names; other lines of the list are ignored.
  std::ifstream list(VM_EXPORTS_LIST);
  for (std::string name; std::getline(list, name);) {
    if (name.rfind("vm_", 0) == 0) listed.insert(name);
  }
  // 16 result exports and 23 named ones make 39, and the sets must match in both directions.
  EXPECT_EQ(listed.size(), 39u);
  EXPECT_EQ(covered, listed);
}

}  // namespace
