#include "dem/step/ClosableGap.hpp"

#include "dem/collision/NarrowPhase.hpp"
#include "dem/step/ContactGap.hpp"

#include <cfloat>
#include <climits>

namespace gralon::dem {

void measureClosableGapsKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> contactSlot,
                               View<const ManifoldC*> manifolds, int nManifolds, View<const float*> lambdaAcc,
                               View<const int*> realIndices, View<const float*> invMass,
                               View<const float* [3]> posPred, View<const float* [4]> quatPred,
                               View<const float* [4]> quat, View<const float* [3]> vel, View<const float* [3]> angVel,
                               float touchGap, float restingSpeed, float dt, Vf closable, Vf deepest,
                               ContactPointRule rule, View<const std::uint8_t*> counted,
                               View<const float*> positionInvMass) {
  if (nContacts <= 0) return;
  const float halfDt = 0.5f * dt;
  // An end the velocity rows hold fixed that the position stage moves.
  const bool split = positionInvMass.extent(0) > 0;
  const auto yielding = KOKKOS_LAMBDA(int i) -> bool {
    return split && invMass(i) == 0.f && positionInvMass(i) > 0.f;
  };
  const bool marked = counted.extent(0) > 0;
  // Contacts the row held, counted into their manifold.
  const auto held = KOKKOS_LAMBDA(const ContactC& ct, int c, int m) -> bool {
    return halfDt > 0.f && (marked ? counted(c) != 0 : ct.gap <= touchGap) && m >= 0 && m < nManifolds;
  };
  // The second scratch entry of a manifold first holds its highest gap, then
  // (as int bits) the index of the held contact that carries its pull.
  const auto carrier = KOKKOS_LAMBDA(int m) -> int* { return reinterpret_cast<int*>(&deepest(2 * m + 1)); };
  Kokkos::parallel_for(
      "gralon::dem::closable_clear", rangeOf(nManifolds), KOKKOS_LAMBDA(int m) {
        deepest(2 * m) = -FLT_MAX;
        deepest(2 * m + 1) = -FLT_MAX;
      });
  Kokkos::parallel_for(
      "gralon::dem::closable_lowest", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        const ContactC& ct = contacts(c);
        const int m = contactSlot(c);
        if (!held(ct, c, m)) return;
        const float gap = contactGapAtPrediction(ct, ct.bodyA, ct.bodyB, posPred, quatPred, quat, rule).gap;
        detail::atomicMaxFloat(&deepest(2 * m), -gap);
        detail::atomicMaxFloat(&deepest(2 * m + 1), gap);
      });
  // A translation closes a face that lies level over its support; a tilted one
  // would meet it with one edge and only feed its rocking, which the rows,
  // which can turn it, have to settle. A manifold that may close keeps its
  // lowest gap; one that may not, -1.
  Kokkos::parallel_for(
      "gralon::dem::closable_level", rangeOf(nManifolds), KOKKOS_LAMBDA(int m) {
        const float lowest = -deepest(2 * m);
        const float spread = deepest(2 * m + 1) - lowest;
        const bool level = lowest > 0.f && spread <= 0.5f * lowest;
        deepest(2 * m) = level ? lowest : -1.f;
        *carrier(m) = INT_MAX;
      });
  Kokkos::parallel_for(
      "gralon::dem::closable_carrier", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        const ContactC& ct = contacts(c);
        const int m = contactSlot(c);
        if (held(ct, c, m) && deepest(2 * m) > 0.f) Kokkos::atomic_min(carrier(m), c);
      });
  Kokkos::parallel_for(
      "gralon::dem::closable_gap", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        closable(c) = 0.f;
        const ContactC& ct = contacts(c);
        const int m = contactSlot(c);
        if (!held(ct, c, m) || *carrier(m) != c) return;
        const float lambda = lambdaAcc(m);
        const ManifoldC& mf = manifolds(m);
        const float lowest = deepest(2 * m);
        if (!(lambda > 0.f) || mf.count < 1 || !(lowest > 0.f)) return;
        // A body sliding over its support is left to the rows: its friction
        // tips it, and closing the face under it feeds that rocking.
        const float inv = 1.f / static_cast<float>(mf.count);
        const int a = realIndices(ct.bodyA);
        const int b = ct.bodyB >= 0 ? realIndices(ct.bodyB) : -1;
        // A sleeper gives way to a push but is not pulled off its supports.
        if (yielding(a) || (b >= 0 && yielding(b))) return;
        const float arm[3] = {mf.armASum[0] * inv, mf.armASum[1] * inv, mf.armASum[2] * inv};
        const float w[3] = {angVel(a, 0), angVel(a, 1), angVel(a, 2)};
        float rel[3] = {vel(a, 0) + w[1] * arm[2] - w[2] * arm[1] - mf.wallVelSum[0] * inv,
                        vel(a, 1) + w[2] * arm[0] - w[0] * arm[2] - mf.wallVelSum[1] * inv,
                        vel(a, 2) + w[0] * arm[1] - w[1] * arm[0] - mf.wallVelSum[2] * inv};
        float wSum = invMass(a);
        if (b >= 0) {
          const float armB[3] = {mf.armBSum[0] * inv, mf.armBSum[1] * inv, mf.armBSum[2] * inv};
          const float wb[3] = {angVel(b, 0), angVel(b, 1), angVel(b, 2)};
          rel[0] -= vel(b, 0) + wb[1] * armB[2] - wb[2] * armB[1];
          rel[1] -= vel(b, 1) + wb[2] * armB[0] - wb[0] * armB[2];
          rel[2] -= vel(b, 2) + wb[0] * armB[1] - wb[1] * armB[0];
          wSum += invMass(b);
        }
        const float nLen2 = mf.normalSum[0] * mf.normalSum[0] + mf.normalSum[1] * mf.normalSum[1] +
                            mf.normalSum[2] * mf.normalSum[2];
        if (!(nLen2 > 0.f)) return;
        const float along = (rel[0] * mf.normalSum[0] + rel[1] * mf.normalSum[1] + rel[2] * mf.normalSum[2]) / nLen2;
        for (int d = 0; d < 3; ++d) rel[d] -= along * mf.normalSum[d];
        if (!(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2] <= restingSpeed * restingSpeed)) return;
        const float shift = wSum * lambda * Kokkos::sqrt(nLen2) * halfDt;
        closable(c) = shift < lowest ? shift : lowest;
      });
}

}  // namespace gralon::dem
