#pragma once
// Plain coloured Gauss-Seidel velocity sweep, the velocity solve of substeps
// without gravity: every approaching manifold receives one instantaneous
// normal impulse that turns its summed normal rate W into -e W (Newton
// restitution), or into 0 below the resting threshold. No accumulated
// multiplier, no warm start, no friction: each row acts on the current
// velocities alone.
#include "dem/collision/ManifoldC.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// Colour gate of the sweep. An empty colorMask switches it off; the solve
// pipeline always passes it off ({}, 0, 1, 0).
struct XGateSpec {
  View<const std::uint64_t*> colorMask;  // one word per velocity-graph vertex
  std::int32_t color = 0;
  std::int32_t colorCount = 1;
  std::int64_t rotation = 0;
};

// One sweep over manifolds [0, n), colour by colour from 0 to nColors - 1; a
// manifold with a negative colour is never swept. Slots come from the override
// when it redirects an end, else from map (the real body of a ghost image);
// the inverse masses and inertias are per slot, so copy slots carry their
// share of the body. residual is raised to the largest |W| / |n| of the
// swept rows, never lowered.
//
// gateEligible, gatePositions, gravityDir and groundedLevel form a one-sided
// gate, and gate a colour gate; both take part only in their off state
// (empty views), which is all the solve pipeline passes, and change nothing.
void solveVelocityColoredGSKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> colours, int nColors,
                                  View<const float*> invMass, View<const float* [3]> invInertia,
                                  View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> map,
                                  float growthRate, float restitution, float restThreshold, View<float> residual,
                                  View<const std::uint8_t*> gateEligible, View<const float* [3]> gatePositions,
                                  F3 gravityDir, View<const std::uint8_t*> groundedLevel, SlotOverride override,
                                  XGateSpec gate);

}  // namespace gralon::dem
