#pragma once
// The normal load each face of a boundary manifold on several faces carries
// (a grain on a floor against a wall): the friction at a face's points is
// bounded by its own load, not by the patch's. A wall the grain only touches
// carries nothing and holds no friction.
#include "dem/velocity/PgsRowFaces.hpp"

namespace gralon::dem {

namespace pgs {

// Moving load between the faces through the grain's mass alone is right only
// where the faces' loads pass close to its centre: where the turn a push along
// the summed normal gives (its angular inverse mass) is within this part of
// what moves it. A box leaning on its edges into a corner, held up by loads
// moved without their lever, stood where it should have fallen flat.
constexpr float kFaceSplitLever = 0.05f;

// The face among f that a point of unit normal u (into its boundary) lies
// on; -1 where none does.
KOKKOS_INLINE_FUNCTION int faceOf(const BoundaryFaces& f, const F3& u) {
  for (int k = 0; k < f.count; ++k)
    if (dot(f.u[k], u) > 0.999f) return k;
  return -1;
}

// How many points of the manifold mf lie on the face of unit normal u: the
// length of the matching sum of its points' unit normals (the first two
// boundaries' and what they leave of the whole); the manifold's count where
// none matches.
KOKKOS_INLINE_FUNCTION float pointsOnFace(const ManifoldC& mf, const F3& u) {
  F3 sums[3];
  faceSums(mf, sums);
  for (const F3& s : sums) {
    const float len = Kokkos::sqrt(dot(s, s));
    if (len > 0.5f && dot(s, u) > 0.999f * len) return len;
  }
  return static_cast<float>(mf.count);
}

// The most points the manifold mf has on one of its faces.
KOKKOS_INLINE_FUNCTION float pointsOnFullestFace(const ManifoldC& mf) {
  F3 sums[3];
  faceSums(mf, sums);
  float most = 0.f;
  for (const F3& s : sums) most = Kokkos::fmax(most, Kokkos::sqrt(dot(s, s)));
  return most;
}

}  // namespace pgs

}  // namespace gralon::dem
