#include "dem/step/CorrectionVelocity.hpp"

#include "dem/step/ContactGap.hpp"

#include <cmath>

namespace gralon::dem {

void absorbCorrectedApproachKokkos(View<const ContactC*> contacts, int nContacts, View<const float*> multipliers,
                                   View<const int*> realIndices, View<const float*> invMass,
                                   View<const float* [3]> posPred, View<const float* [4]> quatPred,
                                   View<const float* [4]> quat, V3 vel, V3 deltaVel, int nOwned, float dt,
                                   Vi shares, ContactPointRule rule) {
  if (nContacts <= 0 || nOwned <= 0 || !(dt > 0.f) || !std::isfinite(dt)) return;
  const float invDt = 1.f / dt;
  // Pushed contact c: its bodies (false when it cannot act) and, when asked
  // for, its current normal and the approach along it (0 when separating).
  const auto pushed = KOKKOS_LAMBDA(int c, int& a, int& b, F3* n, float* approach) -> bool {
    if (!(multipliers(c) > 0.f)) return false;
    const ContactC& ct = contacts(c);
    a = realIndices(ct.bodyA);
    b = ct.bodyB >= 0 ? realIndices(ct.bodyB) : -1;
    if (a == b) return false;
    if (!(invMass(a) + (b >= 0 ? invMass(b) : 0.f) > 0.f)) return false;
    if (n == nullptr) return true;
    *n = contactGapAtPrediction(ct, ct.bodyA, ct.bodyB, posPred, quatPred, quat, rule).normal;
    float rel = 0.f;  // normal rate of A away from B
    for (int d = 0; d < 3; ++d) rel += (vel(a, d) - (b >= 0 ? vel(b, d) : ct.wallVelocity[d])) * (*n)[d];
    *approach = rel < 0.f ? rel : 0.f;
    return true;
  };
  // All contacts read the same velocities, so a body pressed from several
  // sides would take out its approach once per contact and leave faster than
  // it came (a bed then churns and never rests). Each contact acts on an equal
  // share of its bodies' masses instead, one share per pushed contact.
  deepCopyOn(Kokkos::subview(shares, std::make_pair(0, nOwned)), 0);
  Kokkos::parallel_for(
      "gralon::dem::absorb_count", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        int a = -1, b = -1;
        if (!pushed(c, a, b, nullptr, nullptr)) return;
        Kokkos::atomic_inc(&shares(a));
        if (b >= 0) Kokkos::atomic_inc(&shares(b));
      });
  Kokkos::parallel_for(
      "gralon::dem::absorb_approach", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        int a = -1, b = -1;
        F3 n{0.f, 0.f, 0.f};
        float rel = 0.f;
        if (!pushed(c, a, b, &n, &rel) || !(rel < 0.f)) return;
        const float lambda = multipliers(c);
        const float wA = invMass(a);
        const float wB = b >= 0 ? invMass(b) : 0.f;
        const float sum = static_cast<float>(shares(a)) * wA + (b >= 0 ? static_cast<float>(shares(b)) * wB : 0.f);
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
