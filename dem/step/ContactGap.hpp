#pragma once
// Gap of a contact at the predicted state. Arms and normals are taken in the
// world frame at detection; the position solves move bodies but never turn
// them, so each arm (and the normal) is turned by its body's change of
// orientation since the last commit, dq = quatPred ⊗ conj(quat), before use.
#include "core/geom/Quat.hpp"
#include "dem/collision/ContactC.hpp"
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

struct ContactGap {
  float gap;  // negative is overlap
  F3 normal;  // current normal, from B's surface towards A
};

// Gap of contact c between slot a and slot b (b < 0: the contact's boundary,
// whose stored point and normal do not move). The normal turns with the body
// whose surface defined it: A's when the reverse-probe flag is non-zero (or
// NaN), else B's.
template <class PosView, class QuatView>
KOKKOS_INLINE_FUNCTION ContactGap contactGapAtPrediction(const ContactC& c, int a, int b, const PosView& posPred,
                                                         const QuatView& quatPred, const QuatView& quat) {
  const auto dqA = slotOrientationChange(quatPred, quat, a);
  const auto rA = core::geom::quatRotate(dqA, F3{c.armA[0], c.armA[1], c.armA[2]});
  const F3 pA{posPred(a, 0) + rA[0], posPred(a, 1) + rA[1], posPred(a, 2) + rA[2]};
  F3 pB{c.armB[0], c.armB[1], c.armB[2]};
  F3 n{c.normal[0], c.normal[1], c.normal[2]};
  if (b >= 0) {
    const auto dqB = slotOrientationChange(quatPred, quat, b);
    const auto rB = core::geom::quatRotate(dqB, pB);
    pB = F3{posPred(b, 0) + rB[0], posPred(b, 1) + rB[1], posPred(b, 2) + rB[2]};
    n = core::geom::quatRotate(c.reverseProbe == 0.f ? dqB : dqA, n);
  }
  return {(pA[0] - pB[0]) * n[0] + (pA[1] - pB[1]) * n[1] + (pA[2] - pB[2]) * n[2], n};
}

}  // namespace gralon::dem
