#include "dem/velocity/PgsWarmStart.hpp"

#include "dem/collision/WarmStart.hpp"
#include "dem/velocity/PgsMath.hpp"
#include "dem/velocity/PgsRow.hpp"

namespace gralon::dem {

namespace {

KOKKOS_INLINE_FUNCTION bool skipManifold(const ManifoldC& mf, const View<const int*>& slotMap, bool dedupe) {
  return mf.count < 1 || (dedupe && isPeriodicDuplicate(mf, slotMap));
}

KOKKOS_INLINE_FUNCTION void atomicAdd3(const V3& v, int slot, const F3& x) {
  for (int k = 0; k < 3; ++k) Kokkos::atomic_add(&v(slot, k), x[k]);
}

}  // namespace

void computeVn0Kokkos(View<const ManifoldC*> manifolds, int n, View<const float* [3]> vel,
                      View<const float* [3]> angVel, View<const int*> slotMap, float growthRate, Vf vn0, V3 vt0,
                      bool dedupe) {
  using namespace pgs;
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::pgs_vn0", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(const int m) {
        const ManifoldC& mf = manifolds(m);
        if (skipManifold(mf, slotMap, dedupe)) return;
        const float inv = 1.f / static_cast<float>(mf.count);
        const ManifoldArms arms = manifoldArms(mf, inv);
        const int a = slotMap(mf.bodyA);
        const F3 vA = row3(vel, a), wA = row3(angVel, a);
        F3 vB, wB{0.f, 0.f, 0.f};
        if (mf.bodyB >= 0) {
          const int b = slotMap(mf.bodyB);
          vB = row3(vel, b);
          wB = row3(angVel, b);
        } else {
          vB = scaled(load3(mf.wallVelSum), inv);
        }
        const F3 nSum = load3(mf.normalSum);
        vn0(m) = growthRate * dot(arms.lever, nSum) + dot(nSum, vA) + dot(load3(mf.angASum), wA) - dot(nSum, vB) +
                 dot(load3(mf.angBSum), wB);

        const float nLen = Kokkos::sqrt(dot(nSum, nSum));
        F3 tangential{0.f, 0.f, 0.f};
        if (nLen > 1e-9f) {
          const F3 nHat = scaled(nSum, 1.f / nLen);
          const F3 rel = minus(plus(vA, cross(wA, arms.armA)), plus(vB, cross(wB, arms.armB)));
          tangential = withoutAlong(rel, nHat);
        }
        for (int k = 0; k < 3; ++k) vt0(m, k) = tangential[k];
      });
  space.fence("gralon::dem::pgs_vn0");
}

void warmStartApplyKokkos(View<const ManifoldC*> manifolds, int n, Vf lambdaAcc, V3 lambdaT,
                          View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> slotMap,
                          View<const float*> invMass, View<const float* [3]> invInertia, bool dedupe,
                          View<const std::uint8_t*> asleep) {
  using namespace pgs;
  ExecSpace space;
  const bool masked = asleep.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::pgs_warm_apply", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(const int m) {
        if (masked && asleep(m) != 0) return;
        const float lambda = lambdaAcc(m);
        F3 t = row3(lambdaT, m);
        const bool noFriction = t[0] == 0.f && t[1] == 0.f && t[2] == 0.f;
        if (lambda == 0.f && noFriction) return;
        const ManifoldC& mf = manifolds(m);
        if (skipManifold(mf, slotMap, dedupe)) return;

        const float inv = 1.f / static_cast<float>(mf.count);
        const ManifoldArms arms = manifoldArms(mf, inv);
        const F3 nSum = load3(mf.normalSum);
        const float applied = -orientationSign(arms.lever, nSum) * lambda;
        const F3 p = scaled(nSum, applied);

        const bool pairB = mf.bodyB >= 0;
        const int a = slotMap(mf.bodyA);
        const int b = pairB ? slotMap(mf.bodyB) : -1;
        const float mA = invMass(a);
        const F4 qA = row4(quat, a);
        const F3 iA = row3(invInertia, a);
        float mB = 0.f;
        F4 qB{0.f, 0.f, 0.f, 1.f};
        F3 iB{0.f, 0.f, 0.f};
        if (pairB) {
          mB = invMass(b);
          qB = row4(quat, b);
          iB = row3(invInertia, b);
        }
        // Where the lever dwarfs the masses, the load applied at the mean
        // point without the couple that held it last substep (the patch's
        // state is not carried) spins a heavy grain with the inertia of a
        // light one by thousands of rad/s, and a light grain meeting it
        // before its own row takes the spin back is thrown. Its row's block
        // step solves the load afresh.
        if (leverDominates(mf, Kokkos::sqrt(dot(nSum, nSum)), mA, iA, pairB, mB, iB)) {
          lambdaAcc(m) = 0.f;
          for (int k = 0; k < 3; ++k) lambdaT(m, k) = 0.f;
          return;
        }

        atomicAdd3(vel, a, scaled(p, mA));
        atomicAdd3(angVel, a, invInertiaWorld(qA, iA, scaled(load3(mf.angASum), applied)));
        if (pairB) {
          atomicAdd3(vel, b, scaled(p, -mB));
          atomicAdd3(angVel, b, invInertiaWorld(qB, iB, scaled(load3(mf.angBSum), applied)));
        }
        if (noFriction) return;

        const float nLen = Kokkos::sqrt(dot(nSum, nSum));
        if (nLen > 1e-9f) t = withoutAlong(t, scaled(nSum, 1.f / nLen));
        for (int k = 0; k < 3; ++k) lambdaT(m, k) = t[k];
        atomicAdd3(vel, a, scaled(t, mA));
        atomicAdd3(angVel, a, invInertiaWorld(qA, iA, cross(arms.armA, t)));
        if (pairB) {
          atomicAdd3(vel, b, scaled(t, -mB));
          atomicAdd3(angVel, b, invInertiaWorld(qB, iB, cross(arms.armB, scaled(t, -1.f))));
        }
      });
  space.fence("gralon::dem::pgs_warm_apply");
}

}  // namespace gralon::dem
