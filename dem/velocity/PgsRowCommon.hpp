#pragma once
// What every part of a Gauss-Seidel manifold row shares: the sweep's record
// of inputs, the row's two ends as the sweep has them now, how an impulse is
// applied to them and the residual raised, and the step length that takes
// the most energy out along an impulse.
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
#include "dem/velocity/PgsRowFaces.hpp"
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
// motion of its walls under the points (RowEnds); it is never written.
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
  F3 wallVel{0.f, 0.f, 0.f};   // a boundary's velocity at the world origin
  F3 wallSpin{0.f, 0.f, 0.f};  // and its spin (boundaryMotion)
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
    w = e.wallSpin;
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
KOKKOS_FORCEINLINE_FUNCTION void applyRowImpulse(const PGSManifoldSweep& s, const RowEnds& e, const F3& p,
                                                 const F3& lA, const F3& lB) {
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
// Inverse effective mass of a slip impulse along t at the mean point,
// through both ends' masses and arms; held ends and a boundary count nothing.
KOKKOS_FORCEINLINE_FUNCTION float slipMass(const RowEnds& e, const ManifoldArms& arms, const F3& t) {
  const float kA =
      e.a.held ? 0.f : angularEffectiveMass(frictionTurnA(arms, t), e.a.invInertia, e.a.quat) + e.a.invMass;
  const float kB = (e.b.held || !e.pairB)
                       ? 0.f
                       : angularEffectiveMass(cross(arms.armB, t), e.b.invInertia, e.b.quat) + e.b.invMass;
  return kA + kB;
}

// Raises the residual, and the slow-row residual for a slow row, to r.
KOKKOS_FORCEINLINE_FUNCTION void raiseRowResidual(const PGSManifoldSweep& s, bool slowRow, float r) {
  detail::atomicMaxFloat(&s.residual(), r);
  // Raising the same maximum twice changes nothing.
  if (slowRow && s.slowResidual.data() != s.residual.data()) detail::atomicMaxFloat(&s.slowResidual(), r);
}
KOKKOS_FORCEINLINE_FUNCTION float maxOf(float a, float b) { return a > b ? a : b; }
KOKKOS_FORCEINLINE_FUNCTION float minOf(float a, float b) { return a < b ? a : b; }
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

// What a row reads before its steps: its ends (a held end of the one-sided
// stabilisation marked, its restitution then nil), its summed normal, mean
// arms and pre-solve rate, and the target its normal steps aim at (bias: the
// restitution's share of the rate).
struct RowSetup {
  RowEnds e;
  F3 n{0.f, 0.f, 0.f};
  float nLen = 0.f;
  ManifoldArms arms;
  float restitution = 0.f;
  float vn0 = 0.f;
  float vn0Abs = 0.f;
  float restLimit = 0.f;
  float bias = 0.f;
  float growth = 0.f;
  std::uint8_t side = 0;
  bool poisson = false;
  bool slowRow = false;
  bool splitEnd = false;  // an end is a hub copy: the normal step is scaled
};

// Fills r for manifold m (inv = 1 / its point count); false where its summed
// normal is too short to act along.
KOKKOS_FORCEINLINE_FUNCTION bool rowSetup(const PGSManifoldSweep& s, const ManifoldC& mf, int m, float inv,
                                          RowSetup& r) {
  RowEnds& e = r.e;
  e.pairB = mf.bodyB >= 0;
  e.a = rowSide(s, resolveEndA(s.slotOverride, m, s.slotMap(mf.bodyA)));
  if (e.pairB) e.b = rowSide(s, resolveEndB(s.slotOverride, m, s.slotMap(mf.bodyB)));
  if (!e.pairB) boundaryMotion(mf, inv, e.wallVel.data(), e.wallSpin.data());
  r.restitution = mf.restitutionSum * inv;
  if (!(r.restitution >= 0.f)) r.restitution = s.restitution;

  r.n = load3(mf.normalSum);
  r.nLen = Kokkos::sqrt(dot(r.n, r.n));
  if (1e-9f > r.nLen) return false;

  r.arms = manifoldArms(mf, inv);
  if (!e.pairB && onSeveralFaces(mf)) carriedFaceTurn(mf, s.lambdaAcc(m), row3(s.lambdaT, m), r.arms);
  r.vn0 = s.vn0(m);
  r.side = s.sideFlags(m);
  if (r.side == 1) {
    e.b.held = true;
    r.restitution = 0.f;
  } else if (r.side == 2) {
    e.a.held = true;
    r.restitution = 0.f;
  }
  r.poisson = s.restRel.extent(0) > 0;
  r.restLimit = s.restThreshold * r.nLen;
  r.vn0Abs = Kokkos::fabs(r.vn0);
  if (!(r.restLimit > r.vn0Abs)) {
    if (!r.poisson) {
      if (r.vn0Abs >= r.restLimit) r.bias = -r.restitution * r.vn0;
    } else if (r.vn0 > 0.f) {
      r.bias = -r.restitution * r.vn0;
    }
  }
  r.slowRow = r.vn0Abs <= 4.f * s.restThreshold * r.nLen;
  r.growth = s.growthRate * dot(r.arms.lever, r.n);
  const auto& split = s.slotOverride.splitFlag;
  r.splitEnd = split.extent(0) > 0 && (split(e.a.slot) != 0 || (e.pairB && split(e.b.slot) != 0));
  return true;
}

}  // namespace pgs

}  // namespace gralon::dem
