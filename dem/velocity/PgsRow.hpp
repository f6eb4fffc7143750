#pragma once
// The projected Gauss-Seidel row of one contact manifold.
//
// Where each impulse comes from:
// - A block row (the lever dwarfs the row's masses and an end's inertia is
//   light for its mass: leverDominates) solves normal, friction and couple
//   together (leverBlockStep); a face whose couple stayed inside its bounds
//   then takes back with its couple step the spin the block leaves.
// - Any other row takes its normal step at the patch's centre of pressure:
//   on a patch of several points with the couple's answer to the turn it
//   gives (normalStepWithCouple) while the ends approach, else the plain
//   projected step (a flat patch that holds no load first moves its centre
//   of pressure to where it approaches most). Friction follows at the mean
//   point (frictionStep), then the couple (coupleStep).
// - The Poisson model releases the pair's restitution bank (restRel) while a
//   pair that was separating unloads.
//
// Bounds: the normal multiplier stays >= 0 and no step takes out more
// approach than the row's target asks (complementarity: a load never rises
// to widen the friction disc); friction stays within mu times the normal load
// and the position stage's load; the couple across the normal is that of the
// load at a centre of pressure on the patch (a flat patch) or within the load
// times the spread of its points, the twist within mu times the load times
// the patch's reach. Steps that change several of them at once are taken
// only as far as takes the most kinetic energy out along them, so a row never
// hands its ends energy beyond what its restitution target asks.
#include "dem/velocity/PgsRowBlock.hpp"
#include "dem/velocity/PgsRowFriction.hpp"
#include "dem/velocity/PgsRowNormal.hpp"

namespace gralon::dem {

// Runs the row of manifold m. It keeps the state of the manifold's patch (its
// centre of pressure and twist) in the manifold record, which is rebuilt every
// substep; every other write goes through the sweep's views. NaN inputs are
// not screened: they pass the |n| and effective-mass tests and propagate into
// the multipliers and the residuals.
KOKKOS_INLINE_FUNCTION void pgsManifoldRow(const PGSManifoldSweep& s, int m) {
  using namespace pgs;
  ManifoldC& mf = s.manifolds(m);

  RowEnds e;
  e.pairB = mf.bodyB >= 0;
  e.a = rowSide(s, resolveEndA(s.slotOverride, m, s.slotMap(mf.bodyA)));
  if (e.pairB) e.b = rowSide(s, resolveEndB(s.slotOverride, m, s.slotMap(mf.bodyB)));

  const float inv = 1.f / static_cast<float>(mf.count);
  if (!e.pairB) e.wallVel = scaled(load3(mf.wallVelSum), inv);
  float restitution = mf.restitutionSum * inv;
  if (!(restitution >= 0.f)) restitution = s.restitution;

  const F3 n = load3(mf.normalSum);
  const float nLen = Kokkos::sqrt(dot(n, n));
  if (1e-9f > nLen) return;

  const ManifoldArms arms = manifoldArms(mf, inv);
  const float vn0 = s.vn0(m);
  const float approach0 = vn0;
  const std::uint8_t side = s.sideFlags(m);
  if (side == 1) {
    e.b.held = true;
    restitution = 0.f;
  } else if (side == 2) {
    e.a.held = true;
    restitution = 0.f;
  }
  // The normal impulse acts at the patch's centre of pressure (at the mean
  // point unless the patch is flat).
  F3 jA, jB;
  float k = normalRowMass(mf, e, n, nLen, load3(mf.pressureShift), jA, jB);
  if (0.f >= k) return;

  const bool poisson = s.restRel.extent(0) > 0;
  const float restLimit = s.restThreshold * nLen;
  const float vn0Abs = Kokkos::fabs(vn0);
  float bias = 0.f;
  if (!(restLimit > vn0Abs)) {
    if (!poisson) {
      if (vn0Abs >= restLimit) bias = -restitution * approach0;
    } else if (approach0 > 0.f) {
      bias = -restitution * approach0;
    }
  }
  const bool slowRow = vn0Abs <= 4.f * s.restThreshold * nLen;
  const float growth = s.growthRate * dot(arms.lever, n);

  // Where the lever carries nearly all of the row's inverse effective mass
  // (a heavy grain with the inertia of a light one), normal, friction and
  // couple are one block; grains whose inertia goes with their mass never
  // come near it.
  const auto& split = s.slotOverride.splitFlag;
  const bool splitEnd = split.extent(0) > 0 && (split(e.a.slot) != 0 || (e.pairB && split(e.b.slot) != 0));
  // A held end (the one-sided stabilisation) is a wall to the other: a heavy
  // grain's block against a light one so held loads the pair with the heavy
  // grain's momentum, which the next substep's warm start hands the light one.
  const bool heldGrain = side == 2 || (side == 1 && e.pairB);
  // A ring's inner and outer wall in one patch nearly cancel their summed
  // normal, so its lever dominates without any light inertia: such rows keep
  // the steps one by one.
  // The lever test reads the manifold alone and fails at once for a sphere
  // (its arms meet no lever), so it comes before the inertia test's rotations.
  const bool block = !heldGrain && !splitEnd &&
                     leverDominates(mf, nLen, e.a.invMass, e.a.invInertia, e.pairB, e.b.invMass, e.b.invInertia) &&
                     inertiaLightForMass(arms, e.pairB, e.a.invMass, e.a.invInertia, e.a.quat, e.b.invMass,
                                         e.b.invInertia, e.b.quat);
  bool blockHoldsTurn = false;
  if (block) {
    blockHoldsTurn = leverBlockStep(s, mf, e, m, inv, arms, n, nLen, scaled(n, 1.f / nLen), patchIsFlat(mf, nLen),
                                    growth, bias, posLoadOf(s, m, vn0Abs, restLimit), frictionOf(s, mf, inv),
                                    side, restLimit, vn0Abs, slowRow);
    k = normalRowMass(mf, e, n, nLen, load3(mf.pressureShift), jA, jB);
  }

  // Normal step.
  if (!block) {
    const float w = normalRate(s, e, n, jA, jB, growth);
    float delta = (w - bias) / k;
    // A flat patch that holds no load yet and whose centre of pressure does
    // not approach takes its load where the patch approaches most, if it
    // does anywhere: the edge of a face tipping about it, whose middle rises.
    // With no load there, moving the centre of pressure hands out nothing.
    if (s.lambdaAcc(m) == 0.f && !(delta > 0.f) && mf.count >= 2 && patchIsFlat(mf, nLen)) {
      F3 at, jAt, jBt;
      if (approachingPatchPoint(s, mf, e, n, nLen, at)) {
        const float kAt = normalRowMass(mf, e, n, nLen, at, jAt, jBt);
        const float deltaAt = kAt > 0.f ? (normalRate(s, e, n, jAt, jBt, growth) - bias) / kAt : 0.f;
        if (deltaAt > 0.f) {
          for (int c = 0; c < 3; ++c) mf.pressureShift[c] = at[c];
          jA = jAt;
          jB = jBt;
          k = kAt;
          delta = deltaAt;
        }
      }
    }
    if (splitEnd) delta *= s.slotOverride.splitScale;
    // A patch of several points takes its step with the couple's answer.
    if (splitEnd || mf.count < 2 ||
        !normalStepWithCouple(s, mf, e, m, inv, arms, n, nLen, scaled(n, 1.f / nLen), patchIsFlat(mf, nLen), jA,
                              jB, growth, bias, posLoadOf(s, m, vn0Abs, restLimit), frictionOf(s, mf, inv),
                              slowRow)) {
      const float x = s.lambdaAcc(m) + delta;
      moveNormalMultiplier(s, e, s.lambdaAcc, m, x < 0.f ? 0.f : x, k, n, nLen, jA, jB, slowRow);
    }
  }

  // Poisson release of the bank while a pair that was separating unloads.
  const bool mayRelease = s.restVPeak.extent(0) > 0 || s.bodyOrphan.extent(0) > 0;
  if (poisson && side == 0 && approach0 < -restLimit && mayRelease && s.restBank.extent(0) > 0) {
    float bank = s.restBank(m);
    float vpeak = s.restVPeak.extent(0) > 0 ? s.restVPeak(m) : 0.f;
    float budgetA = 0.f, budgetB = 0.f;
    // A budget's peak is read only where there is a budget to draw.
    const bool peaks = s.bodyOrphanVPeak.extent(0) > 0;
    if (s.bodyOrphan.extent(0) > 0) {
      budgetA = s.bodyOrphan(e.a.slot);
      if (budgetA > 0.f && peaks) vpeak = maxOf(s.bodyOrphanVPeak(e.a.slot), vpeak);
      if (e.pairB) {
        budgetB = s.bodyOrphan(e.b.slot);
        if (budgetB > 0.f && peaks) vpeak = maxOf(s.bodyOrphanVPeak(e.b.slot), vpeak);
      }
    }
    if ((budgetA > 0.f || budgetB > 0.f || bank > 0.f) && vpeak > 0.f) {
      const float w = normalRate(s, e, n, jA, jB, growth);
      const float released = s.restRel(m);
      const float x = released + (w + restitution * vpeak * nLen) / k;
      const float cand = x < 0.f ? 0.f : x;
      float target = bank / nLen;
      if (cand > target) {
        const float need = (cand - target) * nLen;
        float drawA = 0.f, drawB = 0.f;
        if (budgetA > 0.f) {
          drawA = minOf(need, budgetA);
          s.bodyOrphan(e.a.slot) = budgetA - drawA;
        }
        if (need - drawA > 0.f && budgetB > 0.f) {
          drawB = minOf(budgetB, need - drawA);
          s.bodyOrphan(e.b.slot) = budgetB - drawB;
        }
        if (drawA + drawB > 0.f) {
          bank = bank + drawA + drawB;
          s.restBank(m) = bank;
          target = bank / nLen;
        }
      }
      moveNormalMultiplier(s, e, s.restRel, m, minOf(target, cand), k, n, nLen, jA, jB, slowRow);
    }
  }

  const F3 nHat = scaled(n, 1.f / nLen);
  if (block) {
    if (!blockHoldsTurn) return;
    coupleStep(s, mf, e, inv, arms, n, nHat, maxOf(s.lambdaAcc(m), 0.f),
               maxOf(s.lambdaAcc(m), 0.f) * nLen + posLoadOf(s, m, vn0Abs, restLimit), frictionOf(s, mf, inv),
               slowRow);
    return;
  }
  const float posLoad = posLoadOf(s, m, vn0Abs, restLimit);
  frictionStep(s, e, m, mf, inv, arms, nHat, side, restLimit, vn0Abs, maxOf(s.lambdaAcc(m), 0.f) * nLen, posLoad,
               slowRow);
  const float mu = frictionOf(s, mf, inv);
  coupleStep(s, mf, e, inv, arms, n, nHat, maxOf(s.lambdaAcc(m), 0.f), maxOf(s.lambdaAcc(m), 0.f) * nLen + posLoad,
             mu, slowRow);
}

}  // namespace gralon::dem
