#pragma once
// Hub copies of one phase graph (velocity or position) and the records the
// colourers and solvers use to redirect edge ends onto copy slots.
#include "dem/state/Views.hpp"

#include <concepts>
#include <cstdint>
#include <string>

namespace gralon::dem {

// Allocation labels of the copy buffers, used whenever they are grown.
inline constexpr const char* kCopiesSlotALabel = "gralon::dem::copies_slotA";
inline constexpr const char* kCopiesSlotBLabel = "gralon::dem::copies_slotB";
inline constexpr const char* kCopiesBaseLabel = "gralon::dem::copies_base";
inline constexpr const char* kCopiesHubvLabel = "gralon::dem::copies_hubv";
inline constexpr const char* kCopiesHubsLabel = "gralon::dem::copies_hubs";
inline constexpr const char* kCopiesGstartLabel = "gralon::dem::copies_gstart";
inline constexpr const char* kCopiesGslotLabel = "gralon::dem::copies_gslot";
inline constexpr const char* kCopiesGkLabel = "gralon::dem::copies_gk";
inline constexpr const char* kCopiesGshiftLabel = "gralon::dem::copies_gshift";
inline constexpr const char* kCopiesGactLabel = "gralon::dem::copies_gact";
inline constexpr const char* kCopiesSeedxLabel = "gralon::dem::copies_seedx";
inline constexpr const char* kCopiesSeedwLabel = "gralon::dem::copies_seedw";

// The views are capacity buffers that only grow; the header says how many
// leading entries belong to the current substep. Copies share the buffers.
struct PhaseCopies {
  int numHubs = 0;
  int numExtraSlots = 0;
  int numGroups = 0;
  int firstExtraSlot = 0;  // extra slots follow the owned and ghost rows
  int maxHubDegree = 0;    // diagnostic only, kept across substeps

  Vi slotA;   // per edge: redirected vertex of end A, -1 keeps the default
  Vi slotB;   // per edge: same for end B
  Vi base;    // per extra slot: the hub vertex it copies
  Vi hubv;    // per hub: its vertex, ascending
  Vi hubs;    // per hub: its copy count, copy 0 included
  Vi gstart;  // per group: first entry; one extra trailing offset
  Vi gslot;   // per entry: its slot
  Vi gk;      // per group: active entry count
  V3 gshift;  // per entry: periodic image shift from the seed
  Vu8 gact;   // per entry: 1 when active
  V3 seedx;   // per group: seed of the first folded vector
  V3 seedw;   // per group: seed of the second folded vector

  // One past the largest slot the groups name (0 without groups), set with
  // numGroups, so that every fold can check its views' rows at no cost.
  int groupSlotEnd = 0;
};

// Per-edge redirection of edge ends to copy slots; read-only in kernels.
// Empty views redirect nothing.
struct SlotOverride {
  View<const int*> slotA;
  View<const int*> slotB;
  View<const std::uint8_t*> splitFlag;  // per slot: body solved through several slots
  float splitScale = 1.0f;
};

// A non-negative entry of a non-empty redirection view replaces the default
// vertex of that end; each side is decided on its own.
KOKKOS_INLINE_FUNCTION int resolveEdgeEnd(const View<const int*>& slots, int edge,
                                          int defaultVertex) {
  if (slots.extent(0) > 0) {
    const int s = slots(edge);
    if (s >= 0) return s;
  }
  return defaultVertex;
}

KOKKOS_INLINE_FUNCTION int resolveEndA(const SlotOverride& o, int edge, int defaultVertex) {
  return resolveEdgeEnd(o.slotA, edge, defaultVertex);
}

KOKKOS_INLINE_FUNCTION int resolveEndB(const SlotOverride& o, int edge, int defaultVertex) {
  return resolveEdgeEnd(o.slotB, edge, defaultVertex);
}

// Factor on the impulse increment of a velocity row whose ends resolved to
// vertexA and vertexB (-1: no B end): the split scale when either end's slot
// is flagged as part of a split body, else 1.
KOKKOS_INLINE_FUNCTION float splitScaleOf(const SlotOverride& o, int vertexA, int vertexB) {
  if (o.splitFlag.extent(0) == 0) return 1.0f;
  const bool split = o.splitFlag(vertexA) != 0 || (vertexB >= 0 && o.splitFlag(vertexB) != 0);
  return split ? o.splitScale : 1.0f;
}

// Start of a substep's solve: no hubs, extra slots or groups yet, and extra
// slots would follow the numTotal owned and ghost rows. maxHubDegree and the
// buffers stay as the last assignment left them.
inline void resetCopyHeader(PhaseCopies& copies, int numTotal) {
  copies.numHubs = 0;
  copies.numExtraSlots = 0;
  copies.numGroups = 0;
  copies.firstExtraSlot = numTotal;
}

// Execution-space instance on which the copy kernels run; copies share it.
struct CpExec {
  ExecSpace exec;
};

template <class V>
concept CapacityView = std::same_as<V, Vi> || std::same_as<V, Vu8> || std::same_as<V, V3>;

// Grows a buffer with headroom so that slowly rising counts do not reallocate
// every substep. Growth does not preserve contents: callers rewrite them.
template <CapacityView V>
void ensureViewCapacity(V& view, std::int64_t n, const std::string& label) {
  if (n <= 0 || view.extent(0) >= static_cast<std::size_t>(n)) return;
  view = V(label, static_cast<std::size_t>(n + n / 2 + 64));
}

}  // namespace gralon::dem
