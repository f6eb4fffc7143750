#pragma once
// Coarse correction of the multilevel stabilisation: level by level, every
// aggregate of resting bodies moves as one rigid body under inelastic normal
// impulses on the manifolds between aggregates. The impulses act on the same
// accumulated multipliers as the fine solve, so both add up to one clamped
// impulse per manifold. Each level is an independent two-level correction of
// the body velocities the previous level left.
#include "dem/collision/ManifoldC.hpp"
#include "dem/multilevel/MlRecords.hpp"

#include <vector>

namespace gralon::dem {

// Corrects velPred and angVelPred (bodies.angVelPred) of the owned bodies
// [0, nBodies) and lambdaAcc of the swept manifolds, raising maxApproachQS to
// the largest coarse change. Per level: restriction of the bodies' momenta to
// their aggregates, exactly two sweeps over the level colours, prolongation of
// the aggregates' velocity changes. With bucket offsets (one vector per level)
// each colour launches over its bucket in bucketPerm; without, over every
// manifold filtered by its level colour. Manifolds with a positive release
// multiplier in restRel (empty unless Poisson restitution runs) are skipped.
// A level whose aggregate rows exceed the node views is left uncorrected.
// fused is always null and never read.
void multilevelCoarseCycleKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                                 View<const float*> invMass, V3 velPred, Vf lambdaAcc, View<float> maxApproachQS,
                                 int nBodies, const ContactHierarchy& h, const MlScratch& scratch,
                                 const MlBodyViews& bodies, View<const float*> restRel,
                                 const std::vector<std::vector<int>>* bucketOffsets, View<const int*> bucketPerm,
                                 const MlFusedCtx* fused);

}  // namespace gralon::dem
