#include "dem/collision/Manifolds.hpp"

#include "dem/collision/WarmStart.hpp"
#include "dem/collision/detail/RadixSort.hpp"

namespace gralon::dem {

void reduceContactsToManifoldsKokkos(View<const ContactC*> contacts, int n, View<ManifoldC*> manifolds,
                                     View<int> manifoldCount, Vi contactSlot, int split, int* splitCount,
                                     float touchGap, const ContactHold& hold) {
  if (n <= 0) {
    manifoldCount() = 0;
    if (split >= 0 && splitCount) *splitCount = 0;
    return;
  }
  ExecSpace space;
  Vu64 keys(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::cp::keys"), n);
  Vi perm(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::cp::perm"), n);
  Vi segId(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::cp::segId"), n);

  Kokkos::parallel_for(
      "gralon::dem::cp::key", rangeOf(n), KOKKOS_LAMBDA(int i) {
        keys(i) = contactPairKey(contacts(i));
        perm(i) = i;
      });
  // Kokkos' host key-value sort is serial; the radix sort splits over the pool.
  detail::radixSortKokkos(space, keys, perm);

  int count = 0;
  Kokkos::parallel_scan(
      "gralon::dem::cp::segscan", rangeOf(n),
      KOKKOS_LAMBDA(int i, int& starts, bool final) {
        if (i == 0 || keys(i) != keys(i - 1)) ++starts;
        if (final) segId(i) = starts - 1;
      },
      count);

  Kokkos::parallel_for(
      "gralon::dem::cp::init", rangeOf(n), KOKKOS_LAMBDA(int i) {
        if (i > 0 && keys(i) == keys(i - 1)) return;
        ManifoldC m;
        m.bodyA = static_cast<int>(keys(i) >> 32);
        m.bodyB = static_cast<int>(static_cast<std::uint32_t>(keys(i)));  // -1 for the boundary key
        manifolds(segId(i)) = m;
      });
  const bool holding =
      hold.heldCount > 0 && hold.prevCount > 0 && hold.keyMap.extent(0) > 0 && hold.holdGap > touchGap;
  const bool marking = hold.counted.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::cp::accum", rangeOf(n),
      KOKKOS_LAMBDA(int i) {
        // The first row of each run of equal keys sums the whole run, in sorted
        // order: no two threads share a manifold, so no atomics, and the sums
        // come out the same on any number of threads.
        if (i > 0 && keys(i) == keys(i - 1)) return;
        ManifoldC& m = manifolds(segId(i));
        int end = i;
        while (end < n && keys(end) == keys(i)) ++end;
        // Held points of the pair as last committed: the keys of its position.
        int first = 0, last = 0;
        std::uint64_t base = 0;
        if (holding) {
          const int found = findPairKey(hold.prevPairKeys, hold.prevCount, warmPairKey(m, hold.keyMap));
          if (found >= 0) {
            base = static_cast<std::uint64_t>(found) << 32;
            first = lowerBoundPairKey(hold.heldKeys, hold.heldCount, base);
            last = lowerBoundPairKey(hold.heldKeys, hold.heldCount, base + (std::uint64_t(1) << 32));
          }
        }
        // The gap under which each contact counts: the touch gap, or its own
        // gap for a held point within the hold gap.
        const auto countGap = [&](const ContactC& c) {
          if (first == last || !(c.gap > touchGap) || !(c.gap <= hold.holdGap)) return touchGap;
          const std::uint32_t code = heldPointCode(c);
          if (code == kNoHeldPoint) return touchGap;
          const std::uint64_t key = base | code;
          const int at = bisectPairKey(hold.heldKeys, first, last, key);
          return at < last && hold.heldKeys(at) == key ? c.gap : touchGap;
        };
        for (int j = i; j < end; ++j) {
          const ContactC& c = contacts(perm(j));
          const float gate = countGap(c);
          accumulateContact<false>(m, c, gate);
          if (marking) hold.counted(perm(j)) = c.gap > gate ? 0 : 1;
        }
        for (int j = i; j < end; ++j) {
          const ContactC& c = contacts(perm(j));
          extendPatchReach(m, c, countGap(c));
        }
        // A boundary manifold keeps apart its points on the two boundaries
        // of lowest index, whatever order its contacts came in.
        if (m.bodyB < 0) {
          int first = -1, second = -1;
          for (int j = i; j < end; ++j) {
            const ContactC& c = contacts(perm(j));
            if (c.gap > countGap(c)) continue;
            const int k = contactBoundary(c);
            if (first < 0 || k < first) {
              if (k != first) second = first;
              first = k;
            } else if (k != first && (second < 0 || k < second)) {
              second = k;
            }
          }
          if (second >= 0)
            for (int j = i; j < end; ++j) {
              const ContactC& c = contacts(perm(j));
              accumulateBoundaryFace(m, c, first, second, countGap(c));
            }
        }
      });
  Kokkos::parallel_for(
      "gralon::dem::cp::slotmap", rangeOf(n), KOKKOS_LAMBDA(int i) { contactSlot(perm(i)) = segId(i); });
  space.fence("gralon::dem::cp::slotmap");

  manifoldCount() = count;
  if (split >= 0 && splitCount) {
    // Manifolds ascend by body A, so those below the split form a prefix.
    int lo = 0, hi = count;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (manifolds(mid).bodyA < split)
        lo = mid + 1;
      else
        hi = mid;
    }
    *splitCount = lo;
  }
}

}  // namespace gralon::dem
