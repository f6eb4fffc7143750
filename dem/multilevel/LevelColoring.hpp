#pragma once
// Level colouring: every eligible manifold joining two different aggregates of
// a level, or an aggregate and a boundary, gets a level colour such that no two
// manifolds of one colour touch the same aggregate, so the coarse sweeps write
// aggregate velocities without conflicts. Greedy parallel arbitration as in the
// velocity-graph colouring, over aggregates, with 63 colours packed into the
// manifold's word of "mlColorPacked".
#include "dem/multilevel/MlEligibility.hpp"
#include "dem/multilevel/MlRecords.hpp"

namespace gralon::dem {

// Colours the level whose field starts at bit `shift`, over its nodeCount
// aggregates (the ends of a manifold are mlGrp[realIndices[body]]). Words
// start as all ones and every field of this level is 63; bit 62 is set again
// on return. At most 64 rounds; manifolds still losing then, or finding all 63
// colours taken at an aggregate, keep field 63. Returns the largest colour
// given plus one, 0 when none. winner and mask need nodeCount rows.
int colorLevelKokkos(const MlEligibility& eligibility, int nManifolds, View<const int*> realIndices,
                     const MlScratch& scratch, int nodeCount, int shift, Vi64 winner, Vu64 mask);

}  // namespace gralon::dem
