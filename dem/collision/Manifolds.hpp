#pragma once
// Contact manifolds: the contacts of a substep grouped by body pair and summed,
// one ManifoldC per pair, in ascending pair-key order.
//
// A pair key is (lower body << 32) | higher body, both taken as unsigned 32-bit
// values; every plane and wall contact of a particle shares the boundary key
// (particle << 32) | 0xFFFFFFFF, so a particle has at most one boundary manifold
// whatever it touches (it keeps its points on each of two boundaries apart,
// faceSum, so that the rows know the faces of a corner). Sorting keys as
// unsigned numbers orders pairs by lower body, then higher body, with a
// particle's boundary pair after all its pairs.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/HeldPoints.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

// All 64 bits set: no key. No pair of real bodies ever produces it.
inline constexpr std::uint64_t kNoPairKey = ~std::uint64_t(0);
inline constexpr std::uint32_t kBoundaryKeyLow = 0xFFFFFFFFu;

// Key of bodies a and b; a negative b (a boundary, or the -1 of a boundary
// manifold) gives the boundary key of a.
KOKKOS_INLINE_FUNCTION std::uint64_t pairKey(int a, int b) {
  const auto ua = static_cast<std::uint32_t>(a);
  if (b < 0) return (std::uint64_t(ua) << 32) | kBoundaryKeyLow;
  const auto ub = static_cast<std::uint32_t>(b);
  const std::uint32_t lo = ua < ub ? ua : ub;
  const std::uint32_t hi = ua < ub ? ub : ua;
  return (std::uint64_t(lo) << 32) | hi;
}

// Key of a contact from its raw slots: a periodic pair seen through two
// different ghost images yields two keys.
KOKKOS_INLINE_FUNCTION std::uint64_t contactPairKey(const ContactC& c) { return pairKey(c.bodyA, c.bodyB); }

// Contact point of c on the manifold's body A (the mid-surface point), as
// accumulateContact sums it.
KOKKOS_INLINE_FUNCTION void manifoldArmA(const ContactC& c, float rA[3]) {
  const bool swapped = c.bodyB >= 0 && c.bodyB < c.bodyA;
  for (int d = 0; d < 3; ++d)
    rA[d] = swapped ? c.armB[d] + c.normal[d] * c.gap * 0.5f : c.armA[d] - c.normal[d] * c.gap * 0.5f;
}

// An orthonormal pair across the unit normal n, fixed by n alone, so that the
// rows find the frame the reach was measured in.
KOKKOS_INLINE_FUNCTION void patchTangents(const float n[3], float t1[3], float t2[3]) {
  const float s = n[2] >= 0.f ? 1.f : -1.f;
  const float a = -1.f / (s + n[2]);
  const float b = n[0] * n[1] * a;
  t1[0] = 1.f + s * n[0] * n[0] * a;
  t1[1] = s * b;
  t1[2] = -s * n[0];
  t2[0] = b;
  t2[1] = s + n[1] * n[1] * a;
  t2[2] = -n[1];
}

// Raises m.reach by the touching contact c; m must hold the sums of all its
// contacts (accumulateContact) and a reach of zeros before the first call.
KOKKOS_INLINE_FUNCTION void extendPatchReach(ManifoldC& m, const ContactC& c, float touchGap = 0.f) {
  if (c.gap > touchGap || m.count < 1) return;
  const float nLen = Kokkos::sqrt(m.normalSum[0] * m.normalSum[0] + m.normalSum[1] * m.normalSum[1] +
                                  m.normalSum[2] * m.normalSum[2]);
  if (!(nLen > 0.f)) return;
  const float n[3] = {m.normalSum[0] / nLen, m.normalSum[1] / nLen, m.normalSum[2] / nLen};
  float t1[3], t2[3], rA[3];
  patchTangents(n, t1, t2);
  manifoldArmA(c, rA);
  const float inv = 1.f / static_cast<float>(m.count);
  float x = 0.f, y = 0.f;
  for (int d = 0; d < 3; ++d) {
    const float r = rA[d] - m.armASum[d] * inv;
    x += r * t1[d];
    y += r * t2[d];
  }
  const float h = 0.70710678f;
  const float along[8] = {x, h * (x + y), y, h * (y - x), -x, -h * (x + y), -y, h * (x - y)};
  for (int k = 0; k < 8; ++k) m.reach[k] = Kokkos::fmax(m.reach[k], along[k]);
}

// Adds contact c into manifold m (count and sums, atomically unless one
// thread owns m) when it touches or penetrates (gap <= touchGap). Both arms
// move to the mid-surface and the normal is turned to point from the
// manifold's body A towards its body B.
template <bool Atomic = true>
KOKKOS_INLINE_FUNCTION void accumulateContact(ManifoldC& m, const ContactC& c, float touchGap = 0.f) {
  const float g = c.gap;
  if (g > touchGap) return;
  float a[3], b[3];
  for (int d = 0; d < 3; ++d) {
    a[d] = c.armA[d] - c.normal[d] * g * 0.5f;
    b[d] = c.armB[d] + c.normal[d] * g * 0.5f;
  }
  // The contact normal points from B's surface towards A; when the contact's
  // body B is the manifold's lower body the roles swap and it already points A to B.
  const bool swapped = c.bodyB >= 0 && c.bodyB < c.bodyA;
  float n[3], rA[3], rB[3];
  for (int d = 0; d < 3; ++d) {
    n[d] = swapped ? c.normal[d] : -c.normal[d];
    rA[d] = swapped ? b[d] : a[d];
    rB[d] = swapped ? a[d] : b[d];
  }
  const float angA[3] = {rA[1] * n[2] - rA[2] * n[1], rA[2] * n[0] - rA[0] * n[2], rA[0] * n[1] - rA[1] * n[0]};
  // rB x (-n)
  const float angB[3] = {rB[2] * n[1] - rB[1] * n[2], rB[0] * n[2] - rB[2] * n[0], rB[1] * n[0] - rB[0] * n[1]};

  const auto add = [](auto& sum, auto value) {
    if constexpr (Atomic)
      Kokkos::atomic_add(&sum, value);
    else
      sum += value;
  };
  add(m.count, 1);
  for (int d = 0; d < 3; ++d) {
    add(m.normalSum[d], n[d]);
    add(m.angASum[d], angA[d]);
    add(m.angBSum[d], angB[d]);
    add(m.armASum[d], rA[d]);
    add(m.armBSum[d], rB[d]);
    add(m.wallVelSum[d], c.wallVelocity[d]);
  }
  add(m.restitutionSum, c.restitution);
  add(m.frictionSum, c.friction);
  add(m.armASqSum[0], rA[0] * rA[0]);
  add(m.armASqSum[1], rA[1] * rA[1]);
  add(m.armASqSum[2], rA[2] * rA[2]);
  add(m.armASqSum[3], rA[0] * rA[1]);
  add(m.armASqSum[4], rA[0] * rA[2]);
  add(m.armASqSum[5], rA[1] * rA[2]);
  const float* u = c.wallVelocity;
  if (u[0] != 0.f || u[1] != 0.f || u[2] != 0.f) {  // only the points of a moving wall add
    add(m.wallTurnSum[0], rA[1] * u[2] - rA[2] * u[1]);
    add(m.wallTurnSum[1], rA[2] * u[0] - rA[0] * u[2]);
    add(m.wallTurnSum[2], rA[0] * u[1] - rA[1] * u[0]);
  }
}

// The motion of the boundary under the points of boundary manifold m (inv =
// 1 / its count) as a body whose centre is the world origin, as its rows take
// it (their arms on B are the absolute boundary points): the spin w of the
// walls there and the velocity v at the origin, so that v + w x (point) is
// each point's wall velocity. The spin is fitted to the points' velocities
// across their spread; about a direction they do not spread across (the line
// of an edge, or any through a single point) it moves no point and is left
// out. Planes and walls that do not turn give w = 0 and v = the mean wall
// velocity. A turning wall must turn what rests on it: a box lying on a floor
// that tips would otherwise be held level, its rows reading the floor's turn
// under the box as the box's own.
KOKKOS_INLINE_FUNCTION void boundaryMotion(const ManifoldC& m, float inv, float v[3], float w[3]) {
  const float* t = m.wallTurnSum;
  for (int d = 0; d < 3; ++d) {
    v[d] = m.wallVelSum[d] * inv;
    w[d] = 0.f;
  }
  if (t[0] == 0.f && t[1] == 0.f && t[2] == 0.f) return;
  // Points on several boundaries need not share one motion (a still plane
  // beside a turning wall): they keep the mean.
  if (onSeveralFaces(m)) return;
  // Spread about the mean point: S = sum of d d^T (d the arm less the mean
  // arm); a spin w moves the points by w x d, so their velocities' turn
  // about the mean point is b = G w with G = tr(S) I - S. In double: S is a
  // small difference of large sums.
  const double c = 1.0 / static_cast<double>(inv);
  double r[3], u[3];
  for (int d = 0; d < 3; ++d) {
    r[d] = static_cast<double>(m.armASum[d]) / c;
    u[d] = static_cast<double>(m.wallVelSum[d]) / c;
  }
  const float* q = m.armASqSum;
  const double sxx = q[0] - c * r[0] * r[0], syy = q[1] - c * r[1] * r[1], szz = q[2] - c * r[2] * r[2];
  const double sxy = q[3] - c * r[0] * r[1], sxz = q[4] - c * r[0] * r[2], syz = q[5] - c * r[1] * r[2];
  const double tr = sxx + syy + szz;
  // Points spread over less than a hundredth of their arm tell no turn that
  // the float sums resolve.
  if (!(tr > 1e-4 * c * (r[0] * r[0] + r[1] * r[1] + r[2] * r[2]))) return;
  // A small ridge leaves out the directions without spread.
  const double ridge = 1e-4 * tr;
  const double a = tr - sxx + ridge, e = tr - syy + ridge, f = tr - szz + ridge;
  const double b = -sxy, g = -sxz, h = -syz;
  const double rhs[3] = {t[0] - c * (r[1] * u[2] - r[2] * u[1]), t[1] - c * (r[2] * u[0] - r[0] * u[2]),
                         t[2] - c * (r[0] * u[1] - r[1] * u[0])};
  // Symmetric [[a b g] [b e h] [g h f]], positive definite: its adjugate.
  const double i00 = e * f - h * h, i01 = g * h - b * f, i02 = b * h - g * e;
  const double i11 = a * f - g * g, i12 = b * g - a * h, i22 = a * e - b * b;
  const double det = a * i00 + b * i01 + g * i02;
  if (!(det > 0.0)) return;
  const double spin[3] = {(i00 * rhs[0] + i01 * rhs[1] + i02 * rhs[2]) / det,
                          (i01 * rhs[0] + i11 * rhs[1] + i12 * rhs[2]) / det,
                          (i02 * rhs[0] + i12 * rhs[1] + i22 * rhs[2]) / det};
  if (!Kokkos::isfinite(spin[0] + spin[1] + spin[2])) return;
  for (int d = 0; d < 3; ++d) w[d] = static_cast<float>(spin[d]);
  const float x[3] = {m.armBSum[0] * inv, m.armBSum[1] * inv, m.armBSum[2] * inv};
  v[0] -= w[1] * x[2] - w[2] * x[1];
  v[1] -= w[2] * x[0] - w[0] * x[2];
  v[2] -= w[0] * x[1] - w[1] * x[0];
}

// Boundary of a boundary contact c (planes first, then walls).
KOKKOS_INLINE_FUNCTION int contactBoundary(const ContactC& c) { return -1 - c.bodyB; }

// Adds the normal of the touching boundary contact c (gap <= touchGap) into
// m.faceSum when c lies on boundary first or second, as accumulateContact
// turns it (into the boundary).
KOKKOS_INLINE_FUNCTION void accumulateBoundaryFace(ManifoldC& m, const ContactC& c, int first, int second,
                                                   float touchGap = 0.f) {
  if (c.gap > touchGap || c.bodyB >= 0) return;
  const int k = contactBoundary(c);
  const int face = k == first ? 0 : k == second ? 1 : -1;
  if (face < 0) return;
  for (int d = 0; d < 3; ++d) m.faceSum[face][d] -= c.normal[d];
}

// Groups contacts 0 .. n-1 by pair key into manifolds 0 .. M-1 (ascending key),
// stores M in manifoldCount and the manifold of every contact in contactSlot.
// The outputs need at least n rows. With n = 0 only manifoldCount is written.
//
// The set of manifolds, their order, bodies and counts do not depend on the
// storage order of the contacts; the float sums do in their last bits.
//
// split / splitCount: with split >= 0 and splitCount given, *splitCount receives
// the number of manifolds whose body A lies below slot `split` (a prefix of the
// key order). split < 0 or no splitCount leaves it off.
//
// touchGap: contacts separated by at most this much count as touching. The
// impulse engine passes a small fraction of its skin, so a resting pair that
// the position solve left a hair apart keeps its row.
//
// hold: a contact in the record of held points also counts while within
// hold.holdGap (HeldPoints.hpp); hold.counted receives which contacts counted.
void reduceContactsToManifoldsKokkos(View<const ContactC*> contacts, int n, View<ManifoldC*> manifolds,
                                     View<int> manifoldCount, Vi contactSlot, int split = -1,
                                     int* splitCount = nullptr, float touchGap = 0.f,
                                     const ContactHold& hold = {});

}  // namespace gralon::dem
