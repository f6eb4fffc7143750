/*
 * Works row by row on the manifold list in two blocking launches, each writing only to its own
 * row, so no atomics are needed. The first launch leaves one flag byte per row, and the second
 * reads those bytes to pick its rows. The second is called twice around the held sweeps, first to
 * save a row's multipliers and patch hold, then to put the hold back and cap the gain. The flags
 * and the kept arrays must stay unchanged between those two calls.
 */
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
        // Clearing first means each early return below leaves the row unheld, whatever an earlier
        // call wrote.
        sideFlags(m) = kSideNoHold;
        const ManifoldC& mf = manifolds(m);
        // A NaN rate is not above the limit and so does not stop the row.
        if (mf.count <= 0 || mf.bodyB < 0 || eligible(m) == 0 || Kokkos::fabs(vn0(m)) > restLimit) return;
        // Slots index velocities and grounded levels; positions are read by raw body index.
        const int sA = map(mf.bodyA);
        const int sB = map(mf.bodyB);
        if (skipReversed && sA > sB) return;

        const float pa[3] = {positions(mf.bodyA, 0), positions(mf.bodyA, 1), positions(mf.bodyA, 2)};
        const float pb[3] = {positions(mf.bodyB, 0), positions(mf.bodyB, 1), positions(mf.bodyB, 2)};
        const int order = verticalOrder(pa, pb, gravityDir);
        if (order == 0) return;
        const int lower = order > 0 ? sB : sA;
        // With gravityDir (0, 0, -1) and velocity (0, 0, 0.2), rising is 0.2; a falling body gives
        // a negative value and passes a limit of zero.
        const float rising = -(velocities(lower, 0) * gravityDir[0] + velocities(lower, 1) * gravityDir[1] +
                               velocities(lower, 2) * gravityDir[2]);
        // A NaN speed fails the test and leaves no hold.
        if (rising <= riseLimit && groundedLevel(lower) != 0) sideFlags(m) = order > 0 ? kSideHoldB : kSideHoldA;
      });
  space.fence("gralon::dem::pgs_side_flags");
}

void keepHeldMultipliersKokkos(View<ManifoldC*> manifolds, View<const std::uint8_t*> sideFlags, int n,
                               View<const int*> map, View<const float*> invMass, float restLimit, Vf lambdaAcc,
                               V3 lambdaT, Vf keptLambda, V3 keptLambdaT, View<float* [kPatchHoldFloats]> keptHold,
                               bool restore) {
  ExecSpace space;
  Kokkos::parallel_for(
      restore ? "gralon::dem::held_multipliers_restore" : "gralon::dem::held_multipliers_keep",
      rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(int m) {
        const std::uint8_t side = sideFlags(m);
        if (side == kSideNoHold) return;
        ManifoldC& mf = manifolds(m);
        if (!restore) {
          keptLambda(m) = lambdaAcc(m);
          for (int k = 0; k < 3; ++k) {
            keptLambdaT(m, k) = lambdaT(m, k);
            keptHold(m, k) = mf.pressureShift[k];
            keptHold(m, 3 + k) = mf.couple[k];
          }
          keptHold(m, 6) = mf.twist;
          return;
        }
        // Flagged rows have a particle B, so both lookups have a valid index.
        const float heldInvMass = invMass(map(side == kSideHoldB ? mf.bodyB : mf.bodyA));
        const float otherInvMass = invMass(map(side == kSideHoldB ? mf.bodyA : mf.bodyB));
        // An immovable held body takes any load. Under a body of its own kind
        // it keeps all it gained: the bottom of a deep bed carries many times
        // its own weight, and its warm start needs that load.
        if (!(heldInvMass > 0.f) || !(heldInvMass > kHeavyOnHeld * otherInvMass)) return;
        // The hold goes back even when neither multiplier exceeds its cap.
        for (int k = 0; k < 3; ++k) {
          mf.pressureShift[k] = keptHold(m, k);
          mf.couple[k] = keptHold(m, 3 + k);
        }
        mf.twist = keptHold(m, 6);
        const float most = restLimit / heldInvMass;
        const float nLen = Kokkos::sqrt(mf.normalSum[0] * mf.normalSum[0] + mf.normalSum[1] * mf.normalSum[1] +
                                        mf.normalSum[2] * mf.normalSum[2]);
        const float gained = lambdaAcc(m) - keptLambda(m);
        // Only growth is cut; a loss stands. With most 0.05, nLen 2 and a multiplier going from
        // 0.1 to 0.3, the gain of 0.4 is over, so 0.125 remains.
        if (gained * nLen > most) lambdaAcc(m) = keptLambda(m) + most / nLen;
        float d[3], d2 = 0.f;
        for (int k = 0; k < 3; ++k) {
          d[k] = lambdaT(m, k) - keptLambdaT(m, k);
          d2 += d[k] * d[k];
        }
        // The tangential change is shortened without turning it: (0.3, 0.4, 0) with most 0.1 gives
        // f = 0.2 and leaves (0.06, 0.08, 0).
        if (d2 > most * most) {
          const float f = most / Kokkos::sqrt(d2);
          for (int k = 0; k < 3; ++k) lambdaT(m, k) = keptLambdaT(m, k) + f * d[k];
        }
      });
  space.fence("gralon::dem::held_multipliers");
}

}  // namespace gralon::dem
