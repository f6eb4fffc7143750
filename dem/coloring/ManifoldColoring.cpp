/*
 * Gives manifolds that meet at a body different colours, with a cold entry point that can work on
 * hub-copy slots and a warm one that reuses the previous substep's colours. Each manifold is first
 * marked excluded, open or, in the warm case, with its old colour. The shared rounds then colour
 * the open ones against the per-vertex masks, which must be cleared first and, for a warm start,
 * hold the seeds.
 */
#include "dem/coloring/ManifoldColoring.hpp"

namespace gralon::dem {

int colorManifoldsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> realIndices,
                         int bodyCount, Vi colours, Vi64 winners, Vu64 masks, int& leftover,
                         View<const std::uint8_t*> sleepMask, SlotOverride slots, bool dedupe,
                         int slotCount, int* roundsUsed) {
  // Both outputs are set before the early return, so an empty call never leaves an earlier call's
  // counts behind.
  leftover = 0;
  if (roundsUsed) *roundsUsed = 0;
  if (n < 1 || bodyCount < 1) return 0;
  const ColoringLabels& labels = kColorManifoldsLabels;
  // Masks and winners are reset only for [0, nVert), so every vertex the edges can yield, copy
  // slots included, must lie below it.
  const int nVert = slotCount > 0 ? slotCount : bodyCount;

  clearColorMasksKokkos(labels.initBodies, masks, nVert);
  Kokkos::parallel_for(labels.initEdges, rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
    const int e = static_cast<int>(i);
    // An excluded manifold keeps its code to the end: the rounds act on open codes only, and it is
    // not counted as leftover.
    colours(e) = isManifoldExcluded(manifolds(e), e, sleepMask, dedupe, realIndices) ? kColorExcluded
                                                                                     : kColorOpen;
  });

  const ManifoldColoringEdges edges{manifolds, realIndices, slots};
  const int rounds = runColoringRoundsKokkos(labels, edges, n, nVert, colours, winners, masks);
  if (roundsUsed) *roundsUsed = rounds;
  return finishColoringKokkos(labels, colours, n, leftover);
}

int colorManifoldsIncrementalKokkos(View<const ManifoldC*> manifolds, int n,
                                    View<const int*> realIndices, int bodyCount,
                                    View<const std::uint64_t*> prevKeys, View<const int*> prevColours,
                                    int nPrev, Vi colours, Vi64 winners, Vu64 masks, int& leftover,
                                    bool cold, View<const std::uint8_t*> sleepMask, bool dedupe,
                                    int* roundsUsed) {
  leftover = 0;
  if (roundsUsed) *roundsUsed = 0;
  if (n < 1 || bodyCount < 1) return 0;
  cold = cold || nPrev < 1;
  const ColoringLabels& labels = kColorManifoldsIncrementalLabels;
  const int nVert = bodyCount;

  clearColorMasksKokkos(labels.initBodies, masks, nVert);
  Kokkos::parallel_for(labels.initEdges, rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
    const int e = static_cast<int>(i);
    const ManifoldC& m = manifolds(e);
    // Exclusion is tested before the lookup, so an excluded manifold never seeds a colour and
    // blocks none at its bodies.
    if (isManifoldExcluded(m, e, sleepMask, dedupe, realIndices)) {
      colours(e) = kColorExcluded;
    } else if (cold) {
      colours(e) = kColorOpen;
    } else {
      // Manifolds come in pair-key order, so edge e's key sits near entry e.
      colours(e) = previousColorCode(prevKeys, prevColours, nPrev, warmPairKey(m, realIndices), e);
    }
  });

  // The warm key never goes through hub copies, and neither do the vertices here.
  const ManifoldColoringEdges edges{manifolds, realIndices, SlotOverride{}};
  // Seeds have to be in the masks before the first round. If kept colours 0 and 1 leave mask 0b11
  // at a body, a new manifold there takes colour 2, provided it is also free at the other end.
  if (!cold) seedColorMasksKokkos(labels.seedMask, edges, n, colours, masks);
  const int rounds = runColoringRoundsKokkos(labels, edges, n, nVert, colours, winners, masks);
  if (roundsUsed) *roundsUsed = rounds;
  // Codes 0, 3 and -2 return 4 with no leftover. An edge at -1 or -3 raises leftover but never the
  // result above 0, so the return value alone does not show failure.
  return finishColoringKokkos(labels, colours, n, leftover);
}

}  // namespace gralon::dem
