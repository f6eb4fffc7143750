#pragma once
// The normal step of a row: the plain projected step at the centre of
// pressure, and the step of a patch of several points taken with the couple's
// answer to the turn it gives.
#include "dem/velocity/PgsRowCouple.hpp"

namespace gralon::dem {

namespace pgs {

// Angular parts jA, jB of the normal row acting at the centre of pressure
// (shift across the normal from the mean point) and its inverse effective
// mass; held ends take none.
KOKKOS_FORCEINLINE_FUNCTION float normalRowMass(const ManifoldC& mf, const RowEnds& e, const F3& n, float nLen,
                                                const F3& shift, F3& jA, F3& jB) {
  const F3 shiftArm = cross(shift, n);
  jA = plus(load3(mf.angASum), shiftArm);
  jB = minus(load3(mf.angBSum), shiftArm);
  float k = 0.f;
  if (!e.a.held) k += angularEffectiveMass(jA, e.a.invInertia, e.a.quat) + e.a.invMass * nLen * nLen;
  if (e.pairB && !e.b.held) k += angularEffectiveMass(jB, e.b.invInertia, e.b.quat) + e.b.invMass * nLen * nLen;
  return k;
}
// Moves a row's normal multiplier (its accumulated or its released one,
// `acc`) to `next` and applies the impulse of the change along the row.
KOKKOS_FORCEINLINE_FUNCTION void moveNormalMultiplier(const PGSManifoldSweep& s, const RowEnds& e, const Vf& acc,
                                                  int m, float next, float k, const F3& n, float nLen, const F3& jA,
                                                  const F3& jB, bool slowRow) {
  const float change = next - acc(m);
  if (change == 0.f) return;
  acc(m) = next;
  raiseRowResidual(s, slowRow, Kokkos::fabs(change) * k / nLen);
  const float p = -change;
  applyRowImpulse(s, e, scaled(n, p), scaled(jA, p), scaled(jB, p));
}
// The point of a flat patch (across the normal, from the mean point) where
// the ends approach fastest: the rate there grows along n x (relative
// spin), so the point of the patch farthest that way. False when the ends
// do not turn against each other.
KOKKOS_INLINE_FUNCTION bool approachingPatchPoint(const PGSManifoldSweep& s, const ManifoldC& mf, const RowEnds& e,
                                                  const F3& n, float nLen, F3& at) {
  const F3 toward = cross(n, relativeSpin(s, e));
  const float len = Kokkos::sqrt(dot(toward, toward));
  if (!(len > 0.f)) return false;
  float most = 0.f;
  for (int k = 0; k < 8; ++k) most = maxOf(most, octagonReach(mf, k));
  if (!(most > 0.f)) return false;
  at = patchNearest(mf, scaled(n, 1.f / nLen), plus(load3(mf.pressureShift), scaled(toward, 4.f * most / len)));
  return true;
}
// The step normalStepWithCouple takes, reckoned from the ends' velocities
// (vA, wA, vB, wB; w the summed normal rate with growth) without taking it:
// the stop through the mass alone (0 where the ends do not approach or have
// no mass), the couple's answer at the load lambda0 + stop to the relative
// spin spin0 together with the turn the stop gives, the impulse pn on A (-pn
// on B) with its angular parts lA, lB, and the share of it to take. With
// rounds > 1 the couple answers again, each time the turn left over.
struct CoupledNormalStep {
  float stop = 0.f;
  float share = 0.f;
  float h = 0.f;  // inverse effective mass along the whole step
  F3 pn{0.f, 0.f, 0.f};
  F3 lA{0.f, 0.f, 0.f};
  F3 lB{0.f, 0.f, 0.f};
  CoupleMove mv;
};
KOKKOS_INLINE_FUNCTION CoupledNormalStep coupledNormalStep(const ManifoldC& mf, const RowEnds& e, float inv,
                                                           const ManifoldArms& arms, const F3& n, float nLen,
                                                           const F3& nHat, bool flat, const F3& jA,
                                                           const F3& jB, float w, float growth, float bias,
                                                           float lambda0, float posLoad, float mu, const F3& spin0,
                                                           const F3& vA, const F3& wA, const F3& vB, const F3& wB,
                                                           int rounds = 1) {
  CoupledNormalStep st;
  const float kMass = ((e.a.held ? 0.f : e.a.invMass) + (e.pairB && !e.b.held ? e.b.invMass : 0.f)) * nLen * nLen;
  if (!(kMass > 0.f)) return st;
  const float stop = (w - bias) / kMass;
  if (!(stop > 0.f)) return st;
  st.stop = stop;
  // The turn the stop gives the ends, and the couple's answer to it.
  const float p = -stop;
  const F3 spin = spinAfter(e, scaled(jA, p), scaled(jB, p), spin0, F3{0.f, 0.f, 0.f});
  const float lambda = lambda0 + stop;
  st.mv = coupleAnswer(mf, inv, arms, e, nHat, flat, lambda * nLen, lambda * nLen + posLoad, mu, spin);
  if (rounds > 1) {
    // The answer meets the turn along its own axis and about the normal
    // apart; a body whose inertia differs between its axes then keeps part
    // of the turn, which further answers from the patch so moved take back.
    ManifoldC patch = mf;
    takeCoupleMove(patch, flat, nHat, st.mv, 1.f);
    for (int r = 1; r < rounds; ++r) {
      const F3 rest = spinAfter(e, plus(scaled(jA, p), st.mv.couple), minus(scaled(jB, p), st.mv.couple), spin0,
                                F3{0.f, 0.f, 0.f});
      const CoupleMove more =
          coupleAnswer(patch, inv, arms, e, nHat, flat, lambda * nLen, lambda * nLen + posLoad, mu, rest);
      takeCoupleMove(patch, flat, nHat, more, 1.f);
      st.mv.couple = plus(st.mv.couple, more.couple);
      st.mv.shift = plus(st.mv.shift, more.shift);
      st.mv.tip = plus(st.mv.tip, more.tip);
      st.mv.twist += more.twist;
    }
  }
  st.pn = scaled(n, p);
  st.lA = plus(scaled(jA, p), st.mv.couple);
  st.lB = minus(scaled(jB, p), st.mv.couple);
  st.share = bestShare(e, st.pn, st.lA, st.lB, vA, wA, vB, wB, p * (growth - bias), st.h);
  return st;
}

// Takes the share of a coupled normal step (the move mv of the couple,
// reckoned at the load before + stop) into the patch's state. On a flat patch
// the centre of pressure goes where the new load, before + share stop, gives
// the couple applied.
KOKKOS_INLINE_FUNCTION void takeCoupledStep(ManifoldC& mf, bool flat, const F3& nHat, const CoupleMove& mv,
                                            float share, float before, float stop) {
  if (!flat) {
    takeCoupleMove(mf, false, nHat, mv, share);
    return;
  }
  const F3 shift = load3(mf.pressureShift);
  const F3 at = patchNearest(mf, nHat, plus(shift, scaled(mv.shift, share * (before + stop) / (before + share * stop))));
  for (int c = 0; c < 3; ++c) mf.pressureShift[c] = at[c];
  mf.twist += share * mv.twist;
}

// Normal step of a patch of several points, taken with the couple's answer
// to the turn it gives the ends. The normal impulse acts at the centre of
// pressure (the mean point of a patch that is not flat), off the ends'
// centres, and its lever makes a turn cheaper than a stop: on a grain whose
// inertia is light for its mass each plain step would mostly spin it, the
// couple step take the spin back, and the sweeps stop little of its approach
// (the position solve then holds it up while its fall grows by g dt a
// substep). So the step is the impulse that stops the approach
// through the mass alone together with the couple the couple step would
// answer its turn with (within its bounds: on a flat patch the centre of
// pressure moved, kept on the patch), and it is taken only as far as takes
// the most energy out along the two together. Where the couple holds the
// whole turn that is the stop through the mass; where it holds little, the
// plain row's step. Returns false (and does nothing) unless the ends
// approach.
KOKKOS_INLINE_FUNCTION bool normalStepWithCouple(const PGSManifoldSweep& s, ManifoldC& mf, const RowEnds& e, int m,
                                                 float inv, const ManifoldArms& arms, const F3& n, float nLen,
                                                 const F3& nHat, bool flat, const F3& jA, const F3& jB,
                                                 float growth, float bias, float posLoad, float mu, bool slowRow) {
  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  const CoupledNormalStep st =
      coupledNormalStep(mf, e, inv, arms, n, nLen, nHat, flat, jA, jB, normalRate(s, e, n, jA, jB, growth), growth,
                        bias, s.lambdaAcc(m), posLoad, mu, minus(wA, wB), vA, wA, vB, wB);
  if (!(st.stop > 0.f)) return false;
  const float stop = st.stop, share = st.share, h = st.h;
  if (!(share > 0.f)) return true;
  const float change = share * stop;
  const float before = s.lambdaAcc(m);
  s.lambdaAcc(m) = before + change;
  takeCoupledStep(mf, flat, nHat, st.mv, share, before, stop);
  raiseRowResidual(s, slowRow, change * h / (stop * stop * nLen));
  applyRowImpulse(s, e, scaled(st.pn, share), scaled(st.lA, share), scaled(st.lB, share));
  return true;
}

// Poisson release: while a pair that was separating unloads, the released
// multiplier restRel pushes it apart up to its restitution of the peak
// approach, out of the pair's bank topped up from the ends' orphan budgets.
// (jA, jB, k: the normal row at its centre of pressure.)
KOKKOS_FORCEINLINE_FUNCTION void releaseBank(const PGSManifoldSweep& s, const RowSetup& r, int m, const F3& jA,
                                             const F3& jB, float k) {
  const bool mayRelease = s.restVPeak.extent(0) > 0 || s.bodyOrphan.extent(0) > 0;
  if (!(r.poisson && r.side == 0 && r.vn0 < -r.restLimit && mayRelease && s.restBank.extent(0) > 0)) return;
  const RowEnds& e = r.e;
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
  if (!((budgetA > 0.f || budgetB > 0.f || bank > 0.f) && vpeak > 0.f)) return;
  const float nLen = r.nLen;
  const float w = normalRate(s, e, r.n, jA, jB, r.growth);
  const float released = s.restRel(m);
  const float x = released + (w + r.restitution * vpeak * nLen) / k;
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
  moveNormalMultiplier(s, e, s.restRel, m, minOf(target, cand), k, r.n, nLen, jA, jB, r.slowRow);
}

}  // namespace pgs

}  // namespace gralon::dem
