/*
 * Two passes over the nodes: a histogram of aggregate sizes, then a reduction that tests each
 * split node against the finished histogram.
 */
#include "dem/multilevel/SplitAggregation.hpp"

namespace gralon::dem {

int countSplitAggregatedKokkos(View<const int*> parent, int parentOffset, int nNodes, int nAggregates,
                               View<const std::uint8_t*> split) {
  if (nNodes < 1 || nAggregates < 1) return 0;
  if (split.extent(0) < static_cast<std::size_t>(nNodes)) return 0;
  // The sign test comes first because a negative offset would wrap to a huge std::size_t; summing
  // in that type avoids int overflow.
  if (parentOffset < 0 ||
      parent.extent(0) < static_cast<std::size_t>(parentOffset) + static_cast<std::size_t>(nNodes))
    return 0;

  const Vi members("gralon::dem::ml_agg_cnt", nAggregates);
  Kokkos::parallel_for("gralon::dem::ml_agg_hist", rangeOf(nNodes), KOKKOS_LAMBDA(const std::int64_t i) {
    Kokkos::atomic_inc(&members(parent(parentOffset + i)));
  });
  int count = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::ml_agg_count", rangeOf(nNodes),
      KOKKOS_LAMBDA(const std::int64_t i, int& c) {
        // Parents {0, 0, 1} with split {1, 0, 1} give sizes {2, 1}, so only node 0 counts.
        if (split(i) != 0 && members(parent(parentOffset + i)) > 1) ++c;
      },
      count);
  return count;
}

}  // namespace gralon::dem
