#include "dem/step/CorrectionVelocity.hpp"

#include "dem/step/ContactGap.hpp"
#include "dem/velocity/PgsMath.hpp"

#include <cmath>

namespace gralon::dem {

namespace {

// The two ends of a unit: the slots of its lead contact and their bodies
// (b < 0: the boundary).
struct UnitEnds {
  int slotA = 0;
  int slotB = -1;
  int a = -1;
  int b = -1;
};

}  // namespace

void absorbCorrectedApproachKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                                   View<const float*> multipliers, View<const int*> realIndices,
                                   View<const float*> invMass, View<const float* [3]> invInertia,
                                   View<const float* [3]> posPred, View<const float* [4]> quatPred,
                                   View<const float* [4]> quat, V3 vel, V3 angVel, V3 deltaVel, V3 deltaAngVel,
                                   int nOwned, float dt, float touchGap, Vi shares,
                                   ContactPointRule rule, float capScale) {
  if (nUnits <= 0 || nOwned <= 0 || !(dt > 0.f) || !std::isfinite(dt)) return;
  const float invDt = capScale / dt;
  // The ends of unit u when one of its contacts pushed and it can act (a body
  // meeting its own image, or two immovable ones, cannot).
  const auto pushedUnit = KOKKOS_LAMBDA(int u, UnitEnds& e) -> bool {
    const ContactC& lead = contacts(posUnitLead(units, u));
    e.slotA = lead.bodyA;
    e.slotB = lead.bodyB;
    e.a = realIndices(lead.bodyA);
    e.b = lead.bodyB >= 0 ? realIndices(lead.bodyB) : -1;
    if (e.a == e.b) return false;
    if (!(invMass(e.a) + (e.b >= 0 ? invMass(e.b) : 0.f) > 0.f)) return false;
    for (int j = posUnitBegin(units, u); j < posUnitEnd(units, u); ++j)
      if (multipliers(posUnitMember(units, j)) > 0.f) return true;
    return false;
  };
  // All units read the same velocities, so a body pressed from several sides
  // would take out its approach once per pair and leave faster than it came
  // (a bed then churns and never rests). Each pair acts on an equal share of
  // its bodies' masses and inertias instead, one share per pushed pair.
  deepCopyOn(Kokkos::subview(shares, std::make_pair(0, nOwned)), 0);
  Kokkos::parallel_for(
      "gralon::dem::absorb_count", rangeOf(nUnits), KOKKOS_LAMBDA(int u) {
        UnitEnds e;
        if (!pushedUnit(u, e)) return;
        Kokkos::atomic_inc(&shares(e.a));
        if (e.b >= 0) Kokkos::atomic_inc(&shares(e.b));
      });
  // The touching points of a pair take one impulse magnitude each, along
  // their own normals and at their own points, as a velocity row over a
  // manifold does: the pair's summed normal rate there goes to zero, the
  // bodies turn as the mean point's lever makes them, and the pair keeps its
  // linear and angular momentum. An impulse through the centres alone would
  // stop a pair whose normal misses the centre line (faces of cubes, rings)
  // without the turn it gives. The points the position solve left touching
  // count with the pushed ones: of a face landing flat the first corner a
  // sweep reaches often lifts the face alone, and its point alone would tip
  // the body.
  Kokkos::parallel_for(
      "gralon::dem::absorb_approach", rangeOf(nUnits), KOKKOS_LAMBDA(int u) {
        UnitEnds e;
        if (!pushedUnit(u, e)) return;
        const bool pair = e.b >= 0;
        const float wA = invMass(e.a);
        const float wB = pair ? invMass(e.b) : 0.f;
        F3 vA = pgs::row3(vel, e.a), omegaA = pgs::row3(angVel, e.a);
        F3 vB{0.f, 0.f, 0.f}, omegaB{0.f, 0.f, 0.f};
        if (pair) {
          vB = pgs::row3(vel, e.b);
          omegaB = pgs::row3(angVel, e.b);
        }
        F3 normalSum{0.f, 0.f, 0.f}, angA{0.f, 0.f, 0.f}, angB{0.f, 0.f, 0.f};
        float rate = 0.f, cap = 0.f;
        float centreRate = 0.f;  // the same with each body's centre moving for its points
        F3 armSumA{0.f, 0.f, 0.f}, armSumB{0.f, 0.f, 0.f};
        int points = 0;
        // Sweeps that end with a pair pressed between its neighbours can leave
        // a face that was pushed level standing a little off its support, and
        // then only the corner the first sweep reached holds a multiplier.
        // The points level with the pushed ones count with them, as the
        // points left touching do, so the face stops flat instead of being
        // spun about that corner.
        float level = touchGap;
        for (int j = posUnitBegin(units, u); j < posUnitEnd(units, u); ++j) {
          const int c = posUnitMember(units, j);
          if (!(multipliers(c) > 0.f)) continue;
          const ContactC& ct = contacts(c);
          const float gap = contactGapAtPrediction(ct, ct.bodyA, ct.bodyB, posPred, quatPred, quat, rule).gap;
          if (gap + touchGap > level) level = gap + touchGap;
        }
        for (int j = posUnitBegin(units, u); j < posUnitEnd(units, u); ++j) {
          const int c = posUnitMember(units, j);
          const float lambda = multipliers(c);
          const ContactC& ct = contacts(c);
          // A two-way detection stores some points of a pair seen from B.
          const bool swapped = ct.bodyA != e.slotA;
          const bool pushedPoint = lambda > 0.f;
          if (!pushedPoint &&
              !(contactGapAtPrediction(ct, ct.bodyA, ct.bodyB, posPred, quatPred, quat, rule).gap <= level))
            continue;
          // The point's normal and arms as detected, as the velocity rows take
          // them: each end acts at its own surface point, across the normal
          // from the other's up to how far they slid apart in the substep,
          // and a sphere's arm lies along the normal, so it takes no turn.
          const F3 stored = pgs::load3(ct.normal);
          const F3 n = swapped ? pgs::scaled(stored, -1.f) : stored;  // from B towards A
          const F3 rA = pgs::load3(swapped ? ct.armB : ct.armA);
          F3 rB{0.f, 0.f, 0.f};
          F3 pointVelB = pgs::load3(ct.wallVelocity);
          if (pair) {
            rB = pgs::load3(swapped ? ct.armA : ct.armB);
            pointVelB = pgs::plus(vB, pgs::cross(omegaB, rB));
          }
          const F3 pointVelA = pgs::plus(vA, pgs::cross(omegaA, rA));
          rate += pgs::dot(pgs::minus(pointVelA, pointVelB), n);
          centreRate += pgs::dot(pgs::minus(vA, pair ? vB : pointVelB), n);
          armSumA = pgs::plus(armSumA, rA);
          armSumB = pgs::plus(armSumB, rB);
          normalSum = pgs::plus(normalSum, n);
          angA = pgs::plus(angA, pgs::cross(rA, n));
          angB = pgs::minus(angB, pgs::cross(rB, n));
          if (pushedPoint) cap += lambda;
          ++points;
        }
        if (!(rate < 0.f)) return;  // separating pairs are left alone
        const float n2 = pgs::dot(normalSum, normalSum);
        const F4 qA = pgs::row4(quatPred, e.slotA);
        const F3 iA = pgs::row3(invInertia, e.a);
        const float kA = wA > 0.f ? wA * n2 + angularEffectiveMass(angA, iA, qA) : 0.f;
        float kB = 0.f;
        F4 qB{0.f, 0.f, 0.f, 1.f};
        F3 iB{0.f, 0.f, 0.f};
        if (pair && wB > 0.f) {
          qB = pgs::row4(quatPred, e.slotB);
          iB = pgs::row3(invInertia, e.b);
          kB = wB * n2 + angularEffectiveMass(angB, iB, qB);
        }
        float k = static_cast<float>(shares(e.a)) * kA + (pair ? static_cast<float>(shares(e.b)) * kB : 0.f);
        if (!(k > 0.f)) return;
        float want = -rate / k;
        // The position solve moves bodies without turning them. Where the
        // lever dominates (pgs::leverDominates, at the points where this
        // impulse acts, each end's share as in k), an impulse at the points
        // stops their approach by turning the bodies and leaves the centres'
        // approach that the correction removed, which the next position
        // solve must remove again. There the impulse acts through the
        // centres and takes out the centres' approach (never more than the
        // points' approach).
        const float shareA = wA > 0.f ? static_cast<float>(shares(e.a)) : 0.f;
        const float shareB = pair && wB > 0.f ? static_cast<float>(shares(e.b)) : 0.f;
        const float kMass = (shareA * wA + shareB * wB) * n2;
        const float perPoint = 1.f / static_cast<float>(points);
        pgs::ManifoldArms arms;
        arms.armA = pgs::scaled(armSumA, perPoint);
        arms.armB = pgs::scaled(armSumB, perPoint);
        arms.lever = F3{};
        if (pgs::leverDominates(angA, angB, n2, 0.f, arms, pair && wB > 0.f, shareA * wA, pgs::scaled(iA, shareA), qA,
                                shareB * wB, pgs::scaled(iB, shareB), qB)) {
          k = kMass;
          angA = F3{0.f, 0.f, 0.f};
          angB = F3{0.f, 0.f, 0.f};
          const float centreWant = centreRate < 0.f ? -centreRate / k : 0.f;
          want = -rate / k < centreWant ? -rate / k : centreWant;
        }
        // The pair's impulse is capped by the correction's own impulse (scaled).
        const float most = cap * invDt / static_cast<float>(points);
        const float impulse = want < most ? want : most;
        if (wA > 0.f) {
          const F3 dw = pgs::invInertiaWorld(qA, iA, pgs::scaled(angA, impulse));
          for (int d = 0; d < 3; ++d) {
            Kokkos::atomic_add(&deltaVel(e.a, d), wA * impulse * normalSum[d]);
            Kokkos::atomic_add(&deltaAngVel(e.a, d), dw[d]);
          }
        }
        if (pair && wB > 0.f) {
          const F3 dw = pgs::invInertiaWorld(qB, iB, pgs::scaled(angB, impulse));
          for (int d = 0; d < 3; ++d) {
            Kokkos::atomic_add(&deltaVel(e.b, d), -wB * impulse * normalSum[d]);
            Kokkos::atomic_add(&deltaAngVel(e.b, d), dw[d]);
          }
        }
      });
  Kokkos::parallel_for(
      "gralon::dem::absorb_apply", rangeOf(nOwned), KOKKOS_LAMBDA(int i) {
        for (int d = 0; d < 3; ++d) {
          vel(i, d) += deltaVel(i, d);
          angVel(i, d) += deltaAngVel(i, d);
          deltaVel(i, d) = 0.f;
          deltaAngVel(i, d) = 0.f;
        }
      });
}

}  // namespace gralon::dem
