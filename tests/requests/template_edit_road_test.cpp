// Template edits against whole texts, through the public exports only: the same moving and
// talking fleet sent by run requests and by batches, with and without edits, with and
// without state checks. Fresh receivers answer both streams alike packet for packet (a
// receiver restarted on its files half-way too); one without the base of an edit refuses it
// and its template's later packets as unknown; lost packets never make a checked receiver
// answer a wrong fact.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch_support.h"
#include "fleetkit/demo_fleet.h"

namespace requests {
namespace {

constexpr std::uint32_t kDevices = 8;
constexpr std::size_t kFacts = 1200;
constexpr std::size_t kPerBatch = 16;
constexpr std::uint8_t kFull = 63, kHeart = 127, kDiff = 170;
constexpr std::uint8_t kEdit = VM_DATA_EDIT;
constexpr std::size_t kBodyAt = 13;  // one hop: cmd, count, device, tid, timestamp
const std::string kApplyFailed = R"({"error":"fusion_receive_apply_failed"})";

struct FleetFact {
  std::uint32_t aid;
  std::string record;
  std::string text;
};

std::uint64_t fleet_compressor() {
  static const std::uint64_t handle = create_compressor(fleetkit::DemoFleet::compressor_settings());
  return handle;
}

std::vector<FleetFact> fleet_facts(std::uint64_t seed) {
  fleetkit::DemoFleet fleet(kDevices, seed, /*moving=*/true);
  std::vector<FleetFact> out;
  for (std::size_t i = 0; i < kFacts; ++i) {
    const fleetkit::Fact f = fleet.next();
    FleetFact fact{*f.aid, fleetkit::fact_record(f), {}};
    fact.text = compress(fleet_compressor(), fact.record);
    EXPECT_FALSE(fact.text.empty()) << "fact " << i;
    // Every third fact comes twice: a device that moved or spoke sends its new template
    // again at once (a heartbeat).
    if (i % 3 == 0) out.push_back(fact);
    out.push_back(std::move(fact));
  }
  return out;
}

enum class Road { run, batch };
struct RoadCase {
  const char* name;
  Road road;
  bool state_check;
};

// The packets a fresh sender makes of the facts.
std::vector<std::string> send(const std::vector<FleetFact>& facts, const RoadCase& c, bool edits) {
  const std::uint64_t sender = fresh_ctx();
  std::vector<std::string> out;
  if (c.road == Road::run) {
    for (const FleetFact& f : facts) {
      RunRequest r{sender, f.text, "", f.aid};
      r.state_check = c.state_check;
      r.template_edits = edits;
      out.push_back(run(r));
      EXPECT_TRUE(!out.back().empty() && out.back()[0] != '{') << out.back();
    }
    return out;
  }
  const std::uint32_t flags =
      (c.state_check ? VM_BATCH_STATE_CHECK : 0u) | (edits ? VM_BATCH_TEMPLATE_EDITS : 0u);
  for (std::size_t at = 0; at < facts.size(); at += kPerBatch) {
    std::vector<BatchItem> items;
    for (std::size_t i = at; i < std::min(facts.size(), at + kPerBatch); ++i)
      items.push_back({facts[i].aid, 0, facts[i].record});
    const BatchAnswer answer = parse_batch_answer(
        call(vm_pipeline_batch_v1, batch_input(fleet_compressor(), sender, "", items, std::nullopt, flags), 1 << 20)
            .bytes);
    EXPECT_TRUE(answer.well_formed);
    EXPECT_EQ(answer.packets.size(), items.size());
    for (const std::string& p : answer.packets) {
      EXPECT_FALSE(p.empty());
      out.push_back(p);
    }
  }
  return out;
}

std::string receive(std::uint64_t ctx, std::string_view packet, bool state_check, std::string_view root = {}) {
  return call(vm_fusion_decompress_json_v1, decompress_json(ctx, packet, root, state_check)).bytes;
}

std::uint8_t command_of(std::string_view packet) { return static_cast<std::uint8_t>(packet[0]); }
std::pair<std::uint32_t, std::uint8_t> template_of(std::string_view packet) {
  std::uint32_t aid = 0;
  for (std::size_t i = 2; i < 6; ++i) aid = aid << 8 | static_cast<std::uint8_t>(packet[i]);
  return {aid, static_cast<std::uint8_t>(packet[6])};
}

// An edit's answer as the full packet of the whole road answers it: only the command
// differs.
std::string as_full(std::string answer) {
  const std::string edit = R"({"__packet_meta__":{"base_cmd":237,"cmd":237,)";
  if (answer.starts_with(edit)) answer.replace(0, edit.size(), R"({"__packet_meta__":{"base_cmd":63,"cmd":63,)");
  return answer;
}

bool is_fact(const std::string& answer) {
  return answer.starts_with(R"({"__packet_meta__")") && answer.find(R"(,"error":)") == std::string::npos;
}

class EditRoad : public ::testing::TestWithParam<RoadCase> {
 protected:
  static constexpr std::uint64_t kSeed = 20'261'212;
  // The fleet on both roads; the edit road's packets differ only where an edit replaces a
  // full packet (same device, number and timestamp).
  void SetUp() override {
    const std::vector<FleetFact> facts = fleet_facts(kSeed);
    whole_ = send(facts, GetParam(), false);
    edits_ = send(facts, GetParam(), true);
    ASSERT_EQ(whole_.size(), facts.size());
    ASSERT_EQ(edits_.size(), facts.size());
  }
  std::vector<std::string> whole_, edits_;
};

TEST_P(EditRoad, EditsReplaceOnlyFullPackets) {
  std::size_t edit_packets = 0;
  for (std::size_t i = 0; i < edits_.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    if (command_of(edits_[i]) != kEdit) {
      EXPECT_EQ(to_hex(edits_[i]), to_hex(whole_[i]));
      continue;
    }
    ++edit_packets;
    EXPECT_EQ(command_of(whole_[i]), kFull);
    EXPECT_EQ(edits_[i].substr(1, kBodyAt - 1), whole_[i].substr(1, kBodyAt - 1));
    EXPECT_LT(edits_[i].size(), whole_[i].size());
  }
  EXPECT_GT(edit_packets, kFacts / 5) << "the moving and talking devices send edits";
}

// Every packet of both streams, each received by its own fresh context, gives the same
// answer; a receiver of the edits that restarts on its registry files half-way too.
TEST_P(EditRoad, FreshReceiversAnswerBothRoadsAlike) {
  const bool checked = GetParam().state_check;
  const ScratchRoot root(std::string("edit_road_") + GetParam().name);
  const std::uint64_t whole_rx = fresh_ctx(), edit_rx = fresh_ctx();
  std::uint64_t restarted_rx = fresh_ctx();
  std::size_t edit_facts = 0;
  for (std::size_t i = 0; i < edits_.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + to_hex(edits_[i]));
    if (i == edits_.size() / 2) restarted_rx = fresh_ctx();
    const std::string expected = receive(whole_rx, whole_[i], checked);
    ASSERT_TRUE(is_fact(expected)) << expected;
    const std::string answer = receive(edit_rx, edits_[i], checked);
    EXPECT_EQ(as_full(answer), expected);
    EXPECT_EQ(receive(restarted_rx, edits_[i], checked, root.str()), answer);
    edit_facts += command_of(edits_[i]) == kEdit && is_fact(answer);
  }
  EXPECT_GT(edit_facts, kFacts / 10);
}

// A receiver that starts half-way without files holds no base: an edit of a template it
// has not learnt since is refused as unknown, and so is every later heartbeat or
// difference of its number until a packet teaches it; every fact it does answer is the
// sender's.
TEST_P(EditRoad, FreshReceiverWithoutTheBaseRefusesTheEditAndItsTemplate) {
  const bool checked = GetParam().state_check;
  const std::uint64_t steady_rx = fresh_ctx(), late_rx = fresh_ctx();
  std::set<std::pair<std::uint32_t, std::uint8_t>> taught, refused_edits;
  std::size_t edits_refused = 0, later_refused = 0;
  for (std::size_t i = 0; i < edits_.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + to_hex(edits_[i]));
    const std::string expected = receive(steady_rx, edits_[i], checked);
    if (i < edits_.size() / 2) continue;
    const std::string answer = receive(late_rx, edits_[i], checked);
    const auto t = template_of(edits_[i]);
    switch (command_of(edits_[i])) {
      case kFull:
        EXPECT_EQ(answer, expected);
        taught.insert(t);
        refused_edits.erase(t);
        break;
      case kEdit:
        if (taught.contains({t.first, static_cast<std::uint8_t>(edits_[i][kBodyAt])})) {
          EXPECT_EQ(answer, expected);
          taught.insert(t);
          refused_edits.erase(t);
        } else {
          EXPECT_EQ(answer, kApplyFailed);
          ++edits_refused;
          taught.erase(t);
          refused_edits.insert(t);
        }
        break;
      case kHeart:
      case kDiff:
        if (taught.contains(t)) {
          EXPECT_EQ(answer, expected);
        } else {
          EXPECT_EQ(answer, kApplyFailed);
          later_refused += refused_edits.contains(t);
        }
        break;
      default:
        ADD_FAILURE() << "command " << int{command_of(edits_[i])};
    }
  }
  EXPECT_GT(edits_refused, 0u);
  EXPECT_GT(later_refused, 0u) << "a template whose edit was refused sends again";
}

// With state checks, packets lost on the way (seeded) leave the receiver refusing what it
// cannot rebuild as the sender meant it: each answer is the lossless receiver's fact or a
// refusal, never another fact.
// Only with checks: without them a lost difference leaves stale values, by design.
class CheckedEditRoad : public EditRoad {};

TEST_P(CheckedEditRoad, LostPacketsNeverGiveAWrongFact) {
  const std::uint64_t seed = kSeed + 1;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::uint64_t steady_rx = fresh_ctx(), lossy_rx = fresh_ctx();
  std::size_t lost = 0, refused = 0, edit_facts = 0;
  for (std::size_t i = 0; i < edits_.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + to_hex(edits_[i]));
    const std::string expected = receive(steady_rx, edits_[i], true);
    if (random() % 12 == 0) {
      ++lost;
      continue;
    }
    const std::string answer = receive(lossy_rx, edits_[i], true);
    if (is_fact(answer)) {
      EXPECT_EQ(answer, expected);
      edit_facts += command_of(edits_[i]) == kEdit;
    } else {
      ++refused;
      EXPECT_TRUE(answer == kApplyFailed || answer.ends_with(R"(,"error":"state_mismatch"})")) << answer;
    }
  }
  EXPECT_GT(lost, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(edit_facts, 0u);
}

const RoadCase kRun{"run", Road::run, false}, kRunChecked{"run_checked", Road::run, true},
    kBatch{"batch", Road::batch, false}, kBatchChecked{"batch_checked", Road::batch, true};
const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Roads, EditRoad, ::testing::Values(kRun, kRunChecked, kBatch, kBatchChecked), kCaseName);
INSTANTIATE_TEST_SUITE_P(Roads, CheckedEditRoad, ::testing::Values(kRunChecked, kBatchChecked), kCaseName);

}  // namespace
}  // namespace requests
