#pragma once
// Hub copies of one phase graph. A vertex with more than 32 edge ends cannot
// be coloured with 64 colours once its neighbours compete too, so it is split:
// a hub of degree d gets ceil(d / 32) copies (its own slot first, then extra
// slots numbered upward from firstSlot) and its ends are dealt round robin
// over them in edge order, A before B, so that no copy carries more than 32.
#include "dem/copies/PhaseCopies.hpp"

#include <cstdint>

namespace gralon::dem {

// A vertex with more edge ends than this is a hub; a copy never carries more.
inline constexpr int kMaxEndsPerCopy = 32;

// Copies of a hub of the given degree, its own slot included.
KOKKOS_INLINE_FUNCTION int hubCopyCount(int degree) {
  return static_cast<int>((static_cast<std::int64_t>(degree) + kMaxEndsPerCopy - 1) / kMaxEndsPerCopy);
}

// Fills the hub half of `copies` for the edge list eA / eB [0, nEdges) over
// vertices [0, nVert), whose ends `degree` counts: firstExtraSlot = firstSlot,
// numHubs, numExtraSlots, maxHubDegree (all 0 without a hub), slotA / slotB
// (-1 for every end that stays on its vertex), base, hubv and hubs. The copy
// groups are left alone. The result does not depend on the thread count.
// Throws std::runtime_error when the hub ends or the extra slots do not fit
// 32-bit numbers, or when `degree` does not count the ends of the edge list;
// the header then holds no hub and no end is redirected.
void buildHubCopiesKokkos(View<const int*> eA, View<const int*> eB, int nEdges, int nVert, int firstSlot,
                          View<const int*> degree, PhaseCopies& copies);

// The same on a given execution-space instance.
void buildHubCopiesKokkos(const ExecSpace& exec, View<const int*> eA, View<const int*> eB, int nEdges, int nVert,
                          int firstSlot, View<const int*> degree, PhaseCopies& copies);

}  // namespace gralon::dem
