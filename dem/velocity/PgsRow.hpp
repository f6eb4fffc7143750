#pragma once
// The projected Gauss-Seidel row of one contact manifold and the record that
// carries every input of it.
//
// A row projects the manifold's accumulated normal multiplier onto lambda >= 0,
// aiming at a restitution target (Newton, or Poisson with a release from the
// pair's restitution bank topped up from the bodies' orphan budgets), then
// projects the accumulated friction impulse onto the Coulomb disc of the
// current normal load, and holds as much of the bodies' relative turn as the
// patch of contact points can (its couple, by moving the normal load towards
// an edge and spreading friction); every change of a multiplier is applied at once to the
// linear and angular velocities of both bodies.
//
// Where the lever dominates the row's masses and an end's inertia is light
// for its mass (a heavy grain with the inertia of a light one), normal,
// friction and couple are instead one block (leverBlockStep): the totals that
// take the most energy out within lambda >= 0, the friction disc, the patch's
// couple bounds and complementarity (the load never stops more approach than
// the target asks); a face whose couple stayed inside its bounds then takes
// back with its couple step the spin the block leaves.
//
// Units: lambdaAcc and restRel are impulses per unit of the manifold's summed
// normal n, which is not normalised (the physical normal impulse is lambda |n|);
// lambdaT, restBank, bodyOrphan and posImpulse are physical impulses; vn0 has
// the units of the summed normal rate (a velocity times |n|); residuals are
// velocity changes.
//
// Rows write their slots with plain read-modify-writes, so rows that run at
// the same time must not share a slot (one colour of the velocity graph, hub
// copies included); only the two residual maxima are shared, raised by an
// atomic maximum.
#include "dem/collision/ManifoldC.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/collision/NarrowPhase.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Views.hpp"
#include "dem/velocity/PgsMath.hpp"

#include <cstdint>

namespace gralon::dem {

// Every input of the row, in this order. Views are shared: copying the record
// (as each launch does) shares the buffers the row writes through.
//
// Optional views, empty to switch a feature off:
// - restRel selects the Poisson model; empty is the Newton model without
//   release. The release also needs restBank, and restVPeak or bodyOrphan
//   (an empty restVPeak starts from a peak of 0; an empty bodyOrphan draws no
//   budget and reads no bodyOrphanVPeak).
// - vt0 empty: no tangential restitution. posImpulse empty: the friction bound
//   has no position-load term.
// - slowResidual empty at construction: the residual view stands in for it.
// - slotOverride: redirection when its slotA view is non-empty, split scaling
//   of the normal step when its split-flag view is non-empty.
struct PGSManifoldSweep {
  View<ManifoldC*> manifolds;         // the rows keep each patch's state in its record
  View<const float*> invMass;          // per slot; 0 = immovable
  View<const float* [3]> invInertia;   // per slot, principal-frame diagonal
  View<const float* [4]> quat;         // per slot
  V3 vel;                              // per slot, updated
  V3 angVel;                           // per slot, world frame, updated
  View<const int*> slotMap;            // slot of each body index
  float growthRate = 0.f;
  float restitution = 0.f;             // default when a manifold has no material value
  float restThreshold = 0.f;           // resting speed; rows below it get no restitution
  View<float> residual;                // largest change of the sweep
  View<float> slowResidual;            // largest change of a slow row
  Vf lambdaAcc;                        // per manifold, >= 0
  View<const float*> vn0;              // per manifold, pre-solve summed normal rate
  View<const std::uint8_t*> sideFlags; // per manifold: 1 body B held, 2 body A held
  V3 lambdaT;                          // per manifold, friction impulse
  float friction = 0.f;                // default Coulomb coefficient
  View<const float* [3]> vt0;          // per manifold, pre-solve tangential velocity
  float restitutionTangent = 0.f;
  View<const float*> posImpulse;       // per manifold, position load
  Vf restBank;                         // per manifold, owed separation impulse
  Vf restRel;                          // per manifold, released separation multiplier
  View<const float*> restVPeak;        // per manifold, peak approach speed
  Vf bodyOrphan;                       // per slot, orphaned budget
  View<const float*> bodyOrphanVPeak;  // per slot
  SlotOverride slotOverride;

  PGSManifoldSweep() = default;

  PGSManifoldSweep(View<ManifoldC*> manifolds_, View<const float*> invMass_,
                   View<const float* [3]> invInertia_, View<const float* [4]> quat_, V3 vel_, V3 angVel_,
                   View<const int*> slotMap_, float growthRate_, float restitution_, float restThreshold_,
                   View<float> residual_, View<float> slowResidual_, Vf lambdaAcc_, View<const float*> vn0_,
                   View<const std::uint8_t*> sideFlags_, V3 lambdaT_, float friction_,
                   View<const float* [3]> vt0_, float restitutionTangent_, View<const float*> posImpulse_,
                   Vf restBank_, Vf restRel_, View<const float*> restVPeak_, Vf bodyOrphan_,
                   View<const float*> bodyOrphanVPeak_, SlotOverride slotOverride_)
      : manifolds(manifolds_),
        invMass(invMass_),
        invInertia(invInertia_),
        quat(quat_),
        vel(vel_),
        angVel(angVel_),
        slotMap(slotMap_),
        growthRate(growthRate_),
        restitution(restitution_),
        restThreshold(restThreshold_),
        residual(residual_),
        slowResidual(slowResidual_.data() != nullptr ? slowResidual_ : residual_),
        lambdaAcc(lambdaAcc_),
        vn0(vn0_),
        sideFlags(sideFlags_),
        lambdaT(lambdaT_),
        friction(friction_),
        vt0(vt0_),
        restitutionTangent(restitutionTangent_),
        posImpulse(posImpulse_),
        restBank(restBank_),
        restRel(restRel_),
        restVPeak(restVPeak_),
        bodyOrphan(bodyOrphan_),
        bodyOrphanVPeak(bodyOrphanVPeak_),
        slotOverride(slotOverride_) {}
};

namespace pgs {

// One end of a row. A boundary end has no slot: zero mass and inertia, the
// manifold's mean wall velocity, no spin; it is never written.
struct RowSide {
  int slot = -1;
  float invMass = 0.f;
  F3 invInertia{0.f, 0.f, 0.f};
  F4 quat{0.f, 0.f, 0.f, 1.f};
  bool held = false;
};

struct RowEnds {
  RowSide a;
  RowSide b;
  bool pairB = false;  // B is a particle
  F3 wallVel{0.f, 0.f, 0.f};
};

KOKKOS_FORCEINLINE_FUNCTION RowSide rowSide(const PGSManifoldSweep& s, int slot) {
  RowSide r;
  r.slot = slot;
  r.invMass = s.invMass(slot);
  r.invInertia = row3(s.invInertia, slot);
  r.quat = row4(s.quat, slot);
  return r;
}

// Linear and angular velocity of an end as they stand now.
KOKKOS_FORCEINLINE_FUNCTION void currentVelocity(const PGSManifoldSweep& s, const RowEnds& e, bool sideB, F3& v,
                                                 F3& w) {
  if (sideB && !e.pairB) {
    v = e.wallVel;
    w = F3{0.f, 0.f, 0.f};
    return;
  }
  const int slot = sideB ? e.b.slot : e.a.slot;
  v = row3(s.vel, slot);
  w = row3(s.angVel, slot);
}

// Summed normal rate W with the growth term.
KOKKOS_FORCEINLINE_FUNCTION float normalRate(const PGSManifoldSweep& s, const RowEnds& e, const F3& n, const F3& jA,
                                             const F3& jB, float growth) {
  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  return dot(vA, n) + dot(wA, jA) - dot(vB, n) + dot(wB, jB) + growth;
}

// The ends' relative spin, A's less B's, as the sweep has it now.
KOKKOS_INLINE_FUNCTION F3 relativeSpin(const PGSManifoldSweep& s, const RowEnds& e) {
  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  return minus(wA, wB);
}

// Inverse effective mass of a pure turn about the unit axis u (held ends take none).
KOKKOS_INLINE_FUNCTION float rowAngularMass(const RowEnds& e, const F3& u) {
  float k = 0.f;
  if (!e.a.held) k += angularEffectiveMass(u, e.a.invInertia, e.a.quat);
  if (e.pairB && !e.b.held) k += angularEffectiveMass(u, e.b.invInertia, e.b.quat);
  return k;
}

// Impulse P on A (-P on B) with angular impulses lA and lB; held ends and a
// boundary are left alone. A before B, so a body meeting its own periodic
// image receives both.
KOKKOS_INLINE_FUNCTION void applyRowImpulse(const PGSManifoldSweep& s, const RowEnds& e, const F3& p, const F3& lA,
                                            const F3& lB) {
  if (!e.a.held) {
    const F3 dw = invInertiaWorld(e.a.quat, e.a.invInertia, lA);
    for (int k = 0; k < 3; ++k) {
      s.vel(e.a.slot, k) += e.a.invMass * p[k];
      s.angVel(e.a.slot, k) += dw[k];
    }
  }
  if (e.pairB && !e.b.held) {
    const F3 dw = invInertiaWorld(e.b.quat, e.b.invInertia, lB);
    for (int k = 0; k < 3; ++k) {
      s.vel(e.b.slot, k) -= e.b.invMass * p[k];
      s.angVel(e.b.slot, k) += dw[k];
    }
  }
}

// Raises the residual, and the slow-row residual for a slow row, to r.
KOKKOS_FORCEINLINE_FUNCTION void raiseRowResidual(const PGSManifoldSweep& s, bool slowRow, float r) {
  detail::atomicMaxFloat(&s.residual(), r);
  // Raising the same maximum twice changes nothing.
  if (slowRow && s.slowResidual.data() != s.residual.data()) detail::atomicMaxFloat(&s.slowResidual(), r);
}

KOKKOS_FORCEINLINE_FUNCTION float maxOf(float a, float b) { return a > b ? a : b; }
KOKKOS_FORCEINLINE_FUNCTION float minOf(float a, float b) { return a < b ? a : b; }

// Spread (standard deviation) of a manifold's points on A along the unit vector d.
KOKKOS_INLINE_FUNCTION float patchSpread(const ManifoldC& mf, float inv, const ManifoldArms& arms, const F3& d) {
  const float* q = mf.armASqSum;
  const float second = (d[0] * d[0] * q[0] + d[1] * d[1] * q[1] + d[2] * d[2] * q[2] +
                        2.f * (d[0] * d[1] * q[3] + d[0] * d[2] * q[4] + d[1] * d[2] * q[5])) *
                       inv;
  const float mean = dot(arms.armA, d);
  const float variance = second - mean * mean;
  return variance > 0.f ? Kokkos::sqrt(variance) : 0.f;
}

// Root mean square distance of the points from their mean point, across the normal.
KOKKOS_INLINE_FUNCTION float patchReach(const ManifoldC& mf, float inv, const ManifoldArms& arms, const F3& nHat) {
  const float* q = mf.armASqSum;
  const float across = (q[0] + q[1] + q[2]) * inv - dot(arms.armA, arms.armA);
  const float along = patchSpread(mf, inv, arms, nHat);
  const float variance = across - along * along;
  return variance > 0.f ? Kokkos::sqrt(variance) : 0.f;
}

// Seen from their mean point across the normal, the patch's points lie
// inside the octagon {x : x . u_k <= reach[k]}, u_k the eight directions of
// its tangent frame (its hull where the patch's corners lie on them, at most
// 8 % wider in between).
struct PatchOctagon {
  float t1[3], t2[3];
  static constexpr float kCos[8] = {1.f, 0.70710678f, 0.f, -0.70710678f, -1.f, -0.70710678f, 0.f, 0.70710678f};
  static constexpr float kSin[8] = {0.f, 0.70710678f, 1.f, 0.70710678f, 0.f, -0.70710678f, -1.f, -0.70710678f};

  KOKKOS_INLINE_FUNCTION explicit PatchOctagon(const F3& nHat) {
    const float n[3] = {nHat[0], nHat[1], nHat[2]};
    patchTangents(n, t1, t2);
  }
  KOKKOS_INLINE_FUNCTION float along1(const F3& x) const { return x[0] * t1[0] + x[1] * t1[1] + x[2] * t1[2]; }
  KOKKOS_INLINE_FUNCTION float along2(const F3& x) const { return x[0] * t2[0] + x[1] * t2[1] + x[2] * t2[2]; }
  KOKKOS_INLINE_FUNCTION F3 point(float a, float b) const {
    return F3{a * t1[0] + b * t2[0], a * t1[1] + b * t2[1], a * t1[2] + b * t2[2]};
  }
};

// Reach of the patch along the k-th direction of its octagon. Points along a
// line stand for contact spots of some width: the line reaches across by a
// twentieth of its farthest reach (the discrete points of a curved surface
// need not lie under its centre, and a landing would otherwise roll it off).
KOKKOS_INLINE_FUNCTION float octagonReach(const ManifoldC& mf, int k) {
  float most = 0.f;
  for (int j = 0; j < 8; ++j) most = maxOf(most, mf.reach[j]);
  return maxOf(mf.reach[k], 0.05f * most);
}

// How far x (inside the octagon, across the normal) can move along the unit
// vector d and stay in it; 0 when it cannot.
KOKKOS_INLINE_FUNCTION float patchRoom(const ManifoldC& mf, const F3& nHat, const F3& x, const F3& d) {
  const PatchOctagon o(nHat);
  const float x1 = o.along1(x), x2 = o.along2(x), d1 = o.along1(d), d2 = o.along2(d);
  float room = 3.0e38f;
  for (int k = 0; k < 8; ++k) {
    const float along = d1 * PatchOctagon::kCos[k] + d2 * PatchOctagon::kSin[k];
    if (along > 0.f)
      room = minOf(room, (octagonReach(mf, k) - (x1 * PatchOctagon::kCos[k] + x2 * PatchOctagon::kSin[k])) / along);
  }
  return room > 0.f ? room : 0.f;
}

// The point of the octagon nearest to x (across the normal): x itself when
// inside, else the nearest point of its sides. Each side is the part of its
// line that the other seven leave; a side they leave empty does not bound the
// octagon. Projecting on the sides in turn instead ends near a corner, not
// next to x: a centre of pressure asked far past one edge then jumped to
// another edge, and a face tipping about its edge let go of its load.
KOKKOS_INLINE_FUNCTION F3 patchNearest(const ManifoldC& mf, const F3& nHat, const F3& x) {
  const PatchOctagon o(nHat);
  const float a = o.along1(x), b = o.along2(x);
  float r[8];
  bool inside = true;
  for (int k = 0; k < 8; ++k) {
    r[k] = octagonReach(mf, k);
    if (a * PatchOctagon::kCos[k] + b * PatchOctagon::kSin[k] > r[k]) inside = false;
  }
  if (inside) return o.point(a, b);
  // The mean point lies inside: the answer is never farther than it.
  float bestA = 0.f, bestB = 0.f, best = a * a + b * b;
  for (int k = 0; k < 8; ++k) {
    const float c = PatchOctagon::kCos[k], sn = PatchOctagon::kSin[k];
    // Side k: the points r_k (c, sn) + t (-sn, c) with t in [lo, hi].
    float lo = -3.0e38f, hi = 3.0e38f;
    for (int j = 0; j < 8; ++j) {
      if (j == k) continue;
      const float along = -sn * PatchOctagon::kCos[j] + c * PatchOctagon::kSin[j];
      const float room = r[j] - r[k] * (c * PatchOctagon::kCos[j] + sn * PatchOctagon::kSin[j]);
      if (along > 1e-6f)
        hi = minOf(hi, room / along);
      else if (along < -1e-6f)
        lo = maxOf(lo, room / along);
    }
    if (lo > hi) continue;
    const float t = maxOf(lo, minOf(hi, -sn * a + c * b));
    const float pa = r[k] * c - t * sn, pb = r[k] * sn + t * c;
    const float d = (pa - a) * (pa - a) + (pb - b) * (pb - b);
    if (d < best) {
      best = d;
      bestA = pa;
      bestB = pb;
    }
  }
  return o.point(bestA, bestB);
}

// A patch is flat when its points face one way: their normals add up to
// their count. Only a flat patch moves its load towards an edge.
KOKKOS_INLINE_FUNCTION bool patchIsFlat(const ManifoldC& mf, float nLen) {
  return nLen >= 0.999f * static_cast<float>(mf.count);
}

// Most couple a patch that is not flat holds about the axis of c, c across
// the normal: the load times the spread of the points along the lever n x c.
KOKKOS_INLINE_FUNCTION float spreadTipBound(const ManifoldC& mf, float inv, const ManifoldArms& arms, const F3& nHat,
                                            const F3& c, float load) {
  const float cLen = Kokkos::sqrt(dot(c, c));
  if (!(cLen > 0.f)) return 0.f;
  return load * patchSpread(mf, inv, arms, scaled(cross(nHat, c), 1.f / cLen));
}

// Couple on A of the normal multiplier lambda acting at the centre of
// pressure, shift across the normal from the mean point (sgn: manifoldApproachSign).
KOKKOS_INLINE_FUNCTION F3 shiftCouple(const F3& shift, const F3& n, float sgn, float lambda) {
  return scaled(cross(shift, n), -sgn * lambda);
}

// Which parts of the turn that a friction impulse along t gives A the patch
// holds: across the normal (bit 1) and about it (bit 2). A part is held while
// the patch spreads along its lever and its centre of pressure (its twist) is
// short of the patch's edge (of the bound); the couple step then takes the
// ends' relative turn there back.
KOKKOS_INLINE_FUNCTION int patchHoldsTurn(const ManifoldC& mf, float inv, const ManifoldArms& arms, const F3& nHat,
                                          bool flat, const F3& t, float load, float mu) {
  if (mf.count < 2 || !(load > 0.f)) return 0;
  int held = 0;
  const F3 tip = withoutAlong(cross(arms.armA, t), nHat);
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
    if (freeA) k += angularEffectiveMass(part(cross(arms.armA, t)), e.a.invInertia, e.a.quat);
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
                                               const RowEnds& e, const F3& nHat, bool flat, float sgn,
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
      const F3 step = scaled(cross(nHat, u), tipLen / (kTip * sgn * normalLoad));
      mv.shift = minus(patchNearest(mf, nHat, plus(shift, step)), shift);
      mv.couple = scaled(cross(mv.shift, nHat), -sgn * normalLoad);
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

// Relative spin, A's less B's, after angular impulses lA on A and lB on B.
KOKKOS_INLINE_FUNCTION F3 spinAfter(const RowEnds& e, const F3& lA, const F3& lB, const F3& wA, const F3& wB) {
  F3 w = minus(wA, wB);
  if (!e.a.held) w = plus(w, invInertiaWorld(e.a.quat, e.a.invInertia, lA));
  if (e.pairB && !e.b.held) w = minus(w, invInertiaWorld(e.b.quat, e.b.invInertia, lB));
  return w;
}

// Length, as a share of the whole in [0, 1], of the step along an impulse
// p on A (-p on B) with angular parts lA on A and lB on B that takes the most
// kinetic energy out of the ends: -g / h, g the rate of work along it and h
// its inverse effective mass (a target rate of the row shifts g by offset).
// Never a step that gives the ends energy beyond what that target asks.
KOKKOS_INLINE_FUNCTION float bestShare(const RowEnds& e, const F3& p, const F3& lA, const F3& lB, const F3& vA,
                                       const F3& wA, const F3& vB, const F3& wB, float offset, float& h) {
  float g = offset;
  h = 0.f;
  if (!e.a.held) {
    g += dot(p, vA) + dot(lA, wA);
    h += e.a.invMass * dot(p, p) + angularEffectiveMass(lA, e.a.invInertia, e.a.quat);
  }
  if (e.pairB && !e.b.held) {
    g += -dot(p, vB) + dot(lB, wB);
    h += e.b.invMass * dot(p, p) + angularEffectiveMass(lB, e.b.invInertia, e.b.quat);
  }
  if (!(g < 0.f) || !(h > 0.f)) return 0.f;
  return -g < h ? -g / h : 1.f;
}

// The load the position stage carried on a resting row (none on a row that
// lands or leaves).
KOKKOS_FORCEINLINE_FUNCTION float posLoadOf(const PGSManifoldSweep& s, int m, float vn0Abs, float restLimit) {
  return (s.posImpulse.extent(0) > 0 && vn0Abs < restLimit) ? maxOf(s.posImpulse(m), 0.f) : 0.f;
}

KOKKOS_FORCEINLINE_FUNCTION float frictionOf(const PGSManifoldSweep& s, const ManifoldC& mf, float inv) {
  const float mu = mf.frictionSum * inv;
  return mu >= 0.f ? mu : s.friction;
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
                                                           const F3& nHat, bool flat, float sgn, const F3& jA,
                                                           const F3& jB, float w, float growth, float bias,
                                                           float lambda0, float posLoad, float mu, const F3& spin0,
                                                           const F3& vA, const F3& wA, const F3& vB, const F3& wB,
                                                           int rounds = 1) {
  CoupledNormalStep st;
  const float kMass = ((e.a.held ? 0.f : e.a.invMass) + (e.pairB && !e.b.held ? e.b.invMass : 0.f)) * nLen * nLen;
  if (!(kMass > 0.f)) return st;
  const float stop = (sgn * w - bias) / kMass;
  if (!(stop > 0.f)) return st;
  st.stop = stop;
  // The turn the stop gives the ends, and the couple's answer to it.
  const float p = -sgn * stop;
  const F3 spin = spinAfter(e, scaled(jA, p), scaled(jB, p), spin0, F3{0.f, 0.f, 0.f});
  const float lambda = lambda0 + stop;
  st.mv = coupleAnswer(mf, inv, arms, e, nHat, flat, sgn, lambda * nLen, lambda * nLen + posLoad, mu, spin);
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
          coupleAnswer(patch, inv, arms, e, nHat, flat, sgn, lambda * nLen, lambda * nLen + posLoad, mu, rest);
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
  st.share = bestShare(e, st.pn, st.lA, st.lB, vA, wA, vB, wB, p * (growth - sgn * bias), st.h);
  return st;
}

// Normal step of a patch of several points, taken with the couple's answer
// to the turn it gives the ends. The normal impulse acts at the centre of
// pressure (the mean point of a patch that is not flat), off the ends'
// centres, and its lever makes a turn cheaper than a stop: a heavy grain with
// the inertia of a light one, lying against the floor and a wall, met an
// inverse mass of 392 where its mass alone gives 0.04, so each step spun it,
// the couple step took the spin back, and twenty sweeps stopped 3e-4 of its
// fall (the position solve then held it up while its velocity kept growing
// by g dt a substep). So the step is the impulse that stops the approach
// through the mass alone together with the couple the couple step would
// answer its turn with (within its bounds: on a flat patch the centre of
// pressure moved, kept on the patch), and it is taken only as far as takes
// the most energy out along the two together. Where the couple holds the
// whole turn that is the stop through the mass; where it holds little, the
// plain row's step. Returns false (and does nothing) unless the ends
// approach.
KOKKOS_INLINE_FUNCTION bool normalStepWithCouple(const PGSManifoldSweep& s, ManifoldC& mf, const RowEnds& e, int m,
                                                 float inv, const ManifoldArms& arms, const F3& n, float nLen,
                                                 const F3& nHat, bool flat, float sgn, const F3& jA, const F3& jB,
                                                 float growth, float bias, float posLoad, float mu, bool slowRow) {
  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  const CoupledNormalStep st =
      coupledNormalStep(mf, e, inv, arms, n, nLen, nHat, flat, sgn, jA, jB, normalRate(s, e, n, jA, jB, growth), growth,
                        bias, s.lambdaAcc(m), posLoad, mu, minus(wA, wB), vA, wA, vB, wB);
  if (!(st.stop > 0.f)) return false;
  const float stop = st.stop, share = st.share;
  const CoupleMove& mv = st.mv;
  const float lambda = s.lambdaAcc(m) + stop;
  if (!(share > 0.f)) return true;
  const float change = share * stop;
  const float before = s.lambdaAcc(m);
  s.lambdaAcc(m) = before + change;
  if (flat) {
    // The centre of pressure that gives the new load the couple applied:
    // the move's couple was reckoned at the whole step's load.
    const F3 shift = load3(mf.pressureShift);
    const F3 at = patchNearest(mf, nHat, plus(shift, scaled(mv.shift, share * lambda / (before + change))));
    for (int c = 0; c < 3; ++c) mf.pressureShift[c] = at[c];
    mf.twist += share * mv.twist;
  } else {
    takeCoupleMove(mf, false, nHat, mv, share);
  }
  // The residual is the change of the mean point rate through the mass
  // alone, as the plain row's: reckoned along the whole step, a couple
  // answering a spin the ends already had made a tiny stop read as a large
  // change, and a resting bed ran its stabilisation sweeps on it.
  const float kLinear = (e.a.held ? 0.f : e.a.invMass) + (e.pairB && !e.b.held ? e.b.invMass : 0.f);
  raiseRowResidual(s, slowRow, change * kLinear * nLen);
  applyRowImpulse(s, e, scaled(st.pn, share), scaled(st.lA, share), scaled(st.lB, share));
  return true;
}

// K = J M^-1 J^T of N rows whose impulses have the linear part lin on A
// (minus it on B) and the angular parts angA, angB, over the ends that are
// not held, in double precision.
template <int N>
KOKKOS_INLINE_FUNCTION void rowBlockMatrix(const RowEnds& e, const F3 (&lin)[N], const F3 (&angA)[N],
                                           const F3 (&angB)[N], double (&K)[N][N]) {
  const bool freeA = !e.a.held, freeB = e.pairB && !e.b.held;
  for (int i = 0; i < N; ++i) {
    F3 kwA{0.f, 0.f, 0.f}, kwB{0.f, 0.f, 0.f};
    if (freeA) kwA = invInertiaWorld(e.a.quat, e.a.invInertia, angA[i]);
    if (freeB) kwB = invInertiaWorld(e.b.quat, e.b.invInertia, angB[i]);
    for (int j = 0; j < N; ++j) {
      double k = 0.0;
      if (freeA) k += static_cast<double>(e.a.invMass) * dot(lin[i], lin[j]) + static_cast<double>(dot(kwA, angA[j]));
      if (freeB) k += static_cast<double>(e.b.invMass) * dot(lin[i], lin[j]) + static_cast<double>(dot(kwB, angB[j]));
      K[i][j] = k;
    }
  }
}

// Normal and friction of a Jacobi row whose lever makes turning far cheaper
// than stopping, solved together at the mean point. Each of them alone meets
// the light inertia through its arm and barely moves a heavy grain with the
// inertia of a light one: a heavy box lying on the floor kept a fall of
// 3.6 m/s through twenty iterations, each turning it and the friction pass
// turning it back, while the position solve held it up and its fall grew by
// g dt every substep. (Taken inside the Gauss-Seidel row, between its
// friction and couple steps, the same block settled the heavy grain of one
// tumbling scene but threw those of others to thousands of m/s, so that row
// does without it.) Together they can push along the line from the mean point
// to the body's centre, where the impulse has no moment and meets the mass: the
// block of the separation rate (at the row's normal, per unit of impulse) and
// the slip at the mean point is solved at once, projected onto lambda >= 0
// and the friction cone, and taken only as far as takes the most energy out.
// The step is reckoned from the ends' velocities (vA, wA, vB, wB; w the summed
// normal rate with growth), from no carried impulse (a Jacobi iteration
// starts each row afresh), without taking it: the normal impulse (times |n|)
// and the friction impulse along the patch's two tangents, c, the
// impulse p on A (-p on B) with its angular parts lA, lB, and the share of it
// to take (0 where the block is singular or nothing is gained).
struct NormalFrictionBlock {
  float share = 0.f;
  float h = 0.f;  // inverse effective mass along the whole step
  float c[3] = {0.f, 0.f, 0.f};
  F3 p{0.f, 0.f, 0.f}, lA{0.f, 0.f, 0.f}, lB{0.f, 0.f, 0.f};
};

KOKKOS_INLINE_FUNCTION NormalFrictionBlock normalFrictionBlock(const RowEnds& e, const ManifoldArms& arms, float nLen,
                                                               const F3& nHat, float sgn, const F3& jA, const F3& jB,
                                                               float w, float growth, float bias, float mu,
                                                               const F3& vA, const F3& wA, const F3& vB,
                                                               const F3& wB) {
  NormalFrictionBlock st;
  float t1a[3], t2a[3];
  const float nh[3] = {nHat[0], nHat[1], nHat[2]};
  patchTangents(nh, t1a, t2a);
  const F3 t1{t1a[0], t1a[1], t1a[2]}, t2{t2a[0], t2a[1], t2a[2]};
  // Rows: separation (the normal row's, per unit of normal impulse), slip
  // along t1 and t2. Linear parts on A (minus on B), angular parts per end.
  const F3 lin[3] = {scaled(nHat, -sgn), t1, t2};
  const F3 angA[3] = {scaled(jA, -sgn / nLen), cross(arms.armA, t1), cross(arms.armA, t2)};
  const F3 angB[3] = {scaled(jB, -sgn / nLen), scaled(cross(arms.armB, t1), -1.f), scaled(cross(arms.armB, t2), -1.f)};
  // The block is nearly singular along the moment-free push (its smallest
  // eigenvalue is the inverse mass): double precision.
  double K[3][3];
  rowBlockMatrix(e, lin, angA, angB, K);
  double inv[3][3];
  inv[0][0] = K[1][1] * K[2][2] - K[1][2] * K[2][1];
  inv[0][1] = K[0][2] * K[2][1] - K[0][1] * K[2][2];
  inv[0][2] = K[0][1] * K[1][2] - K[0][2] * K[1][1];
  inv[1][0] = K[1][2] * K[2][0] - K[1][0] * K[2][2];
  inv[1][1] = K[0][0] * K[2][2] - K[0][2] * K[2][0];
  inv[1][2] = K[0][2] * K[1][0] - K[0][0] * K[1][2];
  inv[2][0] = K[1][0] * K[2][1] - K[1][1] * K[2][0];
  inv[2][1] = K[0][1] * K[2][0] - K[0][0] * K[2][1];
  inv[2][2] = K[0][0] * K[1][1] - K[0][1] * K[1][0];
  const double det = K[0][0] * inv[0][0] + K[0][1] * inv[1][0] + K[0][2] * inv[2][0];
  if (!(det > 0.0)) return st;

  const F3 rel = minus(plus(vA, cross(wA, arms.armA)), plus(vB, cross(wB, arms.armB)));
  // Wanted changes: the normal step's target, no slip.
  const double want[3] = {(sgn * w - bias) / nLen, -dot(rel, t1), -dot(rel, t2)};
  double x[3];
  for (int i = 0; i < 3; ++i) x[i] = (inv[i][0] * want[0] + inv[i][1] * want[1] + inv[i][2] * want[2]) / det;
  if (!(x[0] > 0.0)) {
    x[0] = x[1] = x[2] = 0.0;
  } else {
    const double bound = static_cast<double>(mu) * x[0];
    const double slip = Kokkos::sqrt(x[1] * x[1] + x[2] * x[2]);
    if (slip > bound) {
      x[1] *= bound / slip;
      x[2] *= bound / slip;
    }
  }
  const float c[3] = {static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])};
  if (!Kokkos::isfinite(c[0] + c[1] + c[2])) return st;
  for (int i = 0; i < 3; ++i) st.c[i] = c[i];
  st.p = plus(scaled(lin[0], c[0]), plus(scaled(lin[1], c[1]), scaled(lin[2], c[2])));
  st.lA = plus(scaled(angA[0], c[0]), plus(scaled(angA[1], c[1]), scaled(angA[2], c[2])));
  st.lB = plus(scaled(angB[0], c[0]), plus(scaled(angB[1], c[1]), scaled(angB[2], c[2])));
  st.share = bestShare(e, st.p, st.lA, st.lB, vA, wA, vB, wB, c[0] * (bias - sgn * growth) / nLen, st.h);
  return st;
}

// Moves a row's normal multiplier (its accumulated or its released one,
// `acc`) to `next` and applies the impulse of the change along the row.
KOKKOS_FORCEINLINE_FUNCTION void moveNormalMultiplier(const PGSManifoldSweep& s, const RowEnds& e, const Vf& acc,
                                                  int m, float next, float k, const F3& n, float nLen, const F3& jA,
                                                  const F3& jB, float sgn, bool slowRow) {
  const float change = next - acc(m);
  if (change == 0.f) return;
  acc(m) = next;
  raiseRowResidual(s, slowRow, Kokkos::fabs(change) * k / nLen);
  const float p = -sgn * change;
  applyRowImpulse(s, e, scaled(n, p), scaled(jA, p), scaled(jB, p));
}

// Friction at the mean contact point.
KOKKOS_FORCEINLINE_FUNCTION void frictionStep(const PGSManifoldSweep& s, const RowEnds& e, int m, ManifoldC& mf,
                                         float inv, const ManifoldArms& arms, const F3& nHat, float sgn,
                                         std::uint8_t side, float restLimit, float vn0Abs, float load, float posLoad,
                                         bool slowRow) {
  float mu = mf.frictionSum * inv;
  if (!(mu >= 0.f)) mu = s.friction;
  const F3 carried = row3(s.lambdaT, m);
  const bool noCarried = carried[0] == 0.f && carried[1] == 0.f && carried[2] == 0.f;
  if (noCarried && !(mu > 0.f)) return;

  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  const F3 rel = minus(plus(vA, cross(wA, arms.armA)), plus(vB, cross(wB, arms.armB)));
  F3 vt = withoutAlong(rel, nHat);
  if (s.restitutionTangent != 0.f && side == 0 && s.vt0.extent(0) > 0 && !(restLimit > vn0Abs))
    vt = plus(vt, scaled(withoutAlong(row3(s.vt0, m), nHat), s.restitutionTangent));

  const float total = load + posLoad;
  const float bound = mu * total;
  const auto onCone = [&](F3 l) {
    l = withoutAlong(l, nHat);
    const float len = Kokkos::sqrt(dot(l, l));
    return len > bound ? (bound <= 0.f ? F3{0.f, 0.f, 0.f} : scaled(l, bound / len)) : l;
  };

  float kT = e.a.invMass + e.b.invMass;
  F3 lambdaT = carried;
  const float vtLen = Kokkos::sqrt(dot(vt, vt));
  if (vtLen > 1e-9f) {
    const F3 t = scaled(vt, 1.f / vtLen);
    // One point holds no turn: its row need not ask its patch.
    const bool several = mf.count >= 2;
    const F3 normalSum = load3(mf.normalSum);
    const bool flat = several && patchIsFlat(mf, Kokkos::sqrt(dot(normalSum, normalSum)));
    const int held = several ? patchHoldsTurn(mf, inv, arms, nHat, flat, t, total, mu) : 0;
    if (held == 0) {
      const float kTA =
          e.a.held ? 0.f : angularEffectiveMass(cross(arms.armA, t), e.a.invInertia, e.a.quat) + e.a.invMass;
      const float kTB = (e.b.held || !e.pairB)
                            ? 0.f
                            : angularEffectiveMass(cross(arms.armB, t), e.b.invInertia, e.b.quat) + e.b.invMass;
      kT = kTA + kTB;
      if (kT > 1e-9f) lambdaT = minus(carried, scaled(t, vtLen / kT));
    } else {
      kT = (e.a.held ? 0.f : e.a.invMass) + (e.b.held || !e.pairB ? 0.f : e.b.invMass) +
           frictionTurnMass(e, arms, nHat, t, held & 1, true) + frictionTurnMass(e, arms, nHat, t, held & 2, false);
      if (kT > 1e-9f && !(dot(carried, carried) > bound * bound)) {
        // The held step counts on the couple step to take back the turn it
        // gives the ends, and the couple takes back only up to its bound: a
        // heavy grain with the inertia of a light one turns far more than it
        // slides, and the full held step at the edge of a patch spun such a
        // grain lying on the floor, 83-234 J a sweep, while the couple took
        // nothing back. So the step is taken with the couple's answer to the
        // turn it gives, along the two together, and only as far as takes the
        // most energy out along them (all of it where the couple answers the
        // whole turn).
        const F3 p = minus(onCone(minus(carried, scaled(t, vtLen / kT))), carried);
        const F3 lA = cross(arms.armA, p);
        const F3 lB = cross(arms.armB, scaled(p, -1.f));
        const CoupleMove mv =
            coupleAnswer(mf, inv, arms, e, nHat, flat, sgn, load, total, mu, spinAfter(e, lA, lB, wA, wB));
        const F3 cA = plus(lA, mv.couple);
        const F3 cB = minus(lB, mv.couple);
        float h;
        const float share = bestShare(e, p, cA, cB, vA, wA, vB, wB, dot(p, minus(vt, withoutAlong(rel, nHat))), h);
        if (!(share > 0.f)) return;
        const F3 change = scaled(p, share);
        for (int c = 0; c < 3; ++c) s.lambdaT(m, c) = carried[c] + change[c];
        takeCoupleMove(mf, flat, nHat, mv, share);
        // As the plain step's: the slip the change takes out. Along the whole
        // step a vanishing p with a couple answering the ends' spin read as
        // an endless change.
        raiseRowResidual(s, slowRow, Kokkos::sqrt(dot(change, change)) * kT);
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
  applyRowImpulse(s, e, change, cross(arms.armA, change), cross(arms.armB, scaled(change, -1.f)));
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
                                            const ManifoldArms& arms, const F3& n, const F3& nHat, float sgn, float lambda,
                                            float load, float mu, bool slowRow) {
  if (mf.count < 2 || !(load > 0.f)) return;
  const float nLen = Kokkos::sqrt(dot(n, n));
  if (!patchIsFlat(mf, nLen)) {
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
      // step (the couple of a shift is -sgn lambda (shift x n)); the shift
      // then goes to the nearest point of the patch. Being a projection, that
      // takes no more of the turn than the step would, and hands the ends
      // no spin they did not have.
      const F3 step = scaled(cross(nHat, u), tipLen / (kTip * sgn * lambda * nLen));
      nextShift = patchNearest(mf, nHat, plus(shift, step));
      tipChange = scaled(cross(minus(nextShift, shift), nHat), -sgn * lambda * nLen);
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

// The point of a flat patch (across the normal, from the mean point) where
// the ends approach fastest: the rate there grows along sgn n x (relative
// spin), so the point of the patch farthest that way. False when the ends
// do not turn against each other.
KOKKOS_INLINE_FUNCTION bool approachingPatchPoint(const PGSManifoldSweep& s, const ManifoldC& mf, const RowEnds& e,
                                                  const F3& n, float nLen, float sgn, F3& at) {
  const F3 toward = scaled(cross(n, relativeSpin(s, e)), sgn);
  const float len = Kokkos::sqrt(dot(toward, toward));
  if (!(len > 0.f)) return false;
  float most = 0.f;
  for (int k = 0; k < 8; ++k) most = maxOf(most, octagonReach(mf, k));
  if (!(most > 0.f)) return false;
  at = patchNearest(mf, scaled(n, 1.f / nLen), plus(load3(mf.pressureShift), scaled(toward, 4.f * most / len)));
  return true;
}


// Solves the n x n system a y = b (row-major a, n <= 6) in place by
// elimination with partial pivoting; false where it is singular.
KOKKOS_INLINE_FUNCTION bool solveDense(double* a, double* b, int n) {
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (Kokkos::fabs(a[r * n + c]) > Kokkos::fabs(a[piv * n + c])) piv = r;
    if (!(Kokkos::fabs(a[piv * n + c]) > 0.0)) return false;
    if (piv != c) {
      for (int k = 0; k < n; ++k) {
        const double t = a[c * n + k];
        a[c * n + k] = a[piv * n + k];
        a[piv * n + k] = t;
      }
      const double t = b[c];
      b[c] = b[piv];
      b[piv] = t;
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      if (f == 0.0) continue;
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double v = b[c];
    for (int k = c + 1; k < n; ++k) v -= a[c * n + k] * b[k];
    b[c] = v / a[c * n + c];
  }
  return true;
}

// Farthest reach of a patch's octagon.
KOKKOS_INLINE_FUNCTION float patchMost(const ManifoldC& mf) {
  float most = 0.f;
  for (int k = 0; k < 8; ++k) most = maxOf(most, mf.reach[k]);
  return most;
}

// Whether the lever of a manifold's normal row can dwarf its masses
// (kLeverDominance) wherever on the patch its centre of pressure lies: the
// row's angular arms at the mean point lengthened by the patch's farthest
// reach, met by each end's least inertia. It depends on the patch and the
// ends alone, so a row keeps to one kind of step through a substep (the
// centre of pressure moves between sweeps; a row that took the block in one
// sweep and the steps one by one in the next spun a grain of 100 times the
// mass up to 97 times its energy), and the warm start asks the same.
KOKKOS_INLINE_FUNCTION bool leverDominates(const ManifoldC& mf, float nLen, float invMassA, const F3& invIA,
                                           bool pairB, float invMassB, const F3& invIB) {
  const float kMass = (invMassA + (pairB ? invMassB : 0.f)) * nLen * nLen;
  const float most = patchMost(mf) * nLen;
  const auto armMass = [&](const float j[3], const F3& invI) {
    const float arm = Kokkos::sqrt(j[0] * j[0] + j[1] * j[1] + j[2] * j[2]) + most;
    return maxOf(invI[0], maxOf(invI[1], invI[2])) * arm * arm;
  };
  float k = armMass(mf.angASum, invIA);
  if (pairB) k += armMass(mf.angBSum, invIB);
  return k > kLeverDominance * kMass;
}

// Centre of pressure (across the normal, from the mean point) at which the
// normal load N (a physical impulse) gives the couple c across the normal;
// none without a load.
KOKKOS_INLINE_FUNCTION F3 shiftOfCouple(const F3& c, const F3& nHat, float sgn, double N) {
  if (!(N > 1e-30)) return F3{0.f, 0.f, 0.f};
  const F3 at = scaled(cross(c, nHat), static_cast<float>(sgn / N));
  return Kokkos::isfinite(at[0] + at[1] + at[2]) ? at : F3{0.f, 0.f, 0.f};
}

// Normal, friction and couple of a Gauss-Seidel row whose lever dwarfs its
// masses (leverDominates), solved as one block. Taken one by one, each step
// meets the light inertia of a heavy grain through its arm and turns it, and
// the next takes the turn back: a heavy ring resting tilted on a strip of its
// rim met an inverse mass of 170 in its normal step against 1.3e-4 through its
// mass, each sweep turned it by 17 rad/s and the friction and couple steps
// turned it back, so twenty sweeps left its fall untouched while the position
// solve held it up and the fall grew by g dt every substep. Together the
// normal load N at the mean point, the friction along the patch's tangents t1,
// t2 and the couple about t1, t2 and the normal (on A, minus it on B) can push
// through the grain's centre, which meets its mass.
//
// The six totals x are solved as Gauss-Seidel accumulates them, from those the
// row carries (x0), so a later sweep takes back what an earlier one
// over-applied: the x that minimises 1/2 d^T K d - want . d (d = x - x0,
// K = J M^-1 J^T in double precision, its smallest eigenvalues being the
// inverse masses; want the changes of the six rates that meet the normal
// target and stop slip and relative spin), within the bounds: N >= 0; friction
// inside mu (N + position load); the couple across the normal that of the
// load at a centre of pressure on the patch (a flat patch) or within the load
// times the points' spread along its lever; the twist within mu times the load
// times the patch's reach. Solved by a primal active set, so a clamped couple
// is met by the other parts with it held, and never a step that gives the
// ends energy beyond what the target asks. Holding the clamped parts along
// fixed directions instead (friction along the free solve's, the couple at
// the patch's edge that way, every choice of held parts tried) took a heavy
// box (1e4) landing on a strip along one edge of its face at a load of 53,
// where its fall of 2.6 m/s asked for 2.6e4, and the position solve lifted
// it: 4 % of the scene's energy.
// The totals are the row's own state: lambdaAcc, lambdaT, and the patch's
// centre of pressure and twist (a flat patch) or its couple. The normal load
// is bounded from above as well: the step never takes out more approach than
// the normal target asks (complementarity), so the load never rises to widen
// the friction disc.
// Returns whether the patch holds the turn the block leaves: it spreads both
// ways (a face, not an edge) and its couple and twist stayed inside their
// bounds; the row's couple step then takes back the spin that the block,
// meeting it through the grain's mass as well, resolves only coarsely.
KOKKOS_INLINE_FUNCTION bool leverBlockStep(const PGSManifoldSweep& s, ManifoldC& mf, const RowEnds& e, int m,
                                           float inv, const ManifoldArms& arms, const F3& n, float nLen,
                                           const F3& nHat, bool flat, float sgn, float growth, float bias,
                                           float posLoad, float mu, std::uint8_t side, float restLimit, float vn0Abs,
                                           bool slowRow) {
  float t1a[3], t2a[3];
  const float nh[3] = {nHat[0], nHat[1], nHat[2]};
  patchTangents(nh, t1a, t2a);
  const F3 t1{t1a[0], t1a[1], t1a[2]}, t2{t2a[0], t2a[1], t2a[2]};
  const F3 jA = load3(mf.angASum), jB = load3(mf.angBSum);
  // Rows: separation (per unit of normal impulse), slip along t1 and t2,
  // relative spin about t1, t2 and the normal. Linear parts on A (minus on
  // B), angular parts per end.
  F3 lin[6], angA[6], angB[6];
  lin[0] = scaled(nHat, -sgn);
  angA[0] = scaled(jA, -sgn / nLen);
  angB[0] = scaled(jB, -sgn / nLen);
  lin[1] = t1;
  angA[1] = cross(arms.armA, t1);
  angB[1] = scaled(cross(arms.armB, t1), -1.f);
  lin[2] = t2;
  angA[2] = cross(arms.armA, t2);
  angB[2] = scaled(cross(arms.armB, t2), -1.f);
  const F3 axes[3] = {t1, t2, nHat};
  for (int k = 0; k < 3; ++k) {
    lin[3 + k] = F3{0.f, 0.f, 0.f};
    angA[3 + k] = axes[k];
    angB[3 + k] = scaled(axes[k], -1.f);
  }
  double K[6][6];
  rowBlockMatrix(e, lin, angA, angB, K);

  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  F3 vt = withoutAlong(minus(plus(vA, cross(wA, arms.armA)), plus(vB, cross(wB, arms.armB))), nHat);
  if (s.restitutionTangent != 0.f && side == 0 && s.vt0.extent(0) > 0 && !(restLimit > vn0Abs))
    vt = plus(vt, scaled(withoutAlong(row3(s.vt0, m), nHat), s.restitutionTangent));
  const F3 spin = minus(wA, wB);
  const float w = dot(vA, n) + dot(wA, jA) - dot(vB, n) + dot(wB, jB) + growth;
  // Wanted changes of the six rates: the normal step's target, no slip, no
  // relative spin.
  double want[6] = {(sgn * w - bias) / nLen, -dot(vt, t1), -dot(vt, t2), -dot(spin, t1), -dot(spin, t2),
                    -dot(spin, nHat)};

  // The totals as they stand.
  const F3 carriedT = row3(s.lambdaT, m);
  const float lambda0 = maxOf(s.lambdaAcc(m), 0.f);
  F3 tip0;
  float twist0;
  if (flat) {
    tip0 = shiftCouple(load3(mf.pressureShift), n, sgn, lambda0);
    twist0 = mf.twist;
  } else {
    tip0 = withoutAlong(load3(mf.couple), nHat);
    twist0 = dot(load3(mf.couple), nHat);
  }
  const double x0[6] = {static_cast<double>(lambda0) * nLen, dot(carriedT, t1), dot(carriedT, t2), dot(tip0, t1),
                        dot(tip0, t2), twist0};

  const bool couples = mf.count >= 2;
  const double reach = couples ? patchReach(mf, inv, arms, nHat) : 0.0;
  const double muD = mu > 0.f ? mu : 0.0;
  const double pos = posLoad;
  // The totals' bounds as half-spaces a . x <= b (the friction disc as a
  // polygon of 16 sides within it, the couple across the normal within the
  // patch's octagon) and the parts that must stay nil.
  constexpr int kMaxRows = 28;
  double A[kMaxRows][6], bnd[kMaxRows];
  int rows = 0;
  const auto addRow = [&](double aN, double a1, double a2, double a3, double a4, double a5, double b) {
    A[rows][0] = aN;
    A[rows][1] = a1;
    A[rows][2] = a2;
    A[rows][3] = a3;
    A[rows][4] = a4;
    A[rows][5] = a5;
    bnd[rows] = b;
    ++rows;
  };
  const bool fixedNil[6] = {false, !(muD > 0.0), !(muD > 0.0), !couples, !couples, !couples || !(muD > 0.0)};
  addRow(-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  // Complementarity: the step never takes out more approach than the normal
  // target asks. Minimising energy alone raises the load past that wherever
  // friction is at its bound, to widen the disc: a sliding box was pushed off
  // the floor to stop its slip.
  addRow(K[0][0], K[0][1], K[0][2], K[0][3], K[0][4], K[0][5],
         K[0][0] * x0[0] + K[0][1] * x0[1] + K[0][2] * x0[2] + K[0][3] * x0[3] + K[0][4] * x0[4] +
             K[0][5] * x0[5] + Kokkos::fmax(want[0], 0.0));
  if (!fixedNil[1]) {
    const double ring = Kokkos::cos(3.14159265358979 / 16.0);
    // A corner of the polygon lies along the carried friction (against the
    // slip where none is carried), so that a sliding contact gets the disc's
    // whole friction, not the 98 % of a side, and the carried friction stays
    // inside.
    const bool carries = x0[1] != 0.0 || x0[2] != 0.0;
    const double against =
        (carries ? Kokkos::atan2(x0[2], x0[1]) : Kokkos::atan2(want[2], want[1])) + 3.14159265358979 / 16.0;
    for (int k = 0; k < 16; ++k) {
      const double th = against + 2.0 * 3.14159265358979 * k / 16.0;
      // Within the disc: its sides touch mu load cos(pi / 16).
      addRow(-muD * ring, Kokkos::cos(th), Kokkos::sin(th), 0.0, 0.0, 0.0, muD * ring * pos);
    }
  }
  const int firstCoupleRow = rows;
  if (!fixedNil[3]) {
    for (int k = 0; k < 8; ++k) {
      const F3 u = plus(scaled(t1, PatchOctagon::kCos[k]), scaled(t2, PatchOctagon::kSin[k]));
      if (flat) {
        // The centre of pressure sgn (C x n) / N along u within the reach.
        const F3 lever = scaled(cross(nHat, u), sgn);
        addRow(-static_cast<double>(octagonReach(mf, k)), 0.0, 0.0, dot(lever, t1), dot(lever, t2), 0.0, 0.0);
      } else {
        const double sp = patchSpread(mf, inv, arms, cross(nHat, u));
        addRow(-sp, 0.0, 0.0, PatchOctagon::kCos[k], PatchOctagon::kSin[k], 0.0, sp * pos);
      }
    }
  }
  if (!fixedNil[5]) {
    addRow(-muD * reach, 0.0, 0.0, 0.0, 0.0, 1.0, muD * reach * pos);
    addRow(-muD * reach, 0.0, 0.0, 0.0, 0.0, -1.0, muD * reach * pos);
  }

  // The totals that take the most energy out within the bounds: the
  // quadratic program min 1/2 d^T K d - want . d, d = x - x0, by a primal
  // active set from the carried totals (from nil where those fall outside).
  double x[6];
  for (int i = 0; i < 6; ++i) x[i] = fixedNil[i] ? 0.0 : x0[i];
  {
    bool inside = true;
    for (int r = 0; r < rows && inside; ++r) {
      double v = 0.0, scale = Kokkos::fabs(bnd[r]);
      for (int i = 0; i < 6; ++i) {
        v += A[r][i] * x[i];
        scale += Kokkos::fabs(A[r][i] * x[i]);
      }
      if (v > bnd[r] + 1e-9 * scale) inside = false;
    }
    if (!inside)
      for (int i = 0; i < 6; ++i) x[i] = 0.0;
    // Started a little inside every cone about the load: at nil load all
    // their faces meet, and the steps there have no room.
    if (!fixedNil[0]) {
      const double scaleN = Kokkos::fmax(x[0], K[0][0] > 0.0 ? Kokkos::fabs(want[0]) / K[0][0] : 0.0);
      x[0] += 1e-3 * scaleN + 1e-30;
    }
  }
  bool active[kMaxRows];
  for (int r = 0; r < rows; ++r) active[r] = false;
  for (int iter = 0; iter < 60; ++iter) {
    // Equality-constrained step p from x: K p + A_W^T l = -grad, A_W p = 0,
    // with the nil parts held.
    int idx[6], nv = 0;
    for (int i = 0; i < 6; ++i)
      if (!fixedNil[i]) idx[nv++] = i;
    int act[6], na = 0;
    for (int r = 0; r < rows; ++r)
      if (active[r]) {
        if (na == nv) {
          // More bounds than unknowns: the last taken is dependent.
          active[r] = false;
          continue;
        }
        act[na++] = r;
      }
    const int dim = nv + na;
    double M[144], rhs[12];
    for (int a = 0; a < dim * dim; ++a) M[a] = 0.0;
    for (int a = 0; a < nv; ++a) {
      const int i = idx[a];
      double g = -want[i];
      for (int j = 0; j < 6; ++j) g += K[i][j] * (x[j] - x0[j]);
      rhs[a] = -g;
      for (int c = 0; c < nv; ++c) M[a * dim + c] = K[i][idx[c]];
      for (int c = 0; c < na; ++c) {
        M[a * dim + nv + c] = A[act[c]][i];
        M[(nv + c) * dim + a] = A[act[c]][i];
      }
    }
    for (int c = 0; c < na; ++c) rhs[nv + c] = 0.0;
    if (dim > 0 && !solveDense(M, rhs, dim)) {
      // Dependent bounds: let go of the last one taken.
      if (na > 0) active[act[na - 1]] = false;
      continue;
    }
    double p[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double pn = 0.0, xn = 0.0;
    for (int a = 0; a < nv; ++a) {
      p[idx[a]] = rhs[a];
      pn = Kokkos::fmax(pn, Kokkos::fabs(rhs[a]));
      xn = Kokkos::fmax(xn, Kokkos::fabs(x[idx[a]]));
    }
    if (!(pn > 1e-12 * (xn + 1e-30))) {
      // At the minimum on the working set: let go of a bound that pulls.
      int worst = -1;
      double most = 0.0;
      for (int c = 0; c < na; ++c)
        if (rhs[nv + c] < most) {
          most = rhs[nv + c];
          worst = act[c];
        }
      if (worst < 0) break;
      active[worst] = false;
      continue;
    }
    double step = 1.0;
    int block = -1;
    for (int r = 0; r < rows; ++r) {
      if (active[r]) continue;
      double ap = 0.0, ax = 0.0;
      for (int i = 0; i < 6; ++i) {
        ap += A[r][i] * p[i];
        ax += A[r][i] * x[i];
      }
      if (!(ap > 0.0)) continue;
      const double room = Kokkos::fmax(bnd[r] - ax, 0.0) / ap;
      if (room < step) {
        step = room;
        block = r;
      }
    }
    for (int i = 0; i < 6; ++i) x[i] += step * p[i];
    if (block >= 0) active[block] = true;
  }

  // Only as far as takes the most energy out along the step.
  double dx[6], g = 0.0, h = 0.0;
  for (int i = 0; i < 6; ++i) dx[i] = x[i] - x0[i];
  double kdx[6];
  for (int i = 0; i < 6; ++i) {
    double v = 0.0;
    for (int j = 0; j < 6; ++j) v += K[i][j] * dx[j];
    kdx[i] = v;
    g += want[i] * dx[i];
    h += dx[i] * v;
  }
  float least = 3.0e38f;
  for (int k = 0; k < 8; ++k) least = minOf(least, mf.reach[k]);
  bool coupleFree = least > 0.25f * patchMost(mf);
  for (int r = firstCoupleRow; r < rows; ++r) coupleFree = coupleFree && !active[r];
  if (!(g > 0.0) || !(h > 0.0)) return coupleFree;
  const double share = g < h ? g / h : 1.0;
  double next[6];
  for (int i = 0; i < 6; ++i) {
    dx[i] *= share;
    kdx[i] *= share;
    next[i] = x0[i] + dx[i];
  }
  if (!Kokkos::isfinite(next[0] + next[1] + next[2] + next[3] + next[4] + next[5])) return false;

  const float N = static_cast<float>(next[0] > 0.0 ? next[0] : 0.0);
  s.lambdaAcc(m) = N / nLen;
  const F3 fT = plus(scaled(t1, static_cast<float>(next[1])), scaled(t2, static_cast<float>(next[2])));
  for (int c = 0; c < 3; ++c) s.lambdaT(m, c) = fT[c];
  const F3 tip = plus(scaled(t1, static_cast<float>(next[3])), scaled(t2, static_cast<float>(next[4])));
  if (flat) {
    const F3 at = patchNearest(mf, nHat, shiftOfCouple(tip, nHat, sgn, next[0]));
    for (int c = 0; c < 3; ++c) mf.pressureShift[c] = at[c];
    mf.twist = static_cast<float>(next[5]);
  } else {
    const F3 couple = plus(tip, scaled(nHat, static_cast<float>(next[5])));
    for (int c = 0; c < 3; ++c) mf.couple[c] = couple[c];
  }
  F3 p{0.f, 0.f, 0.f}, lA{0.f, 0.f, 0.f}, lB{0.f, 0.f, 0.f};
  for (int i = 0; i < 6; ++i) {
    const float d = static_cast<float>(dx[i]);
    p = plus(p, scaled(lin[i], d));
    lA = plus(lA, scaled(angA[i], d));
    lB = plus(lB, scaled(angB[i], d));
  }
  const double slipChange = Kokkos::sqrt(kdx[1] * kdx[1] + kdx[2] * kdx[2]);
  const double spinChange = Kokkos::sqrt(kdx[3] * kdx[3] + kdx[4] * kdx[4] + kdx[5] * kdx[5]) * reach;
  raiseRowResidual(s, slowRow,
                   static_cast<float>(Kokkos::fmax(Kokkos::fabs(kdx[0]), Kokkos::fmax(slipChange, spinChange))));
  applyRowImpulse(s, e, p, lA, lB);
  return coupleFree;
}

}  // namespace pgs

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
  const float sgn = manifoldApproachSign(mf);
  const float vn0 = s.vn0(m);
  const float approach0 = sgn * vn0;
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
                                    sgn, growth, bias, posLoadOf(s, m, vn0Abs, restLimit), frictionOf(s, mf, inv),
                                    side, restLimit, vn0Abs, slowRow);
    k = normalRowMass(mf, e, n, nLen, load3(mf.pressureShift), jA, jB);
  }

  // Normal step.
  if (!block) {
    const float w = normalRate(s, e, n, jA, jB, growth);
    float delta = (sgn * w - bias) / k;
    // A flat patch that holds no load yet and whose centre of pressure does
    // not approach takes its load where the patch approaches most, if it
    // does anywhere: the edge of a face tipping about it, whose middle rises.
    // With no load there, moving the centre of pressure hands out nothing.
    if (s.lambdaAcc(m) == 0.f && !(delta > 0.f) && mf.count >= 2 && patchIsFlat(mf, nLen)) {
      F3 at, jAt, jBt;
      if (approachingPatchPoint(s, mf, e, n, nLen, sgn, at)) {
        const float kAt = normalRowMass(mf, e, n, nLen, at, jAt, jBt);
        const float deltaAt = kAt > 0.f ? (sgn * normalRate(s, e, n, jAt, jBt, growth) - bias) / kAt : 0.f;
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
        !normalStepWithCouple(s, mf, e, m, inv, arms, n, nLen, scaled(n, 1.f / nLen), patchIsFlat(mf, nLen), sgn, jA,
                              jB, growth, bias, posLoadOf(s, m, vn0Abs, restLimit), frictionOf(s, mf, inv),
                              slowRow)) {
      const float x = s.lambdaAcc(m) + delta;
      moveNormalMultiplier(s, e, s.lambdaAcc, m, x < 0.f ? 0.f : x, k, n, nLen, jA, jB, sgn, slowRow);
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
      const float x = released + (sgn * w + restitution * vpeak * nLen) / k;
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
      moveNormalMultiplier(s, e, s.restRel, m, minOf(target, cand), k, n, nLen, jA, jB, sgn, slowRow);
    }
  }

  const F3 nHat = scaled(n, 1.f / nLen);
  if (block) {
    if (!blockHoldsTurn) return;
    coupleStep(s, mf, e, inv, arms, n, nHat, sgn, maxOf(s.lambdaAcc(m), 0.f),
               maxOf(s.lambdaAcc(m), 0.f) * nLen + posLoadOf(s, m, vn0Abs, restLimit), frictionOf(s, mf, inv),
               slowRow);
    return;
  }
  const float posLoad = posLoadOf(s, m, vn0Abs, restLimit);
  frictionStep(s, e, m, mf, inv, arms, nHat, sgn, side, restLimit, vn0Abs, maxOf(s.lambdaAcc(m), 0.f) * nLen, posLoad,
               slowRow);
  const float mu = frictionOf(s, mf, inv);
  coupleStep(s, mf, e, inv, arms, n, nHat, sgn, maxOf(s.lambdaAcc(m), 0.f), maxOf(s.lambdaAcc(m), 0.f) * nLen + posLoad,
             mu, slowRow);
}

}  // namespace gralon::dem
