#pragma once
// Randomised pairwise matching of one hierarchy level: every node (a body at
// the first level, an aggregate later) is married to at most one neighbour
// across an eligible pair manifold, and each pair or unmatched node becomes one
// aggregate of the next level.
#include "dem/multilevel/MlEligibility.hpp"
#include "dem/multilevel/MlRecords.hpp"

#include <cstdint>

namespace gralon::dem {

struct LevelMatchInputs {
  MlEligibility eligibility;
  int nManifolds = 0;
  View<const int*> realIndices;
  View<const float*> invMass;  // per real body
  bool excludeImmovable = false;
  View<const std::uint8_t*> immovableFlags;  // per real body, may be empty
};

// Matches the count nodes of the previous level, whose nodes are reached from
// a body b as mlGrp[b]. Writes mlMate[0, count) and the parent block
// mlParent[parentOffset, parentOffset + count): aggregates are numbered in
// increasing order of their smaller member. Returns the aggregate count.
// A manifold contends when it joins two different nodes, is eligible, and,
// with excludeImmovable, neither real body has inverse mass 0 or a set flag;
// manifolds reaching a periodic image are left out. winner needs count rows.
int matchLevelKokkos(const LevelMatchInputs& in, const MlScratch& scratch, int count, int parentOffset,
                     Vi64 winner);

}  // namespace gralon::dem
