#pragma once
// The "multilevel" stabilisation mode of one substep, as the solve pipeline
// runs it when the velocity loop left an approach residual above the resting
// speed: build the contact hierarchy and its coarse buckets, then repeat a
// cycle of one fine sweep, the fold of the velocity copies and one coarse
// correction until the slow and coarse rows change no more than the resting
// speed, or 2 x velIterations cycles ran.
#include "dem/copies/CopyFolding.hpp"
#include "dem/multilevel/MlRecords.hpp"
#include "dem/state/Particles.hpp"

#include <functional>

namespace gralon::dem {

struct MultilevelStageInputs {
  int nManifolds = 0;
  int nOwned = 0;
  F3 gravityDir{};           // unit gravity
  float restingFloor = 0.f;  // 2 dt |g|: the exit tolerance; manifolds below 4x this rest
  bool sleepActive = false;  // fixed and sleeping bodies then stay out of the matching
  View<const float*> restRel;  // release multipliers under Poisson restitution, else empty
};

// One projected Gauss-Seidel sweep over all velocity colours with the
// substep's staged sweep inputs, raising maxApproach (which the cycle does not
// reset) and, for slow rows, maxApproachQS. It must not fold: the cycle folds.
using MlFineSweep = std::function<void()>;

// Runs the whole mode: node views sized, hierarchy built (its record kept in
// lastHierarchy* and, with velocity copies, ml_hub_aggregated raised), coarse
// buckets, then the cycles. fold carries the velocity copies, their flag and
// the execution instance; with copies active every cycle ends with the copy
// slots reseeded from their bodies.
void runMultilevelStabilization(Particles& state, const MultilevelStageInputs& in, const MlFineSweep& fineSweep,
                                const FoldCopiesIfActive& fold);

// The node views the first multilevel stage creates: mlOriginG, mlComOffG,
// mlAngG, mlAngG0 and mlInvIG re-created (zeroed) with the rows of mlInvMassG
// when mlInvIG has other rows; "gralon::dem::mlAccD" grown to n + n/2 + 64
// rows when it has fewer than n = nOwned.
void ensureMlNodeViews(Particles& state, int nOwned);

// The fourteen multilevel views of the state, shared.
MlScratch mlScratchOf(const Particles& state);

}  // namespace gralon::dem
