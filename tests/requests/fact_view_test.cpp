// The typed view against the decompress request: twin contexts fed the same packets (a
// spoiled fleet, a fleet of rich facts, and every packet and text of the fuzz corpus) give
// the same outcomes, and each received view, written as JSON by the small formatter here,
// is the request's answer byte for byte, under every flag that changes a fact. Then what
// only the view does: its readings array and the memory its texts live in.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "receive_support.h"
#include "wire/base64.h"

namespace {

using namespace requests;

// The JSON answer of a received view: the members in ascending byte order of their keys,
// strings and numbers written by the library's own JSON writer.
std::string json_of(const vm_fact_view_v1& v) {
  std::map<std::string, std::string> members;
  std::string meta = R"({"base_cmd":)" + std::to_string(v.command) + R"(,"cmd":)" + std::to_string(v.cmd) +
                     R"(,"crc16_ok":true,"secure":)" + (v.cmd != v.command ? "true" : "false") +
                     R"(,"source_aid":)" + std::to_string(v.source_aid) + R"(,"tid":)" + std::to_string(v.tid) +
                     R"(,"timestamp_raw":)" + std::to_string(v.timestamp) + "}";
  members["__packet_meta__"] = meta;
  const auto text = [](const vm_text_v1& t) {
    std::string out;
    vm::json::append_string(out, std::string_view(t.data, t.len));
    return out;
  };
  const std::pair<const char*, const vm_text_v1*> texts[] = {
      {"id", &v.id}, {"s", &v.s}, {"geohash", &v.geohash}, {"url", &v.url}, {"msg", &v.msg}};
  for (const auto& [key, t] : texts)
    if (t->data != nullptr) members[key] = text(*t);
  if (v.has_t_raw) members["t_raw"] = std::to_string(v.t_raw);
  for (std::size_t i = 0; i < v.reading_count; ++i) {
    const vm_reading_view_v1& r = v.readings[i];
    const std::string key = "s" + std::to_string(i + 1) + "_";
    members[key + "id"] = text(r.id);
    members[key + "s"] = text(r.state);
    members[key + "u"] = text(r.unit);
    std::string value;
    vm::json::append_double(value, r.value);
    members[key + "v"] = value;
  }
  std::string out = "{";
  for (const auto& [key, value] : members) out += (out.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return out + "}";
}

// One packet's view, copied out of the library's memory.
struct ViewResult {
  int32_t outcome = -1;
  std::uint8_t command = 0, cmd = 0, tid = 0;
  std::uint32_t source_aid = 0;
  std::uint64_t timestamp = 0;
  std::string json;  // outcome VM_RECEIVED only
};

// The view as a result; checks what the view promises beyond the JSON answer: every reading
// is its code at the flags' scale, and a packet without a fact has no members.
ViewResult result_of(const vm_fact_view_v1& v, int precision) {
  ViewResult out{v.outcome, v.command, v.cmd, v.tid, v.source_aid, v.timestamp, {}};
  if (v.outcome != VM_RECEIVED) {
    EXPECT_EQ(v.reading_count, 0u);
    EXPECT_EQ(v.readings, nullptr);
    EXPECT_EQ(v.id.data, nullptr);
    EXPECT_EQ(v.has_t_raw, 0);
    return out;
  }
  EXPECT_EQ(v.readings == nullptr, v.reading_count == 0);
  const int scale = precision < 0 ? 4 : precision;
  for (std::size_t i = 0; i < v.reading_count; ++i) {
    const vm_reading_view_v1& r = v.readings[i];
    EXPECT_EQ(r.scale, scale);
    EXPECT_EQ(r.value, static_cast<double>(r.code) / std::pow(10.0, scale)) << "reading " << i + 1;
    for (const vm_text_v1* t : {&r.id, &r.state, &r.unit}) EXPECT_NE(t->data, nullptr) << "reading " << i + 1;
  }
  out.json = json_of(v);
  return out;
}

struct ViewCase {
  const char* name;
  bool state_check;
  int precision;  // -1: none asked for
  bool framed;    // vm_receive_views_v1 for the whole stream, else vm_receive_view_v1 per packet
  std::size_t readings_cap;  // the caller's array of vm_receive_view_v1
};

std::uint32_t flags_of(const ViewCase& c) {
  return (c.state_check ? VM_RECEIVE_STATE_CHECK : 0u) | (c.precision >= 0 ? VM_RECEIVE_PRECISION(c.precision) : 0u);
}

struct Collected {
  int precision;
  std::vector<ViewResult> results;
};

void collect_view(void* user, const vm_fact_view_v1* view) {
  auto* c = static_cast<Collected*>(user);
  c->results.push_back(result_of(*view, c->precision));
}

constexpr std::uint8_t kJunkByte = 0xA5;

// The stream received as views in a fresh context.
std::vector<ViewResult> receive_views(const std::vector<std::string>& packets, const ViewCase& c) {
  const std::uint64_t ctx = fresh_ctx();
  if (c.framed) {
    Collected got{c.precision, {}};
    const std::string in = framed(packets);
    EXPECT_EQ(vm_receive_views_v1(ctx, nullptr, 0, flags_of(c), bytes_of(in), in.size(), collect_view, &got),
              static_cast<int32_t>(packets.size()));
    return got.results;
  }
  std::vector<ViewResult> out;
  std::vector<vm_reading_view_v1> readings(c.readings_cap + 1);
  for (const std::string& p : packets) {
    std::memset(readings.data(), kJunkByte, readings.size() * sizeof readings[0]);
    vm_fact_view_v1 view;
    EXPECT_EQ(vm_receive_view_v1(ctx, nullptr, 0, flags_of(c), bytes_of(p), p.size(), &view, readings.data(),
                                 c.readings_cap),
              1);
    out.push_back(result_of(view, c.precision));
    if (view.reading_count > 0) {
      // The caller's array when the readings fit; else the library's, the caller's untouched.
      EXPECT_EQ(view.readings == readings.data(), view.reading_count <= c.readings_cap) << view.reading_count;
    }
    const auto* last = reinterpret_cast<const std::uint8_t*>(&readings[view.reading_count <= c.readings_cap
                                                                            ? std::min(view.reading_count, c.readings_cap)
                                                                            : 0]);
    const std::size_t untouched = (readings.data() + readings.size()) - reinterpret_cast<const vm_reading_view_v1*>(last);
    EXPECT_TRUE(std::all_of(last, last + untouched * sizeof readings[0], [](std::uint8_t b) { return b == kJunkByte; }))
        << "the view wrote past its readings";
  }
  return out;
}

std::string decompress_request(std::uint64_t ctx, const std::string& packet, const ViewCase& c) {
  std::string request = decompress_json(ctx, packet, {}, c.state_check);
  if (c.precision >= 0) request.insert(request.size() - 1, ",\"precision\":" + std::to_string(c.precision));
  return request;
}

// Receives `packets` as views and as decompress requests on twin contexts; every view must
// stand for the request's answer. Answers how often each outcome came.
std::map<int32_t, int> expect_views_answer_as_requests(const std::vector<std::string>& packets, const ViewCase& c) {
  const std::vector<ViewResult> views = receive_views(packets, c);
  EXPECT_EQ(views.size(), packets.size());
  const std::uint64_t request_ctx = fresh_ctx();
  // Templates whose full packet or edit gave a fact, and the devices that sent one.
  std::set<std::pair<std::uint32_t, std::uint8_t>> known;
  std::set<std::uint32_t> devices;
  std::map<int32_t, int> seen;
  for (std::size_t i = 0; i < std::min(views.size(), packets.size()); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + to_hex(packets[i]));
    const std::string answer = call(vm_fusion_decompress_json_v1, decompress_request(request_ctx, packets[i], c)).bytes;
    const Header h = header_of(packets[i]);
    const bool edit = h.read && h.base_cmd == VM_DATA_EDIT;
    // An edit is refused as unknown for want of its base (its body's first byte) or of a
    // device; one whose edits do not read (here: a body cut short) as not applicable.
    const std::size_t body_at = 13;  // one hop
    const bool known_template =
        !edit ? known.contains({h.aid, h.tid})
              : devices.contains(h.aid) && (packets[i].size() < body_at + 5 ||
                                            known.contains({h.aid, static_cast<std::uint8_t>(packets[i][body_at])}));
    const int32_t expected = outcome_of_answer(answer, known_template);
    EXPECT_NE(expected, -1) << answer;
    const ViewResult& got = views[i];
    EXPECT_EQ(got.outcome, expected) << answer;
    ++seen[got.outcome];
    if (edit && expected != VM_RECEIVED && expected != VM_RECEIVE_CRC_MISMATCH) known.erase({h.aid, h.tid});
    if (expected == VM_RECEIVED) {
      EXPECT_EQ(got.json, answer);
      if (h.base_cmd == 63 || edit) known.insert({h.aid, h.tid});
      if (h.base_cmd == 63) devices.insert(h.aid);
    }
    EXPECT_EQ(got.command, h.base_cmd);
    EXPECT_EQ(got.cmd, h.read ? static_cast<std::uint8_t>(packets[i][0]) : 0);
    EXPECT_EQ(got.tid, h.tid);
    EXPECT_EQ(got.source_aid, h.aid);
    EXPECT_EQ(got.timestamp, h.timestamp);
  }
  return seen;
}

// Fact i of a hub with twelve sensors (keys from "s10_" on sort before "s2_"), signed values
// in Base62, some that do not read, mapped and plain units, and url and msg trailers that
// change now and then.
std::string hub_fact(std::uint32_t aid, std::uint64_t i) {
  std::string text = "hub" + std::to_string(aid) + (i % 9 == 0 ? ".warn." : ".1.") + ts_text(1'700'000'000'000 + i);
  static const char* kValues[] = {"0", "-1", "Zz", "-aB", "10", "zzzzzz", "!?", "-"};
  for (int r = 1; r <= 12; ++r)
    text += "|r" + std::to_string(r) + ">" + (r % 5 == 0 ? "2" : "0") + (r % 3 == 0 ? "" : ".u" + std::to_string(r)) +
            ":" + kValues[(i / static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(r)) % 8];
  text += "|&u4pruyd" + std::to_string(i / 20 % 2);
  text += "|#" + base64(i / 10 % 2 == 0 ? "example.org/hub" : "http://plain.example/x?y=\"1\"", true);
  if (i % 4 != 0) text += "|@" + base64(i % 8 == 1 ? "door opened \xc3\xa9\t\"quoted\"" : "battery low", true);
  return text;
}

// The packets of four hubs over `rounds` rounds, some heartbeats and differences lost.
std::vector<std::string> hub_packets(int rounds, bool state_check) {
  const std::uint64_t sender = fresh_ctx();
  std::vector<std::string> out;
  for (int round = 0; round < rounds; ++round) {
    for (std::uint32_t aid = 50; aid < 54; ++aid) {
      RunRequest r{sender, hub_fact(aid, static_cast<std::uint64_t>(round)), "", aid};
      r.state_check = state_check;
      std::string packet = run(r);
      EXPECT_FALSE(packet.empty() || packet[0] == '{') << packet;
      if (round % 13 == 7 && aid == 51) continue;  // lost
      out.push_back(std::move(packet));
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> inputs_of(const char* target) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(VM_FUZZ_DIR) / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(read_file(f));
  return out;
}

bool looks_like_json(char first) { return first == '{' || first == '[' || first == ' ' || first == '\t' || first == '\n'; }

// The first string member (of an object: under `key`) of a JSON input; "" when there is none.
std::string string_in(const std::string& input, const char* key) {
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(input).get(doc) != simdjson::SUCCESS) return {};
  std::string_view s;
  if (doc.is_object()) return doc[key].get(s) == simdjson::SUCCESS ? std::string(s) : std::string();
  if (!doc.is_array()) return {};
  for (simdjson::dom::element e : doc.get_array())
    if (e.get(s) == simdjson::SUCCESS) return std::string(s);
  return {};
}

// Every packet the fuzz corpus holds (the decompress target's inputs, framed as that target
// frames them), then the packets a sender makes of every compact text it holds (the run and
// decompose targets' inputs), each text sent twice: a full packet, then a heartbeat.
std::vector<std::string> corpus_packets() {
  std::vector<std::string> out;
  for (const std::string& input : inputs_of("decompress_request")) {
    if (input.empty()) continue;
    std::string packet;
    if (looks_like_json(input[0])) {
      if (!vm::decode_base64(string_in(input, "packet_b64"), vm::Base64::standard, packet)) continue;
    } else {
      packet = input.substr(1);
      if ((input[0] & 1) && packet.size() >= 2) {  // the target repairs the trailer
        const std::uint16_t crc = crc16(std::string_view(packet).substr(0, packet.size() - 2));
        packet[packet.size() - 2] = static_cast<char>(crc >> 8);
        packet[packet.size() - 1] = static_cast<char>(crc);
      }
    }
    out.push_back(packet);
  }
  std::vector<std::string> texts;
  for (const std::string& input : inputs_of("run_request"))
    texts.push_back(input.empty() || !looks_like_json(input[0]) ? input.substr(std::min<std::size_t>(1, input.size()))
                                                                : string_in(input, "raw_input"));
  for (const std::string& input : inputs_of("decompose")) texts.push_back(input);
  const std::uint64_t sender = fresh_ctx();
  for (const std::string& text : texts) {
    for (int again = 0; again < 2; ++again) {
      const std::string packet = run({sender, text, "", 7});
      if (!packet.empty() && packet[0] != '{') out.push_back(packet);
    }
  }
  return out;
}

class TwinViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(TwinViews, SpoiledFleetGivesTheDecompressRequestsFacts) {
  const ViewCase& c = GetParam();
  const std::map<int32_t, int> seen =
      expect_views_answer_as_requests(spoiled_fleet_packets(12, 120, c.state_check, 20'261'211), c);
  for (int32_t kind : {VM_RECEIVED, VM_RECEIVE_UNKNOWN_TEMPLATE, VM_RECEIVE_CRC_MISMATCH, VM_RECEIVE_MALFORMED})
    EXPECT_GT(seen.count(kind), 0u) << "outcome " << kind;
  EXPECT_GT(seen.count(c.state_check ? VM_RECEIVE_STATE_MISMATCH : VM_RECEIVE_NOT_APPLICABLE), 0u);
}

// Moving devices whose new places travel as template edits, spoiled the same way: edits
// received, refused for want of their base, and cut short.
TEST_P(TwinViews, SpoiledMovingFleetWithEditsGivesTheDecompressRequestsFacts) {
  const ViewCase& c = GetParam();
  const std::vector<std::string> packets = spoiled_fleet_packets(12, 120, c.state_check, 20'261'212, true);
  const auto edits = std::count_if(packets.begin(), packets.end(), [](const std::string& p) {
    return p.size() > 13 && static_cast<std::uint8_t>(p[0]) == VM_DATA_EDIT;
  });
  EXPECT_GT(edits, 100);
  const std::map<int32_t, int> seen = expect_views_answer_as_requests(packets, c);
  for (int32_t kind : {VM_RECEIVED, VM_RECEIVE_UNKNOWN_TEMPLATE, VM_RECEIVE_NOT_APPLICABLE, VM_RECEIVE_CRC_MISMATCH})
    EXPECT_GT(seen.count(kind), 0u) << "outcome " << kind;
}

TEST_P(TwinViews, RichFactsGiveTheDecompressRequestsFacts) {
  const ViewCase& c = GetParam();
  const std::map<int32_t, int> seen = expect_views_answer_as_requests(hub_packets(60, c.state_check), c);
  EXPECT_GT(seen.count(VM_RECEIVED) ? seen.at(VM_RECEIVED) : 0, 150);
}

TEST_P(TwinViews, FuzzCorpusGivesTheDecompressRequestsFactsAndOutcomes) {
  const std::vector<std::string> packets = corpus_packets();
  ASSERT_GE(packets.size(), 40u) << "the corpus is read from " << VM_FUZZ_DIR;
  const std::map<int32_t, int> seen = expect_views_answer_as_requests(packets, GetParam());
  for (int32_t kind : {VM_RECEIVED, VM_RECEIVE_MALFORMED})
    EXPECT_GT(seen.count(kind), 0u) << "outcome " << kind;
}

INSTANTIATE_TEST_SUITE_P(Flags, TwinViews,
                         ::testing::Values(ViewCase{"plain_framed", false, -1, true, 0},
                                           ViewCase{"plain_one_by_one", false, -1, false, 16},
                                           ViewCase{"short_array", false, -1, false, 3},
                                           ViewCase{"no_array", false, -1, false, 0},
                                           ViewCase{"checked_framed", true, -1, true, 0},
                                           ViewCase{"checked_one_by_one", true, -1, false, 5},
                                           ViewCase{"precision_2_framed", false, 2, true, 0},
                                           ViewCase{"precision_0_one_by_one", false, 0, false, 16},
                                           ViewCase{"precision_18_checked_framed", true, 18, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A view of vm_receive_view_v1 outlives its call: its texts and the readings that did not
// fit the caller's array stay put while the caller reuses its packet buffer and receives
// through the other exports, until the thread's next vm_receive_view_v1.
TEST(CallerView, OutlivesItsPacketUntilTheNextCall) {
  const std::uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
  std::string full = run({sender, hub_fact(60, 1), "", 60});
  const std::string diff = run({sender, hub_fact(60, 2), "", 60});
  std::vector<vm_reading_view_v1> readings(2);
  vm_fact_view_v1 view;
  ASSERT_EQ(vm_receive_view_v1(receiver, nullptr, 0, 0, bytes_of(full), full.size(), &view, readings.data(), 2), 1);
  ASSERT_EQ(view.reading_count, 12u);
  const std::string expected = json_of(view);
  std::fill(full.begin(), full.end(), '\x7f');
  EXPECT_EQ(json_of(view), expected);

  std::vector<Received> got;
  EXPECT_EQ(vm_receive_packet_v1(receiver, nullptr, 0, 0, bytes_of(diff), diff.size(), collect, &got), 1);
  const std::string in = framed({diff});
  const auto ignore = [](void*, const vm_fact_view_v1*) {};
  EXPECT_EQ(vm_receive_views_v1(receiver, nullptr, 0, 0, bytes_of(in), in.size(), ignore, nullptr), 1);
  EXPECT_EQ(json_of(view), expected);

  // The next call's view is the difference's fact.
  vm_fact_view_v1 next;
  ASSERT_EQ(vm_receive_view_v1(receiver, nullptr, 0, 0, bytes_of(diff), diff.size(), &next, readings.data(), 2), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json_of(next), got[0].fact);
}

// A callback that receives again on its thread, into another view, leaves the outer view
// whole.
TEST(CallbackViews, ANestedReceiveLeavesTheOuterViewWhole) {
  const std::uint64_t sender = fresh_ctx();
  const std::vector<std::string> packets = {run({sender, hub_fact(70, 1), "", 70}), run({sender, hub_fact(70, 2), "", 70})};
  struct Nesting {
    std::string inner_packet;
    std::string outer_before, outer_after, inner;
  } n{run({fresh_ctx(), hub_fact(71, 5), "", 71}), {}, {}, {}};
  const auto outer = [](void* user, const vm_fact_view_v1* view) {
    auto* s = static_cast<Nesting*>(user);
    if (view->outcome != VM_RECEIVED || !s->outer_before.empty()) return;
    s->outer_before = json_of(*view);
    const auto inner = [](void* u, const vm_fact_view_v1* v) { *static_cast<std::string*>(u) = json_of(*v); };
    const std::string in = framed({s->inner_packet});
    EXPECT_EQ(vm_receive_views_v1(fresh_ctx(), nullptr, 0, 0, bytes_of(in), in.size(), inner, &s->inner), 1);
    s->outer_after = json_of(*view);
  };
  const std::string in = framed(packets);
  ASSERT_EQ(vm_receive_views_v1(fresh_ctx(), nullptr, 0, 0, bytes_of(in), in.size(), outer, &n), 2);
  EXPECT_FALSE(n.outer_before.empty());
  EXPECT_EQ(n.outer_after, n.outer_before);
  EXPECT_NE(n.inner.find("\"id\":\"hub71\""), std::string::npos) << n.inner;
}

}  // namespace
