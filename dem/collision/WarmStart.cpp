/*
 * Carries contact solver values from one step to the next by matching manifolds on a 64-bit pair
 * key. Gathering or marking writes each manifold's key and looks it up in the stored table; the
 * commit then sorts those keys and stores the values in the same order, as the table for the next
 * lookup. The commit therefore has to come after the pass that fills pairKeys.
 */
#include "dem/collision/WarmStart.hpp"

#include "dem/collision/detail/RadixSort.hpp"

#include <Kokkos_Sort.hpp>

namespace gralon::dem {

// Empty manifolds and, with dedupe, periodic duplicates leave found at -1, so they take the same
// zeroing branch as a pair without a match.
void gatherWarmLambdaKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> duplicateMap,
                            View<const int*> keyMap, View<const std::uint64_t*> prevPairKeys,
                            View<const float*> prevLambda, View<const float* [3]> prevLambdaT,
                            View<const float*> prevPosImpulse, View<const float*> prevRestBank,
                            View<const float*> prevRestVPeak, int prevCount, Vu64 pairKeys, Vf lambdaAcc, V3 lambdaT,
                            Vf posImpulse, Vf restBank, Vf restVPeak, Vu8 prevMatched, bool dedupe, Vi foundRow,
                            Vu8 persistent) {
  // Zero-length views switch the optional outputs off, so their elements are never touched.
  const bool flagMatches = prevMatched.extent(0) > 0;
  const bool keepRows = foundRow.extent(0) > 0, markPersistent = persistent.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::gather_warm", rangeOf(n), KOKKOS_LAMBDA(int i) {
        const ManifoldC& m = manifolds(i);
        int found = -1;
        if (m.count < 1) {
          pairKeys(i) = kNoPairKey;
          if (markPersistent) persistent(i) = 0;
        } else if (dedupe && isPeriodicDuplicate(m, duplicateMap)) {
          pairKeys(i) = kNoPairKey;
          // The skipped copy of a periodic pair still tells whether it persists.
          if (markPersistent)
            persistent(i) = findPairKey(prevPairKeys, prevCount, warmPairKey(m, keyMap), i) >= 0 ? 1 : 0;
        } else {
          const std::uint64_t k = warmPairKey(m, keyMap);
          pairKeys(i) = k;
          found = findPairKey(prevPairKeys, prevCount, k, i);
          if (markPersistent) persistent(i) = found >= 0 ? 1 : 0;
        }
        if (keepRows) foundRow(i) = found;
        if (found >= 0) {
          // Flags are only raised here; whoever needs them for one step must clear prevMatched
          // before the call.
          if (flagMatches) prevMatched(found) = 1;
          lambdaAcc(i) = prevLambda(found);
          for (int d = 0; d < 3; ++d) lambdaT(i, d) = prevLambdaT(found, d);
          posImpulse(i) = prevPosImpulse(found);
          restBank(i) = prevRestBank(found);
          restVPeak(i) = prevRestVPeak(found);
        } else {
          // Written explicitly because the arrays may still hold another manifold's values at this
          // row.
          lambdaAcc(i) = 0.f;
          for (int d = 0; d < 3; ++d) lambdaT(i, d) = 0.f;
          posImpulse(i) = 0.f;
          restBank(i) = 0.f;
          restVPeak(i) = 0.f;
        }
      });
  ExecSpace().fence("gralon::dem::gather_warm");
}

namespace {

// Gives the keys and persistence flags without fetching any stored values. Here deduplication
// follows from the map having rows, not from a separate flag.
void markPersistent(View<const ManifoldC*> manifolds, int n, View<const int*> duplicateMap, View<const int*> keyMap,
                    View<const std::uint64_t*> prevPairKeys, int prevCount, Vu64 pairKeys, Vu8 persistent) {
  const bool dedupe = duplicateMap.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::mark_persistent", rangeOf(n), KOKKOS_LAMBDA(int i) {
        const ManifoldC& m = manifolds(i);
        if (m.count < 1) {
          pairKeys(i) = kNoPairKey;
          persistent(i) = 0;
          return;
        }
        // The lookup uses the real key before it may be withheld below, so a periodic duplicate is
        // still flagged as persistent.
        const std::uint64_t k = warmPairKey(m, keyMap);
        persistent(i) = findPairKey(prevPairKeys, prevCount, k, i) >= 0 ? 1 : 0;
        // The skipped copy of a periodic pair commits no key: the kept copy's
        // values are then the only ones stored under it, whatever order the
        // commit's sort gives equal keys.
        pairKeys(i) = dedupe && isPeriodicDuplicate(m, duplicateMap) ? kNoPairKey : k;
      });
  ExecSpace().fence("gralon::dem::mark_persistent");
}

}  // namespace

void markPersistentManifoldsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> keyMap,
                                   View<const std::uint64_t*> prevPairKeys, int prevCount, Vu64 pairKeys,
                                   Vu8 persistent) {
  // The empty map turns deduplication off, so every manifold with contacts commits its key.
  markPersistent(manifolds, n, View<const int*>(), keyMap, prevPairKeys, prevCount, pairKeys, persistent);
}

void markPersistentManifoldsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> duplicateMap,
                                   View<const int*> keyMap, View<const std::uint64_t*> prevPairKeys, int prevCount,
                                   Vu64 pairKeys, Vu8 persistent) {
  markPersistent(manifolds, n, duplicateMap, keyMap, prevPairKeys, prevCount, pairKeys, persistent);
}

void commitPairKeysLambdaKokkos(View<const std::uint64_t*> pairKeys, View<const float*> lambdaAcc,
                                View<const float* [3]> lambdaT, View<const float*> restBank,
                                View<const float*> restVPeak, Vu64 prevPairKeys, Vf prevLambda, V3 prevLambdaT,
                                Vf prevRestBank, Vf prevRestVPeak, Vi commitPerm, int n,
                                View<const int*> manifoldColor, Vi prevManifoldColor) {
  // The stored table stays as it was, so the prevCount given to later lookups has to say that it
  // is empty.
  if (n <= 0) return;
  ExecSpace space;
  const auto rows = Kokkos::make_pair(0, n);
  // These are windows onto the stored arrays, so the sort works in place there while pairKeys
  // keeps its manifold order. Rows from n on are left alone.
  auto keys = Kokkos::subview(prevPairKeys, rows);
  auto perm = Kokkos::subview(commitPerm, rows);
  deepCopyOn(space, keys, Kokkos::subview(pairKeys, rows));
  Kokkos::parallel_for(
      "gralon::dem::commit_iota", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) { perm(i) = i; });
  // Sorting moves the row numbers along with the keys: keys 9, 4, 7 become 4, 7, 9 with perm 1, 2,
  // 0, so stored row 0 takes its values from manifold 1.
  detail::radixSortKokkos(space, keys, perm);

  const bool colours = manifoldColor.extent(0) > 0 && prevManifoldColor.extent(0) > 0;
  // Source and target arrays must not overlap, since rows are written in parallel while others are
  // still being read through perm.
  Kokkos::parallel_for(
      "gralon::dem::commit_gather", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) {
        const int p = perm(i);
        prevLambda(i) = lambdaAcc(p);
        for (int d = 0; d < 3; ++d) prevLambdaT(i, d) = lambdaT(p, d);
        prevRestBank(i) = restBank(p);
        prevRestVPeak(i) = restVPeak(p);
        if (colours) prevManifoldColor(i) = manifoldColor(p);
      });
  space.fence("gralon::dem::commit_gather");
}

}  // namespace gralon::dem
