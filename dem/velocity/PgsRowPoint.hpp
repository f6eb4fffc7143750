#pragma once
// The row of a manifold of one point (every contact of a sphere). A point
// holds no turn, so the row is its normal step, the Poisson release and
// friction at the point: nothing of the patch, its hold or its couple, and
// each bound computed once.
#include "dem/velocity/PgsRowNormal.hpp"

namespace gralon::dem {

namespace pgs {

// Friction at the point: the impulse that stops the slip through both ends'
// masses and arms, projected onto the Coulomb disc of the normal load and the
// position stage's load.
KOKKOS_FORCEINLINE_FUNCTION void pointFrictionStep(const PGSManifoldSweep& s, const RowSetup& r, const ManifoldC& mf,
                                                   int m, float load, float posLoad) {
  float mu = mf.frictionSum;
  if (!(mu >= 0.f)) mu = s.friction;
  const F3 carried = row3(s.lambdaT, m);
  const bool noCarried = carried[0] == 0.f && carried[1] == 0.f && carried[2] == 0.f;
  if (noCarried && !(mu > 0.f)) return;

  const RowEnds& e = r.e;
  const ManifoldArms& arms = r.arms;
  const F3 nHat = scaled(r.n, 1.f / r.nLen);
  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  const F3 rel = minus(plus(vA, cross(wA, arms.armA)), plus(vB, cross(wB, arms.armB)));
  F3 vt = withoutAlong(rel, nHat);
  if (s.restitutionTangent != 0.f && r.side == 0 && s.vt0.extent(0) > 0 && !(r.restLimit > r.vn0Abs))
    vt = plus(vt, scaled(withoutAlong(row3(s.vt0, m), nHat), s.restitutionTangent));

  const float bound = mu * (load + posLoad);
  float kT = e.a.invMass + e.b.invMass;
  F3 lambdaT = carried;
  const float vtLen = Kokkos::sqrt(dot(vt, vt));
  if (vtLen > 1e-9f) {
    const F3 t = scaled(vt, 1.f / vtLen);
    kT = slipMass(e, arms, t);
    if (kT > 1e-9f) lambdaT = minus(carried, scaled(t, vtLen / kT));
  }
  lambdaT = withoutAlong(lambdaT, nHat);
  const float len = Kokkos::sqrt(dot(lambdaT, lambdaT));
  if (len > bound) lambdaT = bound <= 0.f ? F3{0.f, 0.f, 0.f} : scaled(lambdaT, bound / len);

  const F3 change = minus(lambdaT, carried);
  if (change[0] == 0.f && change[1] == 0.f && change[2] == 0.f) return;
  for (int c = 0; c < 3; ++c) s.lambdaT(m, c) = lambdaT[c];
  if (kT > 1e-9f) raiseRowResidual(s, r.slowRow, Kokkos::sqrt(dot(change, change)) * kT);
  applyRowImpulse(s, e, change, cross(arms.armA, change), cross(arms.armB, scaled(change, -1.f)));
}

// Runs the row of manifold m, of one point, with the row already read (r).
KOKKOS_FORCEINLINE_FUNCTION void pointRow(const PGSManifoldSweep& s, const ManifoldC& mf, int m, const RowSetup& r) {
  F3 jA, jB;
  const float k = normalRowMass(mf, r.e, r.n, r.nLen, load3(mf.pressureShift), jA, jB);
  if (0.f >= k) return;

  float delta = (normalRate(s, r.e, r.n, jA, jB, r.growth) - r.bias) / k;
  if (r.splitEnd) delta *= s.slotOverride.splitScale;
  const float x = s.lambdaAcc(m) + delta;
  const float next = x < 0.f ? 0.f : x;
  const float change = next - s.lambdaAcc(m);
  if (change != 0.f) {
    s.lambdaAcc(m) = next;
    raiseRowResidual(s, r.slowRow, Kokkos::fabs(change) * k / r.nLen);
    const float p = -change;
    applyRowImpulse(s, r.e, scaled(r.n, p), scaled(jA, p), scaled(jB, p));
  }

  releaseBank(s, r, m, jA, jB, k);
  pointFrictionStep(s, r, mf, m, maxOf(s.lambdaAcc(m), 0.f) * r.nLen, posLoadOf(s, m, r.vn0Abs, r.restLimit));
}

}  // namespace pgs

}  // namespace gralon::dem
