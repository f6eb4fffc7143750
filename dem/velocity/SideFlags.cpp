#include "dem/velocity/SideFlags.hpp"

#include "dem/coloring/HeightLevels.hpp"

namespace gralon::dem {

void computeSideFlagsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map,
                            View<const std::uint8_t*> eligible, View<const std::uint8_t*> groundedLevel,
                            View<const float* [3]> positions, View<const float* [3]> velocities, F3 gravityDir,
                            float riseLimit, Vu8 sideFlags, View<const float*> vn0, float restLimit,
                            bool skipReversed) {
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::pgs_side_flags", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(int m) {
        sideFlags(m) = kSideNoHold;
        const ManifoldC& mf = manifolds(m);
        // A NaN rate is not above the limit and so does not stop the row.
        if (mf.count <= 0 || mf.bodyB < 0 || eligible(m) == 0 || Kokkos::fabs(vn0(m)) > restLimit) return;
        const int sA = map(mf.bodyA);
        const int sB = map(mf.bodyB);
        if (skipReversed && sA > sB) return;

        const float pa[3] = {positions(mf.bodyA, 0), positions(mf.bodyA, 1), positions(mf.bodyA, 2)};
        const float pb[3] = {positions(mf.bodyB, 0), positions(mf.bodyB, 1), positions(mf.bodyB, 2)};
        const int order = verticalOrder(pa, pb, gravityDir);
        if (order == 0) return;
        const int lower = order > 0 ? sB : sA;
        const float rising = -(velocities(lower, 0) * gravityDir[0] + velocities(lower, 1) * gravityDir[1] +
                               velocities(lower, 2) * gravityDir[2]);
        // A NaN speed fails the test and leaves no hold.
        if (rising <= riseLimit && groundedLevel(lower) != 0) sideFlags(m) = order > 0 ? kSideHoldB : kSideHoldA;
      });
  space.fence("gralon::dem::pgs_side_flags");
}

}  // namespace gralon::dem
