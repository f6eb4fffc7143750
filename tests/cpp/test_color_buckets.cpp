// Colour buckets (counting sort by colour), level colour buckets of the
// ordered stabilisation, and the height levels they read.
#include "dem/coloring/ColorBuckets.hpp"
#include "dem/coloring/HeightLevels.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using Ranges = std::vector<std::pair<int, int>>;


std::vector<int> toVector(const Vi& v, int n) {
  std::vector<int> out(n);
  for (int i = 0; i < n; ++i) out[i] = v(i);
  return out;
}

using gralon::test::makeView;
using gralon::test::manifold;

struct Buckets {
  std::vector<int> offsets{-1, -1};  // stale contents the call must replace
  Vi items;
  Vi cursor;
};

Buckets bucket(const std::vector<int>& colours, int nColors, int rows) {
  Buckets b;
  b.items = Vi("velPerm", rows);
  b.cursor = Vi("bucketCursor", 64);
  Kokkos::deep_copy(b.items, -9);
  Kokkos::deep_copy(b.cursor, -9);
  buildColorBucketsKokkos(makeView(colours), static_cast<int>(colours.size()), nColors, b.items, b.cursor, b.offsets);
  return b;
}

}  // namespace

TEST(ColorBuckets, ExampleGroupsByColour) {
  const Buckets b = bucket({1, -1, 0, 1, -2}, 2, 5);
  EXPECT_EQ(b.offsets, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(b.items(0), 2);
  EXPECT_EQ(b.items(1), 0);
  EXPECT_EQ(b.items(2), 3);
  EXPECT_EQ(b.items(3), -9);
  EXPECT_EQ(b.cursor(0), 1);
  EXPECT_EQ(b.cursor(1), 3);
  EXPECT_EQ(b.cursor(2), -9);
}

TEST(ColorBuckets, NoColoursOrNoItems) {
  for (const int nColors : {0, -1, -64}) {
    const Buckets b = bucket({0, 1}, nColors, 2);
    EXPECT_EQ(b.offsets, (std::vector<int>{0}));
    EXPECT_EQ(toVector(b.items, 2), (std::vector<int>{-9, -9}));
    EXPECT_EQ(b.cursor(0), -9);
  }
  const Buckets b = bucket({}, 3, 2);
  EXPECT_EQ(b.offsets, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(toVector(b.items, 2), (std::vector<int>{-9, -9}));
  EXPECT_EQ(b.cursor(0), -9);
}

// Many items over all 64 colours and the negative codes: every coloured item
// lands exactly once in its colour's range, in ascending order, the offsets
// are the counts' prefix sums, and the cursor ends at each bucket's end.
TEST(ColorBuckets, EveryItemOnceInItsColour) {
  std::mt19937 rng(2);
  for (const int nColors : {1, 7, 64}) {
    SCOPED_TRACE(nColors);
    const int n = 100000;
    std::vector<int> colours(n);
    std::vector<int> count(nColors, 0);
    for (int& c : colours) {
      c = static_cast<int>(rng() % (nColors + 3)) - 3;
      if (c >= 0) ++count[c];
    }
    const Buckets b = bucket(colours, nColors, n);
    ASSERT_EQ(b.offsets.size(), static_cast<std::size_t>(nColors) + 1);
    int running = 0;
    for (int c = 0; c < nColors; ++c) {
      EXPECT_EQ(b.offsets[c], running);
      running += count[c];
      EXPECT_EQ(b.cursor(c), running);
    }
    EXPECT_EQ(b.offsets[nColors], running);
    std::vector<int> seen(n, 0);
    for (int c = 0; c < nColors; ++c)
      for (int j = b.offsets[c]; j < b.offsets[c + 1]; ++j) {
        const int i = b.items(j);
        ASSERT_GE(i, 0);
        ASSERT_LT(i, n);
        ASSERT_EQ(colours[i], c);
        if (j > b.offsets[c]) ASSERT_LT(b.items(j - 1), i);
        ++seen[i];
      }
    for (int i = 0; i < n; ++i) ASSERT_EQ(seen[i], colours[i] >= 0 ? 1 : 0) << i;
  }
}

TEST(LevelBuckets, LevelKeys) {
  // Bodies 0..3 with levels 2, 7, 4000, 0; slot 4 is an image of body 1.
  const auto map = makeView<int>({0, 1, 2, 3, 1});
  const auto levels = makeView<int>({2, 7, 4000, 0});
  const std::vector<ManifoldC> list = {
      manifold(0, 1),     // colour 5, levels 2 and 7 -> 5 + 64 * 2
      manifold(2, -1),    // boundary, colour 0, level 4000 capped at 1023
      manifold(0, 1, 0),  // no contact points
      manifold(3, 4),     // colour -1
      manifold(2, 4),     // the image's level is body 1's: 7
      manifold(2, 3),     // colour 63, level 0
  };
  const std::vector<int> colours = {5, 0, 4, -1, 1, 63};
  Vi keys("levelKey", 6), perm("levelPerm", 6);
  Ranges ranges{{9, 9}};
  buildLevelColorBucketsKokkos(makeView(list), 6, map, makeView(colours), levels, keys, perm, ranges);
  const std::vector<int> want = {133, 65472, 2147483647, 2147483647, 1 + 64 * 7, 63};
  std::vector<int> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(toVector(keys, 6), sorted);
  std::vector<int> order = toVector(perm, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(want[order[i]], sorted[i]) << i;
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ranges, (Ranges{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
}

TEST(LevelBuckets, RangesOverSortedKeys) {
  // Each manifold is the boundary manifold of a body of its own, so its key is
  // colour + 64 x that body's level; no points gives the no-level key.
  struct Entry {
    int colour, level, points;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Ranges ranges;
  };
  const std::vector<Case> cases = {
      {"keys 3, 3, 64, none", {{0, 1, 1}, {3, 0, 0}, {3, 0, 1}, {3, 0, 1}}, {{0, 2}, {2, 3}}},
      {"no keyed manifold", {{0, 0, 0}, {2, 5, 0}}, {}},
      {"one run", {{5, 0, 1}, {5, 0, 1}}, {{0, 2}}},
      {"no manifolds", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.entries.size());
    std::vector<ManifoldC> list;
    std::vector<int> colours, levels, map;
    for (int i = 0; i < n; ++i) {
      list.push_back(manifold(i, -1, c.entries[i].points));
      colours.push_back(c.entries[i].colour);
      levels.push_back(c.entries[i].level);
      map.push_back(i);
    }
    Vi keys("levelKey", n + 1), perm("levelPerm", n + 1);
    Ranges ranges{{9, 9}};
    buildLevelColorBucketsKokkos(makeView(list), n, makeView(map), makeView(colours), makeView(levels), keys, perm,
                                 ranges);
    EXPECT_EQ(ranges, c.ranges);
  }
}

// A large random set: ranges cover exactly the keyed manifolds, each range
// holds one key, and keys ascend.
TEST(LevelBuckets, RandomManifoldsFormAscendingRuns) {
  std::mt19937 rng(12);
  const int bodies = 3000, n = 20000;
  std::vector<int> map(bodies), level(bodies);
  for (int i = 0; i < bodies; ++i) map[i] = i, level[i] = static_cast<int>(rng() % 1500);
  std::vector<ManifoldC> list;
  std::vector<int> colours;
  int keyed = 0;
  for (int i = 0; i < n; ++i) {
    const int a = static_cast<int>(rng() % bodies);
    const int b = rng() % 5 == 0 ? -1 : static_cast<int>(rng() % bodies);
    const int count = rng() % 10 == 0 ? 0 : 1;
    const int colour = static_cast<int>(rng() % 66) - 2;
    list.push_back(manifold(a, b, count));
    colours.push_back(colour);
    if (count > 0 && colour >= 0) ++keyed;
  }
  Vi keys("levelKey", n), perm("levelPerm", n);
  Ranges ranges;
  buildLevelColorBucketsKokkos(makeView(list), n, makeView(map), makeView(colours), makeView(level), keys, perm,
                               ranges);
  int covered = 0, previousKey = -1;
  for (const auto& [begin, end] : ranges) {
    ASSERT_EQ(begin, covered);
    ASSERT_LT(begin, end);
    const int k = keys(begin);
    ASSERT_GT(k, previousKey);
    previousKey = k;
    for (int j = begin; j < end; ++j) {
      ASSERT_EQ(keys(j), k);
      const ManifoldC& m = list[perm(j)];
      int L = level[m.bodyA];
      if (m.bodyB >= 0) L = std::min(L, level[m.bodyB]);
      ASSERT_EQ(k, colours[perm(j)] + 64 * std::min(L, 1023));
    }
    covered = end;
  }
  EXPECT_EQ(covered, keyed);
  for (int j = covered; j < n; ++j) ASSERT_EQ(keys(j), 2147483647);
}

TEST(HeightLevels, StacksRestOnTheBoundaries) {
  // Gravity along -z. Bodies: 0 on the floor, 1 on 0, 2 on 1 (slightly
  // tilted); 3 beside 0 (horizontal contact only); 4 against a side wall;
  // 5 floating on nothing; 6 rests on slot 8, an image of body 1, placed
  // above the image but level with body 1 itself; 7 is unused.
  const int slots = 9;
  V3 pos("posPred", slots);
  const float p[slots][3] = {{0, 0, 0}, {0, 0, 1}, {0.2f, 0, 2}, {1, 0, 0}, {9, 9, 0},
                             {5, 5, 5}, {10, 0, 2}, {0, 0, 0}, {10, 0, 1}};
  for (int i = 0; i < slots; ++i)
    for (int d = 0; d < 3; ++d) pos(i, d) = p[i][d];
  const auto map = makeView<int>({0, 1, 2, 3, 4, 5, 6, 7, 1});
  const std::vector<ManifoldC> list = {
      manifold(2, 1), manifold(0, -1), manifold(1, 0), manifold(0, 3),
      manifold(4, -1), manifold(6, 8), manifold(5, 3, 0),  // no points: ignored
  };
  Vi levels("heightLevel", 8);
  Kokkos::deep_copy(levels, -5);
  computeHeightLevelsKokkos(makeView(list), static_cast<int>(list.size()), map, pos, F3{0.f, 0.f, -1.f}, levels,
                            7);
  EXPECT_EQ(toVector(levels, 8), (std::vector<int>{0, 1, 2, unreachedHeight, 0, unreachedHeight, 2, -5}));

  // No manifolds: every slot unreached.
  computeHeightLevelsKokkos(makeView(list), 0, map, pos, F3{0.f, 0.f, -1.f}, levels, 7);
  EXPECT_EQ(toVector(levels, 7), std::vector<int>(7, unreachedHeight));
}

TEST(HeightLevels, VerticalOrderThreshold) {
  const F3 down{0.f, -1.f, 0.f};
  const float origin[3] = {0, 0, 0};
  // 0.3 |p| is the limit on the vertical component: 72.5 degrees from vertical.
  const float steep[3] = {0.9f, 0.31f, 0};
  const float flat[3] = {0.9f, 0.27f, 0};
  const float under[3] = {0, -1, 0};
  EXPECT_EQ(verticalOrder(steep, origin, down), 1);
  EXPECT_EQ(verticalOrder(origin, steep, down), -1);
  EXPECT_EQ(verticalOrder(flat, origin, down), 0);
  EXPECT_EQ(verticalOrder(under, origin, down), -1);
  EXPECT_EQ(verticalOrder(origin, origin, down), 0);
}

// The ordered stabilisation's sequence: height levels, then level buckets by
// (level, colour), lowest level first.
TEST(LevelBuckets, StackSortsBottomUp) {
  V3 pos("posPred", 3);
  for (int i = 0; i < 3; ++i) pos(i, 2) = static_cast<float>(i);
  const std::vector<ManifoldC> list = {manifold(1, 2), manifold(0, -1), manifold(0, 1)};
  const auto map = makeView<int>({0, 1, 2});
  Vi levels("heightLevel", 3);
  computeHeightLevelsKokkos(makeView(list), 3, map, pos, F3{0.f, 0.f, -1.f}, levels, 3);
  Vi keys("levelKey", 3), perm("levelPerm", 3);
  Ranges ranges;
  buildLevelColorBucketsKokkos(makeView(list), 3, map, makeView<int>({0, 0, 1}), levels, keys, perm, ranges);
  EXPECT_EQ(toVector(perm, 3), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(toVector(keys, 3), (std::vector<int>{0, 1, 64}));
  EXPECT_EQ(ranges, (Ranges{{0, 1}, {1, 2}, {2, 3}}));
}
