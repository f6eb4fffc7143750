/*
 * Sums the moves that penetrating contacts ask for while the predicted positions stay fixed, then
 * applies them in a separate loop. Contact order therefore matters only through the rounding of
 * the atomic sums. The counts serve twice: as divisors in the solve and as the mark of which slots
 * the apply step must update and clear.
 */
#include "dem/step/PositionSolveJacobi.hpp"

#include "core/geom/Quat.hpp"
#include "dem/collision/NarrowPhase.hpp"

#include <cstdint>

namespace gralon::dem {

namespace {

using F4 = Kokkos::Array<float, 4>;

// Orientation change since detection, quatPred (x) conj(quat) (Hamilton
// product): contact arms and normals were stored in the world frame of the
// committed pose and turn with the body.
KOKKOS_INLINE_FUNCTION F4 orientationChange(const View<const float* [4]>& quatPred,
                                            const View<const float* [4]>& quat, int i) {
  // Negating the vector part inverts a quaternion only if it has unit length. An unturned body
  // gives (0, 0, 0, 1).
  const float px = quatPred(i, 0), py = quatPred(i, 1), pz = quatPred(i, 2), pw = quatPred(i, 3);
  const float qx = -quat(i, 0), qy = -quat(i, 1), qz = -quat(i, 2), qw = quat(i, 3);
  return {pw * qx + qw * px + (py * qz - pz * qy), pw * qy + qw * py + (pz * qx - px * qz),
          pw * qz + qw * pz + (px * qy - py * qx), pw * qw - (px * qx + py * qy + pz * qz)};
}

}  // namespace

void countPositionJacobiKokkos(View<const ContactC*> contacts, int n, Vi counts) {
  Kokkos::parallel_for(
      "gralon::dem::count_position_jacobi", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        const ContactC& c = contacts(i);
        // Atomic because contacts share bodies. Counts are added to what is there, so leftovers
        // from an earlier pass would weaken the corrections.
        Kokkos::atomic_inc(&counts(c.bodyA));
        if (c.bodyB >= 0) Kokkos::atomic_inc(&counts(c.bodyB));
      });
  ExecSpace().fence();
}

void solvePositionKokkos(View<const ContactC*> contacts, int n, View<const float*> invMass,
                         View<const float* [3]> posPred, View<const float* [4]> quatPred,
                         View<const float* [4]> quat, V3 deltaPos, View<const int*> counts,
                         View<float> maxOverlap, Vf multipliers, ContactPointRule rule) {
  // A multipliers view shorter than n switches recording off without an error.
  const bool record = multipliers.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0) && n > 0;
  Kokkos::parallel_for(
      "gralon::dem::solve_position", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        const ContactC& ct = contacts(i);
        const int a = ct.bodyA;
        const int b = ct.bodyB;
        const bool pair = b >= 0;
        const float wA = invMass(a);
        const float wB = pair ? invMass(b) : 0.f;

        const F4 dqA = orientationChange(quatPred, quat, a);
        const F4 dqB = pair ? orientationChange(quatPred, quat, b) : dqA;
        const TurnedContact turned = turnContact(ct, pair, dqA, dqB, rule);
        const F3& rA = turned.armA;
        const F3& nn = turned.normal;
        const float c = separationAlong(posPred, a, pair ? b : -1, rA, turned.armB, nn);

        if (c >= 0.f) return;
        // With both ends counted at least once, den is no smaller than this sum, so the test also
        // keeps the division below away from zero.
        if (wA + wB < 1e-6f) return;
        float den = static_cast<float>(counts(a)) * wA;
        if (pair) den += static_cast<float>(counts(b)) * wB;
        // With both inverse masses 1, counts 2 and 1 and a gap of -0.03, den is 3 and t is 0.01:
        // each body moves 0.01 and 0.01 of overlap remains. A lone boundary contact closes fully.
        const float t = -c / den;
        for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&deltaPos(a, d), wA * t * nn[d]);
        if (pair)
          for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&deltaPos(b, d), -wB * t * nn[d]);
        detail::atomicMaxFloat(&maxOverlap(), -c);
        // No atomic is needed, as row i belongs to this work item alone; the sum runs on over
        // passes.
        if (record) multipliers(i) += t;
      });
  ExecSpace().fence();
}

void applyUpdatesKokkos(int n, V3 posPred, V3 velPred, V3 deltaPos, V3 deltaVel, Vi counts) {
  Kokkos::parallel_for(
      "gralon::dem::apply_updates", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        if (counts(i) <= 0) return;
        for (int d = 0; d < 3; ++d) {
          posPred(i, d) += deltaPos(i, d);
          // The position solve never writes deltaVel, so it must be zero beforehand or a position
          // pass would change velocities.
          velPred(i, d) += deltaVel(i, d);
          deltaPos(i, d) = 0.f;
          deltaVel(i, d) = 0.f;
        }
        counts(i) = 0;
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
