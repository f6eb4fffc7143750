#pragma once
// The shape of a row's contact patch: how far its points spread and reach
// across the normal, the octagon its centre of pressure stays in, and whether
// it is flat (its points face one way).
#include "dem/velocity/PgsRowCommon.hpp"

namespace gralon::dem {

namespace pgs {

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
// The staged rows and their warm start carry a patch's hold from substep to
// substep, and hold a face of many points as flat even with a stray point
// facing another way: the point of an edge that reads the other grain's side
// (one of ten at right angles still sums to 0.9 of the count). Such a point
// comes and goes at rest; each time it came, the face would hold its couple
// within the spread of its points instead of its outline, the carried hold
// would no longer fit and the grain, kicked, would stir the bed again.
inline constexpr int kStrayPointPatch = 8;
KOKKOS_INLINE_FUNCTION bool patchHoldsAsFlat(const ManifoldC& mf, float nLen) {
  return patchIsFlat(mf, nLen) || (mf.count >= kStrayPointPatch && nLen >= 0.9f * static_cast<float>(mf.count));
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
// pressure, shift across the normal from the mean point.
KOKKOS_INLINE_FUNCTION F3 shiftCouple(const F3& shift, const F3& n, float lambda) {
  return scaled(cross(shift, n), -lambda);
}
// Farthest reach of a patch's octagon.
KOKKOS_INLINE_FUNCTION float patchMost(const ManifoldC& mf) {
  float most = 0.f;
  for (int k = 0; k < 8; ++k) most = maxOf(most, mf.reach[k]);
  return most;
}

}  // namespace pgs

}  // namespace gralon::dem
