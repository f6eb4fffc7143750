/*
 * Copies unit colours onto contacts, and stores contact colours in key order for later lookup. The
 * commit sorts a copy of the keys together with a permutation, gathers the colours through that
 * permutation, and can build in the same launch an index from lower slot to first key position.
 */
#include "dem/coloring/ColorCommit.hpp"

#include "dem/collision/detail/RadixSort.hpp"

namespace gralon::dem {

void expandUnitColorsKokkos(const PosUnits& units, int nUnits, View<const int*> unitColour, Vi contactColour) {
  if (nUnits < 1) return;
  const PosUnits u = units;
  Kokkos::parallel_for(
      "gralon::dem::pcolor_expand", rangeOf(nUnits), KOKKOS_LAMBDA(int unit) {
        const int colour = unitColour(unit);
        const int end = posUnitEnd(u, unit);
        // Plain writes rely on no contact belonging to two units of different colours.
        for (int j = posUnitBegin(u, unit); j < end; ++j) contactColour(posUnitMember(u, j)) = colour;
      });
  ExecSpace().fence("gralon::dem::pcolor_expand");
}

namespace {

// Entry i of the lower-slot index of the ascending keys [0, n): the slots from
// just past key i - 1's lower slot up to key i's start at i; entry n fills the
// slots past the last key.
KOKKOS_INLINE_FUNCTION void writeLeadStart(const View<const std::uint64_t*>& keys, int n, int nSlots,
                                           const Vi& start, int i) {
  const auto leadOf = [&](int k) -> std::int64_t {
    const std::uint64_t lead = keys(k) >> 32;
    return lead < static_cast<std::uint64_t>(nSlots) ? static_cast<std::int64_t>(lead) : nSlots;
  };
  // For lower slots 0, 2, 2 and nSlots 3, entry 0 writes start[0] = 0, entry 1 writes start[1] and
  // start[2] = 1, entry 2 writes nothing and entry 3 writes start[3] = 3. The ranges do not
  // overlap, so parallel entries need no atomics.
  const std::int64_t from = i > 0 ? leadOf(i - 1) + 1 : 0;
  const std::int64_t to = i < n ? leadOf(i) : nSlots;
  for (std::int64_t b = from; b <= to; ++b) start(b) = i;
}

}  // namespace

void commitContactColorKokkos(View<const std::uint64_t*> keys, View<const int*> colours, Vu64 prevKeys,
                              Vi prevColours, Vi perm, int n, Vi leadStart, int nSlots) {
  const bool index = nSlots >= 0 && leadStart.extent(0) > static_cast<std::size_t>(nSlots);
  if (n <= 0) {
    if (index) deepCopyOn(Kokkos::subview(leadStart, Kokkos::make_pair(0, nSlots + 1)), 0);
    return;
  }
  ExecSpace space;
  const auto rows = Kokkos::make_pair(0, n);
  Vu64 sortedKeys = Kokkos::subview(prevKeys, rows);
  Vi sortedPerm = Kokkos::subview(perm, rows);
  deepCopyOn(space, sortedKeys, Kokkos::subview(keys, rows));
  Kokkos::parallel_for(
      "gralon::dem::pcolor_commit_iota", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) { sortedPerm(i) = i; });
  // All 64 bits are sorted because the lower slot sits in the upper half, and the index needs it
  // ascending.
  detail::radixSortKokkos(space, sortedKeys, sortedPerm);
  const View<const std::uint64_t*> sorted = sortedKeys;
  Kokkos::parallel_for(
      "gralon::dem::pcolor_commit_gather", rangeOn(space, 0, index ? n + 1 : n), KOKKOS_LAMBDA(int i) {
        if (i < n) prevColours(i) = colours(sortedPerm(i));
        if (index) writeLeadStart(sorted, n, nSlots, leadStart, i);
      });
  space.fence("gralon::dem::pcolor_commit_gather");
}

}  // namespace gralon::dem
