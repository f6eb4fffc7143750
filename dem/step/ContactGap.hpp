#pragma once
// Gap of a contact at the predicted state. Arms and normals are taken in the
// world frame at detection; the position solves move bodies but never turn
// them, so each arm (and the normal) is turned by its body's change of
// orientation since the last commit, dq = quatPred ⊗ conj(quat), before use.
// A body probed by its centre is the exception (ContactPointRule).
#include "core/geom/Quat.hpp"
#include "dem/collision/ContactC.hpp"
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// p ⊗ conj(q), quaternions stored x, y, z, w. With p == q the vector part is
// exactly 0, so a body that has not turned uses its arms as stored.
KOKKOS_INLINE_FUNCTION Kokkos::Array<float, 4> orientationChange(const float p[4], const float q[4]) {
  // conj(q) = (-q.v, q.w): (p ⊗ r).v = p.w r.v + r.w p.v + p.v × r.v, (p ⊗ r).w = p.w r.w - p.v·r.v
  return {-p[3] * q[0] + q[3] * p[0] - (p[1] * q[2] - p[2] * q[1]),
          -p[3] * q[1] + q[3] * p[1] - (p[2] * q[0] - p[0] * q[2]),
          -p[3] * q[2] + q[3] * p[2] - (p[0] * q[1] - p[1] * q[0]),
          p[3] * q[3] + p[0] * q[0] + p[1] * q[1] + p[2] * q[2]};
}

template <class QuatView>
KOKKOS_INLINE_FUNCTION Kokkos::Array<float, 4> slotOrientationChange(const QuatView& quatPred, const QuatView& quat,
                                                                     int slot) {
  const float p[4] = {quatPred(slot, 0), quatPred(slot, 1), quatPred(slot, 2), quatPred(slot, 3)};
  const float q[4] = {quat(slot, 0), quat(slot, 1), quat(slot, 2), quat(slot, 3)};
  return orientationChange(p, q);
}

// How a body's contact points follow its turns. A body with shell points
// touches with points fixed in it: a box's corner turns with the box. A body
// without them is probed by its centre, so its contact point is the support
// point on the normal through its centre, whichever way it has turned: a
// rolling sphere's lowest point stays its lowest point, where a point fixed
// in it would rise off the floor and let the sphere sink by r (1 - cos w dt)
// each substep. Its arm turns with the normal, and a sphere's own surface
// normal, which points from its centre, does not turn with its spin. Empty
// views: every body's points are fixed in it.
struct ContactPointRule {
  View<const int*> shapeId;
  View<const ShapeDesc*> shapes;

  KOKKOS_INLINE_FUNCTION const ShapeDesc* shapeOf(int body) const {
    if (body < 0 || static_cast<std::size_t>(body) >= shapeId.extent(0)) return nullptr;
    const int id = shapeId(body);
    return id >= 0 && static_cast<std::size_t>(id) < shapes.extent(0) ? &shapes(id) : nullptr;
  }
  // Its contact point lies on the normal through its centre.
  KOKKOS_INLINE_FUNCTION bool centreProbed(int body) const {
    const ShapeDesc* s = shapeOf(body);
    return s != nullptr && s->shellCount <= 0;
  }
  // Its surface normal is the direction from its centre.
  KOKKOS_INLINE_FUNCTION bool roundNormal(int body) const {
    const ShapeDesc* s = shapeOf(body);
    return s != nullptr && s->shellCount <= 0 && s->type == ShapeSphere;
  }
};

// Arms and normal of contact c turned to the predicted pose: dqA and dqB are
// the orientation changes of its two ends (dqB is not read for a boundary,
// whose point and normal stay). The normal turns with the body whose surface
// defined it: A's when the reverse-probe flag is non-zero (or NaN), else B's.
struct TurnedContact {
  F3 armA, armB, normal;
};

KOKKOS_INLINE_FUNCTION TurnedContact turnContact(const ContactC& c, bool pair, const Kokkos::Array<float, 4>& dqA,
                                                 const Kokkos::Array<float, 4>& dqB, const ContactPointRule& rule) {
  constexpr Kokkos::Array<float, 4> kStill{0.f, 0.f, 0.f, 1.f};
  const bool reverse = !(c.reverseProbe == 0.f);
  const int owner = reverse ? c.bodyA : c.bodyB;
  const Kokkos::Array<float, 4>& ownerTurn = reverse ? dqA : dqB;
  const Kokkos::Array<float, 4>& normalTurn = !pair || rule.roundNormal(owner) ? kStill : ownerTurn;
  const Kokkos::Array<float, 4>& turnA = rule.centreProbed(c.bodyA) ? normalTurn : dqA;
  TurnedContact t{core::geom::quatRotate(turnA, F3{c.armA[0], c.armA[1], c.armA[2]}),
                  F3{c.armB[0], c.armB[1], c.armB[2]}, F3{c.normal[0], c.normal[1], c.normal[2]}};
  if (pair) {
    const Kokkos::Array<float, 4>& turnB = rule.centreProbed(c.bodyB) ? normalTurn : dqB;
    t.armB = core::geom::quatRotate(turnB, t.armB);
    t.normal = core::geom::quatRotate(normalTurn, t.normal);
  }
  return t;
}

// Separation along n of A's point (its centre plus armA) from B's (its
// centre plus armB; a boundary's stored point is armB). The centres are
// differenced first: neighbours' coordinates lie close, so that difference is
// exact, where a point in world coordinates rounds to an ulp of the bed's
// extent. Gaps summed from world points read that rounding as an overlap of a
// few nanometres at every resting contact, and the push that answers it moves
// a body by an ulp a substep, always the same way: resting grains creep.
// Slots a and b (b < 0: the boundary, whose stored point armB is) read from
// posPred; arms and normal are anything indexable by 0..2.
template <class PosView, class Arm, class Normal>
KOKKOS_INLINE_FUNCTION float separationAlong(const PosView& posPred, int a, int b, const Arm& armA, const Arm& armB,
                                             const Normal& n) {
  float gap = 0.f;
  for (int d = 0; d < 3; ++d) {
    const float centres = b >= 0 ? posPred(a, d) - posPred(b, d) : posPred(a, d) - armB[d];
    const float arms = b >= 0 ? armA[d] - armB[d] : armA[d];
    gap += (centres + arms) * n[d];
  }
  return gap;
}

struct ContactGap {
  float gap;  // negative is overlap
  F3 normal;  // current normal, from B's surface towards A
};

// Gap of contact c between slot a and slot b (b < 0: the contact's boundary,
// whose stored point and normal do not move), arms and normal turned as
// turnContact turns them.
template <class PosView, class QuatView>
KOKKOS_INLINE_FUNCTION ContactGap contactGapAtPrediction(const ContactC& c, int a, int b, const PosView& posPred,
                                                         const QuatView& quatPred, const QuatView& quat,
                                                         const ContactPointRule& rule = {}) {
  const auto dqA = slotOrientationChange(quatPred, quat, a);
  const auto dqB = b >= 0 ? slotOrientationChange(quatPred, quat, b) : dqA;
  const TurnedContact t = turnContact(c, b >= 0, dqA, dqB, rule);
  return {separationAlong(posPred, a, b, t.armA, t.armB, t.normal), t.normal};
}

}  // namespace gralon::dem
