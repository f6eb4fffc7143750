#pragma once
// Wall stage of the explicit soft-particle engine: the list of (particle, wall)
// combinations close enough to touch before the next pair-list rebuild, and
// the Hertz-Mindlin force of each listed combination.
//
// Walls are immovable and infinitely heavy; their surface may slide through a
// velocity field (linVel + angVel x (x - center)). Force and torque go to the
// particle only. Each (particle, wall) combination keeps a tangential spring in
// hertzXiWall and, for particles with surface points, the summed normal
// stiffness of its last evaluation in hertzSnWall, both at slot
// particle x 4 + wall. The engine runs at most four walls.
#include "dem/hertz/HertzLaw.hpp"
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/shapes/WallProbes.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Particles.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::dem {

// A candidate code packs particle x 8 + wall (room for 8 walls per particle).
inline constexpr int kWallCodeStride = 8;
// History slots per particle in hertzXiWall / hertzSnWall.
inline constexpr int kWallHistorySlots = 4;
// hertzWallCand holds this many entries per particle slot at allocation.
inline constexpr int kWallCandidatesPerSlot = 2;

KOKKOS_INLINE_FUNCTION int wallCandidateCode(int particle, int wall) { return particle * kWallCodeStride + wall; }

KOKKOS_INLINE_FUNCTION int wallHistorySlot(int particle, int wall, int slotsPerParticle) {
  return particle * slotsPerParticle + wall;
}

// Velocity of the wall's surface material at world point p.
KOKKOS_INLINE_FUNCTION F3 wallSurfaceVelocity(const WallSdf& wall, const float p[3]) {
  const float r[3] = {p[0] - wall.center[0], p[1] - wall.center[1], p[2] - wall.center[2]};
  const float* w = wall.angVel;
  return {wall.linVel[0] + (w[1] * r[2] - w[2] * r[1]), wall.linVel[1] + (w[2] * r[0] - w[0] * r[2]),
          wall.linVel[2] + (w[0] * r[1] - w[1] * r[0])};
}

// Central-difference step of the wall normal: half a grid cell for a sampled
// wall, 1e-4 for an analytic one. A grid record without a usable x spacing
// (refused when a grid wall is added, but possible in a hand-made record)
// falls back to the analytic step so the normal stays finite.
KOKKOS_INLINE_FUNCTION float wallNormalStep(const WallSdf& wall) {
  if (wall.root >= 0) return 1e-4f;
  const float inv = wall.grid.invSpacing[0];
  return inv > 0.f ? 0.5f / inv : 1e-4f;
}

// Unit normal of the wall at p, pointing out of the solid into the free space,
// from central differences of the wall distance. Returns false (n untouched)
// when the difference vector is shorter than 1e-12.
KOKKOS_INLINE_FUNCTION bool wallNormal(const WallSdf& wall, const NodeF* wallNodes, const float* samples,
                                       const float p[3], float n[3]) {
  const float h = wallNormalStep(wall);
  float g[3];
  if (wall.root < 0) {
    core::geom::gridDifferences(wall.grid, samples, p, h, g);
  } else {
    for (int d = 0; d < 3; ++d) {
      float a[3] = {p[0], p[1], p[2]}, b[3] = {p[0], p[1], p[2]};
      a[d] += h;
      b[d] -= h;
      g[d] = evalWallSdf(wall, wallNodes, samples, a) - evalWallSdf(wall, wallNodes, samples, b);
    }
  }
  const float len = Kokkos::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
  if (len < 1e-12f) return false;
  for (int d = 0; d < 3; ++d) n[d] = g[d] / len;
  return true;
}

// Lists every (i, w), i < n, w < numWalls, whose wall distance at pos[i] is
// below rad[i] + margin (strictly), as codes i x 8 + w in `candidates`. Every
// qualifying combination is counted in `counter`, also past the end of
// `candidates`; those past the end are not stored. Returns the stored count,
// min(counter, entries). Label "gralon::dem::hertz_wall_cand".
int hertzBuildWallCandidatesKokkos(int n, int numWalls, View<const WallSdf*> walls, GridView wallGrid,
                                   View<const NodeF*> wallNodes, View<const float* [3]> pos, View<const float*> rad,
                                   float margin, Vi candidates, View<int> counter);

// The build the step loop calls at each pair-list rebuild: runs the launcher
// over the owned particles and, when more combinations qualify than
// hertzWallCand holds, regrows it to count + count/2 + 64 entries and runs
// again, so no wall contact is dropped. Stores and returns hertzNumWallCand and
// marks the candidates in hertzWallMask.
int hertzBuildWallCandidates(Particles& state, float margin);

// Sets bit w of wallMask[i] for every candidate code (i, w) among the first
// `count` of `candidates` with i < n and w < kWallHistorySlots, and clears
// every other bit; grows wallMask to n rows when needed.
// Label "gralon::dem::hertz_wall_mask".
void markWallCandidatesKokkos(View<const int*> candidates, int count, int n, Vi& wallMask);

// Hertz-Mindlin force of every candidate (i, w) marked in wallMask, i < n, added
// to the particle's force and torque: one work item per particle, its walls in
// index order, so no two work items write one particle. A particle whose shape
// carries surface points uses one normal force per penetrating point (when
// anyShell), every other particle a single contact at its contact radius. The
// particles are read from their packed records (HertzBodies.hpp). A candidate
// whose shape id lies outside a non-empty shape table, or whose wall has no
// history slot, gets no force and keeps its history.
// Label "gralon::dem::hertz_walls".
void hertzWallForcesKokkos(View<const int*> wallMask, int n, View<const WallSdf*> walls, GridView wallGrid,
                           View<const NodeF*> wallNodes, View<const HertzBody*> bodies, PairTableView pairMaterials,
                           View<const float*> hertzE, View<const float*> hertzNu, float dt, V3 xiWall,
                           int slotsPerParticle, V3 force, V3 torque, View<const float* [4]> quat,
                           View<const float*> scale, ScalarI shapeId, View<const ShapeDesc*> shapes, ShellView shell,
                           float globalScale, float shellRadiusFactor, bool anyShell, Vf snWall);

// One wall stage of a step on the state: the launcher over the first
// hertzNumWallCand candidates with the state's views, into deltaVel /
// deltaAngVel. Does nothing without walls or candidates.
void hertzWallStage(Particles& state, bool anyShell, float dt);

}  // namespace gralon::dem
