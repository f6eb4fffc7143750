/*
 * Sorts the contacts by unit key, numbers the runs of equal keys, then sorts again by the smallest
 * contact of each run to fix the final order. Two shortcuts write identity arrays instead: equal
 * contact and manifold counts, tested before a key is built, and a first scan that finds as many
 * runs as contacts. The kernels pass their scratch arrays along in sequence on one execution
 * space, and each path ends in a fence.
 */
#include "dem/coloring/PositionUnits.hpp"

#include "dem/collision/detail/RadixSort.hpp"
#include "dem/collision/detail/ScratchView.hpp"

namespace gralon::dem {

int buildIdentityUnits(Vi unitStart, Vi unitContacts, int n) {
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::cp::uident", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(int i) {
        unitStart(i) = i;
        unitContacts(i) = i;
        // The last index also writes the closing offset: n = 3 gives offsets 0 1 2 3. For n <= 0
        // no index runs, so the single offset is written separately below.
        if (i == n - 1) unitStart(n) = n;
      });
  if (n <= 0) deepCopyOn(space, Kokkos::subview(unitStart, 0), 0);
  space.fence("gralon::dem::cp::uident");
  return n > 0 ? n : 0;
}

int buildPositionUnitsKokkos(View<const ContactC*> contacts, int nContacts, Vi unitStart, Vi unitContacts,
                             int nManifolds) {
  ExecSpace space;
  if (nContacts <= 0) {
    deepCopyOn(space, Kokkos::subview(unitStart, 0), 0);
    space.fence("gralon::dem::cp::empty");
    return 0;
  }
  // One manifold per contact: every body pair and boundary has a single contact.
  if (nContacts == nManifolds) return buildIdentityUnits(unitStart, unitContacts, nContacts);

  const int n = nContacts;
  auto ukeys = detail::scratchView<Vu64>(space, "gralon::dem::cp::ukeys", n);
  auto uperm = detail::scratchView<Vi>(space, "gralon::dem::cp::uperm", n);
  auto useg = detail::scratchView<Vi>(space, "gralon::dem::cp::useg", n);

  Kokkos::parallel_for(
      "gralon::dem::cp::ukey", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) {
        ukeys(i) = positionUnitKey(contacts(i));
        uperm(i) = i;
      });
  detail::radixSortKokkos(space, ukeys, uperm);

  int units = 0;
  Kokkos::parallel_scan(
      "gralon::dem::cp::usegscan", rangeOn(space, 0, n),
      KOKKOS_LAMBDA(int i, int& opened, bool final) {
        // Sorted keys 5 5 9 give opened = 1 1 2 and so segments 0 0 1.
        opened += (i == 0 || ukeys(i) != ukeys(i - 1)) ? 1 : 0;
        if (final) useg(i) = opened - 1;
      },
      units);
  if (units == n) return buildIdentityUnits(unitStart, unitContacts, n);

  // The sort leaves equal keys in an order we do not rely on: the smallest
  // contact of each unit becomes its lead and fixes the final order.
  auto ulead = detail::scratchView<Vi>(space, "gralon::dem::cp::ulead", units);
  // n lies above every contact index, so the first candidate of a unit is bound to replace it.
  deepCopyOn(space, ulead, n);
  Kokkos::parallel_for(
      "gralon::dem::cp::uleadmin", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) {
        int* slot = &ulead(useg(i));
        const int cand = uperm(i);
        int cur = *slot;
        while (cand < cur) {
          // A failed exchange returns the value another thread stored; the loop retries only while
          // cand is still below it.
          const int seen = Kokkos::atomic_compare_exchange(slot, cur, cand);
          if (seen == cur) break;
          cur = seen;
        }
      });
  Kokkos::parallel_for(
      "gralon::dem::cp::ukey2", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) {
        // For contacts 0 1 2 with keys 9 5 9 the leads are 0 and 1, and the second sort yields
        // members 0 2 1 with offsets 0 2 3. useg follows the first sorted order, so these keys
        // must be built before uperm moves again.
        ukeys(i) = (std::uint64_t(static_cast<std::uint32_t>(ulead(useg(i)))) << 32) |
                   static_cast<std::uint32_t>(uperm(i));
      });
  detail::radixSortKokkos(space, ukeys, uperm);

  int written = 0;
  Kokkos::parallel_scan(
      "gralon::dem::cp::ustart", rangeOn(space, 0, n),
      KOKKOS_LAMBDA(int i, int& count, bool final) {
        const bool opens = i == 0 || (ukeys(i) >> 32) != (ukeys(i - 1) >> 32);
        if (final) {
          unitContacts(i) = uperm(i);
          if (opens) unitStart(count) = i;
        }
        // Raised after the write, so that count is still the index of the unit being opened.
        count += opens ? 1 : 0;
      },
      written);
  deepCopyOn(space, Kokkos::subview(unitStart, written), n);
  space.fence("gralon::dem::cp::ustart");
  return written;
}

}  // namespace gralon::dem
