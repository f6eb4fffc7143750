#pragma once
// Small device functions shared by the velocity rows over contact manifolds:
// 3-vector arithmetic, the rotational part of a manifold's effective mass, the
// world-frame inverse inertia.
//
// Quaternions are (x, y, z, w) and map the body frame to the world frame;
// inverse inertias are the principal-frame diagonal.
#include "core/geom/Quat.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

using F4 = Kokkos::Array<float, 4>;

namespace pgs {

KOKKOS_INLINE_FUNCTION F3 load3(const float v[3]) { return {v[0], v[1], v[2]}; }

KOKKOS_INLINE_FUNCTION float dot(const F3& a, const F3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

KOKKOS_INLINE_FUNCTION F3 cross(const F3& a, const F3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

KOKKOS_INLINE_FUNCTION F3 scaled(const F3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }

KOKKOS_INLINE_FUNCTION F3 plus(const F3& a, const F3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

KOKKOS_INLINE_FUNCTION F3 minus(const F3& a, const F3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// a without its component along the unit vector u.
KOKKOS_INLINE_FUNCTION F3 withoutAlong(const F3& a, const F3& u) { return minus(a, scaled(u, dot(u, a))); }

template <class V>
KOKKOS_INLINE_FUNCTION F3 row3(const V& v, int i) {
  return {v(i, 0), v(i, 1), v(i, 2)};
}

template <class V>
KOKKOS_INLINE_FUNCTION F4 row4(const V& v, int i) {
  return {v(i, 0), v(i, 1), v(i, 2), v(i, 3)};
}

// invInertiaWorld of a body whose inertia is not isotropic: through its frame.
KOKKOS_INLINE_FUNCTION F3 invInertiaWorldRotated(const F4& q, const F3& invI, const F3& x) {
  const F3 body = core::geom::quatRotateConj(q, x);
  return core::geom::quatRotate(q, F3{invI[0] * body[0], invI[1] * body[1], invI[2] * body[2]});
}

// R diag(invI) R^T x: a world-frame angular impulse turned into an angular
// velocity change. Spheres are isotropic: their two rotations would cancel
// up to rounding, and they are most bodies of a bed. Their path is inlined
// into every row; the rotation of other bodies stays a call.
KOKKOS_FORCEINLINE_FUNCTION F3 invInertiaWorld(const F4& q, const F3& invI, const F3& x) {
  if (invI[1] == invI[2] && invI[1] == invI[0]) return {invI[0] * x[0], invI[0] * x[1], invI[0] * x[2]};
  return invInertiaWorldRotated(q, invI, x);
}

// How many times an impulse's inverse effective mass through the masses alone
// its whole one must be before the lever is said to dominate it: 1e6 for a
// heavy grain with the inertia of a light one, about 1 to 10 for grains whose
// inertia goes with their mass (see leverDominates).
constexpr float kLeverDominance = 100.f;

// Turn a unit push at the arm r gives a body of inverse inertia invI
// (principal diagonal; q maps its principal frame to the world), summed over
// three perpendicular directions of push: sum_j invI_j (|r|^2 - r_j^2), r in
// the principal frame. Summed over a pair's ends and set against their summed
// inverse masses it stays below about 20 for grains whose inertia goes with
// their mass, whatever the patch: a patch whose normals nearly cancel (a
// ring's inner and outer wall) makes the lever dominate its summed normal
// without any light inertia.
KOKKOS_INLINE_FUNCTION float leverTurn(const F3& r, const F3& invI, const F4& q) {
  const F3 b = core::geom::quatRotateConj(q, r);
  const float r2 = dot(b, b);
  return invI[0] * (r2 - b[0] * b[0]) + invI[1] * (r2 - b[1] * b[1]) + invI[2] * (r2 - b[2] * b[2]);
}

// Mean arms of a manifold (inv = 1 / point count) and its lever, and where
// its friction turns A.
struct ManifoldArms {
  F3 armA;
  F3 armB;
  F3 lever;
  // A boundary manifold on several faces (pgs::faceMoment): the moment
  // on A of a unit friction impulse along each axis. Friction acts at the
  // mean arm otherwise.
  bool faces = false;
  F3 turn[3];  // read only with faces set
};

KOKKOS_INLINE_FUNCTION ManifoldArms manifoldArms(const ManifoldC& mf, float inv) {
  ManifoldArms r;
  r.armA = scaled(load3(mf.armASum), inv);
  r.armB = scaled(load3(mf.armBSum), inv);
  r.lever = mf.bodyB >= 0 ? minus(r.armA, r.armB) : r.armA;
  return r;
}

// Moment on A of the friction impulse l on A.
KOKKOS_FORCEINLINE_FUNCTION F3 frictionTurnA(const ManifoldArms& arms, const F3& l) {
  if (!arms.faces) return cross(arms.armA, l);
  return plus(plus(scaled(arms.turn[0], l[0]), scaled(arms.turn[1], l[1])), scaled(arms.turn[2], l[2]));
}

// The velocity of A that its friction works against (an impulse l does work
// at the rate l . frictionVelocityA): A's at the mean arm unless its friction
// turns it face by face.
KOKKOS_FORCEINLINE_FUNCTION F3 frictionVelocityA(const ManifoldArms& arms, const F3& v, const F3& w) {
  if (!arms.faces) return plus(v, cross(w, arms.armA));
  return plus(v, F3{dot(arms.turn[0], w), dot(arms.turn[1], w), dot(arms.turn[2], w)});
}

// Whether the ends' inertia is light for their masses: the turn a push at
// their mean arms gives (leverTurn) dwarfs (kLeverDominance) their summed
// inverse masses (mA, mB; 0 for a boundary). Grains whose inertia goes with
// their mass never are, whatever their patch.
KOKKOS_INLINE_FUNCTION bool inertiaLightForMass(const ManifoldArms& arms, bool pairB, float mA, const F3& iA,
                                                const F4& qA, float mB, const F3& iB, const F4& qB) {
  float turn = leverTurn(arms.armA, iA, qA);
  if (pairB) turn += leverTurn(arms.armB, iB, qB);
  return turn > kLeverDominance * (mA + (pairB ? mB : 0.f));
}

}  // namespace pgs

// angularEffectiveMass of a body whose inertia is not isotropic.
KOKKOS_INLINE_FUNCTION float rotatedEffectiveMass(const F3& w, const F3& invInertia, const F4& q) {
  const F3 v = core::geom::quatRotateConj(q, w);
  return (v[0] * v[0] * invInertia[0] + v[1] * v[1] * invInertia[1]) + invInertia[2] * v[2] * v[2];
}

// w^T R diag(invInertia) R^T w, R the rotation of q. An isotropic body skips
// the rotation, which cannot change the result; its path is inlined into the
// rows, the rotation of other bodies stays a call.
KOKKOS_FORCEINLINE_FUNCTION float angularEffectiveMass(F3 w, F3 invInertia, F4 q) {
  if (invInertia[1] == invInertia[2] && invInertia[1] == invInertia[0])
    return (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * invInertia[0];
  return rotatedEffectiveMass(w, invInertia, q);
}

namespace pgs {

// Whether the lever dominates a row: the inverse effective mass of its normal
// impulse through the ends' inertia dwarfs (kLeverDominance) the one through
// their masses, and the ends' inertia is light for their masses
// (inertiaLightForMass; a patch whose normals nearly cancel, a ring's inner
// and outer wall, makes the lever dominate its summed normal without any
// light inertia, and separate steps suit it). Such a row meets a light
// inertia through its arm: an impulse at its points turns the grain instead
// of stopping it, so the Gauss-Seidel row solves normal, friction and couple
// as one block and starts without its carried multipliers, the Jacobi row
// solves normal and friction as one block, and the approach the position
// solve corrected is taken out through the centres. Every one of them asks
// this rule, so a row is treated alike by each.
//
// angA, angB: the normal row's angular parts at the points' mean point; n2:
// the squared length of its summed normal; reach: how far across the normal
// the impulse's point may move from there, times |n| (the patch's farthest
// reach for a row whose centre of pressure moves, so that the answer does not
// change as it moves through a substep; 0 where the impulse acts at fixed
// points). Each end's arm is lengthened by the reach through its least
// inertia. mA, mB: inverse masses (0 for a boundary), iA, iB: principal
// inverse inertias, qA, qB: orientations; B counts only where pairB.
KOKKOS_INLINE_FUNCTION bool leverDominates(const F3& angA, const F3& angB, float n2, float reach,
                                           const ManifoldArms& arms, bool pairB, float mA, const F3& iA, const F4& qA,
                                           float mB, const F3& iB, const F4& qB) {
  const float kMass = (mA + (pairB ? mB : 0.f)) * n2;
  if (!(kMass > 0.f)) return false;
  const auto lever = [&](const F3& j, const F3& invI, const F4& q) {
    float arm = Kokkos::sqrt(angularEffectiveMass(j, invI, q));
    if (reach > 0.f) arm += Kokkos::sqrt(Kokkos::fmax(invI[0], Kokkos::fmax(invI[1], invI[2]))) * reach;
    return arm * arm;
  };
  float k = lever(angA, iA, qA);
  if (pairB) k += lever(angB, iB, qB);
  // The lever test fails at once for a sphere (its arms meet no lever), so
  // it comes before the inertia test's rotations.
  if (!(k > kLeverDominance * kMass)) return false;
  return inertiaLightForMass(arms, pairB, mA, iA, qA, mB, iB, qB);
}

// Solves the n x n system a y = b (row-major a, n <= 6) in place by
// elimination with partial pivoting; false where a pivot is no larger than
// least (singular, or nearly so).
KOKKOS_INLINE_FUNCTION bool solveDense(double* a, double* b, int n, double least = 0.0) {
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (Kokkos::fabs(a[r * n + c]) > Kokkos::fabs(a[piv * n + c])) piv = r;
    if (!(Kokkos::fabs(a[piv * n + c]) > least)) return false;
    if (piv != c) {
      for (int k = 0; k < n; ++k) {
        const double t = a[c * n + k];
        a[c * n + k] = a[piv * n + k];
        a[piv * n + k] = t;
      }
      const double t = b[c];
      b[c] = b[piv];
      b[piv] = t;
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      if (f == 0.0) continue;
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double v = b[c];
    for (int k = c + 1; k < n; ++k) v -= a[c * n + k] * b[k];
    b[c] = v / a[c * n + c];
  }
  return true;
}

}  // namespace pgs

}  // namespace gralon::dem
