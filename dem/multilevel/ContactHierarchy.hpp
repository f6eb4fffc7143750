#pragma once
// The contact hierarchy of the multilevel stabilisation, built once per
// substep: level by level, bodies resting on each other are matched in pairs
// into aggregates, and each kept level gets its coarse masses, geometry and
// level colouring.
#include "dem/collision/ManifoldC.hpp"
#include "dem/multilevel/MlRecords.hpp"

#include <cstdint>

namespace gralon::dem {

// Builds at most 10 levels over the owned bodies [0, nBodies). A level is
// dropped, and the build ends, when its matching merges fewer than a tenth of
// the nodes or its rows no longer fit the scratch views; a kept level of at
// most 32 aggregates is the last. Eligibility of a manifold: see MlEligibility
// (threshold mlRestThreshold, flags eligibilityFlags). With excludeImmovable,
// bodies of inverse mass 0 and bodies flagged in immovableFlags (per real
// body, may be empty) are never matched. winner and mask need nBodies rows.
// Geometry is skipped when its views are too small or the body views empty.
// Without manifolds or bodies, or with views too small for the bodies and
// manifolds, the result has no level and no view is written.
ContactHierarchy buildContactHierarchyKokkos(View<const ManifoldC*> manifolds, int nManifolds,
                                             View<const int*> realIndices, View<const int*> manifoldColor,
                                             View<const float*> vn0, View<const float* [3]> vt0,
                                             View<const std::uint8_t*> manifoldPersistent,
                                             View<const float* [3]> posPred, F3 gravityDir,
                                             View<const float*> invMass, float mlRestThreshold,
                                             int eligibilityFlags, int nBodies, MlScratch& scratch, Vi64 winner,
                                             Vu64 mask, bool excludeImmovable,
                                             View<const std::uint8_t*> immovableFlags, const MlBodyViews& bodies);

}  // namespace gralon::dem
