/*
 * Builds the aggregate levels by repeated matching: each pass merges the nodes of the previous
 * level into fewer aggregates until the count is small, shrinks too little or runs out of rows.
 * For an accepted level it updates the body-to-aggregate map, sums masses, builds the rigid-body
 * geometry when the views allow it and colours the manifolds. These steps depend on that order,
 * since masses, geometry and colours all work on the new grouping. Levels lie one behind another
 * in the shared scratch views, and the returned offsets tell the coarse cycle where each begins.
 */
#include "dem/multilevel/ContactHierarchy.hpp"

#include "dem/multilevel/BodyInertia.hpp"
#include "dem/multilevel/LevelColoring.hpp"
#include "dem/multilevel/LevelGeometry.hpp"
#include "dem/multilevel/LevelMatching.hpp"
#include "dem/multilevel/MlEligibility.hpp"

#include <cstddef>
#include <cstdint>

namespace gralon::dem {
namespace {

// A level with this many aggregates or fewer is still kept, but nothing coarser is built on it.
constexpr int kLastLevelMaxNodes = 32;

bool rowsAtLeast(std::size_t rows, std::int64_t need) { return static_cast<std::int64_t>(rows) >= need; }

// Views every level indexes by body, node or manifold without further checks.
bool inputsFit(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> manifoldColor,
               View<const float*> vn0, View<const float* [3]> vt0, View<const std::uint8_t*> persistent,
               View<const float* [3]> posPred, View<const float*> invMass, int flags, int nBodies,
               const MlScratch& s, Vi64 winner, Vu64 mask, bool excludeImmovable,
               View<const std::uint8_t*> immovableFlags) {
  // The tangential and persistence views are needed only when their eligibility flag is set, so
  // callers may leave them short otherwise.
  const bool perManifold = rowsAtLeast(manifolds.extent(0), nManifolds) &&
                           rowsAtLeast(manifoldColor.extent(0), nManifolds) &&
                           rowsAtLeast(vn0.extent(0), nManifolds) &&
                           rowsAtLeast(s.mlColorPacked.extent(0), nManifolds) &&
                           (!(flags & kMlRequireTangentialRest) || rowsAtLeast(vt0.extent(0), nManifolds)) &&
                           (!(flags & kMlRequirePersistent) || rowsAtLeast(persistent.extent(0), nManifolds));
  // mlMassG must be as long as mlInvMassG because the level loop checks its node rows against
  // mlInvMassG alone. An empty immovableFlags is accepted even with excludeImmovable set.
  const bool perBody = rowsAtLeast(posPred.extent(0), nBodies) && rowsAtLeast(invMass.extent(0), nBodies) &&
                       rowsAtLeast(s.mlGrp.extent(0), nBodies) && rowsAtLeast(s.mlMate.extent(0), nBodies) &&
                       rowsAtLeast(winner.extent(0), nBodies) && rowsAtLeast(mask.extent(0), nBodies) &&
                       rowsAtLeast(s.mlMassG.extent(0), s.mlInvMassG.extent(0)) &&
                       (!excludeImmovable || immovableFlags.extent(0) == 0 ||
                        rowsAtLeast(immovableFlags.extent(0), nBodies));
  return perManifold && perBody;
}

// mlMassG and mlInvMassG of the level's aggregates from the bodies' masses.
void accumulateLevelMassesKokkos(const MlScratch& s, int nodeOffset, int nodeCount, int nBodies,
                                 View<const float*> invMass) {
  // Masses are summed from the bodies through the composed map, not from the finer level. Inverse
  // masses 0.5 and 0.25 give 2 + 4 = 6 and an inverse of 1 / 6. A body with inverse mass 0 adds
  // 1e30, so its aggregate has an inverse near 1e-30 and barely reacts to impulses. The addition
  // is atomic because bodies share aggregates.
  const Vf mass = s.mlMassG, invMassG = s.mlInvMassG;
  const View<const int*> grp = s.mlGrp;
  Kokkos::parallel_for("gralon::dem::ml_mass_reset", rangeOf(nodeCount),
                       KOKKOS_LAMBDA(const std::int64_t j) { mass(nodeOffset + j) = 0.f; });
  Kokkos::parallel_for("gralon::dem::ml_mass_accum", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
    Kokkos::atomic_add(&mass(nodeOffset + grp(b)), ml::mlBodyMass(invMass(b)));
  });
  Kokkos::parallel_for("gralon::dem::ml_mass_invert", rangeOf(nodeCount), KOKKOS_LAMBDA(const std::int64_t j) {
    invMassG(nodeOffset + j) = 1.f / mass(nodeOffset + j);
  });
}

}  // namespace

ContactHierarchy buildContactHierarchyKokkos(View<const ManifoldC*> manifolds, int nManifolds,
                                             View<const int*> realIndices, View<const int*> manifoldColor,
                                             View<const float*> vn0, View<const float* [3]> vt0,
                                             View<const std::uint8_t*> manifoldPersistent,
                                             View<const float* [3]> posPred, F3 gravityDir,
                                             View<const float*> invMass, float mlRestThreshold,
                                             int eligibilityFlags, int nBodies, MlScratch& scratch, Vi64 winner,
                                             Vu64 mask, bool excludeImmovable,
                                             View<const std::uint8_t*> immovableFlags, const MlBodyViews& bodies) {
  ContactHierarchy h;
  // Empty or unsuitable input yields a hierarchy with zero levels, for which the coarse cycle
  // returns at once.
  if (nManifolds <= 0 || nBodies <= 0) return h;
  if (!inputsFit(manifolds, nManifolds, manifoldColor, vn0, vt0, manifoldPersistent, posPred, invMass,
                 eligibilityFlags, nBodies, scratch, winner, mask, excludeImmovable, immovableFlags))
    return h;

  const Vi grp = scratch.mlGrp;
  const Vi64 packed = scratch.mlColorPacked;
  Kokkos::parallel_for("gralon::dem::ml_grp_init", rangeOf(nBodies),
                       KOKKOS_LAMBDA(const std::int64_t b) { grp(b) = static_cast<int>(b); });
  // -1 sets all 64 bits, so the field of every level starts from the same state and no colour of
  // an earlier build remains.
  Kokkos::parallel_for("gralon::dem::ml_packed_init", rangeOf(nManifolds),
                       KOKKOS_LAMBDA(const std::int64_t m) { packed(m) = -1; });

  const std::size_t nodeRows = scratch.mlInvMassG.extent(0);
  // Geometry is optional: if one of these views is too short, levels are still built with masses
  // and colours, but their origins, centres and inverse inertias are not written here.
  const bool geometryOk = scratch.mlInvIG.extent(0) >= nodeRows && scratch.mlOriginG.extent(0) >= nodeRows &&
                          scratch.mlComOffG.extent(0) >= nodeRows &&
                          rowsAtLeast(scratch.mlAccD.extent(0), nBodies) &&
                          rowsAtLeast(bodies.quat.extent(0), nBodies) &&
                          rowsAtLeast(bodies.invInertia.extent(0), nBodies);

  const MlEligibility eligibility{manifolds,          manifoldColor, vn0,          vt0,
                                  manifoldPersistent, posPred,       gravityDir,   mlRestThreshold,
                                  eligibilityFlags};
  const LevelMatchInputs match{eligibility, nManifolds, realIndices, invMass, excludeImmovable, immovableFlags};
  const Vi parent = scratch.mlParent;

  int count = nBodies, parentOffset = 0, nodeOffset = 0;
  for (int level = 1; level <= kMaxHierarchyLevels; ++level) {
    // Matching writes one parent per node of the current level, so the block must fit before the
    // call.
    if (!rowsAtLeast(parent.extent(0), std::int64_t(parentOffset) + count)) break;
    const int newCount = matchLevelKokkos(match, scratch, count, parentOffset, winner);
    // A level must remove at least a tenth of the nodes: from 100 nodes, 90 aggregates are
    // accepted and 91 end the loop. The product is 64-bit so that large counts do not overflow.
    // Leaving here, before the composition, keeps mlGrp at the last accepted level, and the
    // rejected parents are never recorded.
    if (newCount >= count || newCount > std::int64_t(count) * 9 / 10 ||
        !rowsAtLeast(nodeRows, std::int64_t(nodeOffset) + newCount))
      break;

    Kokkos::parallel_for("gralon::dem::ml_grp_compose", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
      grp(b) = parent(parentOffset + grp(b));
    });
    accumulateLevelMassesKokkos(scratch, nodeOffset, newCount, nBodies, invMass);
    if (geometryOk)
      buildMlLevelGeometryKokkos(scratch, nodeOffset, newCount, nBodies, posPred, invMass, bodies.quat,
                                 bodies.invInertia);
    // level counts from 1 here, while the colour fields and the vectors of h count from 0, hence
    // level - 1.
    const int colors = colorLevelKokkos(eligibility, nManifolds, realIndices, scratch, newCount,
                                        levelFieldShift(level - 1), winner, mask);

    // Parent blocks are sized by the finer level and node blocks by the new one, so the two
    // offsets advance differently. With 1000 bodies merged to 600 and then 380, the parent offsets
    // are 0 and 1000 and the node offsets 0 and 600. Both must be stored before they advance
    // below.
    h.levelColorCount.push_back(colors);
    h.levelNodeOffset.push_back(nodeOffset);
    h.levelNodeCount.push_back(newCount);
    h.levelParentOffset.push_back(parentOffset);
    h.numLevels = level;

    parentOffset += count;
    nodeOffset += newCount;
    count = newCount;
    if (count <= kLastLevelMaxNodes) break;
  }
  // Kernels may still be running when the loop ends; the fence completes the scratch views before
  // the caller uses them.
  Kokkos::fence("gralon::dem::ml_hierarchy");
  return h;
}

}  // namespace gralon::dem
