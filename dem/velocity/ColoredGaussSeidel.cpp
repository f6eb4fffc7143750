/*
 * Stops or reverses the approach of touching bodies with one impulse per manifold. One functor is
 * launched once per colour; each of its rows reads the current velocities of both ends, measures
 * their summed approach rate W and writes the change straight back. Later colours therefore build
 * on what earlier ones left, and the result depends on the colour order.
 */
#include "dem/velocity/ColoredGaussSeidel.hpp"

#include "dem/collision/NarrowPhase.hpp"
#include "dem/velocity/detail/BodyMath.hpp"

namespace gralon::dem {

namespace {

using detail::Vec3;

struct ColoredGSRow {
  View<const ManifoldC*> manifolds;
  View<const int*> colours;
  View<const float*> invMass;
  View<const float* [3]> invInertia;
  View<const float* [4]> quat;
  V3 vel;
  V3 angVel;
  View<const int*> map;
  SlotOverride override;
  View<float> residual;
  float growthRate;
  float restitution;
  float restThreshold;
  int colour;

  KOKKOS_INLINE_FUNCTION void operator()(const std::int64_t i) const {
    if (colours(i) != colour) return;
    const ManifoldC& m = manifolds(i);
    const int slotA = resolveEndA(override, static_cast<int>(i), map(m.bodyA));
    const bool particleB = m.bodyB >= 0;
    const float inv = 1.f / static_cast<float>(m.count);
    const detail::RowBody A = detail::loadRowBody(slotA, invMass, invInertia, quat, vel, angVel);
    const detail::RowBody B = particleB ? detail::loadRowBody(resolveEndB(override, static_cast<int>(i), map(m.bodyB)),
                                                              invMass, invInertia, quat, vel, angVel)
                                        : detail::boundaryRowBody(m.wallVelSum, inv);

    // Three contacts without a material value sum to -3, so the mean is -1 and the default
    // applies; the negated test sends NaN there too.
    float e = m.restitutionSum * inv;
    if (!(e >= 0.f)) e = restitution;  // contacts without a material value carry -1
    // This sum is not a unit vector: W scales with its length and K with the length squared, so
    // the factors cancel in n * delta.
    const Vec3 n = detail::vec3(m.normalSum);
    const float nLen = detail::length3(n);
    if (nLen < 1e-9f) return;

    const Vec3 armA = detail::scaled3(detail::vec3(m.armASum), inv);
    const Vec3 lever = particleB ? detail::sub3(armA, detail::scaled3(detail::vec3(m.armBSum), inv)) : armA;
    const float dn = detail::dot3(lever, n);
    const Vec3 JA = detail::vec3(m.angASum);
    const Vec3 JB = detail::vec3(m.angBSum);
    // Positive while the ends close in; growth adds growthRate times the lever along n.
    const float W =
        detail::dot3(A.v, n) + detail::dot3(A.w, JA) - detail::dot3(B.v, n) + detail::dot3(B.w, JB) + growthRate * dn;
    // Only approaching rows act.
    if (!(W >= 0.f)) return;

    const float n2 = nLen * nLen;
    const float KA = angularEffectiveMass(JA, A.invI, A.q) + A.invMass * n2;
    const float KB = particleB ? angularEffectiveMass(JB, B.invI, B.q) + B.invMass * n2 : 0.f;
    const float K = KA + KB;
    if (K <= 0.f) return;

    // Atomic because the rows of a pass run in parallel and share this one value.
    detail::atomicMaxFloat(&residual(), Kokkos::fabs(W) / nLen);
    // With nLen 2, K 4, e 0.5 and threshold 0.1, W = 0.1 lies below 0.2 and delta = -0.025 brings
    // it to 0, while W = 1 gives delta = -0.375 and leaves -0.5.
    const float delta = Kokkos::fabs(W) < restThreshold * nLen ? -W / K : -(1.f + e) * W / K;

    detail::addRow3(vel, A.slot, detail::scaled3(n, A.invMass * delta));
    detail::addRow3(angVel, A.slot, detail::angularResponse(detail::scaled3(JA, delta), A.invI, A.q));
    if (particleB) {
      detail::addRow3(vel, B.slot, detail::scaled3(n, -B.invMass * delta));
      // JB enters W with a plus sign, unlike B's linear part, so the turn takes +delta.
      detail::addRow3(angVel, B.slot, detail::angularResponse(detail::scaled3(JB, delta), B.invI, B.q));
    }
  }
};

}  // namespace

void solveVelocityColoredGSKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> colours, int nColors,
                                  View<const float*> invMass, View<const float* [3]> invInertia,
                                  View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> map,
                                  float growthRate, float restitution, float restThreshold, View<float> residual,
                                  View<const std::uint8_t*> /*gateEligible*/, View<const float* [3]> /*gatePositions*/,
                                  F3 /*gravityDir*/, View<const std::uint8_t*> /*groundedLevel*/, SlotOverride override,
                                  XGateSpec /*gate*/) {
  ColoredGSRow row{manifolds, colours,  invMass,  invInertia, quat,        vel,           angVel,
                   map,       override, residual, growthRate, restitution, restThreshold, 0};
  // The colouring gives no two manifolds of one colour a common slot, so the
  // rows of a pass update velocities with plain stores.
  for (int k = 0; k < nColors; ++k) {
    // Kokkos copies the functor at each launch, so changing the colour here does not disturb a
    // pass already started.
    row.colour = k;
    Kokkos::parallel_for("gralon::dem::solve_velocity_gs", rangeOf(n), row);
  }
  ExecSpace().fence();
}

}  // namespace gralon::dem
