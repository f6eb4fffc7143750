/*
 * Finds each body's height above the boundary by repeated relaxation over the manifolds. All
 * levels start at the unreached value, boundary contacts pin theirs to 0, and each pass lets
 * levels climb through vertically ordered pairs until nothing changes. Levels only ever fall, so
 * threads may update them in any order.
 */
#include "dem/coloring/HeightLevels.hpp"

namespace gralon::dem {

namespace {

// A pass carries levels up by at least one contact, so only chains longer than this can end
// unsettled.
constexpr int kMaxHeightPasses = 1024;

// Lowers *slot to value when that is smaller; true when it did.
KOKKOS_INLINE_FUNCTION bool atomicLower(int* slot, int value) {
  // This read is only a first guess; the compare-and-swap returns the current value whenever
  // another thread got in between.
  int cur = *slot;
  while (value < cur) {
    const int seen = Kokkos::atomic_compare_exchange(slot, cur, value);
    if (seen == cur) return true;
    cur = seen;
  }
  return false;
}

}  // namespace

void computeHeightLevelsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map,
                               View<const float* [3]> positions, F3 gravityDir, Vi levels, int nSlots) {
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::height_init", rangeOn(space, 0, nSlots > 0 ? nSlots : 0),
      KOKKOS_LAMBDA(int s) { levels(s) = unreachedHeight; });

  for (int pass = 0; pass < kMaxHeightPasses; ++pass) {
    int changes = 0;
    Kokkos::parallel_reduce(
        "gralon::dem::height_sweep", rangeOn(space, 0, n > 0 ? n : 0),
        KOKKOS_LAMBDA(int m, int& changed) {
          const ManifoldC& mf = manifolds(m);
          if (mf.count < 1) return;
          const int a = map(mf.bodyA);
          if (mf.bodyB < 0) {
            // The exchange returns the old level, so a body already at 0 counts as no change and
            // the passes can end.
            if (Kokkos::atomic_exchange(&levels(a), 0) != 0) ++changed;
            return;
          }
          const int b = map(mf.bodyB);
          const float pa[3] = {positions(mf.bodyA, 0), positions(mf.bodyA, 1), positions(mf.bodyA, 2)};
          const float pb[3] = {positions(mf.bodyB, 0), positions(mf.bodyB, 1), positions(mf.bodyB, 2)};
          const int order = verticalOrder(pa, pb, gravityDir);
          if (order == 0) return;
          const int upper = order > 0 ? a : b;
          const int lower = order > 0 ? b : a;
          // An unreached lower body has no height to pass on yet. Once it has level 2, the upper
          // body drops to at most 3.
          const int below = Kokkos::atomic_load(&levels(lower));
          if (below < unreachedHeight && atomicLower(&levels(upper), below + 1)) ++changed;
        },
        changes);
    if (changes == 0) break;
  }
  space.fence("gralon::dem::height_sweep");
}

}  // namespace gralon::dem
