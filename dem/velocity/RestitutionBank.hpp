#pragma once
// Poisson restitution bank. In the Poisson model a pair banks e times the
// compression impulse it takes and is owed that much separation impulse later,
// possibly over several substeps; the bank and the pair's peak approach speed
// live per manifold and are carried from substep to substep under the pair
// key. The projected Gauss-Seidel rows pay the bank out while the pair unloads.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Once per staged Poisson substep, after the velocity and stabilisation
// stages, for each manifold m < n:
//   peak := 255/256 of the carried peak, raised to the pre-solve approach speed
//           s vn0 / |n| when that rate is strictly above restingFloor |n|;
//   a peak not above restingFloor clears bank and peak;
//   otherwise bank := max(bank + e X - q - |n| max(restRel, 0), 0), with q the
//           separation impulse the pair already has (from the velocities as
//           the solve left them) and X the compression impulse max(lambda, 0) |n|
//           not yet answered by it.
// Rows without points, with |n| < 1e-9 or K <= 0, and with dedupe set the
// periodic duplicate of a pair (map[A] > map[B]), keep their values.
void updateRestitutionBankKokkos(View<const ManifoldC*> manifolds, int n, View<const float*> invMass,
                                 View<const float* [3]> invInertia, View<const float* [4]> quat,
                                 View<const float* [3]> vel, View<const float* [3]> angVel, View<const int*> map,
                                 float growthRate, float restitution, float restingFloor, View<const float*> vn0,
                                 View<const float*> lambdaAcc, View<const float*> restRel, Vf restBank, Vf restVPeak,
                                 bool dedupe);

}  // namespace gralon::dem
