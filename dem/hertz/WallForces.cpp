/*
 * Finds the particles near each wall and adds the wall contact loads to them. The candidate search
 * writes (particle, wall) codes to a list, the list becomes one bit mask per particle, and the
 * force launch reads only that mask. Material constants are tabled before the launch, and
 * WallContacts evaluates each contact inside it. Candidates must be built before hertzWallStage
 * runs, since it returns at once while the stored count is zero. The launch also writes the
 * springs in xiWall, so it is more than a read of the state.
 */
#include "dem/hertz/WallForces.hpp"

#include "dem/copies/PhaseCopies.hpp"
#include "dem/hertz/WallContacts.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace gralon::dem {
namespace {

// A wall without material id contributes its record's restitution and
// friction and takes the particle's own elastic constants; a wall with one
// takes its own row of hertzE / hertzNu and, when the pair table exists, the
// table's (particle, wall) entry in place of its record's restitution and
// friction. The global restitution and friction never apply to walls.
WallContactMaterial wallContactMaterial(const WallSdf& wall, int pm, const PairTableView& pairMaterials,
                                        const View<const float*>& hertzE, const View<const float*>& hertzNu) {
  const float Ep = hertzE(pm), nuP = hertzNu(pm);
  float Ew = Ep, nuW = nuP;
  float e = wall.restitution, mu = wall.friction;
  if (wall.materialId >= 0) {
    const int wm = hertzMaterialIndex(wall.materialId);
    Ew = hertzE(wm);
    nuW = hertzNu(wm);
    pairRestitutionFriction(pairMaterials, pm, wm, wall.restitution, wall.friction, e, mu);
  }
  WallContactMaterial m;
  m.Estar = effectiveModulus(Ep, nuP, Ew, nuW);
  m.Gstar = effectiveShearModulus(Ep, nuP, Ew, nuW);
  m.damping = restitutionDamping(e);
  m.mu = mu;
  return m;
}

// Runs as an ordinary loop in the calling thread and reads the walls and elastic constants
// directly, so kernels that write those views must have finished.
WallLawTable makeWallLawTable(View<const WallSdf*> walls, int wallCount, PairTableView pairMaterials,
                              View<const float*> hertzE, View<const float*> hertzNu) {
  WallLawTable t{};
  // When either constant view is too short for the material range, the table stays zero in full
  // instead of being read past its end.
  if (hertzE.extent(0) < kHertzMaterials || hertzNu.extent(0) < kHertzMaterials) return t;
  for (int w = 0; w < wallCount && w < kWallHistorySlots; ++w)
    for (int m = 0; m < kHertzMaterials; ++m)
      t.entry[w][m] = wallContactMaterial(walls(w), m, pairMaterials, hertzE, hertzNu);
  return t;
}

}  // namespace

// Returns the number of codes stored, while counter holds the number found. With room for 100
// codes and 130 hits it returns 100 and counter reads 130. The order of the codes depends on the
// threads.
int hertzBuildWallCandidatesKokkos(int n, int numWalls, View<const WallSdf*> walls, GridView wallGrid,
                                   View<const NodeF*> wallNodes, View<const float* [3]> pos, View<const float*> rad,
                                   float margin, Vi candidates, View<int> counter) {
  deepCopyOn(counter, 0);
  const int entries = static_cast<int>(candidates.extent(0));
  const int wallCount = std::min<int>(numWalls, static_cast<int>(walls.extent(0)));
  // The kernel captures bare pointers, which do not keep the views alive. The fence before the
  // return ensures it has finished with them.
  const NodeF* nodes = wallNodes.data();
  const float* samples = wallGrid.data();
  Kokkos::parallel_for(
      "gralon::dem::hertz_wall_cand", rangeOf(n), KOKKOS_LAMBDA(std::int64_t k) {
        const int i = static_cast<int>(k);
        const float p[3] = {pos(i, 0), pos(i, 1), pos(i, 2)};
        // The margin lists walls the particle does not touch yet: with radius 0.5 and margin 0.1
        // the reach is 0.6, so a wall at distance 0.55 is a candidate.
        const float reach = rad(i) + margin;
        for (int w = 0; w < wallCount; ++w) {
          const WallSdf wall = walls(w);
          // The negated comparison also skips a NaN distance.
          if (!(evalWallSdf(wall, nodes, samples, p) < reach)) continue;
          // Every qualifying combination is counted, so the caller sees how
          // large the list must be even when it did not fit.
          const int e = Kokkos::atomic_fetch_add(&counter(), 1);
          if (e < entries) candidates(e) = wallCandidateCode(i, w);
        }
      });
  Kokkos::fence();
  const int found = counter();
  return std::min(found, entries);
}

// The mask is taken by reference because it may be reallocated here, so a copy of the view held
// elsewhere can go stale. Setting bits makes the result independent of the list's order, and a
// repeated code changes nothing.
void markWallCandidatesKokkos(View<const int*> candidates, int count, int n, Vi& wallMask) {
  if (wallMask.extent(0) < static_cast<std::size_t>(n) || wallMask.data() == nullptr)
    wallMask = Vi(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string("hertzWallMask")),
                  static_cast<std::size_t>(n > 0 ? n : 1));
  const Vi mask = wallMask;
  // Clears the whole extent, not just the first n rows, so no bits from an earlier, larger
  // particle count survive.
  deepCopyOn(Kokkos::subview(mask, std::make_pair(std::size_t{0}, mask.extent(0))), 0);
  Kokkos::parallel_for(
      "gralon::dem::hertz_wall_mask", rangeOf(count), KOKKOS_LAMBDA(int k) {
        const int code = candidates(k);
        // The quotient is the particle and the remainder the wall, so this must stay the inverse
        // of wallCandidateCode.
        const int i = code / kWallCodeStride, w = code % kWallCodeStride;
        // Codes of one particle can be handled by different threads, hence the atomic. Walls 0 and
        // 2 give the mask 1 | 4 = 5. Walls without a history slot are dropped.
        if (i >= 0 && i < n && w < kWallHistorySlots) Kokkos::atomic_or(&mask(i), 1 << w);
      });
  Kokkos::fence("gralon::dem::hertz_wall_mask");
}

int hertzBuildWallCandidates(Particles& p, float margin) {
  // Captures p by reference, so a second call uses the list after it has grown.
  auto build = [&] {
    return hertzBuildWallCandidatesKokkos(p.numParticles, p.numWalls, p.walls, p.wallGrid, p.wallNodes, p.pos, p.rad,
                                          margin, p.hertzWallCand, p.hertzWallCandCount);
  };
  int stored = build();
  // Read before any second run, because that run resets the counter.
  const int found = p.hertzWallCandCount();
  if (found > stored) {
    // The list only ever grows here, and only when it overflowed; the second
    // run sees the same positions and so fits.
    ensureViewCapacity(p.hertzWallCand, found, "hertzWallCand");
    stored = build();
  }
  p.hertzNumWallCand = stored;
  // Runs for an empty list too, which clears the bits of the previous build.
  markWallCandidatesKokkos(p.hertzWallCand, stored, p.numParticles, p.hertzWallMask);
  return stored;
}

namespace {

// One work item per particle, its marked walls in index order: no atomic
// additions, and no two work items write one particle.
void launchWallContacts(const WallContacts& contacts, View<const int*> wallMask, int n, V3 force, V3 torque) {
  // The launch stops at the shortest of the particle count, the mask and the body records, so none
  // of them is read past its end.
  const int count = static_cast<int>(std::min<std::size_t>(
      {static_cast<std::size_t>(n > 0 ? n : 0), wallMask.extent(0), contacts.bodies.extent(0)}));
  Kokkos::parallel_for(
      "gralon::dem::hertz_walls", rangeOf(count), KOKKOS_LAMBDA(int i) {
        const int mask = wallMask(i);
        float F[3], T[3];
        // F and T are set only when sum returns true. The call matters even for a marked particle
        // that touches nothing, because evaluating a wall it has left zeroes that contact's
        // spring.
        if (mask == 0 || !contacts.sum(i, mask, F, T)) return;
        for (int d = 0; d < 3; ++d) {
          force(i, d) += F[d];
          torque(i, d) += T[d];
        }
      });
  Kokkos::fence("gralon::dem::hertz_walls");
}

}  // namespace

// The result holds bare pointers into wallNodes and wallGrid, so the caller must keep those views
// alive while it is in use.
WallContacts makeWallContacts(View<const WallSdf*> walls, GridView wallGrid, View<const NodeF*> wallNodes,
                              View<const HertzBody*> bodies, PairTableView pairMaterials, View<const float*> hertzE,
                              View<const float*> hertzNu, float dt, V3 xiWall, int slotsPerParticle,
                              View<const float* [4]> quat, View<const float*> scale, ScalarI shapeId,
                              View<const ShapeDesc*> shapes, ShellView shell, float globalScale,
                              float shellRadiusFactor, bool anyShell, Vf snWall,
                              View<const float* [3]> invInertia) {
  // Capped at the history slots because the law table has just that many wall rows.
  const int numWallRecords = static_cast<int>(std::min<std::size_t>(walls.extent(0), kWallHistorySlots));
  // The values are matched to the members by position. Swapping neighbours of one type, such as
  // globalScale and shellRadiusFactor, would still compile, so the order must follow the
  // declaration in WallContacts.
  return WallContacts{walls,
                      wallNodes.data(),
                      wallGrid.data(),
                      bodies,
                      makeWallLawTable(walls, numWallRecords, pairMaterials, hertzE, hertzNu),
                      dt,
                      xiWall,
                      slotsPerParticle,
                      quat,
                      scale,
                      shapeId,
                      shapes,
                      shell,
                      globalScale,
                      shellRadiusFactor,
                      anyShell,
                      snWall,
                      numWallRecords,
                      static_cast<std::int64_t>(xiWall.extent(0)),
                      static_cast<std::int64_t>(snWall.extent(0)),
                      static_cast<std::int64_t>(shell.extent(0)),
                      scale.extent(0) > 0,
                      invInertia};
}

WallContacts hertzWallContacts(Particles& p, bool anyShell, float dt) {
  return makeWallContacts(p.walls, p.wallGrid, p.wallNodes, p.hertzBodies, p.pairMaterials, p.hertzE, p.hertzNu, dt,
                          p.hertzXiWall, kWallHistorySlots, p.quat, p.scale, p.shapeId, p.shapes, p.shell,
                          p.globalScale, p.hertzShellRadiusFactor, anyShell, p.hertzSnWall, p.invInertia);
}

// Leaves invInertia at its empty default, so the turning of a multi-point body does not limit its
// dashpots. hertzWallStage passes the state's inverse inertias, and the two can therefore give
// different loads for the same contact.
void hertzWallForcesKokkos(View<const int*> wallMask, int n, View<const WallSdf*> walls, GridView wallGrid,
                           View<const NodeF*> wallNodes, View<const HertzBody*> bodies, PairTableView pairMaterials,
                           View<const float*> hertzE, View<const float*> hertzNu, float dt, V3 xiWall,
                           int slotsPerParticle, V3 force, V3 torque, View<const float* [4]> quat,
                           View<const float*> scale, ScalarI shapeId, View<const ShapeDesc*> shapes, ShellView shell,
                           float globalScale, float shellRadiusFactor, bool anyShell, Vf snWall) {
  launchWallContacts(makeWallContacts(walls, wallGrid, wallNodes, bodies, pairMaterials, hertzE, hertzNu, dt, xiWall,
                                      slotsPerParticle, quat, scale, shapeId, shapes, shell, globalScale,
                                      shellRadiusFactor, anyShell, snWall),
                     wallMask, n, force, torque);
}

void hertzWallStage(Particles& p, bool anyShell, float dt) {
  if (p.numWalls <= 0 || p.hertzNumWallCand <= 0) return;
  // deltaVel and deltaAngVel serve as the force and torque accumulators here. The loads are added
  // to what they already hold, so they must be cleared before the first stage of a step, not
  // between stages.
  launchWallContacts(hertzWallContacts(p, anyShell, dt), p.hertzWallMask, p.numParticles, p.deltaVel, p.deltaAngVel);
}

}  // namespace gralon::dem
