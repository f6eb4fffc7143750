#pragma once

#include <Kokkos_Macros.hpp>

namespace gralon::dem {

// Per-pair sum of the penetrating contacts of one body pair; bodyB is -1 for
// the single boundary manifold that gathers all plane and wall contacts of a
// particle. Averages are the sums divided by count.
struct ManifoldC {
  int bodyA = 0;
  int bodyB = 0;
  // Every point's normal points from A towards B (into the walls for a
  // boundary manifold), whatever the shapes, so the summed normal rate
  // W = n . vA + JA . wA - n . vB + JB . wB is the sum of the points' own
  // approach rates, and a row's multiplier lambda >= 0 puts -lambda n on A.
  // Where the centres lie says nothing about it: a ring hung on a peg by its
  // hole has its centre below the peg it presses down on.
  float normalSum[3] = {0.f, 0.f, 0.f};
  float angASum[3] = {0.f, 0.f, 0.f};
  float angBSum[3] = {0.f, 0.f, 0.f};
  float armASum[3] = {0.f, 0.f, 0.f};
  float armBSum[3] = {0.f, 0.f, 0.f};
  int count = 0;
  float wallVelSum[3] = {0.f, 0.f, 0.f};
  // Sum of armA x (wall velocity) over the points: with their spread
  // (armASqSum) it tells how the walls under them turn (boundaryMotion).
  float wallTurnSum[3] = {0.f, 0.f, 0.f};
  float restitutionSum = 0.f;
  float frictionSum = 0.f;
  // Sum of armA armA^T over the points (xx, yy, zz, xy, xz, yz): how far the
  // patch spreads, which bounds the twist its friction can hold.
  float armASqSum[6] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  // How far the points reach from their mean point across the normal, along
  // eight directions of the patch's tangent frame (patchTangents, steps of
  // 45 degrees): where its load can move, and so the couple it can hold.
  float reach[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  // The velocity rows' state of the patch in this substep, zero when the
  // manifold is built: the offset of the centre of pressure from the mean
  // point (across the normal), where the normal impulse acts, and the couple
  // about the normal that its friction holds.
  float pressureShift[3] = {0.f, 0.f, 0.f};
  float twist = 0.f;
  // A patch whose points face different ways (a grain against two walls of
  // a corner) holds its couple as a couple on A (minus it on B) instead.
  float couple[3] = {0.f, 0.f, 0.f};
  // A boundary manifold's points on the boundary of lowest index it touches
  // (faceSum[0]) and on the next (faceSum[1]), their normals summed; what the
  // two leave of normalSum is on its other boundaries. Each boundary carries
  // its own load, so the friction a corner holds is not that of one face
  // along the summed normal. Zero for a pair, and for a boundary manifold
  // that was not split (which then reads as one face).
  float faceSum[2][3] = {{0.f, 0.f, 0.f}, {0.f, 0.f, 0.f}};
};

// Whether a manifold is a boundary manifold split onto several faces. Most
// rows are pairs or lie on one boundary: they ask nothing of the faces.
KOKKOS_FORCEINLINE_FUNCTION bool onSeveralFaces(const ManifoldC& mf) {
  return mf.bodyB < 0 && (mf.faceSum[1][0] != 0.f || mf.faceSum[1][1] != 0.f || mf.faceSum[1][2] != 0.f);
}

// Floats of a patch's hold (pressureShift, couple, twist), for the records
// that keep it aside.
inline constexpr int kPatchHoldFloats = 7;

}  // namespace gralon::dem
