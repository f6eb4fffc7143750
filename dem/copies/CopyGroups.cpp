#include "dem/copies/CopyGroups.hpp"

#include "dem/collision/detail/RadixSort.hpp"
#include "dem/collision/detail/ScratchView.hpp"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace gralon::dem {

namespace {

constexpr const char* kOp = "buildCopyGroupsKokkos";

// Slot and owner of enumeration position t: the base slots come first, then
// the extra slots; an extra slot stands for its hub vertex.
struct EnumeratedSlot {
  View<const int*> map;
  View<const int*> base;
  int nBase;
  int firstExtraSlot;
  bool ownedByRealBody;

  KOKKOS_INLINE_FUNCTION void operator()(std::int64_t t, int& slot, int& owner) const {
    int vertex;
    if (t < nBase) {
      slot = static_cast<int>(t);
      vertex = slot;
    } else {
      slot = firstExtraSlot + static_cast<int>(t - nBase);
      vertex = base(t - nBase);
    }
    owner = ownedByRealBody ? map(vertex) : vertex;
  }
};

}  // namespace

void requireViewRows(std::size_t rows, std::int64_t need, const char* op, const char* what) {
  if (need <= 0 || rows >= static_cast<std::uint64_t>(need)) return;
  throw std::runtime_error(std::string(op) + ": " + what + " has " + std::to_string(rows) + " rows, fewer than the " +
                           std::to_string(need) + " the copy slots need");
}

void requireCopySlotRows(const PhaseCopies& pc, std::size_t rows, const char* op, const char* what) {
  if (pc.numGroups > 0) requireViewRows(rows, pc.groupSlotEnd, op, what);
}

void buildCopyGroupsKokkos(View<const int*> map, int nBase, int firstGhost, View<const int*> degree,
                           View<const float* [3]> imageShift, PhaseCopies& copies, bool velocityPhase) {
  copies.numGroups = 0;
  copies.groupSlotEnd = 0;
  const int nExtra = copies.numExtraSlots > 0 ? copies.numExtraSlots : 0;
  // Every owner is a base slot: without base slots there is nothing to group.
  if (nBase <= 0) return;

  // Slots are int32 and a key keeps the slot in its low 32 bits: a scene whose
  // slots pass that range must stop here rather than wrap.
  const std::int64_t total = static_cast<std::int64_t>(nBase) + nExtra;
  const std::int64_t slotEnd = nExtra > 0 ? static_cast<std::int64_t>(copies.firstExtraSlot) + nExtra : nBase;
  if (total > INT_MAX || slotEnd > INT_MAX)
    throw std::runtime_error(std::string(kOp) + ": " + std::to_string(slotEnd > total ? slotEnd : total) +
                             " slots exceed the 32-bit slot range");
  requireViewRows(degree.extent(0), nBase, kOp, "degree");
  if (!velocityPhase) requireViewRows(map.extent(0), nBase, kOp, "map");
  if (nExtra > 0) requireViewRows(copies.base.extent(0), nExtra, kOp, "base");
  const bool shifted = imageShift.extent(0) > 0;
  if (shifted) requireViewRows(imageShift.extent(0), nBase, kOp, "imageShift");

  ExecSpace space;
  const EnumeratedSlot at{map, copies.base, nBase, copies.firstExtraSlot, !velocityPhase};

  Vi cnt("gralon::dem::copies_cnt", nBase);
  Kokkos::parallel_for(
      "gralon::dem::copies_grp_cnt", rangeOn(space, 0, total), KOKKOS_LAMBDA(const std::int64_t t) {
        int slot, owner;
        at(t, slot, owner);
        Kokkos::atomic_inc(&cnt(owner));
      });

  // Only the keys of grouped slots enter the sort: the others would all sort
  // last, and sorting every slot of the scene costs more than the groups.
  // The scan keeps them in enumeration order, so the result is deterministic.
  auto keys = detail::scratchView<Vu64>(space, "gralon::dem::copies_gkeys", total);
  auto keySlots = detail::scratchView<Vi>(space, "gralon::dem::copies_gkey_slots", total);
  int entries = 0;
  Kokkos::parallel_scan(
      "gralon::dem::copies_grp_keys", rangeOn(space, 0, total),
      KOKKOS_LAMBDA(const std::int64_t t, int& next, const bool final) {
        int slot, owner;
        at(t, slot, owner);
        if (cnt(owner) < 2) return;
        if (final) {
          keys(next) = (static_cast<std::uint64_t>(owner) << 32) | static_cast<std::uint32_t>(slot);
          keySlots(next) = slot;
        }
        ++next;
      },
      entries);
  if (entries == 0) return;

  // Owner in the high half, slot in the low half: groups in ascending owner
  // order, each listing its slots ascending, so the body's own slot leads.
  const auto rows = Kokkos::make_pair(0, entries);
  const Vu64 sortedKeys = Kokkos::subview(keys, rows);
  const Vi sortedSlots = Kokkos::subview(keySlots, rows);
  detail::radixSortKokkos(space, sortedKeys, sortedSlots, 63);

  ensureViewCapacity(copies.gstart, static_cast<std::int64_t>(entries) + 1, kCopiesGstartLabel);
  ensureViewCapacity(copies.gslot, entries, kCopiesGslotLabel);
  ensureViewCapacity(copies.gshift, entries, kCopiesGshiftLabel);
  ensureViewCapacity(copies.gact, entries, kCopiesGactLabel);

  const Vi gstart = copies.gstart, gslot = copies.gslot;
  const V3 gshift = copies.gshift;
  const Vu8 gact = copies.gact;
  const View<const int*> base = copies.base;
  const int firstExtra = copies.firstExtraSlot;
  int groups = 0;
  Kokkos::parallel_scan(
      "gralon::dem::copies_grp_scan", rangeOn(space, 0, entries),
      KOKKOS_LAMBDA(const std::int64_t i, int& g, const bool final) {
        const bool starts = i == 0 || (sortedKeys(i - 1) >> 32) != (sortedKeys(i) >> 32);
        if (final) {
          const int slot = sortedSlots(i);
          // A copy of a ghost image takes the image's shift: look through to the hub vertex.
          const int w = slot < firstExtra ? slot : base(slot - firstExtra);
          const bool image = shifted && w >= firstGhost && w < nBase;
          for (int c = 0; c < 3; ++c) gshift(i, c) = image ? imageShift(w, c) : 0.f;
          gact(i) = (slot >= firstExtra || degree(slot) > 0) ? 1 : 0;
          gslot(i) = slot;
          if (starts) gstart(g) = static_cast<int>(i);
        }
        if (starts) ++g;
      },
      groups);
  gstart(groups) = entries;

  ensureViewCapacity(copies.gk, groups, kCopiesGkLabel);
  ensureViewCapacity(copies.seedx, groups, kCopiesSeedxLabel);
  ensureViewCapacity(copies.seedw, groups, kCopiesSeedwLabel);
  const Vi gk = copies.gk;
  int lastSlot = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::copies_grp_k", rangeOn(space, 0, groups),
      KOKKOS_LAMBDA(const std::int64_t g, int& top) {
        const int j0 = gstart(g), j1 = gstart(g + 1);
        int k = 0;
        for (int j = j0; j < j1; ++j) k += gact(j);
        gk(g) = k > 1 ? k : 1;
        // A group lists its slots ascending: its last one is its largest.
        if (gslot(j1 - 1) > top) top = gslot(j1 - 1);
      },
      Kokkos::Max<int>(lastSlot));
  space.fence("gralon::dem::copies_grp_k");

  copies.numGroups = groups;
  copies.groupSlotEnd = lastSlot + 1;
}

}  // namespace gralon::dem
