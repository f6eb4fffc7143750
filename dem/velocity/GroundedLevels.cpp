/*
 * Decays the per-body levels once, then spreads support through the contact manifolds in repeated
 * sweeps. The sweeps run in parallel over shared levels, so writes are atomic and a raise never
 * lowers a level another thread has set. The decay must come first: the sweeps then restore
 * whatever still has support, and the rest keeps its faded value.
 */
#include "dem/velocity/GroundedLevels.hpp"

#include "dem/coloring/HeightLevels.hpp"

namespace gralon::dem {

namespace {

// Raises *slot to value unless it is already at least as high.
KOKKOS_INLINE_FUNCTION void atomicRaise(std::uint8_t* slot, std::uint8_t value) {
  std::uint8_t cur = Kokkos::atomic_load(slot);
  while (cur < value) {
    // A failed exchange returns the level another thread wrote; the loop retries against it and
    // stops once that level is high enough.
    const std::uint8_t seen = Kokkos::atomic_compare_exchange(slot, cur, value);
    if (seen == cur) return;
    cur = seen;
  }
}

}  // namespace

void updateGroundedLevelsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map,
                                View<const float* [3]> positions, F3 gravityDir, Vu8 levels, int nSlots,
                                int decayStep, int passes, View<const float*> fixedMass,
                                View<const std::uint8_t*> asleep) {
  ExecSpace space;
  const bool fixedEnds = fixedMass.extent(0) > 0;
  const bool sleepers = asleep.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::grounded_decay", rangeOn(space, 0, nSlots > 0 ? nSlots : 0), KOKKOS_LAMBDA(int s) {
        // Signed arithmetic: level 3 less a step of 10 gives -7 and clamps to 0, where a byte
        // would wrap to 249.
        const int decayed = static_cast<int>(levels(s)) - decayStep;
        levels(s) = static_cast<std::uint8_t>(decayed < 0 ? 0 : (decayed > 255 ? 255 : decayed));
      });
  for (int pass = 0; pass < passes; ++pass) {
    Kokkos::parallel_for(
        "gralon::dem::grounded_sweep", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(int m) {
          const ManifoldC& mf = manifolds(m);
          if (mf.count < 1) return;
          const int a = map(mf.bodyA);
          if (mf.bodyB < 0) {
            // A plain store is enough because 255 is the highest level, so no concurrent raise can
            // exceed or undo it.
            Kokkos::atomic_store(&levels(a), kGroundedOnBoundary);
            return;
          }
          const int b = map(mf.bodyB);
          if (fixedEnds) {
            const auto fixed = [&](int k) { return !(fixedMass(k) > 0.f) && !(sleepers && asleep(k) != 0); };
            const bool fixedA = fixed(a), fixedB = fixed(b);
            if (fixedA != fixedB) {
              // The summed normal points from A to B: the push on the free
              // end is -n on A, +n on B; it supports when it lifts.
              const float along = mf.normalSum[0] * gravityDir[0] + mf.normalSum[1] * gravityDir[1] +
                                  mf.normalSum[2] * gravityDir[2];
              // With gravity (0, 0, -1) and a summed normal (0, 0, 1), along is -1: a fixed A
              // lifts B, while a fixed B would push A down and leave its level alone.
              if (fixedA ? along < 0.f : along > 0.f) Kokkos::atomic_store(&levels(fixedA ? b : a), kGroundedOnBoundary);
              // Leaves even without support, so the fixed end's own level is not handed on by the
              // vertical rule below.
              return;
            }
          }
          // Positions take the raw body ids, levels the mapped ones; the two indices must not be
          // swapped.
          const float pa[3] = {positions(mf.bodyA, 0), positions(mf.bodyA, 1), positions(mf.bodyA, 2)};
          const float pb[3] = {positions(mf.bodyB, 0), positions(mf.bodyB, 1), positions(mf.bodyB, 2)};
          const int order = verticalOrder(pa, pb, gravityDir);
          if (order == 0) return;
          const int upper = order > 0 ? a : b;
          const int lower = order > 0 ? b : a;
          const std::uint8_t below = Kokkos::atomic_load(&levels(lower));
          // A lower level of 255 gives 254 above it. The test also keeps out 0, whose predecessor
          // would wrap to 255 in the byte.
          if (below > 1) atomicRaise(&levels(upper), static_cast<std::uint8_t>(below - 1));
        });
  }
  space.fence("gralon::dem::grounded_sweep");
}

}  // namespace gralon::dem
