// A heartbeat's or diff's answer written from its template's answer layout must be byte
// for byte the answer of the rebuilt text read back (the general road), and the direct
// reader's answer, whenever the layout takes the fact at all; a template whose signature
// or value count changed must not answer from the layout it had before.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fact_maker.h"
#include "fusion/packet_decoder.h"
#include "requests/answer_layout.h"
#include "requests/compact_fact_json.h"
#include "requests/decompress_answer.h"
#include "requests/direct_fact.h"
#include "wire/utf8.h"

namespace vm {
namespace {

constexpr std::string_view kTs = "AYvD-_0A";  // URL-safe Base64 of six bytes

HeaderInfo example_header() {
  HeaderInfo h;
  h.cmd = 170;
  h.base_cmd = 170;
  h.source_aid = 7;
  h.tid = 24;
  h.timestamp_raw = 1700000000000;
  h.crc16_ok = true;
  return h;
}

std::string through_text(std::string_view sig, std::string_view ts, const std::vector<std::string>& values,
                         int precision) {
  std::string rebuilt;
  if (!rebuild_fact(sig, ts, values, rebuilt)) return "not rebuilt";
  std::string_view text = is_valid_utf8(rebuilt) ? std::string_view(rebuilt) : std::string_view();
  if (const std::size_t semicolon = text.find(';'); semicolon != std::string_view::npos)
    text.remove_prefix(semicolon + 1);
  std::string out;
  if (!append_decompress_answer_of_text(text, example_header(), out, precision)) return R"({"error":"invalid_json"})";
  return out;
}

// The layout's answer appended after `before` (as to a caller's buffer that holds text
// already), or nullopt when the layout declines; a decline must leave the buffer alone.
std::optional<std::string> from_layout(TemplateRecord& record, std::string_view ts, int precision) {
  const std::string before = "[prior]";
  std::string out = before;
  if (!append_layout_answer(record, ts, example_header(), precision, out)) {
    EXPECT_EQ(out, before) << "a declined layout appended something";
    return std::nullopt;
  }
  EXPECT_EQ(out.substr(0, before.size()), before);
  return out.substr(before.size());
}

TEST(AnswerLayout, RandomTemplatesAnswerAsTheRebuiltTextAndTheDirectReader) {
  const auto seed = static_cast<std::uint32_t>(std::random_device{}());
  std::printf("answer layout seed %u\n", seed);
  FactMaker make(seed);
  std::size_t taken = 0, tried = 0;
  // A few records for many signatures: a record relearnt with another signature or value
  // count must work its layout out again.
  TemplateRecord records[4];
  for (int round = 0; round < 4000; ++round) {
    const std::string sig = make.signature();
    TemplateRecord& record = records[make.below(std::size(records))];
    record.sig = sig;
    for (int packet = 0; packet < 3; ++packet) {
      record.values = make.values_for(sig);
      static constexpr std::string_view kOddTs[] = {"AY.D-_0A", "AYvD-_0=", "A:>&#__-", "AYvD-_0", "________"};
      const std::string_view ts = make.one_in(6) ? kOddTs[make.below(std::size(kOddTs))] : kTs;
      const int precision = make.one_in(4) ? static_cast<int>(make.below(kMaxPrecision + 1)) : kLibraryPrecision;
      const auto answer = from_layout(record, ts, precision);
      ++tried;
      if (!answer) continue;
      ++taken;
      const auto trace = [&] {
        return "seed " + std::to_string(seed) + " round " + std::to_string(round) + " ts " + std::string(ts) +
               "\nsig: " + testing::PrintToString(sig) + "\nvalues: " + testing::PrintToString(record.values);
      };
      ASSERT_EQ(*answer, through_text(sig, ts, record.values, precision)) << trace();
      thread_local CompactFactMembers members;
      ASSERT_TRUE(direct_fact_members(99, sig, ts, record.values, members))
          << "the layout took a fact the direct reader declines\n" << trace();
      std::string direct;
      append_decompress_answer(members, example_header(), direct, precision);
      ASSERT_EQ(*answer, direct) << trace();
    }
  }
  // The comparison means something only if the layout takes a fair share of the facts
  // (most random signatures hold segments that mix values and text, read per packet).
  EXPECT_GT(taken * 20, tried) << "seed " << seed;
}

TEST(AnswerLayout, FleetTemplatesAreTakenAndWhatCannotBeVouchedForIsDeclined) {
  const std::string fleet_sig = "gw;n1.OK.{TS}|temp" + std::string(kReadingMark) + "|hum" +
                                std::string(kReadingMark) + "|&u4pruyd@" + b64url("door open") + "|";
  const std::vector<std::string> fleet = {"21.C", "5Bf", "3.pct", "-Q2"};
  struct Case {
    const char* what;
    std::string sig;
    std::vector<std::string> values;
    bool taken;
  };
  const Case cases[] = {
      {"the fleet's shape", fleet_sig, fleet, true},
      {"fixed readings among placed ones", "n1.OK.{TS}|a>b.c:5Bf|t" + std::string(kReadingMark) + "|#" +
           b64url("example.org/x"), {"1.C", "2"}, true},
      {"twelve readings, keys out of number order", [] {
         std::string s = "n.s.{TS}";
         for (int i = 0; i < 12; ++i) s += "|r" + std::to_string(i) + std::string(kReadingMark);
         return s;
       }(), std::vector<std::string>(24, "1.x"), true},
      {"a code holding a colon", fleet_sig, {"21.C", "5:f", "3.pct", "-Q2"}, false},
      {"a value with a segment separator", fleet_sig, {"21.C", "5|Bf", "3.pct", "-Q2"}, false},
      {"a value outside ASCII", fleet_sig, {"21.\xC3\xA9", "5Bf", "3.pct", "-Q2"}, false},
      {"a segment mixing values and text", "n1.OK.{TS}|x\x01y>\x01:\x01", {"a", "b.c", "1"}, false},
      {"a value in the msg trailer", "n1.OK.{TS}|t" + std::string(kReadingMark) + "@\x01", {"a.b", "1", "bQ"}, false},
      {"a signature that is not UTF-8", fleet_sig + "\xFF", fleet, false},
      {"more values than slots", "n1.OK.{TS}|t" + std::string(kReadingMark), {"a.b", "1", "2"}, false},
  };
  for (const Case& c : cases) {
    TemplateRecord record;
    record.sig = c.sig;
    record.values = c.values;
    const auto answer = from_layout(record, kTs, kLibraryPrecision);
    EXPECT_EQ(answer.has_value(), c.taken) << c.what;
    if (answer) {
      EXPECT_EQ(*answer, through_text(c.sig, kTs, c.values, kLibraryPrecision)) << c.what;
    }
  }
}

TEST(AnswerLayout, ARelearntTemplateAnswersWithItsNewSignatureAndValueCount) {
  TemplateRecord record;
  const std::string first = "a.OK.{TS}|t" + std::string(kReadingMark);
  const std::string second = "b.OK.{TS}|u" + std::string(kReadingMark) + "|v" + std::string(kReadingMark);
  const struct {
    std::string sig;
    std::vector<std::string> values;
    bool taken;
  } kSteps[] = {{first, {"1.C", "5"}, true},
                {second, {"2.K", "6", "3.K", "7"}, true},
                {first, {"4.C", "8"}, true},
                {first, {"4.C"}, false},  // the reading's code slot stays: read per packet
                {first, {"5.C", "9"}, true}};
  for (const auto& step : kSteps) {
    record.sig = step.sig;
    record.values = step.values;
    const auto answer = from_layout(record, kTs, kLibraryPrecision);
    ASSERT_EQ(answer.has_value(), step.taken) << step.sig << " with " << step.values.size() << " values";
    if (answer) {
      EXPECT_EQ(*answer, through_text(step.sig, kTs, step.values, kLibraryPrecision)) << step.sig;
    }
  }
}

}  // namespace
}  // namespace vm
