#pragma once
// The push a boundary manifold holds when its points lie on several
// boundaries (a grain in a corner of a floor and a wall). Each boundary
// carries its own normal load and its own friction, so the faces together
// hold any push that splits into those; along the summed normal the corner
// would read as one slope, steeper than the friction holds, and a grain
// pressed into the wall would slide off the floor away from it.
#include "dem/velocity/PgsMath.hpp"

namespace gralon::dem {

namespace pgs {

// The faces of a boundary manifold: the unit normals (into the boundaries) of
// its points on each boundary. count is 0 for a pair, and for a boundary
// manifold on one boundary: one face, the plain Coulomb cone.
struct BoundaryFaces {
  int count = 0;
  F3 u[3];
};

// The summed unit normals of a boundary manifold's points on its first
// boundary, its second, and (what the two leave of normalSum) the others.
KOKKOS_INLINE_FUNCTION void faceSums(const ManifoldC& mf, F3 sums[3]) {
  sums[0] = load3(mf.faceSum[0]);
  sums[1] = load3(mf.faceSum[1]);
  sums[2] = minus(minus(load3(mf.normalSum), sums[0]), sums[1]);
}

KOKKOS_INLINE_FUNCTION BoundaryFaces boundaryFaces(const ManifoldC& mf) {
  BoundaryFaces f;
  if (mf.bodyB >= 0) return f;
  F3 sums[3];
  faceSums(mf, sums);
  if (!(dot(sums[1], sums[1]) > 0.f)) return f;
  // The third sum is rounding where there are no other boundaries (a point's
  // normal is a unit vector).
  const float least[3] = {1e-3f, 1e-3f, 0.5f};
  for (int k = 0; k < 3; ++k) {
    const float len = Kokkos::sqrt(dot(sums[k], sums[k]));
    if (len > least[k]) f.u[f.count++] = scaled(sums[k], 1.f / len);
  }
  if (f.count < 2) f.count = 0;
  return f;
}

// The push g a grain puts into its boundaries, split into normal loads
// a_k >= 0 along the faces (the split that leaves the least across them,
// normal = sum a_k u_k, load = sum a_k) and the rest, which their friction
// must hold. No load is split off against another to widen the friction: a
// grain sliding along a wall it barely touches has the floor's friction alone.
struct FaceSplit {
  F3 normal{0.f, 0.f, 0.f};
  F3 rest{0.f, 0.f, 0.f};
  float load = 0.f;
  float loads[3] = {0.f, 0.f, 0.f};  // a_k by face, 0 past the faces' count
};

KOKKOS_INLINE_FUNCTION FaceSplit splitOnFaces(const BoundaryFaces& f, const F3& g) {
  FaceSplit best;
  best.rest = g;
  double bestRest = static_cast<double>(dot(g, g));
  for (int mask = 1; mask < (1 << f.count); ++mask) {
    int idx[3] = {0, 0, 0}, n = 0;
    for (int k = 0; k < f.count; ++k)
      if (mask & (1 << k)) idx[n++] = k;
    // Least squares on the faces of the mask: G a = b, G their Gram matrix;
    // nearly parallel faces give no split.
    double G[9] = {}, a[3] = {};
    for (int i = 0; i < n; ++i) {
      a[i] = dot(f.u[idx[i]], g);
      for (int j = 0; j < n; ++j) G[i * n + j] = dot(f.u[idx[i]], f.u[idx[j]]);
    }
    if (!solveDense(G, a, n, 1e-6)) continue;
    double load = 0.0, normal[3] = {0.0, 0.0, 0.0};
    bool pushes = true;
    for (int i = 0; i < n; ++i) {
      if (a[i] < 0.0) pushes = false;
      load += a[i];
      for (int d = 0; d < 3; ++d) normal[d] += a[i] * f.u[idx[i]][d];
    }
    if (!pushes) continue;
    const double r[3] = {g[0] - normal[0], g[1] - normal[1], g[2] - normal[2]};
    const double rest = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if (rest < bestRest) {
      bestRest = rest;
      best.load = static_cast<float>(load);
      for (float& l : best.loads) l = 0.f;
      for (int i = 0; i < n; ++i) best.loads[idx[i]] = static_cast<float>(a[i]);
      for (int d = 0; d < 3; ++d) {
        best.normal[d] = static_cast<float>(normal[d]);
        best.rest[d] = static_cast<float>(r[d]);
      }
    }
  }
  return best;
}

// Whether the faces' friction holds what the split leaves across them.
KOKKOS_INLINE_FUNCTION bool facesHold(const BoundaryFaces& f, const F3& g, float mu) {
  const FaceSplit sp = splitOnFaces(f, g);
  const float most = mu * sp.load + 1e-5f * Kokkos::sqrt(dot(g, g));
  return !(dot(sp.rest, sp.rest) > most * most);
}

// The friction impulse l (across the unit normal nHat of the summed normal)
// brought within what the faces hold with the normal load `load` along nHat:
// l itself when they hold it. Only the part the faces' normal loads cannot
// take is cut, so a grain sliding along a wall keeps its loads on both; what
// that leaves outside is cut back towards nothing.
KOKKOS_INLINE_FUNCTION F3 facesFriction(const BoundaryFaces& f, const F3& nHat, float load, float mu, const F3& l) {
  if (!(load > 0.f)) return F3{0.f, 0.f, 0.f};
  const F3 press = scaled(nHat, load);
  const FaceSplit sp = splitOnFaces(f, minus(press, l));
  const float most = mu * sp.load;
  const float restLen = Kokkos::sqrt(dot(sp.rest, sp.rest));
  if (!(restLen > most + 1e-5f * Kokkos::sqrt(dot(minus(press, l), minus(press, l))))) return l;
  const F3 held = plus(sp.normal, scaled(sp.rest, most > 0.f ? most / restLen : 0.f));
  const F3 cut = withoutAlong(minus(press, held), nHat);
  if (facesHold(f, minus(press, cut), mu)) return cut;
  float lo = 0.f, hi = 1.f;
  for (int i = 0; i < 20; ++i) {
    const float mid = 0.5f * (lo + hi);
    if (facesHold(f, minus(press, scaled(cut, mid)), mu))
      lo = mid;
    else
      hi = mid;
  }
  return scaled(cut, lo);
}

}  // namespace pgs

}  // namespace gralon::dem
