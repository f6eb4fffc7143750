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
        for (int j = posUnitBegin(u, unit); j < end; ++j) contactColour(posUnitMember(u, j)) = colour;
      });
  ExecSpace().fence("gralon::dem::pcolor_expand");
}

void commitContactColorKokkos(View<const std::uint64_t*> keys, View<const int*> colours, Vu64 prevKeys,
                              Vi prevColours, Vi perm, int n) {
  if (n <= 0) return;
  ExecSpace space;
  using Policy = Kokkos::RangePolicy<ExecSpace>;
  const auto rows = Kokkos::make_pair(0, n);
  Vu64 sortedKeys = Kokkos::subview(prevKeys, rows);
  Vi sortedPerm = Kokkos::subview(perm, rows);
  Kokkos::deep_copy(space, sortedKeys, Kokkos::subview(keys, rows));
  Kokkos::parallel_for(
      "gralon::dem::pcolor_commit_iota", Policy(space, 0, n), KOKKOS_LAMBDA(int i) { sortedPerm(i) = i; });
  detail::radixSortKokkos(space, sortedKeys, sortedPerm);
  Kokkos::parallel_for(
      "gralon::dem::pcolor_commit_gather", Policy(space, 0, n),
      KOKKOS_LAMBDA(int i) { prevColours(i) = colours(sortedPerm(i)); });
  space.fence("gralon::dem::pcolor_commit_gather");
}

}  // namespace gralon::dem
