#pragma once
// Two counts of the split statistics: how many velocity hubs are light next to
// the bodies they touch, and how many bodies of a phase are solved through
// more than one active slot.
#include "dem/copies/PhaseCopies.hpp"

namespace gralon::dem {

// A hub counts as light when its own mass is below 10 times the mean mass of
// its moving partners.
inline constexpr double kLightHubMassRatio = 10.0;

// Number of light hubs among the copies' hubs over the edge list eA / eB
// [0, nEdges) (vertices below nVertices, -1 for a missing end). Only edges
// with both ends count, once per edge, and only partners with a positive
// inverse mass; a hub without such partners, or static itself, is never
// light. 0 without hubs.
int countLightHubsKokkos(const PhaseCopies& pc, View<const int*> eA, View<const int*> eB, int nEdges,
                         int nVertices, View<const float*> invMass);

// Number of copy groups with more than one active entry.
int countSplitBodiesKokkos(const PhaseCopies& pc);

}  // namespace gralon::dem
