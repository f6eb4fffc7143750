#include "dem/coloring/ColorBuckets.hpp"

#include "dem/collision/detail/RadixSort.hpp"
#include "dem/collision/detail/ScratchView.hpp"

#include <algorithm>
#include <cstdint>

namespace gralon::dem {

namespace {

// Items per block of the counting sort, and the most rows of its count table.
constexpr int kBucketBlockItems = 2048;
constexpr int kBucketTableRows = 1 << 16;

}  // namespace

void buildColorBucketsKokkos(View<const int*> colour, int n, int nColors, Vi items, Vi cursor,
                             std::vector<int>& offsets) {
  if (nColors <= 0) {
    offsets.assign(1, 0);
    return;
  }
  offsets.assign(static_cast<std::size_t>(nColors) + 1, 0);
  if (n < 1) return;

  ExecSpace space;
  // Each block of consecutive items counts and then places its own items, so
  // no two threads meet at a colour's cursor and every bucket keeps the items'
  // order (which keeps neighbouring rows together for the sweeps). The table
  // of per-block counts stays small enough to scan on the host.
  const int concurrency = space.concurrency();
  const int byItems = (n + kBucketBlockItems - 1) / kBucketBlockItems;
  const int byTable = std::max(1, kBucketTableRows / nColors);
  const int blocks = std::max(1, std::min({byItems, 4 * concurrency, byTable}));
  const int chunk = (n + blocks - 1) / blocks;
  const auto table = detail::scratchView<Vi>(space, "gralon::dem::bucket_table",
                                             static_cast<std::size_t>(blocks) * nColors);
  Kokkos::parallel_for(
      "gralon::dem::bucket_hist", rangeOn(space, 0, blocks, n), KOKKOS_LAMBDA(int b) {
        int* counts = table.data() + static_cast<std::size_t>(b) * nColors;
        for (int c = 0; c < nColors; ++c) counts[c] = 0;
        const int end = (b + 1) * chunk < n ? (b + 1) * chunk : n;
        for (int i = b * chunk; i < end; ++i) {
          const int c = colour(i);
          if (c >= 0) ++counts[c];
        }
      });
  space.fence("gralon::dem::bucket_hist");
  // Colour-major running sum: block b's items of colour c start where block
  // b - 1's end.
  int running = 0;
  for (int c = 0; c < nColors; ++c) {
    for (int b = 0; b < blocks; ++b) {
      int& slot = table(static_cast<std::size_t>(b) * nColors + c);
      const int count = slot;
      slot = running;
      running += count;
    }
    offsets[c + 1] = running;
  }
  Kokkos::parallel_for(
      "gralon::dem::bucket_scatter", rangeOn(space, 0, blocks, n), KOKKOS_LAMBDA(int b) {
        int* next = table.data() + static_cast<std::size_t>(b) * nColors;
        const int end = (b + 1) * chunk < n ? (b + 1) * chunk : n;
        for (int i = b * chunk; i < end; ++i) {
          const int c = colour(i);
          if (c >= 0) items(next[c]++) = i;
        }
      });
  space.fence("gralon::dem::bucket_scatter");
  for (int c = 0; c < nColors; ++c) cursor(c) = offsets[c + 1];
}

void buildLevelColorBucketsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> bodyMap,
                                  View<const int*> colour, View<const int*> heightLevel, Vi keys, Vi perm,
                                  std::vector<std::pair<int, int>>& ranges) {
  ranges.clear();
  if (n < 1) return;

  ExecSpace space;
  // The parallel sort works on 64-bit keys; level keys are below 2^31.
  auto wide = detail::scratchView<Vu64>(space, "gralon::dem::level_keys_wide", n);
  Vi sortedPerm = Kokkos::subview(perm, Kokkos::make_pair(0, n));
  Kokkos::parallel_for(
      "gralon::dem::level_keys", rangeOn(space, 0, n), KOKKOS_LAMBDA(int m) {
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
      "gralon::dem::level_keys_sorted", rangeOn(space, 0, n),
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
