/*
 * Records which contact points carried load, as sorted 64-bit keys for the next substep. One scan
 * both filters the contacts and hands each survivor its row, so the keys are packed without gaps
 * before the sort.
 */
#include "dem/collision/HeldPoints.hpp"

#include "dem/collision/Manifolds.hpp"
#include "dem/collision/detail/RadixSort.hpp"

namespace gralon::dem {

int commitHeldPointsKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> contactSlot,
                           View<const std::uint8_t*> counted, View<const float*> lambdaAcc,
                           View<const std::uint64_t*> pairKeys, View<const int*> commitPerm, int nManifolds,
                           Vi commitPos, Vu64 heldKeys, Vi heldPerm) {
  if (nContacts <= 0 || nManifolds <= 0 || counted.extent(0) == 0) return 0;
  ExecSpace space;
  // Inverts commitPerm, so that a manifold can look up its own committed position.
  Kokkos::parallel_for(
      "gralon::dem::held_commit_pos", rangeOn(space, 0, nManifolds),
      KOKKOS_LAMBDA(int i) { commitPos(commitPerm(i)) = i; });
  int total = 0;
  Kokkos::parallel_scan(
      "gralon::dem::held_commit", rangeOn(space, 0, nContacts),
      KOKKOS_LAMBDA(int c, int& offset, bool final) {
        if (counted(c) == 0) return;
        const int m = contactSlot(c);
        // Written as a negation so that a NaN multiplier is dropped too.
        if (!(lambdaAcc(m) > 0.f) || pairKeys(m) == kNoPairKey) return;
        const std::uint32_t code = heldPointCode(contacts(c));
        if (code == kNoHeldPoint) return;
        if (final) {
          // The position fills the high half, so sorting groups points by pair: position 2 with
          // code 5 gives 2 x 2^32 + 5 = 8589934597.
          heldKeys(offset) = (static_cast<std::uint64_t>(commitPos(m)) << 32) | code;
          heldPerm(offset) = offset;
        }
        ++offset;
      },
      total);
  if (total > 1) {
    const auto rows = Kokkos::make_pair(0, total);
    detail::radixSortKokkos(space, Kokkos::subview(heldKeys, rows), Kokkos::subview(heldPerm, rows));
  }
  space.fence("gralon::dem::held_commit");
  return total;
}

}  // namespace gralon::dem
