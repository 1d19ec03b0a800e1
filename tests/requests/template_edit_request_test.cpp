// Template edits through the run request: the documented example byte for byte, what a
// receiver of the published packets makes of the command, and the packets that must still
// travel whole when edits are asked for.
#include <gtest/gtest.h>

#include <string>

#include "request_support.h"

namespace {

using namespace requests;

std::uint64_t fresh_context() {
  static std::uint64_t next = 7'300'000'000;
  return next++;
}

const std::string kFirst = "305419896;node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|";
const std::string kMoved = "305419896;node7.1.AYvP5Wvo|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruzq|";

RunRequest with_edits(std::uint64_t ctx, std::string text, bool state_check = false, std::string root = {}) {
  RunRequest r(ctx, std::move(text), {}, std::nullopt, std::move(root));
  r.template_edits = true;
  r.state_check = state_check;
  return r;
}

TEST(TemplateEditRequest, WorkedExampleOfTheProtocolPage) {
  static const struct {
    bool state_check;
    const char* packet;
  } kCases[] = {
      {false, "ED 01 12 34 56 78 19 01 8B CF E5 6B E8 18 01 26 02 02 7A 71 02 02 79 51 83 0E B6"},
      {true, "ED 01 12 34 56 78 19 01 8B CF E5 6B E8 18 01 26 02 02 7A 71 02 02 79 51 78 50 C2"},
  };
  for (const auto& c : kCases) {
    const std::uint64_t sender = fresh_context(), receiver = fresh_context();
    const std::string full = run(with_edits(sender, kFirst, c.state_check));
    ASSERT_EQ(full.size(), 88u);
    const std::string edit = run(with_edits(sender, kMoved, c.state_check));
    EXPECT_EQ(to_hex(edit), c.packet);

    ASSERT_EQ(call(vm_fusion_decompress_json_v1, decompress_json(receiver, full, {}, c.state_check)).bytes.find("error"),
              std::string::npos);
    EXPECT_EQ(call(vm_fusion_decompress_json_v1, decompress_json(receiver, edit, {}, c.state_check)).bytes,
              R"({"__packet_meta__":{"base_cmd":237,"cmd":237,"crc16_ok":true,"secure":false,"source_aid":305419896,)"
              R"("tid":25,"timestamp_raw":1700000001000},"geohash":"u4pruzq","id":"node7","s":"1","s1_id":"t1",)"
              R"("s1_s":"0","s1_u":"c1","s1_v":0.216,"s2_id":"h","s2_s":"0","s2_u":"m/s2","s2_v":10.0,"s3_id":"d",)"
              R"("s3_s":"0","s3_u":"1,km","s3_v":-0.0012,"t_raw":1700000001000})");
    // The same fact sent whole answers the same members.
    const std::string whole = run(RunRequest(fresh_context(), kMoved));
    const std::string whole_answer = decompress(fresh_context(), whole);
    const std::string edit_answer = decompress(receiver, edit);
    EXPECT_EQ(whole_answer.substr(whole_answer.find("},")), edit_answer.substr(edit_answer.find("},")));
  }
}

TEST(TemplateEditRequest, IsNoDataCommandForReceiversOfThePublishedPackets) {
  EXPECT_EQ(vm_cmd_is_data(VM_DATA_EDIT), 0);
  EXPECT_EQ(vm_cmd_normalize_data(VM_DATA_EDIT), VM_DATA_EDIT);
}

TEST(TemplateEditRequest, PacketsThatMustTravelWholeStayWhole) {
  const ScratchRoot root("edit_whole");
  const std::uint64_t sender = fresh_context();
  ASSERT_EQ(run(with_edits(sender, kFirst, false, root.str())).front(), '\x3F');

  RunRequest forced = with_edits(sender, kMoved, false, root.str());
  forced.strategy = "full";
  EXPECT_EQ(run(forced).front(), '\x3F') << "asked whole";

  // A sender restarted on its files cannot know what a receiver holds: the loaded
  // templates are no base until they have been sent again.
  const std::uint64_t restarted = fresh_context();
  const std::string third = "305419896;node7.1.AYvP5WwA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruzr|";
  EXPECT_EQ(run(with_edits(restarted, third, false, root.str())).front(), '\x3F') << "after a restart";
  const std::string fourth = "305419896;node7.1.AYvP5WxA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruzs|";
  EXPECT_EQ(static_cast<unsigned char>(run(with_edits(restarted, fourth, false, root.str())).front()), VM_DATA_EDIT)
      << "once a template went out again, it is a base";

  // An edit whose answer did not fit was never handed out: its template's next packet
  // travels whole, and the new signature after it finds no base in it.
  const std::uint64_t undelivered = fresh_context();
  ASSERT_EQ(run(with_edits(undelivered, kFirst)).front(), '\x3F');
  EXPECT_LT(call(vm_fusion_run_json_v1, with_edits(undelivered, kMoved).json(), 8).result, 0);
  EXPECT_EQ(run(with_edits(undelivered, kMoved)).front(), '\x3F');
}

TEST(TemplateEditRequest, ReceiverWithoutTheBaseRefusesAndForgetsTheNumber) {
  const std::uint64_t sender = fresh_context(), receiver = fresh_context();
  const std::string full = run(with_edits(sender, kFirst));
  const std::string edit = run(with_edits(sender, kMoved));
  const std::string heartbeat = run(with_edits(sender, "305419896;node7.1.AYvP5WwA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruzq|"));
  ASSERT_EQ(static_cast<unsigned char>(heartbeat.front()), 127);

  // The receiver holds another template under 25 (from an earlier life of the device).
  const std::string old = run(RunRequest(fresh_context(), "305419896;old.1.AYvP5WgA|x>0.c:1|"));
  std::string old25 = old;
  old25[6] = 25;
  old25.resize(old25.size() - 2);
  const std::uint16_t crc = crc16(old25);
  old25.push_back(static_cast<char>(crc >> 8));
  old25.push_back(static_cast<char>(crc & 0xFF));
  ASSERT_EQ(decompress(receiver, old25).find("error"), std::string::npos);

  EXPECT_EQ(decompress(receiver, edit).find(R"("error":"fusion_receive_apply_failed")") != std::string::npos, true)
      << "no base 24 here";
  EXPECT_NE(decompress(receiver, heartbeat).find(R"("error":"fusion_receive_apply_failed")"), std::string::npos)
      << "template 25 is no longer the old one";
  ASSERT_EQ(decompress(receiver, full).find("error"), std::string::npos);
  EXPECT_EQ(decompress(receiver, edit).find("error"), std::string::npos) << "with its base, the edit applies";
}

}  // namespace
