/*
 * Runs the velocity solver's row step, pgsManifoldRow, over contact manifolds in parallel, one
 * group after another. Rows within a group run concurrently in no fixed order, while a fence
 * between groups lets each group start from the velocities the previous one left. One entry point
 * builds the sweep state from its views and walks colours; the other takes a ready sweep and walks
 * index ranges, forwards or backwards. Each call makes a single pass, so iterating to convergence
 * is up to the caller.
 */
#include "dem/velocity/PgsSweeps.hpp"

namespace gralon::dem {

bool solveVelocityPGSKokkos(View<ManifoldC*> manifolds, int nManifolds, View<const int*> colour, int nColors,
                            View<const float*> invMass, View<const float* [3]> invInertia,
                            View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> slotMap,
                            float growthRate, float restitution, float restThreshold, View<float> residual,
                            Vf lambdaAcc, View<const float*> vn0, View<const std::uint8_t*> sideFlags, V3 lambdaT,
                            float friction, View<const float* [3]> vt0, float restitutionTangent,
                            View<const float*> posImpulse, View<float> slowResidual, Vf restBank, Vf restRel,
                            View<const float*> restVPeak, Vf bodyOrphan, View<const float*> bodyOrphanVPeak,
                            View<const int*> colorPerm, const std::vector<int>* colorOffsets,
                            const FusedSweepCtx* /*fusedCtx*/, const FusedLoopSpec* fusedLoop, SlotOverride slots) {
  const PGSManifoldSweep sweep(manifolds, invMass, invInertia, quat, vel, angVel, slotMap, growthRate, restitution,
                               restThreshold, residual, slowResidual, lambdaAcc, vn0, sideFlags, lambdaT, friction,
                               vt0, restitutionTangent, posImpulse, restBank, restRel, restVPeak, bodyOrphan,
                               bodyOrphanVPeak, slots);
  // False means no row was solved; this test comes first, so it holds even with zero colours.
  if (fusedLoop != nullptr) return false;
  if (nColors <= 0) return true;

  ExecSpace space;
  if (colorOffsets != nullptr) {
    const std::vector<int>& offsets = *colorOffsets;
    for (int c = 0; c < nColors; ++c) {
      // The offsets need nColors + 1 entries, ascending. With {0, 3, 3, 7}, colour 1 is empty and
      // skipped, and colour 2 solves the manifolds at colorPerm 3 to 6.
      const int begin = offsets[c];
      const int end = offsets[c + 1];
      if (begin == end) continue;
      Kokkos::parallel_for(
          "gralon::dem::solve_velocity_pgs", rangeOn(space, begin, end, core::kHeavyItem * (end - begin)),
          KOKKOS_LAMBDA(const int i) { pgsManifoldRow(sweep, colorPerm(i)); });
      space.fence("gralon::dem::solve_velocity_pgs");
    }
    return true;
  }

  // Without buckets every colour scans all manifolds.
  const int n = nManifolds > 0 ? nManifolds : 0;
  // This costs nColors times n tests, and a manifold whose colour lies outside 0 to nColors - 1 is
  // not solved.
  for (int c = 0; c < nColors; ++c) {
    Kokkos::parallel_for(
        "gralon::dem::solve_velocity_pgs", rangeOn(space, 0, n), KOKKOS_LAMBDA(const int i) {
          if (colour(i) == c) pgsManifoldRow(sweep, i);
        });
    space.fence("gralon::dem::solve_velocity_pgs");
  }
  return true;
}

void solveVelocityPGSBucketsKokkos(const PGSManifoldSweep& sweep, View<const int*> perm,
                                   const std::vector<std::pair<int, int>>& ranges, bool descending) {
  ExecSpace space;
  const int n = static_cast<int>(ranges.size());
  for (int k = 0; k < n; ++k) {
    // With three ranges, descending visits 2, 1, 0; the order within a range stays unspecified.
    const auto& [start, end] = ranges[descending ? n - 1 - k : k];
    Kokkos::parallel_for("gralon::dem::solve_velocity_pgs",
                         rangeOn(space, start, end > start ? end : start, core::kHeavyItem * (end - start)),
                         KOKKOS_LAMBDA(const int i) { pgsManifoldRow(sweep, perm(i)); });
    // The next range reads the velocities this one wrote.
    space.fence();
  }
  ExecSpace().fence();
}

}  // namespace gralon::dem
