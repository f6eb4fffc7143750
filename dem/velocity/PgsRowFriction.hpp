#pragma once
// Friction of a row at its patch's mean point, projected onto the Coulomb
// disc of the normal load and the position stage's load; a grain on several
// boundaries onto what their own normal loads and friction hold together.
#include "dem/velocity/PgsRowCouple.hpp"
#include "dem/velocity/PgsRowFaces.hpp"

namespace gralon::dem {

namespace pgs {

// Which parts of the turn that a friction impulse along t gives A the patch
// holds: across the normal (bit 1) and about it (bit 2). A part is held while
// the patch spreads along its lever and its centre of pressure (its twist) is
// short of the patch's edge (of the bound); the couple step then takes the
// ends' relative turn there back.
KOKKOS_INLINE_FUNCTION int patchHoldsTurn(const ManifoldC& mf, float inv, const ManifoldArms& arms, const F3& nHat,
                                          bool flat, const F3& t, float load, float mu) {
  if (mf.count < 2 || !(load > 0.f) || arms.faces) return 0;
  int held = 0;
  const F3 tip = withoutAlong(frictionTurnA(arms, t), nHat);
  const bool tipSpread = !(dot(tip, tip) > 0.f) || spreadTipBound(mf, inv, arms, nHat, tip, load) > 0.f;
  if (flat) {
    // The centre of pressure is short of the patch's edge: no farther out
    // than 0.999 of the way along its own direction.
    const F3 centre{0.f, 0.f, 0.f};
    const F3 shift = load3(mf.pressureShift);
    const float shiftLen = Kokkos::sqrt(dot(shift, shift));
    if (tipSpread &&
        (shiftLen == 0.f || 0.999f * patchRoom(mf, nHat, centre, scaled(shift, 1.f / shiftLen)) > shiftLen))
      held |= 1;
  } else {
    const F3 carriedTip = withoutAlong(load3(mf.couple), nHat);
    const float tipCarried = Kokkos::sqrt(dot(carriedTip, carriedTip));
    if (tipSpread &&
        (tipCarried == 0.f || tipCarried < 0.999f * spreadTipBound(mf, inv, arms, nHat, carriedTip, load)))
      held |= 1;
  }
  const float twistBound = mu * load * patchReach(mf, inv, arms, nHat);
  const float twist = flat ? mf.twist : dot(load3(mf.couple), nHat);
  if (twistBound > 0.f && Kokkos::fabs(twist) < 0.999f * twistBound) held |= 2;
  return held;
}
// Rotational part of friction's effective mass along t, for the turn across
// the normal (across) or about it. While the patch holds that turn the ends
// keep no relative spin there: they turn together, through the lever between
// their centres, as one body of the two inertias in series (nothing with one
// end immovable); otherwise each turns through its own arm.
KOKKOS_INLINE_FUNCTION float frictionTurnMass(const RowEnds& e, const ManifoldArms& arms, const F3& nHat, const F3& t,
                                              bool held, bool across) {
  const auto part = [&](const F3& v) { return across ? withoutAlong(v, nHat) : scaled(nHat, dot(nHat, v)); };
  const bool freeA = !e.a.held;
  const bool freeB = e.pairB && !e.b.held;
  if (!held) {
    float k = 0.f;
    if (freeA) k += angularEffectiveMass(part(frictionTurnA(arms, t)), e.a.invInertia, e.a.quat);
    if (freeB) k += angularEffectiveMass(part(cross(arms.armB, t)), e.b.invInertia, e.b.quat);
    return k;
  }
  if (!freeA || !freeB) return 0.f;
  const F3 c = part(cross(minus(arms.armA, arms.armB), t));
  const float c2 = dot(c, c);
  if (!(c2 > 0.f)) return 0.f;
  const F3 u = scaled(c, 1.f / Kokkos::sqrt(c2));
  const float iA = angularEffectiveMass(u, e.a.invInertia, e.a.quat);
  const float iB = angularEffectiveMass(u, e.b.invInertia, e.b.quat);
  return iA + iB > 0.f ? c2 * iA * iB / (iA + iB) : 0.f;
}
// Friction at the mean contact point.
KOKKOS_FORCEINLINE_FUNCTION void frictionStep(const PGSManifoldSweep& s, const RowEnds& e, int m, ManifoldC& mf,
                                         float inv, const ManifoldArms& arms, const F3& nHat,
                                         std::uint8_t side, float restLimit, float vn0Abs, float load, float posLoad,
                                         bool slowRow) {
  float mu = mf.frictionSum * inv;
  if (!(mu >= 0.f)) mu = s.friction;
  const F3 carried = row3(s.lambdaT, m);
  const bool noCarried = carried[0] == 0.f && carried[1] == 0.f && carried[2] == 0.f;
  // A grain on several boundaries: the push across the summed normal is
  // partly the faces' own normal loads, which hold without friction.
  const BoundaryFaces faces = boundaryFaces(mf);
  if (noCarried && !(mu > 0.f) && faces.count == 0) return;

  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  const F3 rel = minus(frictionVelocityA(arms, vA, wA), plus(vB, cross(wB, arms.armB)));
  F3 vt = withoutAlong(rel, nHat);
  if (s.restitutionTangent != 0.f && side == 0 && s.vt0.extent(0) > 0 && !(restLimit > vn0Abs))
    vt = plus(vt, scaled(withoutAlong(row3(s.vt0, m), nHat), s.restitutionTangent));
  if (arms.faces && side == 0 && s.vt0.extent(0) > 0 && !(restLimit > vn0Abs)) {
    const float nLen = Kokkos::sqrt(dot(load3(mf.normalSum), load3(mf.normalSum)));
    const F3 before = plus(row3(s.vt0, m), scaled(nHat, s.vn0(m) / nLen));
    vt = minus(vt, faceBounceSlip(faces, nHat, before, dot(rel, nHat)));
  }

  const float total = load + posLoad;
  const float bound = mu * total;
  const auto onCone = [&](F3 l) {
    l = withoutAlong(l, nHat);
    if (faces.count > 0) return facesFriction(faces, nHat, total, mu, l);
    const float len = Kokkos::sqrt(dot(l, l));
    return len > bound ? (bound <= 0.f ? F3{0.f, 0.f, 0.f} : scaled(l, bound / len)) : l;
  };
  const auto withinCone = [&](const F3& l) {
    if (faces.count > 0) return total > 0.f && facesHold(faces, minus(scaled(nHat, total), l), mu);
    return !(dot(l, l) > bound * bound);
  };

  float kT = e.a.invMass + e.b.invMass;
  F3 lambdaT = carried;
  const float vtLen = Kokkos::sqrt(dot(vt, vt));
  if (vtLen > 1e-9f) {
    const F3 t = scaled(vt, 1.f / vtLen);
    // One point holds no turn: its row need not ask its patch.
    const bool several = mf.count >= 2;
    const F3 normalSum = load3(mf.normalSum);
    const bool flat = several && patchHoldsAsFlat(mf, Kokkos::sqrt(dot(normalSum, normalSum)));
    const int held = several ? patchHoldsTurn(mf, inv, arms, nHat, flat, t, total, mu) : 0;
    if (held == 0) {
      kT = slipMass(e, arms, t);
      if (kT > 1e-9f) lambdaT = minus(carried, scaled(t, vtLen / kT));
    } else {
      kT = (e.a.held ? 0.f : e.a.invMass) + (e.b.held || !e.pairB ? 0.f : e.b.invMass) +
           frictionTurnMass(e, arms, nHat, t, held & 1, true) + frictionTurnMass(e, arms, nHat, t, held & 2, false);
      if (kT > 1e-9f && withinCone(carried)) {
        // The held step counts on the couple step to take back the turn it
        // gives the ends, and the couple takes back only up to its bound: a
        // heavy grain with the inertia of a light one turns far more than it
        // slides, and the full held step at the edge of a patch would spin it
        // with nothing to take the spin back. So the step is taken with the couple's answer to the
        // turn it gives, along the two together, and only as far as takes the
        // most energy out along them (all of it where the couple answers the
        // whole turn).
        const F3 p = minus(onCone(minus(carried, scaled(t, vtLen / kT))), carried);
        const F3 lA = frictionTurnA(arms, p);
        const F3 lB = cross(arms.armB, scaled(p, -1.f));
        const CoupleMove mv =
            coupleAnswer(mf, inv, arms, e, nHat, flat, load, total, mu, spinAfter(e, lA, lB, wA, wB));
        const F3 cA = plus(lA, mv.couple);
        const F3 cB = minus(lB, mv.couple);
        float h;
        const float share = bestShare(e, p, cA, cB, vA, wA, vB, wB, dot(p, minus(vt, withoutAlong(rel, nHat))), h);
        if (!(share > 0.f)) return;
        const F3 change = scaled(p, share);
        for (int c = 0; c < 3; ++c) s.lambdaT(m, c) = carried[c] + change[c];
        takeCoupleMove(mf, flat, nHat, mv, share);
        // The velocity the step changes at the row, sqrt(h kT) per unit share: h/|p| where
        // the slip dominates, and finite where the couple's answer does and p is nil.
        raiseRowResidual(s, slowRow, share * Kokkos::sqrt(h * kT));
        applyRowImpulse(s, e, change, scaled(cA, share), scaled(cB, share));
        return;
      }
      if (kT > 1e-9f) lambdaT = minus(carried, scaled(t, vtLen / kT));
    }
  }
  lambdaT = onCone(lambdaT);

  const F3 change = minus(lambdaT, carried);
  if (change[0] == 0.f && change[1] == 0.f && change[2] == 0.f) return;
  for (int c = 0; c < 3; ++c) s.lambdaT(m, c) = lambdaT[c];
  if (kT > 1e-9f) raiseRowResidual(s, slowRow, Kokkos::sqrt(dot(change, change)) * kT);
  applyRowImpulse(s, e, change, frictionTurnA(arms, change), cross(arms.armB, scaled(change, -1.f)));
}

}  // namespace pgs

}  // namespace gralon::dem
