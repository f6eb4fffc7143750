#pragma once
// Solve masses of a phase with copy groups: each slot of a group carries the
// body's inverse mass and inertia times the group's active copy count, so the
// body's mass is split evenly over the copies that take part in the solve.
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Grows invMassSolve, invInertiaSolve and splitSlot of the state to slotCount
// rows (re-created zeroed when too small), copies invMass and invInertia into
// rows [0, slotCount) (0 beyond their rows) and clears splitSlot; then every
// slot of every group gets the body's values times gk and splitSlot = gk > 1.
void buildSolveViewsKokkos(Particles& P, const PhaseCopies& pc, int slotCount, View<const float*> invMass,
                           View<const float* [3]> invInertia);

}  // namespace gralon::dem
