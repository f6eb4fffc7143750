/*
 * Checks colourings by counting the edges with a leftover colour and the times a vertex meets the
 * same colour again. Conflicts are found by setting one bit per colour in a word per vertex, for
 * manifolds, position units and each level of the hierarchy. keepColoringCounts stores the counts
 * in Particles, after which the queries return the stored numbers instead of reading the views,
 * until beginColoringRecord makes them count afresh. The counts must be kept while the views still
 * hold the colouring they describe.
 */
#include "dem/coloring/ColoringDiagnostics.hpp"

#include "dem/coloring/EdgeColoring.hpp"

#include <algorithm>
#include <cstdint>

namespace gralon::dem {

namespace {

// Sets bit c of seen[v]; 1 when it was set already, that is when vertex v
// meets colour c a second time.
KOKKOS_INLINE_FUNCTION int mark(const Vu64& seen, int v, int c) {
  // c must lie in [0, 64). The atomic returns the word before the update, so three edges of colour
  // 5 at one vertex add 0 + 1 + 1 = 2 in whatever order they arrive.
  const std::uint64_t bit = std::uint64_t(1) << c;
  return (Kokkos::atomic_fetch_or(&seen(v), bit) & bit) != 0 ? 1 : 0;
}

int countLeftovers(const char* label, View<const int*> colours, int n) {
  int count = 0;
  Kokkos::parallel_reduce(
      label, rangeOf(n), KOKKOS_LAMBDA(int e, int& sum) { sum += isLeftoverColor(colours(e)) ? 1 : 0; }, count);
  return count;
}

// Redirections of a phase, used only when it split hubs.
View<const int*> redirection(const PhaseCopies& pc, const Vi& slots) {
  return pc.numHubs > 0 ? View<const int*>(slots) : View<const int*>();
}

// A non-negative slot replaces the vertex for edge e, so edges of a split hub clash only when they
// share both copy and colour.
KOKKOS_INLINE_FUNCTION int redirected(const View<const int*>& slots, int e, int vertex) {
  if (slots.extent(0) > 0 && slots(e) >= 0) return slots(e);
  return vertex;
}

}  // namespace

std::pair<int, int> coloringLeftovers(const Particles& p) {
  if (p.coloringKept) return {p.keptLeftovers[0], p.keptLeftovers[1]};
  const int nM = readScalar(p.manifoldCount);
  const int nU = p.numPositionUnits;
  int velocity = 0, position = 0;
  if (nM > 0 && p.coloredGaussSeidel) velocity = countLeftovers("gralon::dem::dbg_vel_left", p.manifoldColor, nM);
  if (nU > 0) position = countLeftovers("gralon::dem::dbg_pos_left", p.unitColor, nU);
  Kokkos::fence("gralon::dem::coloring_leftovers");
  return {velocity, position};
}

std::pair<int, int> coloringConflicts(const Particles& p) {
  if (p.coloringKept) return {p.keptConflicts[0], p.keptConflicts[1]};
  const int nM = readScalar(p.manifoldCount);
  const int nC = readScalar(p.contactCount);
  const int nU = p.numPositionUnits;
  const PhaseCopies& vc = p.velocityCopies;
  const PhaseCopies& pc = p.positionCopies;
  // One array serves both phases, so it takes the larger start and the larger count of extra
  // slots: starts of 1000 and 1010 with 24 and 8 extras give 1034. The sum is 64-bit to avoid int
  // overflow.
  const std::int64_t vertices =
      static_cast<std::int64_t>(std::max({p.numParticles, p.numTotal, vc.firstExtraSlot, pc.firstExtraSlot})) +
      std::max(vc.numExtraSlots, pc.numExtraSlots);
  const Vu64 seen("dbg_color_seen", static_cast<std::size_t>(std::max<std::int64_t>(vertices, p.capacity) + 1));
  int velocity = 0, position = 0;

  if (nM > 0) {
    const View<const ManifoldC*> manifolds = p.manifolds;
    const View<const int*> colours = p.manifoldColor, real = p.realIndices;
    const View<const int*> slotA = redirection(vc, vc.slotA), slotB = redirection(vc, vc.slotB);
    Kokkos::parallel_reduce(
        "gralon::dem::dbg_vel_color", rangeOf(nM),
        KOKKOS_LAMBDA(int m, int& sum) {
          const int c = colours(m);
          if (c < 0) return;
          const ManifoldC& mf = manifolds(m);
          sum += mark(seen, redirected(slotA, m, real(mf.bodyA)), c);
          if (mf.bodyB < 0) return;
          sum += mark(seen, redirected(slotB, m, real(mf.bodyB)), c);
        },
        velocity);
  }
  if (nC > 0 && nU > 0) {
    // The bits of the velocity pass would otherwise show up as position conflicts.
    deepCopyOn(seen, std::uint64_t(0));
    const View<const ContactC*> contacts = p.contacts;
    const View<const int*> colours = p.unitColor, start = p.unitStart, members = p.unitContacts;
    const View<const int*> slotA = redirection(pc, pc.slotA), slotB = redirection(pc, pc.slotB);
    Kokkos::parallel_reduce(
        "gralon::dem::dbg_pos_color", rangeOf(nU),
        KOKKOS_LAMBDA(int u, int& sum) {
          const int c = colours(u);
          if (c < 0) return;
          const ContactC& ct = contacts(members(start(u)));
          sum += mark(seen, redirected(slotA, u, ct.bodyA), c);
          if (ct.bodyB < 0) return;
          sum += mark(seen, redirected(slotB, u, ct.bodyB), c);
        },
        position);
  }
  Kokkos::fence("gralon::dem::coloring_conflicts");
  return {velocity, position};
}

int multilevelColoringConflicts(const Particles& p) {
  if (p.coloringKept) return p.keptMultilevelConflicts;
  const int levels = p.lastHierarchyLevels;
  const int nM = p.lastHierarchyManifolds;
  const int nB = p.lastHierarchyBodies;
  if (levels <= 0 || nM <= 0) return 0;
  const Vi grp("dbg_ml_grp", static_cast<std::size_t>(nB > 0 ? nB : 0));
  Kokkos::parallel_for(
      "gralon::dem::dbg_ml_grp0", rangeOf(nB), KOKKOS_LAMBDA(int b) { grp(b) = b; });
  const View<const int*> parent = p.mlParent, real = p.realIndices;
  const View<const std::int64_t*> packed = p.mlColorPacked;
  const View<const ManifoldC*> manifolds = p.manifolds;
  int total = 0;
  for (int l = 0; l < levels; ++l) {
    const int offset = p.lastHierarchyParentOffset[l];
    // Moves grp(b) from body b's node on the previous level to that node's parent. Each item
    // touches just its own entry, so the update can be in place.
    Kokkos::parallel_for(
        "gralon::dem::dbg_ml_compose", rangeOf(nB), KOKKOS_LAMBDA(int b) { grp(b) = parent(offset + grp(b)); });
    const Vu64 seen("dbg_ml_seen", static_cast<std::size_t>(p.lastHierarchyNodeCount[l]) + 1);
    // Six bits per level: a packed value of 453 = 5 + 7 x 64 gives colour 5 on level 0 and 7 on
    // level 1, while 63 leaves the manifold out of the level's count.
    const int shift = 6 * l;
    int count = 0;
    Kokkos::parallel_reduce(
        "gralon::dem::dbg_ml_color", rangeOf(nM),
        KOKKOS_LAMBDA(int m, int& sum) {
          const int c = static_cast<int>((packed(m) >> shift) & 63);
          if (c == 63) return;
          const ManifoldC& mf = manifolds(m);
          const int gA = grp(real(mf.bodyA));
          sum += mark(seen, gA, c);
          if (mf.bodyB < 0) return;
          const int gB = grp(real(mf.bodyB));
          // A manifold inside one group has a single vertex here; marking it twice would report a
          // conflict with itself.
          if (gB >= 0 && gB != gA) sum += mark(seen, gB, c);
        },
        count);
    total += count;
  }
  Kokkos::fence("gralon::dem::multilevel_coloring_conflicts");
  return total;
}

void keepColoringCounts(Particles& p) {
  if (p.coloringKept) return;
  const auto [velLeft, posLeft] = coloringLeftovers(p);
  const auto [velConflicts, posConflicts] = coloringConflicts(p);
  p.keptMultilevelConflicts = multilevelColoringConflicts(p);
  p.keptLeftovers[0] = velLeft;
  p.keptLeftovers[1] = posLeft;
  p.keptConflicts[0] = velConflicts;
  p.keptConflicts[1] = posConflicts;
  // Set last, because the queries called above return the stored fields once it is true.
  p.coloringKept = true;
}

void beginColoringRecord(Particles& p) {
  p.coloringKept = false;
  // Copied so that the leftover count uses the setting from the start of the record even if
  // velocitySolver changes later.
  p.coloredGaussSeidel = p.velocitySolver;
}

}  // namespace gralon::dem
