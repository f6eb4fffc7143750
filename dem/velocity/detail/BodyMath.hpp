#pragma once
// Small per-body helpers of the velocity solves: vector algebra on float[3],
// the rotational part of an effective mass, the world-frame response of a body
// to an angular impulse, and reads of one slot's rows.
#include "core/geom/Quat.hpp"
#include "dem/state/Views.hpp"
#include "dem/velocity/PgsMath.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::dem::detail {

using Vec3 = Kokkos::Array<float, 3>;
using Quat4 = Kokkos::Array<float, 4>;

KOKKOS_INLINE_FUNCTION Vec3 vec3(const float p[3]) { return {p[0], p[1], p[2]}; }

KOKKOS_INLINE_FUNCTION float dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

KOKKOS_INLINE_FUNCTION Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

KOKKOS_INLINE_FUNCTION Vec3 scaled3(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }

KOKKOS_INLINE_FUNCTION Vec3 sub3(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

KOKKOS_INLINE_FUNCTION Vec3 add3(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

KOKKOS_INLINE_FUNCTION float length3(const Vec3& a) { return Kokkos::sqrt(dot3(a, a)); }

template <class V>
KOKKOS_INLINE_FUNCTION Vec3 row3(const V& v, int i) {
  return {v(i, 0), v(i, 1), v(i, 2)};
}

template <class V>
KOKKOS_INLINE_FUNCTION Quat4 row4(const V& v, int i) {
  return {v(i, 0), v(i, 1), v(i, 2), v(i, 3)};
}

KOKKOS_INLINE_FUNCTION bool isotropic(const Vec3& invI) { return invI[1] == invI[2] && invI[1] == invI[0]; }

// R diag(invI) R^T L: the change of angular velocity an angular impulse L
// gives (angularEffectiveMass, its scalar form, is shared with the PGS row).
KOKKOS_INLINE_FUNCTION Vec3 angularResponse(const Vec3& L, const Vec3& invI, const Quat4& q) {
  return pgs::invInertiaWorld(q, invI, L);
}

// sum_k (r x n)_k^2 invI_k: the principal inverse inertia applied to world
// components without rotation, the cheap normal mass of the friction pass.
KOKKOS_INLINE_FUNCTION float unrotatedAngularMass(const Vec3& w, const Vec3& invI) {
  return w[0] * w[0] * invI[0] + w[1] * w[1] * invI[1] + w[2] * w[2] * invI[2];
}

template <class V>
KOKKOS_INLINE_FUNCTION void addRow3(const V& v, int i, const Vec3& d) {
  v(i, 0) += d[0];
  v(i, 1) += d[1];
  v(i, 2) += d[2];
}

template <class V>
KOKKOS_INLINE_FUNCTION void storeRow3(const V& v, int i, const Vec3& d) {
  v(i, 0) = d[0];
  v(i, 1) = d[1];
  v(i, 2) = d[2];
}

template <class V>
KOKKOS_INLINE_FUNCTION void atomicAddRow3(const V& v, int i, const Vec3& d) {
  Kokkos::atomic_add(&v(i, 0), d[0]);
  Kokkos::atomic_add(&v(i, 1), d[1]);
  Kokkos::atomic_add(&v(i, 2), d[2]);
}

// One side of a manifold row: a body at a velocity slot, or the boundary, which
// has no slot, no mass and moves with the mean velocity of its wall points.
struct RowBody {
  int slot = -1;  // -1: boundary
  float invMass = 0.f;
  Vec3 invI{0.f, 0.f, 0.f};
  Quat4 q{0.f, 0.f, 0.f, 1.f};
  Vec3 v{0.f, 0.f, 0.f};
  Vec3 w{0.f, 0.f, 0.f};
};

template <class M, class I, class Q, class V, class W>
KOKKOS_INLINE_FUNCTION RowBody loadRowBody(int slot, const M& invMass, const I& invInertia, const Q& quat, const V& vel,
                                           const W& angVel) {
  RowBody b;
  b.slot = slot;
  b.invMass = invMass(slot);
  b.invI = row3(invInertia, slot);
  b.q = row4(quat, slot);
  b.v = row3(vel, slot);
  b.w = row3(angVel, slot);
  return b;
}

KOKKOS_INLINE_FUNCTION RowBody boundaryRowBody(const float wallVelSum[3], float inv) {
  RowBody b;
  b.v = {wallVelSum[0] * inv, wallVelSum[1] * inv, wallVelSum[2] * inv};
  return b;
}

}  // namespace gralon::dem::detail
