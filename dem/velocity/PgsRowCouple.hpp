#pragma once
// The couple of a patch of several points: the turn it holds across the
// normal (by moving its centre of pressure on a flat patch, as a couple
// within the spread of its points otherwise) and about it (its twist, within
// friction times load times reach).
#include "dem/velocity/PgsPatch.hpp"

namespace gralon::dem {

namespace pgs {

// The move the couple step below would make against the relative spin
// `spin`, without making it (keep the two in step): on a flat patch the
// centre of pressure moved towards the spin's lever and kept on the patch,
// on one that is not flat the couple kept within the spread of its points;
// the twist within its bound. `couple` is the change of couple on A (minus
// it on B); a share f of the move is the state plus f times each change.
struct CoupleMove {
  F3 couple{0.f, 0.f, 0.f};
  F3 shift{0.f, 0.f, 0.f};  // change of the centre of pressure (flat)
  F3 tip{0.f, 0.f, 0.f};    // change of the couple across the normal (not flat)
  float twist = 0.f;        // change of the twist
};
KOKKOS_INLINE_FUNCTION CoupleMove coupleAnswer(const ManifoldC& mf, float inv, const ManifoldArms& arms,
                                               const RowEnds& e, const F3& nHat, bool flat,
                                               float normalLoad, float load, float mu, const F3& spin) {
  CoupleMove mv;
  if (mf.count < 2 || !(load > 0.f)) return mv;
  const F3 tipSpin = withoutAlong(spin, nHat);
  const float tipLen = Kokkos::sqrt(dot(tipSpin, tipSpin));
  const float kTip = tipLen > 1e-9f ? rowAngularMass(e, scaled(tipSpin, 1.f / tipLen)) : 0.f;
  float twist0;
  if (flat) {
    twist0 = mf.twist;
    if (normalLoad > 0.f && kTip > 0.f) {
      const F3 u = scaled(tipSpin, 1.f / tipLen);
      const F3 shift = load3(mf.pressureShift);
      const F3 step = scaled(cross(nHat, u), tipLen / (kTip * normalLoad));
      mv.shift = minus(patchNearest(mf, nHat, plus(shift, step)), shift);
      mv.couple = scaled(cross(mv.shift, nHat), -normalLoad);
    }
  } else {
    const F3 carried = load3(mf.couple);
    twist0 = dot(carried, nHat);
    const F3 carriedTip = withoutAlong(carried, nHat);
    F3 tip = carriedTip;
    if (kTip > 0.f) tip = minus(tip, scaled(tipSpin, 1.f / kTip));
    const float tipSize = Kokkos::sqrt(dot(tip, tip));
    const float tipMost = spreadTipBound(mf, inv, arms, nHat, tip, load);
    if (tipSize > tipMost) tip = tipMost > 0.f ? scaled(tip, tipMost / tipSize) : F3{0.f, 0.f, 0.f};
    mv.tip = minus(tip, carriedTip);
    mv.couple = mv.tip;
  }
  float twist = twist0;
  const float twistMost = mu > 0.f ? mu * load * patchReach(mf, inv, arms, nHat) : 0.f;
  const float kTwist = rowAngularMass(e, nHat);
  if (kTwist > 0.f) twist -= dot(spin, nHat) / kTwist;
  twist = Kokkos::fmax(-twistMost, Kokkos::fmin(twist, twistMost));
  mv.twist = twist - twist0;
  mv.couple = plus(mv.couple, scaled(nHat, mv.twist));
  return mv;
}
// Takes the share f of a couple move into the patch's state.
KOKKOS_INLINE_FUNCTION void takeCoupleMove(ManifoldC& mf, bool flat, const F3& nHat, const CoupleMove& mv, float f) {
  if (flat) {
    for (int c = 0; c < 3; ++c) mf.pressureShift[c] += f * mv.shift[c];
    mf.twist += f * mv.twist;
  } else {
    const F3 change = plus(scaled(mv.tip, f), scaled(nHat, f * mv.twist));
    for (int c = 0; c < 3; ++c) mf.couple[c] += change[c];
  }
}
// Couple of the contact patch. Friction pulls at the mean point, and a patch
// of several points holds the turn that gives its ends: across the normal by
// moving its load towards one edge (friction at the base of a box on a slope
// tips it otherwise), about the normal by spreading its friction over its
// points (a grain whose mean point lies off its centre twists otherwise).
// Across the normal the load is moved, not a couple added: the centre of
// pressure shifts, up to the farthest point of the patch that way (a patch
// along a line holds little turn about that line, one point none), and the normal
// step holds the approach there. So a face whose load has reached its edge
// turns about that edge, as a box tips, and not about its middle, and the
// couple follows the load through later normal steps. About the normal the
// couple is bounded by friction times load times the patch's reach.
// Couple of a patch that is not flat: the couple itself is kept, up to the
// load times the spread of the points along the lever across the normal, and
// up to friction times load times the patch's reach about it.
KOKKOS_FORCEINLINE_FUNCTION void spreadCoupleStep(const PGSManifoldSweep& s, ManifoldC& mf, const RowEnds& e, float inv,
                                                  const ManifoldArms& arms, const F3& nHat, float load, float mu,
                                                  bool slowRow) {
  const F3 carried = load3(mf.couple);

  const F3 spin = relativeSpin(s, e);

  // Across the normal.
  const F3 tipSpin = withoutAlong(spin, nHat);
  const float tipLen = Kokkos::sqrt(dot(tipSpin, tipSpin));
  F3 tip = withoutAlong(carried, nHat);
  float kTip = 0.f;
  if (tipLen > 1e-9f) {
    const F3 u = scaled(tipSpin, 1.f / tipLen);
    kTip = rowAngularMass(e, u);
    if (kTip > 0.f) tip = minus(tip, scaled(u, tipLen / kTip));
  }
  const float tipSize = Kokkos::sqrt(dot(tip, tip));
  const float tipMost = spreadTipBound(mf, inv, arms, nHat, tip, load);
  if (tipSize > tipMost) tip = tipMost > 0.f ? scaled(tip, tipMost / tipSize) : F3{0.f, 0.f, 0.f};

  // About the normal.
  float twist = dot(carried, nHat);
  const float reach = patchReach(mf, inv, arms, nHat);
  const float twistMost = mu > 0.f ? mu * load * reach : 0.f;
  const float kTwist = rowAngularMass(e, nHat);
  if (kTwist > 0.f) twist -= dot(spin, nHat) / kTwist;
  twist = Kokkos::fmax(-twistMost, Kokkos::fmin(twist, twistMost));

  const F3 couple = plus(tip, scaled(nHat, twist));
  const F3 change = minus(couple, carried);
  if (change[0] == 0.f && change[1] == 0.f && change[2] == 0.f) return;
  for (int c = 0; c < 3; ++c) mf.couple[c] = couple[c];
  // As a velocity: the change of spin times the patch's reach.
  const F3 tipChange = withoutAlong(change, nHat);
  const float spinChange = Kokkos::sqrt(dot(tipChange, tipChange)) * kTip + Kokkos::fabs(dot(change, nHat)) * kTwist;
  raiseRowResidual(s, slowRow, spinChange * reach);
  applyRowImpulse(s, e, F3{0.f, 0.f, 0.f}, change, scaled(change, -1.f));
}
KOKKOS_FORCEINLINE_FUNCTION void coupleStep(const PGSManifoldSweep& s, ManifoldC& mf, const RowEnds& e, float inv,
                                            const ManifoldArms& arms, const F3& n, const F3& nHat, float lambda,
                                            float load, float mu, bool slowRow, bool parted = false) {
  // A patch whose ends part carries no load and holds nothing: its bounds
  // fall to zero and the hold the warm start handed out is taken back, or it
  // would stay on the ends uncancelled. One at rest without a load of its own
  // in this row keeps its hold.
  if (mf.count < 2 || (!(load > 0.f) && !parted)) return;
  const float nLen = Kokkos::sqrt(dot(n, n));
  if (!patchHoldsAsFlat(mf, nLen)) {
    spreadCoupleStep(s, mf, e, inv, arms, nHat, load, mu, slowRow);
    return;
  }
  const F3 spin = relativeSpin(s, e);

  // Across the normal: the couple that stops the relative turn, as a shift of
  // the normal load, kept on the patch.
  const F3 shift = load3(mf.pressureShift);
  F3 nextShift = shift;
  F3 tipChange{0.f, 0.f, 0.f};
  float kTip = 0.f;
  const F3 tipSpin = withoutAlong(spin, nHat);
  const float tipLen = Kokkos::sqrt(dot(tipSpin, tipSpin));
  if (lambda > 0.f && tipLen > 1e-9f) {
    const F3 u = scaled(tipSpin, 1.f / tipLen);
    kTip = rowAngularMass(e, u);
    if (kTip > 0.f) {
      // The couple -u tipLen / kTip that stops the turn moves the shift by
      // step (the couple of a shift is -lambda (shift x n)); the shift
      // then goes to the nearest point of the patch. Being a projection, that
      // takes no more of the turn than the step would, and hands the ends
      // no spin they did not have.
      const F3 step = scaled(cross(nHat, u), tipLen / (kTip * lambda * nLen));
      nextShift = patchNearest(mf, nHat, plus(shift, step));
      tipChange = scaled(cross(minus(nextShift, shift), nHat), -lambda * nLen);
    }
  }

  // About the normal.
  float twist = mf.twist;
  const float reach = patchReach(mf, inv, arms, nHat);
  const float twistMost = mu > 0.f ? mu * load * reach : 0.f;
  const float kTwist = rowAngularMass(e, nHat);
  if (kTwist > 0.f) twist -= dot(spin, nHat) / kTwist;
  twist = Kokkos::fmax(-twistMost, Kokkos::fmin(twist, twistMost));
  const float twistChange = twist - mf.twist;

  for (int c = 0; c < 3; ++c) mf.pressureShift[c] = nextShift[c];
  mf.twist = twist;
  const F3 change = plus(tipChange, scaled(nHat, twistChange));
  if (change[0] == 0.f && change[1] == 0.f && change[2] == 0.f) return;
  // As a velocity: the change of spin times the patch's reach.
  const float spinChange = Kokkos::sqrt(dot(tipChange, tipChange)) * kTip + Kokkos::fabs(twistChange) * kTwist;
  raiseRowResidual(s, slowRow, spinChange * reach);
  applyRowImpulse(s, e, F3{0.f, 0.f, 0.f}, change, scaled(change, -1.f));
}

}  // namespace pgs

}  // namespace gralon::dem
