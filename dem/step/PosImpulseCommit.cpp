/*
 * Two kernels run in order: the first sums the contacts' multipliers into one load per manifold,
 * the second copies each load to the committed row holding that manifold's key.
 */
#include "dem/step/PosImpulseCommit.hpp"

#include "dem/collision/Manifolds.hpp"
#include "dem/collision/WarmStart.hpp"

#include <cmath>

namespace gralon::dem {

void commitPosImpulseKokkos(View<const float*> multipliers, int nContacts, View<const int*> contactSlot,
                            View<const ManifoldC*> manifolds, View<const int*> map, int nManifolds,
                            View<const std::uint64_t*> keys, View<const std::uint64_t*> committedKeys, int nCommitted,
                            float dt, Vf load, Vf committedLoad) {
  if (nManifolds <= 0) return;
  ExecSpace space;
  // The kernel below only adds, so last substep's sums must go first.
  deepCopyOn(space, Kokkos::subview(load, Kokkos::make_pair(0, nManifolds)), 0.f);

  // A multiplier over a zero step is no impulse: the loads stay 0.
  if (dt > 0.f && std::isfinite(dt)) {
    Kokkos::parallel_for(
        "gralon::dem::pos_load_reduce", rangeOn(space, 0, nContacts > 0 ? nContacts : 0), KOKKOS_LAMBDA(int i) {
          const float m = multipliers(i);
          // Contacts can share a slot, hence the atomic add: with dt 0.5, multipliers 1, -3 and 2
          // on one slot give 2 + 4 = 6.
          const int slot = contactSlot(i);
          // A contact that pulled its body closed carries no load.
          if (m > 0.f && slot >= 0 && slot < nManifolds) Kokkos::atomic_add(&load(slot), m / dt);
        });
  }
  Kokkos::parallel_for(
      "gralon::dem::pos_load_scatter", rangeOn(space, 0, nManifolds), KOKKOS_LAMBDA(int i) {
        const std::uint64_t k = keys(i);
        // Duplicates share a key and so a row; skipping one leaves that row a single writer.
        if (k == kNoPairKey || isPeriodicDuplicate(manifolds(i), map)) return;
        const int row = findPairKey(committedKeys, nCommitted, k, i);
        if (row >= 0) committedLoad(row) = load(i);
      });
  space.fence("gralon::dem::pos_load_scatter");
}

}  // namespace gralon::dem
