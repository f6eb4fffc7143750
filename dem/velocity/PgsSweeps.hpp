#pragma once
// Projected Gauss-Seidel sweeps over the coloured contact manifolds: every
// colour (or bucket range) is one parallel launch of the row, and launches run
// one after another, so each colour sees the velocities the colours before it
// left. Rows of one launch share no velocity slot (the colouring sees to it,
// hub copies included), so they run without atomics but for the residuals.
#include "dem/collision/ManifoldC.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Views.hpp"
#include "dem/velocity/PgsRow.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace gralon::dem {

// A whole sweep or iteration loop fused into one kernel. This back end has no
// fused loops: the context is ignored, and a loop description makes the colour
// sweep decline (return false) without sweeping.
struct FusedSweepCtx {};
struct FusedLoopSpec {};

// One sweep over colours 0 .. nColors - 1 in order. The row inputs follow the
// order of PGSManifoldSweep's members, except that slowResidual comes after
// posImpulse (empty: the residual stands in for it).
//
// With colorOffsets (nColors + 1 ascending entries into colorPerm, as the
// colour buckets build them) colour c runs the manifolds colorPerm[offsets[c]
// .. offsets[c + 1]), and an empty colour costs no launch. Without offsets each
// colour filters all nManifolds manifolds by colour. Manifolds with a negative
// colour are never visited. Every launch is labelled
// "gralon::dem::solve_velocity_pgs" and blocks.
//
// Returns false, having changed nothing, when fusedLoop is given; true
// otherwise (at once, without a launch, when nColors <= 0).
bool solveVelocityPGSKokkos(View<ManifoldC*> manifolds, int nManifolds, View<const int*> colour, int nColors,
                            View<const float*> invMass, View<const float* [3]> invInertia,
                            View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> slotMap,
                            float growthRate, float restitution, float restThreshold, View<float> residual,
                            Vf lambdaAcc, View<const float*> vn0, View<const std::uint8_t*> sideFlags, V3 lambdaT,
                            float friction, View<const float* [3]> vt0, float restitutionTangent,
                            View<const float*> posImpulse, View<float> slowResidual, Vf restBank, Vf restRel,
                            View<const float*> restVPeak, Vf bodyOrphan, View<const float*> bodyOrphanVPeak,
                            View<const int*> colorPerm, const std::vector<int>* colorOffsets,
                            const FusedSweepCtx* fusedCtx, const FusedLoopSpec* fusedLoop, SlotOverride slots);

// Runs the row over perm[start, end) of every range, one blocking launch per
// range (empty ranges included), last range first when descending; then fences
// the default execution instance. Each range must hold manifolds of a single
// colour.
void solveVelocityPGSBucketsKokkos(const PGSManifoldSweep& sweep, View<const int*> perm,
                                   const std::vector<std::pair<int, int>>& ranges, bool descending);

}  // namespace gralon::dem
