#pragma once
// Colouring of the velocity graph: every manifold is an edge between the real
// bodies of its two particles (one end for a boundary manifold), so that the
// coloured Gauss-Seidel sweep can solve all manifolds of one colour at once.
// The cold colourer starts every edge open; the warm-started one first gives
// each edge the colour its body pair had in the last substep.
#include "dem/collision/ManifoldC.hpp"
#include "dem/collision/WarmStart.hpp"
#include "dem/coloring/EdgeColoring.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// Velocity-graph edges: vertex of an end = the real body of its slot, unless
// the override sends it to a hub-copy slot; the key index is the manifold index.
struct ManifoldColoringEdges {
  View<const ManifoldC*> manifolds;
  View<const int*> map;
  SlotOverride slots;

  KOKKOS_INLINE_FUNCTION EdgeVertices vertices(int e) const {
    const ManifoldC& m = manifolds(e);
    EdgeVertices v;
    v.a = resolveEndA(slots, e, map(m.bodyA));
    v.b = m.bodyB < 0 ? -1 : resolveEndB(slots, e, map(m.bodyB));
    return v;
  }
  KOKKOS_INLINE_FUNCTION int keyIndex(int e) const { return e; }
};

// A manifold without contact points, asleep, or (with dedupe) the copy of a
// periodic pair whose end A has the larger real body is never coloured.
KOKKOS_INLINE_FUNCTION bool isManifoldExcluded(const ManifoldC& m, int e,
                                               const View<const std::uint8_t*>& sleepMask, bool dedupe,
                                               const View<const int*>& map) {
  if (m.count < 1) return true;
  if (sleepMask.extent(0) > 0 && sleepMask(e) != 0) return true;
  return dedupe && isPeriodicDuplicate(m, map);
}

// Colours manifolds [0, n) and returns the largest code plus one: the colour
// count (1 to 64) when some edge was coloured, -1 when all were excluded, 0
// for n < 1 or bodyCount < 1 (then nothing but leftover = 0 is written).
// Vertices are [0, slotCount) when slotCount > 0, else [0, bodyCount); every
// vertex an edge reaches must lie below. An empty sleepMask excludes nothing.
// leftover receives the number of edges left at -1 or -3; roundsUsed, when
// given, the number of contention rounds run.
int colorManifoldsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> realIndices,
                         int bodyCount, Vi colours, Vi64 winners, Vu64 masks, int& leftover,
                         View<const std::uint8_t*> sleepMask, SlotOverride slots, bool dedupe,
                         int slotCount, int* roundsUsed = nullptr);

// Warm-started colouring: an edge whose warm key (its pair key through
// realIndices) is among prevKeys[0, nPrev) (ascending) starts from that key's
// colour, even where a lower one is free; seeds that clash at a vertex reopen.
// Only open edges then go through the rounds. cold (or nPrev < 1) seeds
// nothing and gives the cold colourer's codes. Vertices are [0, bodyCount);
// results and leftover as for colorManifoldsKokkos.
int colorManifoldsIncrementalKokkos(View<const ManifoldC*> manifolds, int n,
                                    View<const int*> realIndices, int bodyCount,
                                    View<const std::uint64_t*> prevKeys, View<const int*> prevColours,
                                    int nPrev, Vi colours, Vi64 winners, Vu64 masks, int& leftover,
                                    bool cold, View<const std::uint8_t*> sleepMask, bool dedupe,
                                    int* roundsUsed = nullptr);

}  // namespace gralon::dem
