#include "dem/step/SubstepDriver.hpp"

#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/DetectionReach.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/collision/VerletCache.hpp"
#include "dem/coloring/ColoringDiagnostics.hpp"
#include "dem/hertz/PairList.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/CallerWrites.hpp"
#include "dem/state/Ghosts.hpp"
#include "dem/state/Growth.hpp"
#include "dem/state/Integrate.hpp"
#include "dem/state/Thermostat.hpp"
#include "dem/step/GhostCapacity.hpp"
#include "dem/step/IslandSleep.hpp"
#include "dem/step/SolvePipeline.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace gralon::dem {

namespace {

// Holds the stored inverse masses and inertias while the pipeline sees the
// effective ones, and puts them back on every exit, also when the pipeline throws.
class InvMassSwap {
 public:
  // Hub copies may grow the capacity while the effective view stands in, so
  // the saved view is grown here, ahead of the pipeline, to the most they can
  // ask for: the destructor runs while an exception unwinds and must not
  // allocate. A hub of degree d takes ceil(d / 32) - 1 <= d / 32 extra slots,
  // and the degrees of a phase sum to twice its edges, at most the contacts.
  InvMassSwap(Particles& p, bool active, int nContacts)
      : p_(p), saved_(p.invMass), savedInertia_(p.invInertia), active_(active) {
    if (!active_) return;
    const std::int64_t need = std::int64_t(p_.numTotal) + (nContacts > 0 ? nContacts : 0) / 16;
    const std::int64_t rows = need > p_.capacity ? need + 64 : p_.capacity;  // the pipeline's growth rule
    if (saved_.extent(0) < static_cast<std::size_t>(rows)) Kokkos::resize(saved_, static_cast<std::size_t>(rows));
    if (savedInertia_.extent(0) < static_cast<std::size_t>(rows))
      Kokkos::resize(savedInertia_, static_cast<std::size_t>(rows));
    p_.invMass = p_.invMassEff;
    p_.invInertia = p_.invInertiaEff;
  }
  ~InvMassSwap() {
    if (!active_) return;
    p_.invMass = saved_;
    p_.invInertia = savedInertia_;
  }
  InvMassSwap(const InvMassSwap&) = delete;
  InvMassSwap& operator=(const InvMassSwap&) = delete;

 private:
  Particles& p_;
  Vf saved_;
  V3 savedInertia_;
  bool active_;
};

float gravityMagnitude(const Particles& p) {
  return std::sqrt(p.gravity[0] * p.gravity[0] + p.gravity[1] * p.gravity[1] + p.gravity[2] * p.gravity[2]);
}

void writeImageShifts(Particles& p) {
  if (p.numTotal <= p.numParticles) return;
  if (p.imageShift.extent(0) < static_cast<std::size_t>(p.capacity)) {
    const std::int64_t rows = static_cast<std::int64_t>(p.capacity) + p.capacity / 2 + 64;
    p.imageShift = V3("gralon::dem::imageShift", static_cast<std::size_t>(rows));
  }
  const V3 shift = p.imageShift, posPred = p.posPred;
  const Vi real = p.realIndices;
  Kokkos::parallel_for(
      "gralon::dem::image_shift", rangeOn(ExecSpace(), p.numParticles, p.numTotal),
      KOKKOS_LAMBDA(int i) {
        const int r = real(i);
        for (int d = 0; d < 3; ++d) shift(i, d) = posPred(i, d) - posPred(r, d);
      });
}

// Largest speed of the owned bodies' predicted velocities (0 when there are
// none; NaN rows never win).
float largestPredictedSpeed(const Particles& p) {
  const V3 v = p.velPred;
  float s2 = 0.f;
  Kokkos::parallel_reduce(
      "gralon::dem::max_speed", rangeOf(p.numParticles),
      KOKKOS_LAMBDA(int i, float& m) {
        const float s = v(i, 0) * v(i, 0) + v(i, 1) * v(i, 1) + v(i, 2) * v(i, 2);
        if (s > m) m = s;
      },
      Kokkos::Max<float>(s2));
  return s2 > 0.f ? std::sqrt(s2) : 0.f;
}

int detectContacts(Particles& p, float skin, float maxR, const DetectionReach& reach) {
  const bool anyPeriodic = p.domain.periodic[0] || p.domain.periodic[1] || p.domain.periodic[2];
  int nPairs;
  if (p.verletSkinFrac > 0.f && !anyPeriodic && p.numTotal == p.numParticles) {
    nPairs = findCollisionsVerlet(p, skin, maxR, reach);
  } else {
    // Cubes of at least the bodies' own reaches hold every striker. They take
    // each body's reach of the last substep where wider, which mostly covers
    // this substep's strikers already; when a struck body still reaches past
    // what they cover (the skin), the list is found again.
    Vf prior;
    if (reach.active()) {
      prior = p.priorReachSpeed;
      copyPriorReachToImagesKokkos(prior, p.numTotal, p.numParticles, p.realIndices);
    }
    nPairs = findCollisions(p, skin, reach.struckBy(prior));
    if (spreadStrikerSpeedKokkos(reach, p.pairs, nPairs, p.posPred, p.rad, p.numTotal, p.numParticles, p.realIndices,
                                 skin, prior) > skin)
      nPairs = findCollisions(p, skin, reach);
    p.verletState = -1;  // the list in `pairs` is no longer the cached one
  }
  invalidateHertzPairList(p);

  return runNarrowPhaseWithRegrow(p, nPairs, skin, reach);
}

}  // namespace

void finalCommitKokkos(int n, V3 pos, View<const float* [3]> posPred, V4 quat, View<const float* [4]> quatPred,
                       Domain domain) {
  Kokkos::parallel_for(
      "gralon::dem::final_commit", rangeOf(n), KOKKOS_LAMBDA(int i) {
        for (int k = 0; k < 3; ++k) {
          float x = posPred(i, k);
          if (domain.periodic[k] && (x < domain.lo[k] || x >= domain.hi[k]) && Kokkos::isfinite(x)) {
            // By whole box lengths: a fast grain may cross several in a substep.
            x -= domain.L[k] * Kokkos::floor((x - domain.lo[k]) / domain.L[k]);
            // Rounding can leave it a hair outside; both faces are the same place.
            if (!(x >= domain.lo[k] && x < domain.hi[k])) x = domain.lo[k];
          }
          pos(i, k) = x;
        }
        for (int c = 0; c < 4; ++c) quat(i, c) = quatPred(i, c);
      });
  Kokkos::fence("gralon::dem::final_commit");
}

namespace {

void runSubstep(Particles& p, SubstepUndo* undo) {
  beginColoringRecord(p);
  updateGrowth(p);
  const float maxR = maxOwnedRadius(p);
  const float skin = 0.1f * maxR;

  predictVelocityKokkos(p.numParticles, p.pos, p.invMass, p.vel, p.quat, p.angVel, p.invInertia, p.posPred,
                        p.quatPred, p.velPred, p.angVelPred, p.deltaPos, p.deltaQuat, p.deltaVel, p.deltaAngVel,
                        p.constraintCounts, F3{p.gravity[0], p.gravity[1], p.gravity[2]}, p.dt, p.extForce,
                        p.extTorque);

  const float g = gravityMagnitude(p);
  const float restingFloor = (p.dt + p.dt) * g;
  const bool sleepActive = p.sleeping && g > 0.f && !p.externalForceFlag && !p.externalTorqueFlag;
  wakeWrittenSleepers(p);
  // The last contacts still hold the bodies a moved wall touched before it moved.
  int wallTouches = wakeAtMovedWallsKokkos(p, readScalar(p.contactCount));
  if (sleepActive)
    freezeAsleepKokkos(p.numParticles, p.asleep, p.pos, p.quat, p.posPred, p.quatPred, p.velPred, p.angVelPred);

  // Contacts are found at the first prediction, but the velocity solve may
  // stop a body or turn it round before the position solve moves it: a pair
  // can close by up to twice its faster body's speed times dt in between. A
  // detection margin that covers it lets the position solve see every pair
  // the substep brings into touch (grains landing on a bed at a large step
  // move about half a diameter per substep). Each pair takes its own bodies'
  // speeds, a body the speed of a faster one that may strike it (which can
  // drive it into its neighbours), so one fast body does not widen the margins
  // of resting pairs far from it, and the reach stops at a diameter, so a body thrown far does not
  // pair with every body it passes. The separate friction pass (no gravity, or
  // the Jacobi solver) works on every detected contact, touching or not, so
  // there the margin stays the skin.
  const bool gravityOn = !(p.gravity[0] == 0.f && p.gravity[1] == 0.f && p.gravity[2] == 0.f);
  const bool contactFriction = (p.friction > 0.f || p.wallFrictionMax > 0.f) && (!gravityOn || !p.velocitySolver);
  const bool reaching = !contactFriction && p.dt > 0.f;
  const bool anyPeriodic = p.domain.periodic[0] || p.domain.periodic[1] || p.domain.periodic[2];
  // Images across a periodic face must cover the widest margin of any pair.
  float margin = skin;
  if (reaching && anyPeriodic) {
    const float widest = 2.f * largestPredictedSpeed(p) * p.dt;
    margin += widest < maxR + maxR ? widest : maxR + maxR;
  }

  const Vi realIndices = p.realIndices;
  Kokkos::parallel_for(
      "gralon::dem::self", rangeOf(p.numParticles), KOKKOS_LAMBDA(int i) { realIndices(i) = i; });

  // Images that do not fit the estimate are counted by the generator and made
  // after one regrow, so no contact across a periodic face is lost.
  ensureParticleCapacity(p, estimateGhostCapacity(p.numParticles, maxR, margin, p.domain));
  generateGhostsWithRegrow(p, margin + (maxR + maxR));
  writeImageShifts(p);
  fillWorldRadiiKokkos(p.scale, p.rad, p.globalScale, p.baseRadius, p.numTotal);

  // Made after the ghosts, whose rows it reads and whose growth may re-create velPred.
  DetectionReach reach;
  // A body struck through one of its images takes the striker's speed in all
  // of them (spreadStrikerSpeedKokkos); the images' margin, the fastest body's
  // reach, covers every speed a body may take.
  if (reaching) reach = DetectionReach{p.velPred, 2.f * p.dt, maxR + maxR, p.strikerSpeed};
  const int nContacts = detectContacts(p, skin, maxR, reach);
  if (sleepActive)
    alignSleeperGapsKokkos(p.contacts, nContacts, p.realIndices, p.asleep, p.invMass,
                           F3{p.gravity[0], p.gravity[1], p.gravity[2]}, p.dt);
  wallTouches += wakeAtMovedWallsKokkos(p, nContacts);
  clearMovedWalls(p);
  // A resting pair that the position solve left a hair apart still holds its
  // load: dropping its row would let the bodies above fall freely for a
  // substep and keep a velocity that the position solve then hides.
  const float touchGap = 0.02f * skin;
  // A point that held load stays in its patch until it is ten touch gaps
  // apart, so the ends of a rocking rim do not flicker in and out.
  const ContactHold hold{p.prevPairKeys, p.prevManifoldCount, p.prevHeldKeys, p.prevHeldCount, p.realIndices,
                         10.f * touchGap, p.contactCounted};
  reduceContactsToManifoldsKokkos(p.contacts, nContacts, p.manifolds, p.manifoldCount, p.contactSlot, -1,
                                  nullptr, touchGap, hold);
  const int nManifolds = readScalar(p.manifoldCount);

  // Taken afresh at each use: the solve may grow the per-slot views, and
  // outside it p.invMass holds the stored (not the reduced) inverse masses.
  // relax has no time step to turn its pushes into impulses: it judges none.
  const auto pressOn = [&p, g]() {
    if (!(p.dt > 0.f)) return SleeperPress{};
    return SleeperPress{p.sleepLoad, Vf(), p.asleep, p.invMass,
                        F3{p.gravity[0] / g, p.gravity[1] / g, p.gravity[2] / g}, g * p.dt, p.dt, Vi()};
  };
  {
    if (sleepActive) {
      if (undo != nullptr && undo->check) saveSleepForUndo(*undo, p);
      SleeperPress press = pressOn();
      int pressedPairs = 0;
      const int movingBoundaries =
          wakeDisturbedKokkos(p.manifolds, nManifolds, p.realIndices, p.velPred, p.sleepWakeScale * restingFloor,
                              p.asleep, p.sleepCounter, p.sleepMovingWall, p.sleepCurCount, p.numParticles, press,
                              &pressedPairs);
      // Loads are judged only while awake bodies press on sleepers: a bed
      // all asleep (or all awake) pays for no pass over its supports.
      if (pressedPairs > 0 && press.load.extent(0) > 0) {
        press.hold = p.sleepHold;
        press.best = p.sleepHoldBest;
        holdSleeperLoadsKokkos(p.manifolds, nManifolds, p.realIndices, press);
      }
      wakeContactChangeKokkos(p.numParticles, p.sleepCurCount, p.sleepPrevCount, p.sleepMovingWall, p.asleep,
                              p.sleepCounter, p.wakeOnLostContact, press);
      if (wallTouches > 0 || movingBoundaries > 0)
        wakeHeldIslandsKokkos(p.manifolds, nManifolds, p.realIndices, p.sleepMovingWall, p.sleepWakeFront, p.asleep,
                              p.sleepCounter, p.numParticles);
      computeManifoldSleepKokkos(p.manifolds, nManifolds, p.realIndices, p.asleep, p.manifoldSleep);
      computeContactSleepKokkos(p.contacts, nContacts, p.realIndices, p.asleep, p.contactSleep,
                                positionTolerance(p), p.sleepYield);
      buildInvMassEffKokkos(p.numTotal, p.asleep, p.realIndices, p.invMass, p.invMassEff, p.invInertia,
                            p.invInertiaEff, p.immovableFrac, p.sleepYield, p.invMassPos);
    }
    if (wallTouches > 0) clearWakeFrontKokkos(p.numParticles, p.sleepWakeFront);
    InvMassSwap swap(p, sleepActive, nContacts);
    solveSubstep(p, nContacts, nManifolds, p.numParticles, p.realIndices, sleepActive, undo, touchGap,
                 sleepActive ? View<const float*>(p.invMassPos) : View<const float*>());
  }

  finalCommitKokkos(p.numParticles, p.pos, p.posPred, p.quat, p.quatPred, p.domain);
  if (undo != nullptr) undo->open = false;

  if (sleepActive) {
    // Grains of a deep bed landing at a large step come to a stop while the
    // position sweeps are still working out their overlaps; asleep, they keep them.
    const float quiet = p.sleepThresholdScale * restingFloor;
    const SleeperPress press = pressOn();
    markPushedBodiesKokkos(p.contacts, nContacts, p.realIndices, p.invMass, p.posLambdaContact, p.numParticles,
                           quiet * p.dt, p.sleepPushed, press, p.invMassPos, p.sleepYield, positionTolerance(p),
                           p.sleepOverlap);
    markClosingBodiesKokkos(p.contacts, p.closableCount, p.closableGap, p.realIndices, p.numParticles, quiet * p.dt,
                            p.sleepPushed);
    const F3 down{p.gravity[0] / g, p.gravity[1] / g, p.gravity[2] / g};
    markSupportedBodiesKokkos(p.manifolds, nManifolds, p.realIndices, down, p.lambdaAcc, p.invMass,
                              p.numParticles, p.sleepSupported, p.lambdaT, press);
    updateSleepKokkos(p.numParticles, p.vel, p.angVel, p.rad, p.groundedLevel, p.sleepMovingWall, p.asleep,
                      p.sleepCounter, quiet, p.sleepConsecutive, p.vel, p.angVel, p.sleepPushed, p.sleepSupported);
  }
  applyThermostat(p);
  recordSleeperValues(p);
}

}  // namespace

void demStep(Particles& p, SubstepUndo* undo) {
  if (undo == nullptr || !undo->check) {
    runSubstep(p, nullptr);
    return;
  }
  beginSubstepUndo(*undo, p);
  try {
    runSubstep(p, undo);
  } catch (...) {
    undoSubstep(*undo, p);
    throw;
  }
}

namespace {

void runSubsteps(Simulation& sim, int n, const BetweenSubsteps& between, const char* caller) {
  if (n > 0) checkShapeIds(sim, caller);
  SubstepUndo undo;
  undo.check = between;
  // Spheres and other bodies of equal inertias need no inverse inertias to
  // turn; the caller between substeps may change them.
  Particles& p = sim.particles;
  struct UnequalRestore {
    Particles& p;
    ~UnequalRestore() { p.unequalInertia = true; }
  } restore{p};
  p.unequalInertia = anyUnequalInertiaKokkos(p.numParticles, p.invMass, p.invInertia);
  for (int i = 0; i < n; ++i) {
    if (between && i > 0) {
      between();
      p.unequalInertia = anyUnequalInertiaKokkos(p.numParticles, p.invMass, p.invInertia);
    }
    const core::TimedSubstep timed;
    demStep(sim.particles, &undo);
  }
}

}  // namespace

void step(Simulation& sim, int n, const BetweenSubsteps& between) {
  if (!sim.dtSet) throw std::runtime_error("step: call set_dt(dt) first (there is no default time step)");
  sim.particles.splitStats.ml_hub_aggregated = 0;
  runSubsteps(sim, n, between, "step");
}

void relax(Simulation& sim, int n, const BetweenSubsteps& between) {
  Particles& p = sim.particles;
  // dt returns to its stored value on every exit, also when a substep throws.
  struct DtRestore {
    Particles& p;
    float dt;
    ~DtRestore() { p.dt = dt; }
  } restore{p, p.dt};
  p.splitStats.ml_hub_aggregated = 0;
  p.dt = 0.f;
  runSubsteps(sim, n, between, "relax");
}

}  // namespace gralon::dem
