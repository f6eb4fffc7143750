#include "dem/step/CorrectionVelocity.hpp"

#include "dem/collision/WarmStart.hpp"
#include "dem/step/ContactGap.hpp"

#include <cmath>

namespace gralon::dem {

namespace {

// The manifold that acts for the periodic duplicate d: the same two bodies
// seen from the other side, (B, an image of A). Real slots come before images,
// so it lies in the run of manifolds whose body A is B's slot.
KOKKOS_INLINE_FUNCTION int periodicTwin(const View<const ManifoldC*>& manifolds, int nManifolds, int d,
                                        const View<const int*>& realIndices) {
  const int a = realIndices(manifolds(d).bodyA);
  const int b = realIndices(manifolds(d).bodyB);
  int lo = 0, hi = nManifolds;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (manifolds(mid).bodyA < b)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (int m = lo; m < nManifolds && manifolds(m).bodyA == b; ++m)
    if (manifolds(m).bodyB >= 0 && realIndices(manifolds(m).bodyB) == a) return m;
  return -1;
}

// Manifold of contact c when c was pushed and its pair acts here, else -1.
KOKKOS_INLINE_FUNCTION int actingManifold(int c, const View<const float*>& multipliers,
                                          const View<const int*>& contactSlot,
                                          const View<const ManifoldC*>& manifolds, int nManifolds,
                                          const View<const int*>& realIndices) {
  if (!(multipliers(c) > 0.f)) return -1;
  const int m = contactSlot(c);
  if (m < 0 || m >= nManifolds || isPeriodicDuplicate(manifolds(m), realIndices)) return -1;
  return m;
}

}  // namespace

void absorbCorrectedApproachKokkos(View<const ContactC*> contacts, int nContacts, View<const float*> multipliers,
                                   View<const int*> contactSlot, View<const ManifoldC*> manifolds, int nManifolds,
                                   View<const int*> realIndices, View<const float*> invMass,
                                   View<const float* [3]> posPred, View<const float* [4]> quatPred,
                                   View<const float* [4]> quat, V3 vel, V3 deltaVel, V3 pairPush, int nOwned,
                                   float dt) {
  if (nContacts <= 0 || nManifolds <= 0 || nOwned <= 0 || !(dt > 0.f) || !std::isfinite(dt)) return;
  const float invDt = 1.f / dt;
  Kokkos::deep_copy(Kokkos::subview(pairPush, Kokkos::make_pair(0, 2 * nManifolds), Kokkos::ALL), 0.f);
  // Rows [0, n): the acting copy's pushes; rows [n, 2n): the pushes of its
  // periodic duplicate, which count in the pair's cap.
  Kokkos::parallel_for(
      "gralon::dem::absorb_pair_push", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        if (!(multipliers(c) > 0.f)) return;
        const int slot = contactSlot(c);
        if (slot < 0 || slot >= nManifolds) return;
        int m = slot;
        if (isPeriodicDuplicate(manifolds(slot), realIndices)) {
          m = periodicTwin(manifolds, nManifolds, slot, realIndices);
          if (m < 0) return;
          m += nManifolds;
        }
        const ContactC& ct = contacts(c);
        const F3 n = contactGapAtPrediction(ct, ct.bodyA, ct.bodyB, posPred, quatPred, quat).normal;
        // Normals of one pair point the same way once turned from A's view.
        const float side = ct.bodyB >= 0 && realIndices(ct.bodyB) < realIndices(ct.bodyA) ? -1.f : 1.f;
        for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&pairPush(m, d), side * multipliers(c) * n[d]);
      });
  Kokkos::parallel_for(
      "gralon::dem::absorb_approach", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        const int m = actingManifold(c, multipliers, contactSlot, manifolds, nManifolds, realIndices);
        if (m < 0) return;
        const float lambda = multipliers(c);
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
        // The pair's pushes along this normal, this one's included.
        const float side = b >= 0 && b < a ? -1.f : 1.f;
        float along = 0.f, twin = 0.f;
        for (int d = 0; d < 3; ++d) {
          along += side * pairPush(m, d) * n[d];
          twin += side * pairPush(m + nManifolds, d) * n[d];
        }
        if (!(along > lambda)) along = lambda;
        // The pair's impulse along n is capped by its pushes together, both
        // periodic copies included; this point gives its share of it.
        const float cap = (twin > 0.f ? along + twin : along) * invDt;
        const float impulse = lambda / along * (-rel / sum < cap ? -rel / sum : cap);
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
