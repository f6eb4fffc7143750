#pragma once
// The block step of a Jacobi row whose lever makes turning far cheaper than
// stopping: normal and friction solved together at the mean point.
#include "dem/velocity/PgsRowCommon.hpp"

namespace gralon::dem {

namespace pgs {

// Normal and friction of a Jacobi row whose lever makes turning far cheaper
// than stopping (leverDominates), solved together at the mean point. Each of
// them alone meets the light inertia through its arm and barely moves a heavy
// grain with the inertia of a light one: each iteration turns it and the
// friction pass turns it back, while the position solve holds it up and its
// fall grows by g dt every substep. (The Gauss-Seidel row has its own block,
// with the couple and from its carried totals: leverBlockStep.) Together they can push along the line from the mean point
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
                                                               const F3& nHat, const F3& jA, const F3& jB,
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
  const F3 lin[3] = {scaled(nHat, -1.f), t1, t2};
  const F3 angA[3] = {scaled(jA, -1.f / nLen), cross(arms.armA, t1), cross(arms.armA, t2)};
  const F3 angB[3] = {scaled(jB, -1.f / nLen), scaled(cross(arms.armB, t1), -1.f), scaled(cross(arms.armB, t2), -1.f)};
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
  const double want[3] = {(w - bias) / nLen, -dot(rel, t1), -dot(rel, t2)};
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
  st.share = bestShare(e, st.p, st.lA, st.lB, vA, wA, vB, wB, c[0] * (bias - growth) / nLen, st.h);
  return st;
}

}  // namespace pgs

}  // namespace gralon::dem
