/*
 * Checks how packed per-manifold colours are sorted into per-level buckets. Each test packs one
 * six-bit colour per level into a word, runs buildCoarseBucketsKokkos on a hierarchy carrying
 * little more than colour counts, and reads back the item array and the offsets. Level L's items
 * start at L times the manifold count, and its offsets count from that start.
 */
#include "dem/multilevel/CoarseBuckets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

using namespace gralon::dem;

namespace {

ContactHierarchy levelsWithColours(const std::vector<int>& colours) {
  ContactHierarchy h;
  h.numLevels = static_cast<int>(colours.size());
  h.levelColorCount = colours;
  h.levelNodeCount.assign(colours.size(), 1);
  h.levelNodeOffset.assign(colours.size(), 0);
  h.levelParentOffset.assign(colours.size(), 0);
  return h;
}

// A packed word holding the given fields of levels 1, 2, ...; 63 elsewhere.
std::int64_t word(const std::vector<int>& fields) {
  // Starting from all ones makes every unlisted level read 63; each field must be cleared before
  // the OR, or its old ones would survive.
  std::uint64_t w = ~std::uint64_t(0);
  for (std::size_t L = 0; L < fields.size(); ++L)
    w = (w & ~(std::uint64_t(63) << (6 * L))) | (std::uint64_t(fields[L]) << (6 * L));
  return static_cast<std::int64_t>(w);
}

// Sorting makes the comparison independent of the order of manifolds within a bucket.
std::vector<int> sortedRange(const Vi& items, int from, int to) {
  std::vector<int> v(items.data() + from, items.data() + to);
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(CoarseBuckets, TwoLevelsOfFiveManifolds) {
  // Level 1 colours: 1, 0, none, 1, 0. Level 2 colours: none, 0, 0, none, and
  // manifold 4 holds 1, which is not below level 2's colour count.
  const std::vector<std::vector<int>> fields = {{1, 63}, {0, 0}, {63, 0}, {1, 63}, {0, 1}};
  MlScratch s;
  s.mlColorPacked = Vi64("mlColorPacked", 5);
  for (int m = 0; m < 5; ++m) s.mlColorPacked(m) = word(fields[m]);
  Vi colors("levelKey", 5), items("mlBucketPerm", 10), cursor("bucketCursor", 64);
  // -9 is no manifold index, so entries the call leaves alone stay recognisable.
  Kokkos::deep_copy(items, -9);
  // Stale offsets of the wrong size, which the call must replace.
  std::vector<std::vector<int>> offsets = {{4, 4, 4}};
  buildCoarseBucketsKokkos(levelsWithColours({2, 1}), s, 5, colors, items, cursor, offsets);

  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(sortedRange(items, 0, 2), (std::vector<int>{1, 4}));
  EXPECT_EQ(sortedRange(items, 2, 4), (std::vector<int>{0, 3}));
  EXPECT_EQ(items(4), -9) << "the tail of a block is not used";
  EXPECT_EQ(offsets[1], (std::vector<int>{0, 2}));
  // Level 2's block starts at item 1 * 5, so its offsets 0 and 2 mean items 5 and 6.
  EXPECT_EQ(sortedRange(items, 5, 7), (std::vector<int>{1, 2}));
  for (int i = 7; i < 10; ++i) EXPECT_EQ(items(i), -9);
}

TEST(CoarseBuckets, LevelsWithoutColoursOrManifolds) {
  MlScratch s;
  s.mlColorPacked = Vi64("mlColorPacked", 3);
  Kokkos::deep_copy(s.mlColorPacked, word({5}));
  Vi colors("levelKey", 3), items("mlBucketPerm", 6), cursor("bucketCursor", 64);
  std::vector<std::vector<int>> offsets;
  // Level 1 has no colours, so its field 5 is dropped; level 2 reads 63 everywhere, giving three
  // empty buckets.
  buildCoarseBucketsKokkos(levelsWithColours({0, 3}), s, 3, colors, items, cursor, offsets);
  EXPECT_EQ(offsets, (std::vector<std::vector<int>>{{0}, {0, 0, 0, 0}}));

  buildCoarseBucketsKokkos(levelsWithColours({2, 3, 1}), s, 0, colors, items, cursor, offsets);
  EXPECT_EQ(offsets, (std::vector<std::vector<int>>(3))) << "one empty vector per level";

  EXPECT_THROW(buildCoarseBucketsKokkos(levelsWithColours({1, 1, 1}), s, 3, colors, items, cursor, offsets),
               std::invalid_argument)
      << "three levels of three manifolds do not fit six items";
}
