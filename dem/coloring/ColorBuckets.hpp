#pragma once
// Colour buckets: edge indices grouped by colour so that a coloured sweep can
// launch one colour without scanning every edge; and, for the ordered
// stabilisation, manifolds grouped by (height level, colour), lowest level first.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <utility>
#include <vector>

namespace gralon::dem {

// Level key of a manifold that belongs to no level range.
inline constexpr int kNoLevelKey = 2147483647;
// Levels at and above this one share one range.
inline constexpr int kMaxBucketLevel = 1023;

// colour + 64 x min(level, 1023); kNoLevelKey without contact points or colour.
KOKKOS_INLINE_FUNCTION int levelColorKey(int count, int colour, int level) {
  if (count < 1 || colour < 0) return kNoLevelKey;
  return colour + 64 * (level < kMaxBucketLevel ? level : kMaxBucketLevel);
}

// Counting sort of items [0, n) by colour: offsets := nColors + 1 prefix
// offsets and items[offsets[c], offsets[c + 1]) := the indices of colour c, in
// ascending order. Negative colours join no bucket; colours must be below
// nColors. cursor (at least nColors rows) ends at cursor[c] = offsets[c + 1].
// nColors <= 0 gives offsets [0]; n < 1 gives zero offsets and writes no view.
void buildColorBucketsKokkos(View<const int*> colour, int n, int nColors, Vi items, Vi cursor,
                             std::vector<int>& offsets);

// keys[0, n) := the level keys of the manifolds sorted ascending, perm := the
// manifold at each sorted position; ranges := the half-open runs of equal key
// in ascending order, those keyed kNoLevelKey left out. Levels are read as
// heightLevel[bodyMap[body]], the lower of the two ends for a pair manifold.
void buildLevelColorBucketsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> bodyMap,
                                  View<const int*> colour, View<const int*> heightLevel, Vi keys, Vi perm,
                                  std::vector<std::pair<int, int>>& ranges);

}  // namespace gralon::dem
