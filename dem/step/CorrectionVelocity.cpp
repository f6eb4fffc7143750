#include "dem/step/CorrectionVelocity.hpp"

#include "dem/step/ContactGap.hpp"

#include <cmath>

namespace gralon::dem {

void absorbCorrectedApproachKokkos(View<const ContactC*> contacts, int nContacts, View<const float*> multipliers,
                                   View<const int*> realIndices, View<const float*> invMass,
                                   View<const float* [3]> posPred, View<const float* [4]> quatPred,
                                   View<const float* [4]> quat, V3 vel, V3 deltaVel, int nOwned, float dt) {
  if (nContacts <= 0 || nOwned <= 0 || !(dt > 0.f) || !std::isfinite(dt)) return;
  const float invDt = 1.f / dt;
  Kokkos::parallel_for(
      "gralon::dem::absorb_approach", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        const float lambda = multipliers(c);
        if (!(lambda > 0.f)) return;
        const ContactC& ct = contacts(c);
        const int a = realIndices(ct.bodyA);
        const int b = ct.bodyB >= 0 ? realIndices(ct.bodyB) : -1;
        if (a == b) return;
        const float wA = invMass(a);
        const float wB = b >= 0 ? invMass(b) : 0.f;
        const float sum = wA + wB;
        if (!(sum > 0.f)) return;
        const F3 n = contactGapAtPrediction(ct, ct.bodyA, ct.bodyB, posPred, quatPred, quat).normal;
        float rel = 0.f;  // normal rate of A away from B
        for (int d = 0; d < 3; ++d) rel += (vel(a, d) - (b >= 0 ? vel(b, d) : ct.wallVelocity[d])) * n[d];
        if (!(rel < 0.f)) return;
        const float cap = lambda * invDt;
        const float impulse = -rel / sum < cap ? -rel / sum : cap;
        for (int d = 0; d < 3; ++d) {
          Kokkos::atomic_add(&deltaVel(a, d), wA * impulse * n[d]);
          if (b >= 0) Kokkos::atomic_add(&deltaVel(b, d), -wB * impulse * n[d]);
        }
      });
  Kokkos::parallel_for(
      "gralon::dem::absorb_apply", rangeOf(nOwned), KOKKOS_LAMBDA(int i) {
        for (int d = 0; d < 3; ++d) {
          vel(i, d) += deltaVel(i, d);
          deltaVel(i, d) = 0.f;
        }
      });
}

}  // namespace gralon::dem
