#pragma once
// Grounded levels: per body, 255 when it touches a boundary (plane or wall, in
// any direction) and one less per vertically ordered contact step up a stack.
// Levels persist between substeps and decay at every update, so a body that
// lost its support fades to 0 and stale support still counts for a while.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

inline constexpr std::uint8_t kGroundedOnBoundary = 255;

// levels[0, nSlots) := max(level - decayStep, 0), then `passes` sweeps over
// manifolds [0, n) (point count >= 1): a boundary manifold sets its body to
// 255, a pair manifold raises the upper body to the lower body's level - 1
// when that level is above 1. Bodies are indexed through map; the vertical
// order is judged at positions by raw body id. A raise may travel several
// steps within one sweep, depending on thread order; each sweep carries every
// raise at least one step.
//
// fixedMass (optional, per mapped body) marks a fixed grain by an inverse
// mass not above 0; asleep (optional) tells a sleeper seen through its reduced
// mass from one. A pair with one fixed awake end sets the other end to 255, as
// a boundary does, when its push on that end lifts it (against gravityDir):
// a grain resting on a fixed grain, or hung on one by its hole with its
// centre below it, stands on ground; one beside or under it does not.
void updateGroundedLevelsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map,
                                View<const float* [3]> positions, F3 gravityDir, Vu8 levels, int nSlots,
                                int decayStep, int passes, View<const float*> fixedMass = {},
                                View<const std::uint8_t*> asleep = {});

}  // namespace gralon::dem
