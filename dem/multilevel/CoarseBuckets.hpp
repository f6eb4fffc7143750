#pragma once
// Coarse buckets: the manifolds of every hierarchy level sorted into level
// colour buckets once per build, so that a coarse sweep launches each colour
// over exactly its manifolds instead of filtering all of them.
#include "dem/multilevel/MlRecords.hpp"

#include <vector>

namespace gralon::dem {

// offsets := one vector per level of h. Level index L lists, in items rows
// [L x nManifolds, (L + 1) x nManifolds), the manifolds holding a colour of
// that level, colour by colour; offsets[L][c] is where colour c starts within
// the block and offsets[L] has levelColorCount[L] + 1 entries (the single 0
// for a level without colours). colors is per-manifold scratch; cursor needs
// 63 rows. With nManifolds <= 0 every offsets vector stays empty.
// Throws std::invalid_argument when a view is smaller than that.
void buildCoarseBucketsKokkos(const ContactHierarchy& h, MlScratch& scratch, int nManifolds, Vi colors, Vi items,
                              Vi cursor, std::vector<std::vector<int>>& offsets);

}  // namespace gralon::dem
