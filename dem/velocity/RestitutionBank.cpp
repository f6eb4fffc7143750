/*
 * Tracks, per manifold, the separation impulse a bouncing pair is still owed. Each row first
 * refreshes its decayed peak approach speed from vn0, and that peak decides whether the pair still
 * bounces or is cleared as resting. For a bouncing pair the velocities then tell how much
 * separation it already has, and the bank takes in the balance. A row writes only its own bank and
 * peak, so the launch needs no atomics.
 */
#include "dem/velocity/RestitutionBank.hpp"

#include "dem/velocity/detail/BodyMath.hpp"

#include <cstdint>

namespace gralon::dem {

namespace {
constexpr float kPeakDecay = 0.99609375f;  // 255/256 per substep
}

void updateRestitutionBankKokkos(View<const ManifoldC*> manifolds, int n, View<const float*> invMass,
                                 View<const float* [3]> invInertia, View<const float* [4]> quat,
                                 View<const float* [3]> vel, View<const float* [3]> angVel, View<const int*> map,
                                 float growthRate, float restitution, float restingFloor, View<const float*> vn0,
                                 View<const float*> lambdaAcc, View<const float*> restRel, Vf restBank, Vf restVPeak,
                                 bool dedupe) {
  using detail::Vec3;
  Kokkos::parallel_for(
      "gralon::dem::rest_bank_update", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t m) {
        const ManifoldC& mf = manifolds(m);
        if (mf.count <= 0) return;
        const int a = map(mf.bodyA);
        const bool particleB = mf.bodyB >= 0;
        const int b = particleB ? map(mf.bodyB) : -1;
        if (particleB && dedupe && a > b) return;
        const Vec3 nv = detail::vec3(mf.normalSum);
        const float nLen = detail::length3(nv);
        if (nLen < 1e-9f) return;

        const float inv = 1.f / static_cast<float>(mf.count);
        const detail::RowBody A = detail::loadRowBody(a, invMass, invInertia, quat, vel, angVel);
        const detail::RowBody B = particleB ? detail::loadRowBody(b, invMass, invInertia, quat, vel, angVel)
                                            : detail::boundaryRowBody(mf.wallVelSum, inv);
        const Vec3 armA = detail::scaled3(detail::vec3(mf.armASum), inv);
        const Vec3 lever = particleB ? detail::sub3(armA, detail::scaled3(detail::vec3(mf.armBSum), inv)) : armA;
        const float dn = detail::dot3(nv, lever);

        const Vec3 JA = detail::vec3(mf.angASum);
        const Vec3 JB = detail::vec3(mf.angBSum);
        const float n2 = nLen * nLen;
        const float K = angularEffectiveMass(JA, A.invI, A.q) + n2 * A.invMass + n2 * B.invMass +
                        angularEffectiveMass(JB, B.invI, B.q);
        // K divides below; it is zero when neither side can move.
        if (K <= 0.f) return;

        float e = inv * mf.restitutionSum;
        if (!(e >= 0.f)) e = restitution;  // a contact's default -1 pulls the mean below 0

        float peak = kPeakDecay * restVPeak(m);
        const float approach = vn0(m);
        // vn0 grows with the summed normal, so the floor is scaled alike: four aligned unit
        // normals closing at 0.5 give vn0 = 2 and nLen = 4, a speed of 0.5.
        if (approach > restingFloor * nLen) {
          const float speed = approach / nLen;
          if (speed > peak) peak = speed;
        }
        // Negated so that a NaN peak also clears the row.
        if (!(peak > restingFloor)) {
          restBank(m) = 0.f;
          restVPeak(m) = 0.f;
          return;
        }

        const float W = detail::dot3(A.v, nv) + detail::dot3(A.w, JA) - detail::dot3(B.v, nv) + detail::dot3(B.w, JB) +
                        growthRate * dn;
        const float q = Kokkos::fmax(-W, 0.f) / K * nLen;  // separation the pair already has
        const float X = Kokkos::fmax(Kokkos::fmax(lambdaAcc(m), 0.f) * nLen - q, 0.f);
        // With an empty bank, e = 0.5, nLen = 1, K = 2, W = -1, lambda = 2 and restRel = 0: q =
        // 0.5, X = 1.5, and the bank becomes 0.75 - 0.5 = 0.25.
        restBank(m) = Kokkos::fmax(restBank(m) + ((e * X - q) - nLen * Kokkos::fmax(restRel(m), 0.f)), 0.f);
        restVPeak(m) = peak;
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
