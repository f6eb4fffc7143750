#include "dem/step/SolvePipeline.hpp"

#include "dem/coloring/ColorBuckets.hpp"
#include "dem/coloring/ColorCommit.hpp"
#include "dem/coloring/ColoringInvariant.hpp"
#include "dem/coloring/ContactColoring.hpp"
#include "dem/coloring/HeightLevels.hpp"
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/coloring/PositionUnits.hpp"
#include "dem/collision/HeldPoints.hpp"
#include "dem/collision/WarmStart.hpp"
#include "dem/copies/CopyFolding.hpp"
#include "dem/copies/CopyGroups.hpp"
#include "dem/copies/EdgeEnds.hpp"
#include "dem/copies/HubCopies.hpp"
#include "dem/copies/HubStats.hpp"
#include "dem/copies/CopySeeding.hpp"
#include "dem/copies/SolveViews.hpp"
#include "dem/multilevel/MultilevelStabilization.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Integrate.hpp"
#include "dem/step/ClosableGap.hpp"
#include "dem/step/CorrectionVelocity.hpp"
#include "dem/step/PosImpulseCommit.hpp"
#include "dem/step/PositionSolveGS.hpp"
#include "dem/step/PositionSolveJacobi.hpp"
#include "dem/velocity/ColoredGaussSeidel.hpp"
#include "dem/velocity/FrictionPass.hpp"
#include "dem/velocity/GroundedLevels.hpp"
#include "dem/velocity/PgsSweeps.hpp"
#include "dem/velocity/OrphanBudgets.hpp"
#include "dem/velocity/RestitutionBank.hpp"
#include "dem/velocity/SideFlags.hpp"
#include "dem/velocity/VelocityJacobi.hpp"
#include "dem/velocity/PgsWarmStart.hpp"

#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gralon::dem {

bool warmColoringStands(int warmColors, int referenceColors) {
  if (referenceColors <= 0) return true;
  const std::uint32_t limit = (13u * static_cast<std::uint32_t>(referenceColors)) / 10u;
  return static_cast<std::int64_t>(warmColors) <= static_cast<std::int64_t>(limit);
}

namespace {

using ConstVf = View<const float*>;
using ConstV3 = View<const float* [3]>;

struct SubstepModes {
  bool gravityOn = false;
  bool gaussSeidelSolve = false;
  bool frictionOn = false;
  bool separateFrictionPass = false;
  bool sleepActive = false;
  bool stagedSolve = false;
  bool poissonRestitution = false;
  bool warmColoring = false;
};

SubstepModes substepModes(const Particles& p, bool sleepActive) {
  SubstepModes m;
  // A NaN component counts as gravity: it is not exactly zero.
  m.gravityOn = !(p.gravity[0] == 0.f && p.gravity[1] == 0.f && p.gravity[2] == 0.f);
  m.gaussSeidelSolve = p.velocitySolver;
  m.frictionOn = p.friction > 0.f || p.wallFrictionMax > 0.f;
  m.separateFrictionPass = m.frictionOn && (!m.gravityOn || !m.gaussSeidelSolve);
  m.sleepActive = sleepActive;
  m.stagedSolve = m.gravityOn && m.gaussSeidelSolve;
  m.poissonRestitution = m.stagedSolve && p.restitutionModel == 1;
  m.warmColoring = m.stagedSolve && p.incrementalColoring;
  return m;
}

// The restitution state the velocity rows see: the Poisson model's views, or
// five empty views, which select the Newton model.
struct PoissonViews {
  Vf restBank;
  Vf restRel;
  Vf restVPeak;
  Vf bodyOrphan;
  Vf bodyOrphanVPeak;
};

// What the stages of one substep hand on to each other.
struct Substep {
  Particles& p;
  ExecSpace exec;
  int nContacts;
  int nManifolds;
  int nOwned;
  View<const int*> realIndices;
  SubstepModes modes;
  SubstepUndo* undo = nullptr;
  float touchGap = 0.f;

  float gravityNorm = 0.f;
  float restingFloor = 0.f;
  F3 gravityDir{0.f, 0.f, 0.f};

  int nVelColors = 0;
  int velLeftover = 0;
  int nUnits = 0;
  int nPosColors = 0;
  int posLeftover = 0;
  std::optional<std::vector<int>> velOffsets{};
  std::optional<std::vector<int>> posOffsets{};
  PosUnits units{};
  std::string colorErrorText{};

  bool velocityCopiesActive = false;
  bool positionCopiesActive = false;
  ConstVf velInvMass{};
  ConstV3 velInvInertia{};
  SlotOverride velOverride{};
  PoissonViews poisson{};
  ConstVf posInvMass{};
  SlotOverride posOverride{};
  ConstVf positionMassBase{};  // what the position stage's masses are taken from
  int frictionPasses = 0;       // separate friction passes run in this substep
};

// The larger of a sweep's residual and the copy consensus read since the last
// call, which is then cleared; a NaN consensus leaves the residual.
float mergeConsensusResidual(Substep& s, bool active, float residual) {
  if (!active) return residual;
  const float c = readScalar(s.p.maxConsensus);
  deepCopyOn(s.p.maxConsensus, 0.f);
  return c > residual ? c : residual;
}

void clearConsensus(Substep& s, bool active) {
  if (active) deepCopyOn(s.p.maxConsensus, 0.f);
}

// ---------------------------------------------------------------------------
// Preparation: colourings, hub copies, buckets, warm start.
// ---------------------------------------------------------------------------

// Test hook: leaves the first edge of a phase uncoloured after every colouring,
// as a colouring the hub copies cannot mend would.
void applyForcedLeftover(const Particles& p, Vi colours, int nEdges, int& leftover) {
  if (!p.debugForceColoringFailure || nEdges < 1) return;
  deepCopyOn(Kokkos::subview(colours, 0), -1);
  if (leftover < 1) leftover = 1;
}

void resetSubstepCounters(Substep& s) {
  Particles& p = s.p;
  resetCopyHeader(p.velocityCopies, p.numTotal);
  resetCopyHeader(p.positionCopies, p.numTotal);
  SplitStatsCounters& st = p.splitStats;
  st.vel_hub_copies = st.pos_hub_copies = st.light_hubs = 0;
  st.split_bodies_vel = st.split_bodies_pos = 0;
  st.unfired_split_contacts = 0;
  st.vel_iters_used = st.pos_iters_used = st.orphan_clamps = 0;
  p.lastHierarchyLevels = 0;
}

Vi edgeView(const char* label, int n) { return Vi(label, static_cast<std::size_t>(n > 0 ? n : 0)); }

void ensureVertexDegreeRows(Particles& p, int n) {
  if (p.vertexDegree.extent(0) < static_cast<std::size_t>(n))
    p.vertexDegree = Vi("gralon::dem::vertexDegree", static_cast<std::size_t>(n));
}

void ensureCopySlotCapacity(Particles& p, const PhaseCopies& pc) {
  const std::int64_t need = static_cast<std::int64_t>(p.numTotal) + pc.numExtraSlots;
  if (need > p.capacity) ensureParticleCapacity(p, static_cast<int>(need + 64));
}

// A warm-started colouring under the 13/10 rule: a cold call, or a warm result
// above 13/10 of the last cold count (then recoloured cold), sets the reference.
template <class Color>
int colorWarmStarted(bool cold, int& referenceColors, Color color) {
  int colors = color(cold);
  if (cold || !warmColoringStands(colors, referenceColors)) {
    if (!cold) colors = color(true);
    referenceColors = colors;
  }
  return colors;
}

void colorVelocityGraph(Substep& s) {
  Particles& p = s.p;
  const View<const std::uint8_t*> mask =
      s.modes.sleepActive ? View<const std::uint8_t*>(p.manifoldSleep) : View<const std::uint8_t*>();
  if (s.modes.warmColoring) {
    const bool cold = p.prevManifoldCount <= 0 || p.velocityCopiesLastSubstep;
    auto color = [&](bool coldCall) {
      return colorManifoldsIncrementalKokkos(p.manifolds, s.nManifolds, s.realIndices, s.nOwned, p.prevPairKeys,
                                             p.prevManifoldColor, p.prevManifoldCount, p.manifoldColor,
                                             p.bodyWinner, p.bodyColorMask, s.velLeftover, coldCall, mask, true);
    };
    s.nVelColors = colorWarmStarted(cold, p.refManifoldColorCount, color);
  } else {
    s.nVelColors = colorManifoldsKokkos(p.manifolds, s.nManifolds, s.realIndices, s.nOwned, p.manifoldColor,
                                        p.bodyWinner, p.bodyColorMask, s.velLeftover, mask, SlotOverride{}, true, 0);
  }
  applyForcedLeftover(p, p.manifoldColor, s.nManifolds, s.velLeftover);

  if (s.velLeftover > 0 && s.nManifolds > 0) {
    PhaseCopies& pc = p.velocityCopies;
    const Vi eA = edgeView("gralon::dem::copies_eA", s.nManifolds);
    const Vi eB = edgeView("gralon::dem::copies_eB", s.nManifolds);
    velocityEdgeEndsKokkos(p.manifolds, s.nManifolds, s.realIndices, p.manifoldColor, eA, eB);
    ensureVertexDegreeRows(p, s.nOwned);
    vertexDegreeKokkos(eA, eB, s.nManifolds, s.nOwned, p.vertexDegree);
    buildHubCopiesKokkos(eA, eB, s.nManifolds, s.nOwned, p.numTotal, p.vertexDegree, pc);
    ensureCopySlotCapacity(p, pc);
    const SlotOverride recolour{pc.slotA, pc.slotB, {}, 1.0f};
    s.nVelColors = colorManifoldsKokkos(p.manifolds, s.nManifolds, s.realIndices, s.nOwned, p.manifoldColor,
                                        p.bodyWinner, p.bodyColorMask, s.velLeftover, mask, recolour, true,
                                        p.numTotal + pc.numExtraSlots);
    if (s.modes.warmColoring) p.refManifoldColorCount = s.nVelColors;
    applyForcedLeftover(p, p.manifoldColor, s.nManifolds, s.velLeftover);
    buildCopyGroupsKokkos(s.realIndices, s.nOwned, p.numParticles, p.vertexDegree, ConstV3(), pc, true);
    p.splitStats.light_hubs = countLightHubsKokkos(pc, eA, eB, s.nManifolds, s.nOwned, p.invMass);
    if (s.velLeftover > 0)
      checkColoringInvariant("velocity", p.manifoldColor, s.nManifolds, eA, eB, p.vertexDegree, s.colorErrorText);
  }
  p.velocityCopiesLastSubstep = p.velocityCopies.numExtraSlots > 0;

  if (s.nManifolds > 0 && s.nVelColors > 0) {
    std::vector<int> offsets;
    buildColorBucketsKokkos(p.manifoldColor, s.nManifolds, s.nVelColors, p.velPerm, p.bucketCursor, offsets);
    s.velOffsets = std::move(offsets);
  }
}

void colorPositionGraph(Substep& s) {
  Particles& p = s.p;
  s.nUnits = buildPositionUnitsKokkos(p.contacts, s.nContacts, p.unitStart, p.unitContacts, s.nManifolds);
  p.numPositionUnits = s.nUnits;
  if (s.nUnits != s.nContacts) s.units = PosUnits{p.unitStart, p.unitContacts};

  const View<const std::uint8_t*> mask =
      s.modes.sleepActive ? View<const std::uint8_t*>(p.contactSleep) : View<const std::uint8_t*>();
  if (s.modes.warmColoring) {
    const bool cold = p.prevContactKeyCount <= 0;
    const View<const int*> leadStart =
        p.prevContactLeadSlots >= 0
            ? View<const int*>(Kokkos::subview(p.prevContactLeadStart, std::make_pair(0, p.prevContactLeadSlots + 1)))
            : View<const int*>();
    auto color = [&](bool coldCall) {
      return colorContactsIncrementalKokkos(p.contacts, s.nUnits, p.numTotal, p.prevContactKeys,
                                            p.prevContactColor, p.prevContactKeyCount, p.unitColor, p.contactKeys,
                                            p.bodyWinner, p.bodyColorMask, s.posLeftover, coldCall, mask, s.units,
                                            nullptr, leadStart);
    };
    s.nPosColors = colorWarmStarted(cold, p.refContactColorCount, color);
  } else {
    s.nPosColors = colorContactsKokkos(p.contacts, s.nUnits, p.numTotal, p.unitColor, p.bodyWinner,
                                       p.bodyColorMask, s.posLeftover, mask, s.units, SlotOverride{}, 0);
  }
  applyForcedLeftover(p, p.unitColor, s.nUnits, s.posLeftover);

  // Periodic images of a body are solved as copies of it even when every unit
  // is coloured, so that the body and its images move as one.
  if ((s.posLeftover > 0 || p.numTotal > p.numParticles) && s.nUnits > 0) {
    PhaseCopies& pc = p.positionCopies;
    const Vi eA = edgeView("gralon::dem::copies_eA", s.nUnits);
    const Vi eB = edgeView("gralon::dem::copies_eB", s.nUnits);
    positionEdgeEndsKokkos(p.contacts, s.units, s.nUnits, p.unitColor, eA, eB);
    ensureVertexDegreeRows(p, p.numTotal);
    vertexDegreeKokkos(eA, eB, s.nUnits, p.numTotal, p.vertexDegree);
    if (s.posLeftover > 0) {
      buildHubCopiesKokkos(eA, eB, s.nUnits, p.numTotal, p.numTotal, p.vertexDegree, pc);
      ensureCopySlotCapacity(p, pc);
      const SlotOverride recolour{pc.slotA, pc.slotB, {}, 1.0f};
      s.nPosColors = colorContactsKokkos(p.contacts, s.nUnits, p.numTotal, p.unitColor, p.bodyWinner,
                                         p.bodyColorMask, s.posLeftover, mask, s.units, recolour,
                                         p.numTotal + pc.numExtraSlots);
      if (s.modes.warmColoring) p.refContactColorCount = s.nPosColors;
      applyForcedLeftover(p, p.unitColor, s.nUnits, s.posLeftover);
      if (s.posLeftover > 0)
        checkColoringInvariant("position", p.unitColor, s.nUnits, eA, eB, p.vertexDegree, s.colorErrorText);
    }
    const ConstV3 shifts = p.numTotal > p.numParticles ? ConstV3(p.imageShift) : ConstV3();
    buildCopyGroupsKokkos(s.realIndices, p.numTotal, p.numParticles, p.vertexDegree, shifts, pc, false);
  }

  expandUnitColorsKokkos(s.units, s.nUnits, p.unitColor, p.contactColor);
  if (s.modes.warmColoring) {
    if (p.prevContactLeadStart.extent(0) < static_cast<std::size_t>(p.numTotal) + 1)
      p.prevContactLeadStart = Vi(Kokkos::view_alloc(Kokkos::WithoutInitializing, "gralon::dem::prevContactLeadStart"),
                                  static_cast<std::size_t>(p.numTotal) + p.numTotal / 2 + 1);
    commitContactColorKokkos(p.contactKeys, p.contactColor, p.prevContactKeys, p.prevContactColor, p.posCommitPerm,
                             s.nContacts, p.prevContactLeadStart, p.numTotal);
    p.prevContactKeyCount = s.nContacts;
    p.prevContactLeadSlots = p.numTotal;
  }
}

// Pair values of the last staged substep carried into this one, the Poisson
// bookkeeping, persistence, grounded levels, pre-solve rates and the warm start.
void warmStartStagedSolve(Substep& s) {
  Particles& p = s.p;
  const int n = s.nManifolds;
  if (s.modes.poissonRestitution) {
    s.poisson = PoissonViews{p.restBank, p.restRel, p.restVPeak, p.bodyOrphan, p.bodyOrphanVPeak};
    if (p.prevManifoldCount > 0)
      deepCopyOn(Kokkos::subview(p.prevMatched, std::make_pair(0, p.prevManifoldCount)), std::uint8_t(0));
  }
  gatherWarmLambdaKokkos(p.manifolds, n, s.realIndices, s.realIndices, p.prevPairKeys, p.prevLambda,
                         p.prevLambdaT, p.prevPosImpulse, p.prevRestBank, p.prevRestVPeak, p.prevManifoldCount,
                         p.pairKeys, p.lambdaAcc, p.lambdaT, p.posImpulse, p.restBank, p.restVPeak,
                         s.modes.poissonRestitution ? p.prevMatched : Vu8(), true, p.warmFound,
                         p.manifoldPersistent);
  if (s.modes.poissonRestitution) {
    if (n > 0) deepCopyOn(Kokkos::subview(p.restRel, std::make_pair(0, n)), 0.f);
    decayBodyOrphanKokkos(p.bodyOrphan, p.bodyOrphanVPeak, p.numParticles, s.restingFloor);
    if (p.prevManifoldCount > 0)
      scatterOrphanBanksKokkos(p.prevPairKeys, p.prevRestBank, p.prevRestVPeak, p.prevMatched, p.prevManifoldCount,
                               p.invMass, p.bodyOrphan, p.bodyOrphanVPeak);
  }
  gatherWarmMomentKokkos(p.manifolds, n, p.pairKeys, p.prevPairKeys, p.prevMoment, p.prevNormalSum,
                         p.prevManifoldCount, p.lambdaAcc,
                         p.lambdaT, p.posImpulse, p.friction, s.realIndices, p.invMass, p.invInertia, p.quat,
                         p.warmFound);
  updateGroundedLevelsKokkos(p.manifolds, n, s.realIndices, p.posPred, s.gravityDir, p.groundedLevel, s.nOwned, 8,
                             8, p.invMass, p.asleep);
  if (n > 0) deepCopyOn(Kokkos::subview(p.sideFlags, std::make_pair(0, n)), std::uint8_t(0));
  computeVn0Kokkos(p.manifolds, n, p.velPred, p.angVelPred, s.realIndices, p.growthRate, p.vn0, p.vt0, true);
  warmStartApplyKokkos(p.manifolds, n, p.lambdaAcc, p.lambdaT, p.quat, p.velPred, p.angVelPred, s.realIndices,
                       p.invMass, p.invInertia, true,
                       s.modes.sleepActive ? View<const std::uint8_t*>(p.manifoldSleep) : View<const std::uint8_t*>(),
                       8.f * p.dt * s.gravityNorm);
}

// Velocity copies carry a share of their body's mass and start from its state.
void seedVelocityCopies(Substep& s) {
  Particles& p = s.p;
  const PhaseCopies& pc = p.velocityCopies;
  s.velocityCopiesActive = pc.numGroups > 0;
  s.velInvMass = p.invMass;
  s.velInvInertia = p.invInertia;
  s.velOverride = SlotOverride{};
  if (!s.velocityCopiesActive) return;
  buildSolveViewsKokkos(p, pc, p.numTotal + pc.numExtraSlots, p.invMass, p.invInertia);
  seedCopySlotStateKokkos(p, pc);
  markCopySeedsKokkos(pc, p.velPred, p.angVelPred, s.poisson.bodyOrphan, s.poisson.bodyOrphanVPeak, false);
  s.velInvMass = p.invMassSolve;
  s.velInvInertia = p.invInertiaSolve;
  s.velOverride = SlotOverride{pc.slotA, pc.slotB, p.splitSlot, 1.0f};
}

void prepareSolve(Substep& s) {
  Kokkos::Profiling::ScopedRegion region("dem::solve::prep");
  Particles& p = s.p;
  if (s.modes.separateFrictionPass)
    computePlaneLoadKokkos(p.contacts, s.nContacts, p.invMass, p.invInertia, p.velPred, p.angVelPred,
                           p.planeFriction);
  resetSubstepCounters(s);

  if (s.modes.gaussSeidelSolve) colorVelocityGraph(s);
  p.numPositionUnits = 0;
  if (s.modes.gaussSeidelSolve) colorPositionGraph(s);

  SplitStatsCounters& st = p.splitStats;
  st.vel_hub_copies = p.velocityCopies.numExtraSlots;
  st.pos_hub_copies = p.positionCopies.numExtraSlots;
  st.split_bodies_vel = countSplitBodiesKokkos(p.velocityCopies);
  st.split_bodies_pos = countSplitBodiesKokkos(p.positionCopies);
  if (!s.colorErrorText.empty()) throw std::runtime_error(s.colorErrorText);

  if (s.modes.gaussSeidelSolve && s.nUnits > 0 && s.nPosColors > 0) {
    std::vector<int> offsets;
    buildColorBucketsKokkos(p.unitColor, s.nUnits, s.nPosColors, p.posPerm, p.bucketCursor, offsets);
    s.posOffsets = std::move(offsets);
  }

  if (s.modes.stagedSolve) warmStartStagedSolve(s);
  // A body falls asleep only while grounded: the staged solve keeps the
  // levels as part of its warm start, the other solves only for sleeping.
  else if (s.modes.sleepActive)
    updateGroundedLevelsKokkos(p.manifolds, s.nManifolds, s.realIndices, p.posPred, s.gravityDir, p.groundedLevel,
                               s.nOwned, 8, 8, p.invMass, p.asleep);
  seedVelocityCopies(s);
  deepCopyOn(p.maxConsensus, 0.f);
}

// ---------------------------------------------------------------------------
// Velocity sweeps.
// ---------------------------------------------------------------------------

void foldVelocityCopies(Substep& s) {
  const CpExec exec{s.exec};
  FoldCopiesIfActive{s.velocityCopiesActive, exec, s.p.velocityCopies, s.p, s.poisson.bodyOrphan,
                     s.poisson.bodyOrphanVPeak}();
}

// One projected Gauss-Seidel sweep over every colour; slow rows also raise
// slowResidual when it is given.
void pgsSweep(Substep& s, View<float> slowResidual) {
  Particles& p = s.p;
  solveVelocityPGSKokkos(p.manifolds, s.nManifolds, p.manifoldColor, s.nVelColors, s.velInvMass, s.velInvInertia,
                         p.quat, p.velPred, p.angVelPred, s.realIndices, p.growthRate, p.restitutionNormal,
                         s.restingFloor, p.maxApproach, p.lambdaAcc, p.vn0, p.sideFlags, p.lambdaT, p.friction, p.vt0,
                         p.restitutionTangent, p.posImpulse, slowResidual, s.poisson.restBank, s.poisson.restRel,
                         s.poisson.restVPeak, s.poisson.bodyOrphan, s.poisson.bodyOrphanVPeak, p.velPerm,
                         s.velOffsets ? &*s.velOffsets : nullptr, nullptr, nullptr, s.velOverride);
}

// One sweep from a cleared residual, then the copy fold.
void pgsSweepStep(Substep& s) {
  deepCopyOn(s.exec, s.p.maxApproach, 0.f);
  pgsSweep(s, View<float>());
  foldVelocityCopies(s);
}

// One pass of the separate friction: each contact takes what stops its slip,
// shared over the busier end's loaded contacts and clamped to its Coulomb
// bound, carrying its impulse on from the passes before it in this substep.
void frictionPass(Substep& s) {
  Particles& p = s.p;
  const FrManifoldCounts counts = p.planeFriction;
  if (!s.modes.gaussSeidelSolve)
    takeManifoldLoadKokkos(p.contacts, s.nContacts, p.contactSlot, p.contactCounted, p.manifolds, p.lambdaAcc,
                           p.velIterations > 0 ? ConstV3(p.faceLoad) : ConstV3());
  countFrictionContactsKokkos(p.contacts, s.nContacts, s.realIndices, counts);
  solveContactFrictionKokkos(p.contacts, s.nContacts, p.invMass, p.invInertia, p.quat, p.velPred, p.angVelPred,
                             s.realIndices, counts, p.friction, p.deltaVel, p.deltaAngVel, p.contactSlot,
                             p.contactCounted, p.manifolds, !s.modes.gaussSeidelSolve,
                             s.modes.gaussSeidelSolve ? ConstV3() : ConstV3(p.lambdaT),
                             s.modes.gaussSeidelSolve ? View<const float*>() : View<const float*>(p.lambdaAcc),
                             p.frictionImpulse);
  applyVelocityDeltasKokkos(p.numTotal, p.velPred, p.angVelPred, p.deltaVel, p.deltaAngVel);
  ++s.frictionPasses;
}

void runVelocityStage(Substep& s) {
  Kokkos::Profiling::ScopedRegion region("dem::solve::vel");
  Particles& p = s.p;
  // The stabilisation trigger reads this substep's residual only: without a
  // sweep it stays 0 instead of holding an earlier substep's value.
  deepCopyOn(p.maxApproach, 0.f);
  const float tolerance = s.modes.stagedSolve ? 0.02f * s.restingFloor : s.restingFloor;
  // The Jacobi rows record the normal impulse each manifold takes (outside the
  // staged solve its multipliers are free), and the friction their block steps
  // spent: the friction pass is bounded by the one less the other.
  const bool jacobi = !s.modes.gaussSeidelSolve;
  if (jacobi && s.nManifolds > 0) {
    deepCopyOn(Kokkos::subview(p.lambdaAcc, std::make_pair(0, s.nManifolds)), 0.f);
    deepCopyOn(Kokkos::subview(p.lambdaT, std::make_pair(0, s.nManifolds), Kokkos::ALL), 0.f);
    deepCopyOn(Kokkos::subview(p.faceLoad, std::make_pair(0, s.nManifolds), Kokkos::ALL), 0.f);
  }
  // The separate friction pass follows every sweep. Run after all of them,
  // the turn its impulses give (at points below the centre) undid the rows'
  // stop, and a box on point supports rocked and crept down a slope far below
  // its friction.
  s.frictionPasses = 0;
  if (s.modes.separateFrictionPass && s.nContacts > 0)
    deepCopyOn(Kokkos::subview(p.frictionImpulse, std::make_pair(0, s.nContacts), Kokkos::ALL), 0.f);
  for (int i = 0; i < p.velIterations; ++i) {
    if (i > 0) checkBetweenIterations(s.undo);
    ++p.splitStats.vel_iters_used;
    if (s.modes.separateFrictionPass && !jacobi)
      accumulateNormalImpulseKokkos(p.contacts, s.nContacts, p.invMass, p.invInertia, p.velPred, p.angVelPred,
                                    s.realIndices, p.growthRate, true);
    if (s.modes.gaussSeidelSolve) {
      if (s.modes.stagedSolve) {
        pgsSweepStep(s);
      } else {
        deepCopyOn(p.maxApproach, 0.f);
        solveVelocityColoredGSKokkos(p.manifolds, s.nManifolds, p.manifoldColor, s.nVelColors, s.velInvMass,
                                     s.velInvInertia, p.quat, p.velPred, p.angVelPred, s.realIndices,
                                     p.growthRate, p.restitutionNormal, s.restingFloor, p.maxApproach,
                                     View<const std::uint8_t*>(), ConstV3(), F3{0.f, 0.f, 0.f},
                                     View<const std::uint8_t*>(), s.velOverride, XGateSpec{});
        foldVelocityCopies(s);
      }
      const float r = mergeConsensusResidual(s, s.velocityCopiesActive, readScalar(p.maxApproach));
      if (s.modes.separateFrictionPass) frictionPass(s);
      if (tolerance >= r) break;
    } else {
      countVelocityJacobiKokkos(p.manifolds, s.nManifolds, s.realIndices, p.constraintCounts, true);
      solveVelocityKokkos(p.manifolds, s.nManifolds, p.invMass, p.invInertia, p.quat, p.velPred, p.angVelPred,
                          s.realIndices, p.growthRate, p.restitutionNormal, s.restingFloor, p.deltaVel,
                          p.deltaAngVel, p.constraintCounts, true, p.friction, p.lambdaAcc, p.lambdaT, p.faceLoad);
      applyVelocityDeltasAveragedKokkos(p.numTotal, p.velPred, p.angVelPred, p.deltaVel, p.deltaAngVel,
                                        p.constraintCounts);
      if (s.modes.separateFrictionPass) frictionPass(s);
    }
  }
}

// ---------------------------------------------------------------------------
// Stabilisation, commits, friction pass and velocity application.
// ---------------------------------------------------------------------------

// Runs passes until the merged residual reaches the resting tolerance or the
// pass limit is spent.
template <class Pass>
void stabilizationLoop(Substep& s, int passLimit, Pass pass) {
  clearConsensus(s, s.velocityCopiesActive);
  for (int i = 0; i < passLimit; ++i) {
    checkBetweenIterations(s.undo);
    const float r = mergeConsensusResidual(s, s.velocityCopiesActive, pass());
    if (s.restingFloor >= r) break;
  }
}

void stabilizeOneSided(Substep& s) {
  Particles& p = s.p;
  const float limit = 8.f * p.dt * s.gravityNorm;
  computeSideFlagsKokkos(p.manifolds, s.nManifolds, s.realIndices, p.manifoldPersistent, p.groundedLevel,
                         p.posPred, p.velPred, s.gravityDir, limit, p.sideFlags, p.vn0, limit, true);
  if (p.heldLambda.extent(0) < static_cast<std::size_t>(s.nManifolds)) {
    const std::size_t rows = static_cast<std::size_t>(s.nManifolds) + s.nManifolds / 2 + 64;
    p.heldLambda = Vf("gralon::dem::heldLambda", rows);
    p.heldLambdaT = V3("gralon::dem::heldLambdaT", rows);
    p.heldHold = View<float* [kPatchHoldFloats]>("gralon::dem::heldHold", rows);
  }
  keepHeldMultipliersKokkos(p.manifolds, p.sideFlags, s.nManifolds, s.realIndices, s.velInvMass, limit, p.lambdaAcc,
                            p.lambdaT, p.heldLambda, p.heldLambdaT, p.heldHold, false);
  stabilizationLoop(s, 2 * p.velIterations, [&] {
    pgsSweepStep(s);
    return readScalar(p.maxApproach);
  });
  keepHeldMultipliersKokkos(p.manifolds, p.sideFlags, s.nManifolds, s.realIndices, s.velInvMass, limit, p.lambdaAcc,
                            p.lambdaT, p.heldLambda, p.heldLambdaT, p.heldHold, true);
}

PGSManifoldSweep orderedSweepRecord(Substep& s) {
  Particles& p = s.p;
  return PGSManifoldSweep{p.manifolds,
                          s.velInvMass,
                          s.velInvInertia,
                          p.quat,
                          p.velPred,
                          p.angVelPred,
                          s.realIndices,
                          p.growthRate,
                          p.restitutionNormal,
                          s.restingFloor,
                          p.maxApproach,
                          p.maxApproach,
                          p.lambdaAcc,
                          p.vn0,
                          p.sideFlags,
                          p.lambdaT,
                          p.friction,
                          p.vt0,
                          p.restitutionTangent,
                          p.posImpulse,
                          s.poisson.restBank,
                          s.poisson.restRel,
                          s.poisson.restVPeak,
                          s.poisson.bodyOrphan,
                          s.poisson.bodyOrphanVPeak,
                          s.velOverride};
}

void stabilizeOrdered(Substep& s) {
  Particles& p = s.p;
  computeHeightLevelsKokkos(p.manifolds, s.nManifolds, s.realIndices, p.posPred, s.gravityDir, p.heightLevel,
                            s.nOwned);
  std::vector<std::pair<int, int>> ranges;
  buildLevelColorBucketsKokkos(p.manifolds, s.nManifolds, s.realIndices, p.manifoldColor, p.heightLevel, p.levelKey,
                               p.levelPerm, ranges);
  const PGSManifoldSweep record = orderedSweepRecord(s);
  stabilizationLoop(s, 2 * p.velIterations, [&] {
    deepCopyOn(p.maxApproach, 0.f);
    solveVelocityPGSBucketsKokkos(record, p.levelPerm, ranges, false);
    solveVelocityPGSBucketsKokkos(record, p.levelPerm, ranges, true);
    foldVelocityCopies(s);
    return readScalar(p.maxApproach);
  });
}

void stabilizeMultilevel(Substep& s) {
  Particles& p = s.p;
  const MultilevelStageInputs in{s.nManifolds, s.nOwned, s.gravityDir, s.restingFloor, s.modes.sleepActive,
                                 s.poisson.restRel};
  const CpExec exec{s.exec};
  const FoldCopiesIfActive fold{s.velocityCopiesActive, exec, p.velocityCopies, p, s.poisson.bodyOrphan,
                                s.poisson.bodyOrphanVPeak};
  runMultilevelStabilization(
      p, in,
      [&] {
        checkBetweenIterations(s.undo);
        pgsSweep(s, p.maxApproachQS);
      },
      fold);
}

void stabilizeEscalating(Substep& s) {
  Particles& p = s.p;
  stabilizationLoop(s, 256, [&] {
    pgsSweepStep(s);
    return readScalar(p.maxApproach);
  });
}

void stabilize(Substep& s) {
  Particles& p = s.p;
  if (!s.modes.stagedSolve || p.stabilizationMode == 0) return;
  if (!(readScalar(p.maxApproach) > s.restingFloor)) return;
  switch (p.stabilizationMode) {
    case 1: stabilizeOneSided(s); break;
    case 2: stabilizeMultilevel(s); break;
    case 3: stabilizeEscalating(s); break;
    case 4: stabilizeOrdered(s); break;
    default: break;
  }
}

// Position copies (hub copies and periodic images of one body) share its mass
// and start from its predicted position, each shifted by its image offset.
void seedPositionCopies(Substep& s) {
  Particles& p = s.p;
  const PhaseCopies& pc = p.positionCopies;
  s.posInvMass = s.positionMassBase;
  s.posOverride = SlotOverride{};
  s.positionCopiesActive = pc.numGroups > 0;
  if (!s.positionCopiesActive) return;
  buildSolveViewsKokkos(p, pc, p.numTotal + pc.numExtraSlots, s.positionMassBase, p.invInertia);
  seedCopySlotStateKokkos(p, pc);
  markCopySeedsKokkos(pc, p.posPred, V3(), Vf(), Vf(), false);
  s.posInvMass = p.invMassSolve;
  if (pc.numHubs > 0) s.posOverride = SlotOverride{pc.slotA, pc.slotB, {}, 1.0f};
}

void runStabilizationAndFriction(Substep& s) {
  Kokkos::Profiling::ScopedRegion region("dem::solve::stab_fric");
  Particles& p = s.p;
  stabilize(s);
  if (s.velocityCopiesActive) unfoldOrphanKokkos(p.velocityCopies, s.poisson.bodyOrphan);
  if (s.modes.poissonRestitution)
    updateRestitutionBankKokkos(p.manifolds, s.nManifolds, p.invMass, p.invInertia, p.quat, p.velPred, p.angVelPred,
                                s.realIndices, p.growthRate, p.restitutionNormal, s.restingFloor, p.vn0,
                                p.lambdaAcc, p.restRel, p.restBank, p.restVPeak, true);
  if (s.modes.stagedSolve) {
    commitPairKeysLambdaKokkos(p.pairKeys, p.lambdaAcc, p.lambdaT, p.restBank, p.restVPeak, p.prevPairKeys,
                               p.prevLambda, p.prevLambdaT, p.prevRestBank, p.prevRestVPeak, p.commitPerm,
                               s.nManifolds, p.manifoldColor, p.prevManifoldColor);
    commitMomentKokkos(p.manifolds, p.commitPerm, s.nManifolds, p.prevLambda, p.prevLambdaT, p.prevMoment,
                       p.prevNormalSum);
    // Only surface points of shelled grains are held: without shells no
    // contact names a point, and the scan over the contacts finds nothing.
    p.prevHeldCount = p.maxShellPoints > 0
                          ? commitHeldPointsKokkos(p.contacts, s.nContacts, p.contactSlot, p.contactCounted,
                                                   p.lambdaAcc, p.pairKeys, p.commitPerm, s.nManifolds, p.commitPos,
                                                   p.prevHeldKeys, p.heldPerm)
                          : 0;
    p.prevManifoldCount = s.nManifolds;
  } else {
    // Only staged rows record which points held load: after a switch to the
    // Jacobi solver or to zero gravity an older record would keep widening
    // those patches.
    p.prevHeldCount = 0;
  }
  if (s.modes.separateFrictionPass) {
    // Without velocity iterations no Jacobi row ran: each patch on a boundary
    // is loaded with what stops its approach.
    if (!s.modes.gaussSeidelSolve && p.velIterations == 0 && s.nManifolds > 0)
      computePatchLoadKokkos(p.manifolds, s.nManifolds, p.invMass, p.invInertia, p.quat, p.velPred, p.angVelPred,
                             p.lambdaAcc);
    // Sweeps that met their tolerance early leave the rest of the passes to
    // run here; without velocity iterations there is one.
    if (s.frictionPasses == 0 && s.nContacts > 0)
      deepCopyOn(Kokkos::subview(p.frictionImpulse, std::make_pair(0, s.nContacts), Kokkos::ALL), 0.f);
    const int passes = p.velIterations > 1 ? p.velIterations : 1;
    while (s.frictionPasses < passes) frictionPass(s);
  }
  // Position iterations may stop the substep after the velocities are applied.
  if (s.undo != nullptr && s.undo->check && p.posIterations > 1) saveVelocitiesForUndo(*s.undo, p);
  V3 turnInertia;
  if (p.unequalInertia) {
    copyImageInertiaKokkos(p.numParticles, p.numTotal, s.realIndices, p.invInertia);
    turnInertia = p.invInertia;
  }
  applyVelocityAndPredictPositionKokkos(p.numTotal, p.pos, p.invMass, p.vel, p.quat, p.velPred, p.angVelPred,
                                        p.posPred, p.quatPred, p.angVel, p.dt, turnInertia);
  seedPositionCopies(s);
}

// ---------------------------------------------------------------------------
// Position sweeps and the position-load commit.
// ---------------------------------------------------------------------------

void runPositionStage(Substep& s) {
  Kokkos::Profiling::ScopedRegion region("dem::solve::pos");
  Particles& p = s.p;
  const float tolerance = positionTolerance(p);
  if (s.nContacts > 0)
    deepCopyOn(Kokkos::subview(p.posLambdaContact, std::make_pair(0, s.nContacts)), 0.f);
  clearConsensus(s, s.positionCopiesActive);
  const ContactPointRule pointRule{p.shapeId, p.shapes};
  if (s.modes.gaussSeidelSolve && p.posIterations > 0 && s.nPosColors > 0)
    preparePositionRowsKokkos(p.contacts, s.units, s.nUnits, s.posOverride, p.quatPred, p.quat, p.positionRows,
                              pointRule);
  // Pairs the velocity rows stopped while still apart may be pulled closed
  // (staged solve only: its rows keep their multipliers).
  View<const float*> closable;
  p.closableCount = 0;
  if (s.modes.stagedSolve && p.posIterations > 0 && s.nPosColors > 0 && s.nContacts > 0 && s.nManifolds > 0) {
    if (p.closableGap.extent(0) < static_cast<std::size_t>(s.nContacts))
      p.closableGap = Vf("gralon::dem::closableGap", static_cast<std::size_t>(s.nContacts) + s.nContacts / 2 + 64);
    if (p.closableDeepest.extent(0) < 2 * static_cast<std::size_t>(s.nManifolds))
      p.closableDeepest =
          Vf("gralon::dem::closableDeepest", 2 * (static_cast<std::size_t>(s.nManifolds) + s.nManifolds / 2 + 64));
    measureClosableGapsKokkos(p.contacts, s.nContacts, p.contactSlot, p.manifolds, s.nManifolds, p.lambdaAcc,
                              s.realIndices, p.invMass, p.posPred, p.quatPred, p.quat, p.vel, p.angVel, s.touchGap,
                              s.restingFloor, p.dt, p.closableGap, p.closableDeepest, pointRule, p.contactCounted,
                              s.positionMassBase);
    closable = p.closableGap;
    p.closableCount = s.nContacts;
  }
  // Over-relaxed sweeps carry a correction through many layers of a bed in
  // few iterations, but each leaves the pairs it pushed last apart by half
  // their overlap. Resting pairs left apart fall, land and bounce again every
  // substep, and a deep bed at a large step then never comes to rest. The
  // plain sweeps of the second half pull such pairs back to touching (their
  // multipliers give back the excess), so a substep ends with none held apart.
  const int overRelaxedSweeps = (p.posIterations + 1) / 2;
  for (int i = 0; i < p.posIterations; ++i) {
    if (i > 0) checkBetweenIterations(s.undo);
    ++p.splitStats.pos_iters_used;
    if (s.modes.gaussSeidelSolve) {
      const PositionSweepInputs in{s.units,
                                   s.nUnits,
                                   s.nPosColors,
                                   s.posInvMass,
                                   p.posPerm,
                                   s.posOffsets ? &*s.posOffsets : nullptr,
                                   s.positionCopiesActive,
                                   closable,
                                   i < overRelaxedSweeps ? p.positionOverRelaxation : 1.f};
      positionSweepGS(p, in, [&] {
        foldCopiesKokkos(CpExec{s.exec}, p.positionCopies, p.posPred, V3(), Vf(), Vf(), p.maxConsensus);
      });
      const float r = mergeConsensusResidual(s, s.positionCopiesActive, readScalar(p.posResidual));
      if (tolerance > r) break;
    } else {
      countPositionJacobiKokkos(p.contacts, s.nContacts, p.constraintCounts);
      solvePositionKokkos(p.contacts, s.nContacts, s.positionMassBase, p.posPred, p.quatPred, p.quat, p.deltaPos,
                          p.constraintCounts, p.maxOverlap, p.posLambdaContact, pointRule);
      applyUpdatesKokkos(p.numTotal, p.posPred, p.velPred, p.deltaPos, p.deltaVel, p.constraintCounts);
    }
  }
  // deltaVel's and deltaAngVel's owned rows are zero here: the prediction
  // clears them and every apply that adds them clears them again. The Jacobi
  // passes need this too: their rows can leave a resting body falling (a
  // manifold whose lever makes a spin cheaper than a stop), and a fall the
  // position solve hides is energy that a later row hands to a lighter
  // neighbour. The Jacobi solver builds no units for its sweeps; the
  // absorption groups its contacts by pair all the same, since points that
  // each take out their own approach with their own lever stop a face only
  // in part (a resting box kept falling at 1.5 g dt).
  PosUnits units = s.units;
  int nUnits = s.nUnits;
  if (!s.modes.gaussSeidelSolve && p.posIterations > 0 && s.nContacts > 0) {
    nUnits = buildPositionUnitsKokkos(p.contacts, s.nContacts, p.unitStart, p.unitContacts, s.nManifolds);
    units = nUnits != s.nContacts ? PosUnits{p.unitStart, p.unitContacts} : PosUnits{};
  }
  absorbCorrectedApproachKokkos(p.contacts, units, nUnits, p.posLambdaContact, s.realIndices, p.invMass, p.invInertia,
                                p.posPred, p.quatPred, p.quat, p.vel, p.angVel, p.deltaVel, p.deltaAngVel,
                                p.numParticles, p.dt, s.touchGap, p.absorbShares, pointRule,
                                s.modes.gaussSeidelSolve ? 1.f : 2.f);
  if (s.modes.stagedSolve && s.nManifolds > 0)
    commitPosImpulseKokkos(p.posLambdaContact, s.nContacts, p.contactSlot, p.manifolds, s.realIndices, s.nManifolds,
                           p.pairKeys, p.prevPairKeys, p.prevManifoldCount, p.dt, p.vn0, p.prevPosImpulse);
}

}  // namespace

void solveSubstep(Particles& state, int nContacts, int nManifolds, int nOwned, View<const int*> realIndices,
                  bool sleepActive, SubstepUndo* undo, float touchGap, View<const float*> positionInvMass) {
  Substep s{.p = state,
            .exec = ExecSpace(),
            .nContacts = nContacts,
            .nManifolds = nManifolds,
            .nOwned = nOwned,
            .realIndices = realIndices,
            .modes = substepModes(state, sleepActive),
            .undo = undo,
            .touchGap = touchGap};
  const float* g = state.gravity;
  s.gravityNorm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
  s.restingFloor = 2.f * state.dt * s.gravityNorm;
  // The driver hands the position stage the stored masses of the sleepers
  // that yield to a pinched grain (buildInvMassEffKokkos); the velocity rows
  // still see them through the reduced ones.
  s.positionMassBase = positionInvMass.extent(0) > 0 ? positionInvMass : ConstVf(state.invMass);
  if (s.modes.gravityOn && s.gravityNorm > 0.f)
    s.gravityDir = F3{g[0] / s.gravityNorm, g[1] / s.gravityNorm, g[2] / s.gravityNorm};

  prepareSolve(s);
  runVelocityStage(s);
  runStabilizationAndFriction(s);
  runPositionStage(s);
}

}  // namespace gralon::dem
