#include "dem/coloring/ColorBuckets.hpp"

#include "dem/collision/detail/RadixSort.hpp"
#include "dem/collision/detail/ScratchView.hpp"

#include <cstdint>

namespace gralon::dem {

void buildColorBucketsKokkos(View<const int*> colour, int n, int nColors, Vi items, Vi cursor,
                             std::vector<int>& offsets) {
  if (nColors <= 0) {
    offsets.assign(1, 0);
    return;
  }
  offsets.assign(static_cast<std::size_t>(nColors) + 1, 0);
  if (n < 1) return;

  ExecSpace space;
  using Policy = Kokkos::RangePolicy<ExecSpace>;
  Kokkos::deep_copy(space, Kokkos::subview(cursor, Kokkos::make_pair(0, nColors)), 0);
  Kokkos::parallel_for(
      "gralon::dem::bucket_hist", Policy(space, 0, n), KOKKOS_LAMBDA(int i) {
        const int c = colour(i);
        if (c >= 0) Kokkos::atomic_inc(&cursor(c));
      });
  space.fence("gralon::dem::bucket_hist");
  for (int c = 0; c < nColors; ++c) {
    offsets[c + 1] = offsets[c] + cursor(c);
    cursor(c) = offsets[c];
  }
  Kokkos::parallel_for(
      "gralon::dem::bucket_scatter", Policy(space, 0, n), KOKKOS_LAMBDA(int i) {
        const int c = colour(i);
        if (c >= 0) items(Kokkos::atomic_fetch_add(&cursor(c), 1)) = i;
      });
  space.fence("gralon::dem::bucket_scatter");
}

void buildLevelColorBucketsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> bodyMap,
                                  View<const int*> colour, View<const int*> heightLevel, Vi keys, Vi perm,
                                  std::vector<std::pair<int, int>>& ranges) {
  ranges.clear();
  if (n < 1) return;

  ExecSpace space;
  using Policy = Kokkos::RangePolicy<ExecSpace>;
  // The parallel sort works on 64-bit keys; level keys are below 2^31.
  auto wide = detail::scratchView<Vu64>(space, "gralon::dem::level_keys_wide", n);
  Vi sortedPerm = Kokkos::subview(perm, Kokkos::make_pair(0, n));
  Kokkos::parallel_for(
      "gralon::dem::level_keys", Policy(space, 0, n), KOKKOS_LAMBDA(int m) {
        const ManifoldC& mf = manifolds(m);
        int level = heightLevel(bodyMap(mf.bodyA));
        if (mf.bodyB >= 0) {
          const int lb = heightLevel(bodyMap(mf.bodyB));
          level = lb < level ? lb : level;
        }
        const int key = levelColorKey(mf.count, colour(m), level);
        keys(m) = key;
        wide(m) = static_cast<std::uint64_t>(key);
        sortedPerm(m) = m;
      });
  detail::radixSortKokkos(space, wide, sortedPerm, 31);
  Kokkos::parallel_for(
      "gralon::dem::level_keys_sorted", Policy(space, 0, n),
      KOKKOS_LAMBDA(int i) { keys(i) = static_cast<int>(wide(i)); });
  space.fence("gralon::dem::level_keys_sorted");

  int begin = 0;
  while (begin < n && keys(begin) != kNoLevelKey) {
    int end = begin + 1;
    while (end < n && keys(end) == keys(begin)) ++end;
    ranges.emplace_back(begin, end);
    begin = end;
  }
}

}  // namespace gralon::dem
