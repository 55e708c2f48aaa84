// The persistent map against std::map, with every earlier copy checked to be unchanged, and the
// slot map's generational keys.

#include "scene/persistent_map.hpp"
#include "scene/slot_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace tovana::scene {
namespace {

// Spreads keys well.
struct MixHash {
  std::size_t operator()(std::uint32_t k) const {
    std::uint64_t x = k * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x ^ (x >> 29));
  }
};
// Only eight distinct hashes: deep paths and full-hash collision nodes on every operation.
struct CollidingHash {
  std::size_t operator()(std::uint32_t k) const { return k % 8; }
};
// Hashes that agree in their low bits and differ only near the top, so keys split late.
struct HighBitsHash {
  std::size_t operator()(std::uint32_t k) const { return std::size_t{k % 64} << 58; }
};

template <class Map>
void expect_same(const Map& map, const std::map<std::uint32_t, int>& model) {
  ASSERT_EQ(map.size(), model.size());
  std::map<std::uint32_t, int> seen;
  map.for_each([&](std::uint32_t k, int v) { EXPECT_TRUE(seen.emplace(k, v).second) << k; });
  EXPECT_EQ(seen, model);
  for (const auto& [k, v] : model) {
    const int* found = map.find(k);
    ASSERT_NE(found, nullptr) << k;
    EXPECT_EQ(*found, v);
  }
}

template <class Hash>
void run_differential(std::uint32_t seed, std::uint32_t key_range) {
  using Map = PersistentMap<std::uint32_t, int, Hash>;
  std::mt19937 rng(seed);
  Map map;
  std::map<std::uint32_t, int> model;
  std::vector<std::pair<Map, std::map<std::uint32_t, int>>> copies;

  for (int step = 0; step < 6000; ++step) {
    const std::uint32_t key = rng() % key_range;
    const int value = static_cast<int>(rng() % 1000);
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        const bool added = map.insert_or_assign(key, value);
        EXPECT_EQ(added, model.count(key) == 0);
        model[key] = value;
        break;
      }
      case 3: {
        auto removed = map.erase(key);
        auto it = model.find(key);
        ASSERT_EQ(removed.has_value(), it != model.end());
        if (removed) {
          EXPECT_EQ(*removed, it->second);
          model.erase(it);
        }
        break;
      }
      case 4: {
        int* slot = map.find_mut(key);
        ASSERT_EQ(slot != nullptr, model.count(key) != 0);
        if (slot) {
          *slot = value;
          model[key] = value;
        }
        break;
      }
      case 5: {
        EXPECT_EQ(map.contains(key), model.count(key) != 0);
        break;
      }
    }
    if (step % 97 == 0) copies.emplace_back(map, model);
  }
  expect_same(map, model);
  for (const auto& [copy, snapshot] : copies)
    expect_same(copy, snapshot);

  // Emptying the map leaves every copy as it was, too.
  for (const auto& [k, v] : std::map<std::uint32_t, int>(model)) {
    ASSERT_TRUE(map.erase(k).has_value());
  }
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(0), nullptr);
  for (const auto& [copy, snapshot] : copies)
    expect_same(copy, snapshot);
}

TEST(PersistentMap, MatchesStdMapAndKeepsEveryEarlierCopy) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    run_differential<MixHash>(seed, 3000);
    run_differential<MixHash>(seed, 40);
    run_differential<CollidingHash>(seed, 200);
    run_differential<HighBitsHash>(seed, 500);
  }
}

TEST(PersistentMap, CopyIsSharedUntilWritten) {
  PersistentMap<std::uint32_t, int, MixHash> a;
  for (std::uint32_t k = 0; k < 100; ++k)
    a.insert_or_assign(k, int(k));
  auto b = a;
  EXPECT_TRUE(a.shares_root_with(b));
  // A read through find_mut of an absent key changes nothing.
  EXPECT_EQ(b.find_mut(1000), nullptr);
  EXPECT_TRUE(a.shares_root_with(b));
  EXPECT_FALSE(b.erase(1000).has_value());
  EXPECT_TRUE(a.shares_root_with(b));
  *b.find_mut(7) = -7;
  EXPECT_FALSE(a.shares_root_with(b));
  EXPECT_EQ(*a.find(7), 7);
  EXPECT_EQ(*b.find(7), -7);
}

TEST(SlotMap, OldKeysNeverResolveToNewValues) {
  SlotMap<int> slots;
  const SlotKey a = slots.insert(1);
  const SlotKey b = slots.insert(2);
  const SlotKey c = slots.insert(3);
  EXPECT_EQ(slots.remove(a), 1);
  EXPECT_FALSE(slots.contains(a));
  const SlotKey d = slots.insert(4);
  EXPECT_EQ(d.index, a.index);      // the freed slot is reused ...
  EXPECT_GT(d.version, a.version);  // ... under a newer version
  EXPECT_FALSE(slots.contains(a));
  EXPECT_EQ(slots[b], 2);
  EXPECT_EQ(slots[c], 3);
  EXPECT_EQ(slots[d], 4);
  EXPECT_EQ(slots.size(), 3u);

  // Removing from the middle keeps the other keys pointing at their values.
  EXPECT_EQ(slots.remove(b), 2);
  EXPECT_EQ(slots[c], 3);
  EXPECT_EQ(slots[d], 4);
  int sum = 0;
  slots.for_each([&](SlotKey key, int v) {
    EXPECT_TRUE(slots.contains(key));
    EXPECT_EQ(slots[key], v);
    sum += v;
  });
  EXPECT_EQ(sum, 7);
}

TEST(SlotMapDeathTest, StaleKeyIsAFault) {
  SlotMap<int> slots;
  const SlotKey a = slots.insert(1);
  slots.remove(a);
  EXPECT_DEATH((void)slots[a], "stale local entity key");
}

}  // namespace
}  // namespace tovana::scene
