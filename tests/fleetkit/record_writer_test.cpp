// The one record writer: the example fact record the public header documents (read from
// the header, so the documentation and the writer cannot drift apart), records checked
// field by field, and hex texts read back.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "fleetkit/hex.h"
#include "fleetkit/record_writer.h"

namespace fleetkit {
namespace {

using namespace std::string_literals;

// The hex lines under "example fact record of N bytes:" in the header's comment, and N.
std::pair<std::string, std::size_t> documented_example() {
  std::ifstream in(VM_PUBLIC_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  std::smatch intro;
  if (!std::regex_search(header, intro, std::regex(R"(example fact record of (\d+) bytes:\n)"))) return {"", 0};
  std::string digits;
  const std::regex hex_line(R"(^ \*   ([0-9A-F ]+)\n)");
  std::smatch line;
  for (auto at = intro.suffix().first; std::regex_search(at, header.cend(), line, hex_line,
                                                         std::regex_constants::match_continuous);
       at = line.suffix().first)
    digits += line[1].str();
  return {hex(digits), std::stoul(intro[1].str())};
}

TEST(RecordWriter, WritesTheHeadersExampleFactRecord) {
  Fact fact;
  fact.id = "n7";
  fact.s = "ok";
  fact.timestamp = 1700000000;
  fact.readings = {{"t", "ok", 21.5, "C"}};
  fact.msg = "hi";
  const auto [documented, size] = documented_example();
  ASSERT_EQ(documented.size(), size) << "the header's example lost bytes";
  EXPECT_EQ(to_hex(fact_record(fact)), to_hex(documented));
}

TEST(RecordWriter, FactRecordFieldByField) {
  Fact fact;
  fact.id = "n";
  fact.s = "ok";
  fact.timestamp = 1.0;
  fact.readings.push_back({"t", "", -2.0, "C"});
  fact.url = "u";
  fact.aid = 7;  // not part of the record
  const std::string expected = "\0\0\0\x01n"s                   // id
                               "\0\0\0\x02ok"s                  // s
                               "\x3f\xf0\0\0\0\0\0\0"s          // timestamp 1.0
                               "\0\0\0\x01"s                    // one reading
                               "\0\0\0\x01t"s "\0\0\0\0"s       // reading id, empty state
                               "\xc0\0\0\0\0\0\0\0"s            // v -2.0
                               "\0\0\0\x01" "C"s               // u
                               "\xff\xff\xff\xff"s              // no geohash
                               "\0\0\0\x01u"s                   // url
                               "\xff\xff\xff\xff"s;             // no msg
  EXPECT_EQ(fact_record(fact), expected);
}

TEST(RecordWriter, ConfigRecordSmallestAndWithPairs) {
  EXPECT_EQ(config_record({0, 0, {}, {}}), std::string(13, '\0'));
  const CompressorSettings s{2, 1, {{"KM", "a"}}, {{"ok", "0"}}};
  EXPECT_EQ(config_record(s), "\0\0\0\x02\x01"s
                              "\0\0\0\x01" "\0\0\0\x02KM" "\0\0\0\x01" "a"s
                              "\0\0\0\x01" "\0\0\0\x02ok" "\0\0\0\x01" "0"s);
}

TEST(RecordWriter, RemembersWhereEachTextSits) {
  RecordWriter w;
  w.u8(9).text("ab").optional_text(std::nullopt).text("").u64(1).text("xyz");
  ASSERT_EQ(w.texts.size(), 3u);
  const std::string expected[] = {"ab", "", "xyz"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(w.bytes.substr(w.texts[i].offset, w.texts[i].length), expected[i]) << i;
}

TEST(Hex, EveryByteReadsBackInEitherCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string upper = to_hex(all);
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex(upper), all);
  EXPECT_EQ(hex(lower), all);
  EXPECT_EQ(to_hex("\x3f\x01"), "3F 01");
}

}  // namespace
}  // namespace fleetkit
