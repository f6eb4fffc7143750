/*
 * Builds the contact hierarchy and its coarse buckets once, then repeats a fine sweep, a fold of
 * the copies and a coarse cycle until the residual is down to the resting floor or the cycle limit
 * is reached. The views belong to the particle state and are handed on as shared handles, so the
 * node views must have their size before the scratch record is taken. Without a level, the loop
 * runs fine sweeps and folds only.
 */
#include "dem/multilevel/MultilevelStabilization.hpp"

#include "dem/multilevel/CoarseBuckets.hpp"
#include "dem/multilevel/CoarseCycle.hpp"
#include "dem/multilevel/ContactHierarchy.hpp"
#include "dem/multilevel/MlEligibility.hpp"
#include "dem/multilevel/SplitAggregation.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace gralon::dem {
namespace {

// The larger of the residual and the copies' consensus residual since the
// last read, which is cleared; the residual alone without active copies.
float mergeCopiesResidual(Particles& state, bool copiesActive, float residual) {
  if (!copiesActive) return residual;
  const float consensus = state.maxConsensus();
  state.maxConsensus() = 0.f;
  return consensus > residual ? consensus : residual;
}

}  // namespace

void ensureMlNodeViews(Particles& state, int nOwned) {
  const std::size_t rows = state.mlInvMassG.extent(0);
  // The extent of mlInvIG stands for all five views, which are replaced together to match
  // mlInvMassG; their old contents are dropped.
  if (state.mlInvIG.extent(0) != rows) {
    state.mlOriginG = V3("mlOriginG", rows);
    state.mlComOffG = V3("mlComOffG", rows);
    state.mlAngG = V3("mlAngG", rows);
    state.mlAngG0 = V3("mlAngG0", rows);
    state.mlInvIG = View<float* [6]>("mlInvIG", rows);
  }
  if (nOwned > 0 && state.mlAccD.extent(0) < static_cast<std::size_t>(nOwned)) {
    const std::size_t n = static_cast<std::size_t>(nOwned);
    // Grows with headroom: 100 bodies give 100 + 50 + 64 = 214 rows, so small increases need no
    // new allocation. The contents start undefined, and the level geometry zeroes the rows it
    // uses.
    state.mlAccD = View<double* [7]>(Kokkos::view_alloc(Kokkos::WithoutInitializing, "gralon::dem::mlAccD"),
                                     n + n / 2 + 64);
  }
}

// The values are positional and must follow the member order of MlScratch; two views of equal type
// could be swapped without a compile error.
MlScratch mlScratchOf(const Particles& s) {
  return MlScratch{s.mlColorPacked, s.mlParent, s.mlInvMassG, s.mlVelG,    s.mlVelG0,  s.mlMassG,  s.mlGrp,
                   s.mlMate,        s.mlOriginG, s.mlComOffG, s.mlAngG, s.mlAngG0, s.mlInvIG, s.mlAccD};
}

void runMultilevelStabilization(Particles& state, const MultilevelStageInputs& in, const MlFineSweep& fineSweep,
                                const FoldCopiesIfActive& fold) {
  ensureMlNodeViews(state, in.nOwned);
  MlScratch scratch = mlScratchOf(state);
  const MlBodyViews bodies{state.posPred, state.angVelPred, state.quat, state.invInertia};

  // 8 dt |g| is exactly four times the resting floor 2 dt |g|.
  const float restThreshold = 4.f * in.restingFloor;
  const View<const std::uint8_t*> immovable = in.sleepActive ? View<const std::uint8_t*>(state.asleep)
                                                             : View<const std::uint8_t*>();
  // bodyWinner and bodyColorMask serve as working arrays here, so their earlier contents may be
  // overwritten.
  const ContactHierarchy h = buildContactHierarchyKokkos(
      state.manifolds, in.nManifolds, state.realIndices, state.manifoldColor, state.vn0, state.vt0,
      state.manifoldPersistent, state.posPred, in.gravityDir, state.invMass, restThreshold,
      kMlRequireTangentialRest, in.nOwned, scratch, state.bodyWinner, state.bodyColorMask, in.sleepActive,
      immovable, bodies);

  state.lastHierarchyLevels = h.numLevels;
  if (h.numLevels > 0 && fold.active)
    state.splitStats.ml_hub_aggregated =
        std::max(state.splitStats.ml_hub_aggregated,
                 countSplitAggregatedKokkos(state.mlParent, h.levelParentOffset[0], in.nOwned, h.levelNodeCount[0],
                                            state.splitSlot));
  state.lastHierarchyManifolds = in.nManifolds;
  state.lastHierarchyBodies = in.nOwned;
  state.lastHierarchyParentOffset = h.levelParentOffset;
  state.lastHierarchyNodeCount = h.levelNodeCount;

  std::vector<std::vector<int>> coarseColorOffsets;
  if (h.numLevels > 0) {
    // One block of nManifolds rows per level, counted in 64 bits: 10 levels of 300 million
    // manifolds need 3 billion rows, more than an int holds.
    const std::int64_t rows = std::int64_t(h.numLevels) * std::max(in.nManifolds, 0);
    if (static_cast<std::int64_t>(state.mlBucketPerm.extent(0)) < rows)
      state.mlBucketPerm = Vi(Kokkos::view_alloc(Kokkos::WithoutInitializing, "mlBucketPerm"), rows);
    buildCoarseBucketsKokkos(h, scratch, in.nManifolds, state.levelKey, state.mlBucketPerm, state.bucketCursor,
                             coarseColorOffsets);
  }

  const bool copiesActive = fold.active;
  if (copiesActive) state.maxConsensus() = 0.f;

  const auto multilevelCycleStep = [&] {
    state.maxApproachQS() = 0.f;
    fineSweep();
    fold();
    if (h.numLevels == 0) return;
    multilevelCoarseCycleKokkos(state.manifolds, in.nManifolds, state.realIndices, state.invMass, state.velPred,
                                state.lambdaAcc, state.maxApproachQS, in.nOwned, h, scratch, bodies, in.restRel,
                                &coarseColorOffsets, state.mlBucketPerm, nullptr);
    // Active copies are loaded again from the body velocities after the coarse cycle, before the
    // next fine sweep.
    if (copiesActive) reseedCopiesKokkos(fold.exec, fold.copies, state.velPred, state.angVelPred);
  };

  // With velIterations = 10 at most 20 cycles run, and with 0 none. The residual is tested after a
  // cycle, so a positive limit gives at least one.
  const std::int64_t cycleLimit = 2 * std::int64_t(state.velIterations);
  for (std::int64_t cycle = 0; cycle < cycleLimit; ++cycle) {
    multilevelCycleStep();
    const float r = mergeCopiesResidual(state, copiesActive, state.maxApproachQS());
    // A NaN residual fails this test, so the loop then goes on to its limit.
    if (in.restingFloor >= r) break;
  }
}

}  // namespace gralon::dem
