/*
 * Tests a device's template numbering and learning. assign_tid hands out numbers from next_tid and
 * returns a known signature's own number, and learn_template binds a number to a signature and
 * values as a full packet does. raise_next_tid and seed_device move the counter, and note_recent
 * keeps the short list of recent numbers. Each device keeps sig_to_tid and its template records in
 * step, so the tests check both sides whenever a number or a signature changes hands. Counters
 * stop at 0xFFFFFFFF instead of wrapping.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template_lookup.h"
#include "fusion/template_model.h"

namespace vm {
namespace {

constexpr std::uint32_t kMax = 0xFFFFFFFF;

// On a miss it fails the expectation and returns number 0, so the calling test keeps running and
// reports the mismatch.
TemplateId tid_of(const DeviceTemplates& d, std::string_view sig) {
  const auto it = d.sig_to_tid.find(sig);
  EXPECT_NE(it, d.sig_to_tid.end()) << "no template for " << sig;
  return it == d.sig_to_tid.end() ? TemplateId{0} : it->second;
}

TEST(TemplateNumbering, NewDevicesCountFrom24AndKnownSignaturesKeepTheirNumber) {
  TemplateRegistry registry;
  EXPECT_EQ(find_device(registry, DeviceId{5}), nullptr);
  DeviceTemplates& d = device_for(registry, DeviceId{5});
  EXPECT_EQ(d.next_tid, 24u);
  // A second device_for for the same device returns the same object rather than a new one counting
  // from 24 again.
  EXPECT_EQ(&device_for(registry, DeviceId{5}), &d);

  static const struct { std::string_view sig; std::uint32_t tid; bool is_new; } kSteps[] = {
      {"a.{TS}|\x01|", 24, true},
      {"a.{TS}|\x02|", 25, true},   // differs in one byte: another template
      {"a.{TS}|\x01|", 24, false},
      {std::string_view("a.{TS}|\0|", 9), 26, true},  // embedded NUL is an ordinary byte
      {"a.{TS}|\xff|", 27, true},
      {"a.{TS}|\x02|", 25, false},
  };
  for (const auto& s : kSteps) {
    const AssignedTemplate t = assign_tid(d, s.sig);
    EXPECT_EQ(raw(t.tid), s.tid) << s.sig;
    EXPECT_EQ(t.is_new, s.is_new) << s.sig;
    EXPECT_EQ(signature_of(d, t.tid), s.sig);
  }
  // Four new signatures from 24 leave the counter at 28. The repeats took no number.
  EXPECT_EQ(d.next_tid, 28u);
  EXPECT_TRUE(all_values(d).empty()) << "numbering stores no values";
}

TEST(TemplateNumbering, SaturatedCounterHandsOverTheLastNumberAndForgetsItsOwner) {
  DeviceTemplates d;
  d.next_tid = kMax - 1;
  EXPECT_EQ(raw(assign_tid(d, "A").tid), kMax - 1);
  EXPECT_EQ(raw(assign_tid(d, "B").tid), kMax);
  // B took the last number, and next_tid stays at kMax instead of becoming kMax + 1, which would
  // wrap to 0.
  EXPECT_EQ(d.next_tid, kMax);
  const AssignedTemplate c = assign_tid(d, "C");
  // With the counter stuck, each further new signature takes kMax again, and its previous owner B
  // loses its binding.
  EXPECT_EQ(raw(c.tid), kMax);
  EXPECT_TRUE(c.is_new);
  EXPECT_EQ(d.next_tid, kMax) << "saturates, never wraps to 0";
  EXPECT_EQ(signature_of(d, TemplateId{kMax}), "C");
  // B no longer names a template of its own: it must come back as new, not as C's number.
  EXPECT_FALSE(d.sig_to_tid.contains("B"));
  EXPECT_TRUE(assign_tid(d, "B").is_new);
  EXPECT_FALSE(d.sig_to_tid.contains("C"));
  // Only the owner of kMax is displaced. A keeps kMax - 1.
  EXPECT_EQ(raw(tid_of(d, "A")), kMax - 1);
}

TEST(LearnTemplate, ReplacesAndRaisesNextTid) {
  // Provenance: the learning rules for full packets, next_tid = max(next_tid, tid + 1).
  static const struct { std::uint32_t learnt; std::uint32_t next_before, next_after; } kCases[] = {
      {40, 24, 41}, {10, 24, 24}, {23, 24, 24}, {24, 24, 25}, {kMax, 24, kMax}, {kMax - 1, 24, kMax},
  };
  // Worked case: learning kMax - 1 gives kMax - 1 + 1 = kMax. Learning kMax stays at kMax, and
  // learning 10 or 23 leaves 24 as it was.
  for (const auto& c : kCases) {
    DeviceTemplates d;
    d.next_tid = c.next_before;
    learn_template(d, TemplateId{c.learnt}, "s", {"v"});
    raise_next_tid(d, TemplateId{c.learnt});
    EXPECT_EQ(d.next_tid, c.next_after) << c.learnt;
    EXPECT_EQ(raw(tid_of(d, "s")), c.learnt);
    EXPECT_EQ(values_of(d, TemplateId{c.learnt}), std::vector<std::string>{"v"});
  }
}

TEST(LearnTemplate, ASignatureMovedToAnotherNumberKeepsItsOldEntries) {
  DeviceTemplates d;
  learn_template(d, TemplateId{30}, "A", {"1"});
  learn_template(d, TemplateId{31}, "A", {"2"});
  // The latest learning wins: A now maps to 31, yet record 30 still carries A and its values until
  // something replaces it.
  EXPECT_EQ(raw(tid_of(d, "A")), 31u);
  EXPECT_EQ(signature_of(d, TemplateId{30}), "A");
  EXPECT_EQ(values_of(d, TemplateId{30}), std::vector<std::string>{"1"});
  // Template 30 now goes to B; A still points at 31 and must stay there.
  learn_template(d, TemplateId{30}, "B", {"3"});
  // Replacing record 30 removes a sig_to_tid entry only when it still points at 30. A points at
  // 31, so it stays.
  EXPECT_EQ(raw(tid_of(d, "A")), 31u);
  EXPECT_EQ(raw(tid_of(d, "B")), 30u);
}

TEST(LearnTemplate, ASignatureWhoseNumberIsTakenOverIsForgotten) {
  // Left in place, A would map to template 30, whose signature and values are now B's.
  DeviceTemplates d;
  learn_template(d, TemplateId{30}, "A", {"1"});
  learn_template(d, TemplateId{30}, "B", {"2"});
  EXPECT_FALSE(d.sig_to_tid.contains("A"));
  EXPECT_EQ(signature_of(d, TemplateId{30}), "B");
  EXPECT_EQ(values_of(d, TemplateId{30}), std::vector<std::string>{"2"});
  // A leaves no stale entry: only B's mapping remains.
  EXPECT_EQ(d.sig_to_tid.size(), 1u);
}

// assign_tid remembers the last signature it met; every way a signature can lose or
// change its number must show in the next assign_tid of that signature.
TEST(TemplateNumbering, TheLastSignatureMetFollowsEveryRebinding) {
  DeviceTemplates d;
  EXPECT_EQ(raw(assign_tid(d, "A").tid), 24u);
  // Learning B over a number that A got from assign_tid must undo A's binding; otherwise
  // assign_tid would hand A the number 24 with B's content.
  learn_template(d, TemplateId{24}, "B", {"1"});  // 24 now belongs to B; A is forgotten
  const AssignedTemplate a = assign_tid(d, "A");
  EXPECT_TRUE(a.is_new);
  EXPECT_EQ(raw(a.tid), 25u);
  learn_template(d, TemplateId{40}, "A", {"2"});  // A moves to 40
  EXPECT_EQ(raw(assign_tid(d, "A").tid), 40u);
  EXPECT_FALSE(assign_tid(d, "A").is_new);

  DeviceTemplates s;
  s.next_tid = kMax;
  EXPECT_EQ(raw(assign_tid(s, "X").tid), kMax);
  EXPECT_EQ(raw(assign_tid(s, "Y").tid), kMax);  // takes X's number
  // After Y takes the saturated number, X must come back as new even though X was the signature
  // assign_tid met last before Y.
  EXPECT_TRUE(assign_tid(s, "X").is_new);
}

TEST(LearnTemplate, FromViewsReplacesTheValuesWholeLikeTheCopyingForm) {
  DeviceTemplates by_views, by_copies;
  // The sequence shrinks and grows the value list, including to empty, so leftover values from a
  // longer earlier list would show as a difference.
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"1", "22", std::string(40, 'x')}, {"y"}, {}, {"a", "b"}}) {
    const std::vector<std::string_view> views(values.begin(), values.end());
    learn_template_from_views(by_views, TemplateId{30}, "S", views);
    learn_template(by_copies, TemplateId{30}, "S", values);
    EXPECT_EQ(all_values(by_views), all_values(by_copies));
  }
  learn_template_from_views(by_views, TemplateId{30}, "T", std::vector<std::string_view>{"z"});
  EXPECT_FALSE(by_views.sig_to_tid.contains("S"));
  EXPECT_EQ(raw(tid_of(by_views, "T")), 30u);
}

TEST(SeedDevice, NextTidAndReplacement) {
  static const struct {
    const char* note;
    std::vector<std::uint32_t> tids;
    std::uint32_t next_tid;
  } kCases[] = {
      {"empty list: no floor of 24", {}, 1},
      {"largest tid + 1, in any order", {30, 26}, 31},
      {"below 24 is kept", {3}, 4},
      {"saturates", {kMax}, kMax},
      {"zero", {0}, 1},
  };
  // Unlike device_for, seeding has no floor of 24: next_tid is the largest seeded number + 1, or 1
  // for an empty seed, and it stops at kMax.
  for (const auto& c : kCases) {
    TemplateRegistry registry;
    std::vector<SeedEntry> entries;
    for (std::uint32_t t : c.tids) entries.push_back({TemplateId{t}, "sig" + std::to_string(t), {"v"}});
    seed_device(registry, DeviceId{7}, entries);
    const DeviceTemplates* d = find_device(registry, DeviceId{7});
    ASSERT_NE(d, nullptr) << c.note;
    EXPECT_EQ(d->next_tid, c.next_tid) << c.note;
    EXPECT_EQ(d->templates.size(), c.tids.size()) << c.note;
  }
}

TEST(SeedDevice, EmptySeedDiscardsTheDeviceAndNumbersFromOne) {
  TemplateRegistry registry;
  assign_tid(device_for(registry, DeviceId{7}), "old");
  // An empty seed replaces the device, so "old" is gone and numbering restarts at 1.
  seed_device(registry, DeviceId{7}, {});
  DeviceTemplates& d = device_for(registry, DeviceId{7});
  EXPECT_TRUE(d.sig_to_tid.empty());
  EXPECT_TRUE(d.templates.empty());
  EXPECT_EQ(raw(assign_tid(d, "new").tid), 1u);
}

TEST(SeedDevice, LaterEntriesReplaceEarlierOnes) {
  const DeviceTemplates d = seeded_device({
      {TemplateId{30}, "A", {"a"}},
      {TemplateId{30}, "B", {"b"}},       // same tid: B replaces A entirely
      {TemplateId{26}, "C", {"c1"}},
      {TemplateId{27}, "C", {"c2"}},      // same sig: C moves to 27
  });
  EXPECT_FALSE(d.sig_to_tid.contains("A"));
  EXPECT_EQ(signature_of(d, TemplateId{30}), "B");
  EXPECT_EQ(values_of(d, TemplateId{30}), std::vector<std::string>{"b"});
  EXPECT_EQ(raw(d.sig_to_tid.find(std::string_view("C"))->second), 27u);
  // The largest seeded number is 30, so the counter is 31, whatever later entries replaced.
  EXPECT_EQ(d.next_tid, 31u);
}

}  // namespace
}  // namespace vm

namespace vm {
namespace {

TEST(RecentTemplates, NewestFirstEachOnceAtMostFive) {
  DeviceTemplates device;
  // The list is capped at five, newest first, and noting a number again moves it to the front.
  // Before the last note it reads 29, 28, 27, 26, 24, with 25 pushed out when 29 arrived. The
  // final 26 then moves to the front.
  for (std::uint32_t tid : {24, 25, 24, 26, 27, 28, 29, 26}) note_recent(device, TemplateId{tid});
  ASSERT_EQ(device.recent_count, 5u);
  std::vector<std::uint32_t> got;
  for (TemplateId tid : device.recent) got.push_back(raw(tid));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{26, 29, 28, 27, 24}));
}

}  // namespace
}  // namespace vm
