#pragma once
// A statistic of the multilevel stabilisation: how many bodies split over hub
// copies share their first-level aggregate with another body.
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// The number of nodes i in [0, nNodes) with split[i] != 0 whose aggregate
// parent[parentOffset + i] (in [0, nAggregates)) has more than one member among
// those nodes. 0 when nNodes or nAggregates is below 1, or when split or the
// parent block holds fewer than nNodes entries.
int countSplitAggregatedKokkos(View<const int*> parent, int parentOffset, int nNodes, int nAggregates,
                               View<const std::uint8_t*> split);

}  // namespace gralon::dem
