// Which keys each context holds, as requests read them without a lock while others change.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "contexts/context_keys.h"

namespace vm {
namespace {

std::shared_ptr<const KeyRing> ring_with_master(std::uint8_t kid) {
  auto ring = std::make_shared<KeyRing>();
  MasterKey master;
  master.fill(kid);
  EXPECT_TRUE(ring->add_master(kid, master));
  return ring;
}

// Context ids of this test alone, far from those of other tests in the process.
constexpr std::uint64_t kFirst = 9'100'000'000;

TEST(ContextKeys, ManyContextsKeepTheirOwnRingsAcrossGrowthRemovalAndReplacement) {
  constexpr std::uint64_t kCount = 1000;  // many times the first table's slots
  std::vector<std::shared_ptr<const KeyRing>> rings;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    rings.push_back(ring_with_master(static_cast<std::uint8_t>(i)));
    set_context_keys(kFirst + i, rings.back());
  }
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(context_keys(kFirst + i), rings[i].get()) << i;
  EXPECT_EQ(context_keys(kFirst + kCount), nullptr);

  for (std::uint64_t i = 0; i < kCount; i += 2) set_context_keys(kFirst + i, nullptr);
  const auto replacement = ring_with_master(7);
  set_context_keys(kFirst + 1, replacement);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const KeyRing* expected = i % 2 == 0 ? nullptr : i == 1 ? replacement.get() : rings[i].get();
    ASSERT_EQ(context_keys(kFirst + i), expected) << i;
  }
  set_context_keys(kFirst + 2, rings[2]);  // a removed context takes keys again
  EXPECT_EQ(context_keys(kFirst + 2), rings[2].get());
}

TEST(ContextKeys, AnEmptyRingTakesKeysAwayAndContextZeroIsContextOne) {
  set_context_keys(1, ring_with_master(1));
  EXPECT_EQ(context_keys(0), context_keys(1));
  EXPECT_NE(context_keys(0), nullptr);
  set_context_keys(0, std::make_shared<KeyRing>());
  EXPECT_EQ(context_keys(1), nullptr);
}

// Readers see, for each context, either no ring or the one ring it was ever given, while a
// writer adds contexts through several growths (run under the thread sanitizer in CI).
TEST(ContextKeys, ReadersWhileTheTableGrows) {
  constexpr std::uint64_t kBase = kFirst + 10'000, kCount = 2000;
  std::vector<std::shared_ptr<const KeyRing>> rings;
  for (std::uint64_t i = 0; i < kCount; ++i) rings.push_back(ring_with_master(static_cast<std::uint8_t>(i)));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (std::uint64_t i = 0; i < kCount; i += 7) {
        const KeyRing* seen = context_keys(kBase + i);
        if (seen != nullptr && seen != rings[i].get()) wrong.fetch_add(1);
      }
    }
  });
  for (std::uint64_t i = 0; i < kCount; ++i) set_context_keys(kBase + i, rings[i]);
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(context_keys(kBase + i), rings[i].get()) << i;
}

}  // namespace
}  // namespace vm
