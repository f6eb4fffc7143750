#pragma once
// Warm start: per-pair values carried from one substep to the next under the
// pair's key formed from real bodies, so that a pair keeps its values when its
// manifold index changes or when it is seen through another ghost image.
//
// At the end of a substep the commit stores every manifold's key and values in
// a list sorted by key ("prev" views, prevManifoldCount valid rows); at the
// start of the next solve the gather finds each manifold's key there by binary
// search, and the persistence marker flags the pairs that were already present.
#include "dem/collision/Manifolds.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

// Warm key of manifold m: its pair key with both bodies mapped through `map`
// (real bodies through "realIndices"); the boundary key of map[bodyA] for a
// boundary manifold.
template <class MapView>
KOKKOS_INLINE_FUNCTION std::uint64_t warmPairKey(const ManifoldC& m, const MapView& map) {
  return m.bodyB < 0 ? pairKey(map(m.bodyA), -1) : pairKey(map(m.bodyA), map(m.bodyB));
}

// A contact across a periodic boundary may be found twice, as (A, image of B)
// and as (B, image of A); of the two manifolds the one whose body A has the
// larger mapped body is the duplicate. A body touching its own image is none.
template <class MapView>
KOKKOS_INLINE_FUNCTION bool isPeriodicDuplicate(const ManifoldC& m, const MapView& map) {
  return m.bodyB >= 0 && map(m.bodyA) > map(m.bodyB);
}

// Lower bound of key in the ascending keys, known to lie in [lo, hi].
template <class KeyView>
KOKKOS_INLINE_FUNCTION int bisectPairKey(const KeyView& keys, int lo, int hi, std::uint64_t key) {
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (keys(mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Lower bound of key in the ascending keys[0, count): the first position whose
// key is not below it (count when every key is below).
template <class KeyView>
KOKKOS_INLINE_FUNCTION int lowerBoundPairKey(const KeyView& keys, int count, std::uint64_t key) {
  return bisectPairKey(keys, 0, count, key);
}

// First position in the ascending keys[0, count) whose key is not below key
// (the lower bound), searched outward from position hint: rows arrive in
// nearly the order of the previous keys, so the bound is usually at or next
// to the hint and the search costs a few probes instead of a full bisection.
// A hint outside [0, count) bisects the whole range.
template <class KeyView>
KOKKOS_INLINE_FUNCTION int lowerBoundPairKeyNear(const KeyView& keys, int count, std::uint64_t key, int hint) {
  if (hint < 0 || hint >= count) return lowerBoundPairKey(keys, count, key);
  int lo, hi;  // the bound lies in [lo, hi]
  if (keys(hint) < key) {
    lo = hint + 1;
    int step = 1;
    while (lo + step - 1 < count && keys(lo + step - 1) < key) {
      lo += step;
      step *= 2;
    }
    hi = lo + step - 1 < count ? lo + step - 1 : count;
  } else {
    hi = hint;
    int step = 1;
    while (hi - step >= 0 && !(keys(hi - step) < key)) {
      hi -= step;
      step *= 2;
    }
    lo = hi - step + 1 > 0 ? hi - step + 1 : 0;
  }
  return bisectPairKey(keys, lo, hi, key);
}

// Position of the first entry equal to key in the ascending keys[0, count), or
// -1; the search starts at hint (see lowerBoundPairKeyNear), a hint past the
// end at the last key.
template <class KeyView>
KOKKOS_INLINE_FUNCTION int findPairKey(const KeyView& keys, int count, std::uint64_t key, int hint = -1) {
  const int lo = lowerBoundPairKeyNear(keys, count, key, hint < count ? hint : count - 1);
  return lo < count && keys(lo) == key ? lo : -1;
}

// For each manifold i < n: its warm key into pairKeys and the five carried
// values (lambdaAcc, lambdaT, posImpulse, restBank, restVPeak) of the committed
// entry with the same key, or zero when there is none. A manifold without
// contact points, or with dedupe set the periodic duplicate of another
// (decided through duplicateMap), starts cold with the key kNoPairKey. Each
// committed entry found is flagged in prevMatched when that view is non-empty.
// When `foundRow` is non-empty it takes the row of each manifold's committed
// entry (-1: none, or started cold), and when `persistent` is non-empty it
// takes what markPersistentManifoldsKokkos would write (with dedupe, the
// periodic-duplicate rule), so that neither needs a search of its own.
void gatherWarmLambdaKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> duplicateMap,
                            View<const int*> keyMap, View<const std::uint64_t*> prevPairKeys,
                            View<const float*> prevLambda, View<const float* [3]> prevLambdaT,
                            View<const float*> prevPosImpulse, View<const float*> prevRestBank,
                            View<const float*> prevRestVPeak, int prevCount, Vu64 pairKeys, Vf lambdaAcc, V3 lambdaT,
                            Vf posImpulse, Vf restBank, Vf restVPeak, Vu8 prevMatched, bool dedupe,
                            Vi foundRow = Vi(), Vu8 persistent = Vu8());

// For each manifold i < n: pairKeys[i] := its warm key (kNoPairKey without
// contact points; no duplicate rule), persistent[i] := 1 when that key is among
// the committed keys, else 0.
void markPersistentManifoldsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> keyMap,
                                   View<const std::uint64_t*> prevPairKeys, int prevCount, Vu64 pairKeys,
                                   Vu8 persistent);

// Same, with the periodic-duplicate rule: a manifold that is the skipped copy
// of a periodic pair (decided through duplicateMap) still gets its persistence
// flag but the key kNoPairKey, so that only the kept copy is committed.
void markPersistentManifoldsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> duplicateMap,
                                   View<const int*> keyMap, View<const std::uint64_t*> prevPairKeys, int prevCount,
                                   Vu64 pairKeys, Vu8 persistent);

// Commits the n current manifolds: prevPairKeys[0, n) := their keys ascending,
// and the values of each key's manifold in the same order (commitPerm holds
// that manifold afterwards). Colours are committed when both colour views are
// non-empty. Does nothing for n <= 0; the caller sets prevManifoldCount := n.
void commitPairKeysLambdaKokkos(View<const std::uint64_t*> pairKeys, View<const float*> lambdaAcc,
                                View<const float* [3]> lambdaT, View<const float*> restBank,
                                View<const float*> restVPeak, Vu64 prevPairKeys, Vf prevLambda, V3 prevLambdaT,
                                Vf prevRestBank, Vf prevRestVPeak, Vi commitPerm, int n,
                                View<const int*> manifoldColor, Vi prevManifoldColor);

}  // namespace gralon::dem
