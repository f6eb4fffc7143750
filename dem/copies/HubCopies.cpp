#include "dem/copies/HubCopies.hpp"

#include "dem/collision/detail/RadixSort.hpp"
#include "dem/collision/detail/ScratchView.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace gralon::dem {

namespace {

// An edge end packed into one int: the edge index above the side bit (0 for
// end A, 1 for end B). Edge indices are below 2^31, so the bits fit unsigned.
KOKKOS_INLINE_FUNCTION int packEdgeEnd(int edge, int side) {
  return static_cast<int>((static_cast<std::uint32_t>(edge) << 1) | static_cast<std::uint32_t>(side));
}
KOKKOS_INLINE_FUNCTION int edgeOf(int packed) { return static_cast<int>(static_cast<std::uint32_t>(packed) >> 1); }
KOKKOS_INLINE_FUNCTION bool isSideB(int packed) { return (packed & 1) != 0; }

// Bits that hold every hub number below count.
int bitsFor(int count) {
  int bits = 0;
  while (bits < 31 && (std::int64_t(1) << bits) < count) ++bits;
  return bits;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("buildHubCopiesKokkos: " + what); }

}  // namespace

void buildHubCopiesKokkos(View<const int*> eA, View<const int*> eB, int nEdges, int nVert, int firstSlot,
                          View<const int*> degree, PhaseCopies& copies) {
  buildHubCopiesKokkos(ExecSpace(), eA, eB, nEdges, nVert, firstSlot, degree, copies);
}

void buildHubCopiesKokkos(const ExecSpace& exec, View<const int*> eA, View<const int*> eB, int nEdges, int nVert,
                          int firstSlot, View<const int*> degree, PhaseCopies& copies) {
  nEdges = std::max(nEdges, 0);
  nVert = std::max(nVert, 0);
  copies.firstExtraSlot = firstSlot;
  copies.numHubs = 0;
  copies.numExtraSlots = 0;
  copies.maxHubDegree = 0;

  ensureViewCapacity(copies.slotA, nEdges, kCopiesSlotALabel);
  ensureViewCapacity(copies.slotB, nEdges, kCopiesSlotBLabel);
  const Vi slotA = copies.slotA, slotB = copies.slotB;
  Kokkos::parallel_for(
      "gralon::dem::copies_slot_reset", rangeOn(exec, 0, nEdges), KOKKOS_LAMBDA(int e) {
        slotA(e) = -1;
        slotB(e) = -1;
      });

  // Hubs numbered in ascending vertex order.
  const Vi hubid = detail::scratchView<Vi>(exec, "gralon::dem::copies_hubid", nVert);
  int numHubs = 0;
  Kokkos::parallel_scan(
      "gralon::dem::copies_hub_scan", rangeOn(exec, 0, nVert),
      KOKKOS_LAMBDA(int v, int& running, bool final) {
        const bool hub = degree(v) > kMaxEndsPerCopy;
        if (final) hubid(v) = hub ? running : -1;
        if (hub) ++running;
      },
      numHubs);
  exec.fence("gralon::dem::copies_hub_scan");
  if (numHubs == 0) return;

  ensureViewCapacity(copies.hubv, numHubs, kCopiesHubvLabel);
  ensureViewCapacity(copies.hubs, numHubs, kCopiesHubsLabel);
  const Vi hubv = copies.hubv, hubs = copies.hubs;
  Kokkos::parallel_for(
      "gralon::dem::copies_hub_list", rangeOn(exec, 0, nVert), KOKKOS_LAMBDA(int v) {
        const int h = hubid(v);
        if (h < 0) return;
        hubv(h) = v;
        hubs(h) = hubCopyCount(degree(v));
      });

  // The totals size views and number slots: they are summed in 64 bits and
  // checked before anything relies on them, since a scene with very many hub
  // ends would otherwise wrap into small or negative counts.
  const Vi off = detail::scratchView<Vi>(exec, "gralon::dem::copies_off", numHubs);
  const Vi doff = detail::scratchView<Vi>(exec, "gralon::dem::copies_doff", numHubs);
  std::int64_t extraSlots = 0;
  Kokkos::parallel_scan(
      "gralon::dem::copies_off_scan", rangeOn(exec, 0, numHubs),
      KOKKOS_LAMBDA(int h, std::int64_t& running, bool final) {
        if (final) off(h) = static_cast<int>(running);
        running += hubs(h) - 1;
      },
      extraSlots);
  std::int64_t entries = 0;
  Kokkos::parallel_scan(
      "gralon::dem::copies_doff_scan", rangeOn(exec, 0, numHubs),
      KOKKOS_LAMBDA(int h, std::int64_t& running, bool final) {
        if (final) doff(h) = static_cast<int>(running);
        running += degree(hubv(h));
      },
      entries);
  int maxDegree = INT_MIN;
  Kokkos::parallel_reduce(
      "gralon::dem::copies_maxdeg", rangeOn(exec, 0, numHubs),
      KOKKOS_LAMBDA(int h, int& m) {
        const int d = degree(hubv(h));
        if (d > m) m = d;
      },
      Kokkos::Max<int>(maxDegree));
  exec.fence("gralon::dem::copies_maxdeg");
  if (entries > INT_MAX)
    fail(std::to_string(entries) + " edge ends at hubs exceed the 32-bit entry range");
  if (static_cast<std::int64_t>(firstSlot) + extraSlots > INT_MAX)
    fail("extra slots " + std::to_string(firstSlot) + " + " + std::to_string(extraSlots) +
         " exceed the 32-bit slot range");
  const int nEntries = static_cast<int>(entries);

  // Entries in edge order, A before B: a scan places them without atomics,
  // so a stable sort by hub number alone lists every hub's ends in the order
  // they are dealt, whatever the thread count.
  const Vu64 keys = detail::scratchView<Vu64>(exec, "gralon::dem::copies_keys", nEntries);
  const Vi ends = detail::scratchView<Vi>(exec, "gralon::dem::copies_ends", nEntries);
  std::int64_t found = 0;
  Kokkos::parallel_scan(
      "gralon::dem::copies_entries", rangeOn(exec, 0, nEdges),
      KOKKOS_LAMBDA(int e, std::int64_t& running, bool final) {
        const int v[2] = {eA(e), eB(e)};
        for (int side = 0; side < 2; ++side) {
          const int h = v[side] >= 0 ? hubid(v[side]) : -1;
          if (h < 0) continue;
          // Degrees that undercount the ends must not write past the entries.
          if (final && running < nEntries) {
            keys(running) = static_cast<std::uint64_t>(h);
            ends(running) = packEdgeEnd(e, side);
          }
          ++running;
        }
      },
      found);
  exec.fence("gralon::dem::copies_entries");
  if (found != nEntries)
    fail("the vertex degrees count " + std::to_string(nEntries) + " edge ends at hubs, the edge list has " +
         std::to_string(found));
  detail::radixSortKokkos(exec, keys, ends, bitsFor(numHubs));

  ensureViewCapacity(copies.base, std::max<std::int64_t>(extraSlots, 1), kCopiesBaseLabel);
  const Vi base = copies.base;
  Kokkos::parallel_for(
      "gralon::dem::copies_assign", rangeOn(exec, 0, nEntries), KOKKOS_LAMBDA(int k) {
        const int h = static_cast<int>(keys(k));
        const int e = edgeOf(ends(k));
        const bool sideB = isSideB(ends(k));
        // Rank k - doff(h) among the hub's ends, dealt round robin.
        const int j = (k - doff(h)) % hubs(h);
        int slot = hubv(h);
        if (j > 0) {
          const int extra = off(h) + j - 1;
          slot = firstSlot + extra;
          base(extra) = hubv(h);  // every writer of an entry stores the same hub
        }
        if (sideB)
          slotB(e) = slot;
        else
          slotA(e) = slot;
      });
  exec.fence("gralon::dem::copies_assign");

  copies.numHubs = numHubs;
  copies.numExtraSlots = static_cast<int>(extraSlots);
  copies.maxHubDegree = maxDegree;
}

}  // namespace gralon::dem
