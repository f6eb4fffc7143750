#pragma once
// The two flat launches that prepare the projected Gauss-Seidel velocity
// solve, run over all manifolds after the warm-start gather and in this order:
// the pre-solve rates vn0 and vt0 from the predicted velocities, then the warm
// start, which applies last substep's multipliers to those velocities.
//
// Both skip a manifold without contact points and, with dedupe, the second of
// two periodic duplicates of a pair (slotMap[B] < slotMap[A]); nothing of a
// skipped manifold is written. Neither screens NaN: it propagates.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// vn0[m] := the summed normal rate W of the row (growthRate (d . n) + n . vA +
// JA . wA - n . vB + JB . wB, a boundary moving at its mean wall velocity), and
// vt0[m] := the tangential part of the relative velocity at the mean contact
// point, (0, 0, 0) when |n| <= 1e-9 or NaN. One launch "gralon::dem::pgs_vn0".
void computeVn0Kokkos(View<const ManifoldC*> manifolds, int n, View<const float* [3]> vel,
                      View<const float* [3]> angVel, View<const int*> slotMap, float growthRate, Vf vn0, V3 vt0,
                      bool dedupe);

// Applies each manifold's lambdaAcc along its summed normal and Jacobians
// exactly as the row's impulse -s lambda would be, and its lambdaT at the mean
// arms after removing (and storing back without) its part along the normal.
// A manifold with lambdaAcc = 0 and lambdaT = (0, 0, 0) writes nothing.
// Manifolds that share a body add through atomic float adds, so the last bits
// depend on thread order. One launch "gralon::dem::pgs_warm_apply".
// asleep (optional, per manifold): a non-zero byte skips the manifold. A
// sleeping manifold is not swept, so an impulse applied to it would stay
// uncancelled and set its bodies drifting; its multipliers are kept for when
// it wakes.
// A manifold whose lever dwarfs its masses (the rows solve it as one block,
// from no carried impulse) has its multipliers cleared instead.
void warmStartApplyKokkos(View<const ManifoldC*> manifolds, int n, Vf lambdaAcc, V3 lambdaT,
                          View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> slotMap,
                          View<const float*> invMass, View<const float* [3]> invInertia, bool dedupe,
                          View<const std::uint8_t*> asleep = {});

}  // namespace gralon::dem
