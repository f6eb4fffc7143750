#pragma once
// Quaternion rotation of 3-vectors. Quaternions are stored x, y, z, w (w the
// scalar part) and map the body frame to the world frame. They are used as
// given, never normalised.
#include <Kokkos_Core.hpp>

namespace gralon::core::geom {

// v + w t + u x t with t = 2 u x v, u the vector part of (ux, uy, uz, w); in
// float, or in double where a long chain of rotations must not drift.
template <class Real>
KOKKOS_INLINE_FUNCTION Kokkos::Array<Real, 3> rotateByParts(Real ux, Real uy, Real uz, Real w, Real vx, Real vy,
                                                            Real vz) {
  const Real tx = Real(2) * (uy * vz - uz * vy);
  const Real ty = Real(2) * (uz * vx - ux * vz);
  const Real tz = Real(2) * (ux * vy - uy * vx);
  return {vx + w * tx + (uy * tz - uz * ty), vy + w * ty + (uz * tx - ux * tz), vz + w * tz + (ux * ty - uy * tx)};
}

// R(q) v: body frame to world frame.
KOKKOS_INLINE_FUNCTION Kokkos::Array<float, 3> quatRotate(const float q[4], const float v[3]) {
  return rotateByParts(q[0], q[1], q[2], q[3], v[0], v[1], v[2]);
}
KOKKOS_INLINE_FUNCTION Kokkos::Array<float, 3> quatRotate(const float q[4], const Kokkos::Array<float, 3>& v) {
  return rotateByParts(q[0], q[1], q[2], q[3], v[0], v[1], v[2]);
}
template <class Real>
KOKKOS_INLINE_FUNCTION Kokkos::Array<Real, 3> quatRotate(const Kokkos::Array<Real, 4>& q,
                                                         const Kokkos::Array<Real, 3>& v) {
  return rotateByParts(q[0], q[1], q[2], q[3], v[0], v[1], v[2]);
}

// R(q)^T v: rotation by the conjugate (-x, -y, -z, w), world frame to body frame.
KOKKOS_INLINE_FUNCTION Kokkos::Array<float, 3> quatRotateConj(const float q[4], const float v[3]) {
  return rotateByParts(-q[0], -q[1], -q[2], q[3], v[0], v[1], v[2]);
}
KOKKOS_INLINE_FUNCTION Kokkos::Array<float, 3> quatRotateConj(const float q[4], const Kokkos::Array<float, 3>& v) {
  return rotateByParts(-q[0], -q[1], -q[2], q[3], v[0], v[1], v[2]);
}
template <class Real>
KOKKOS_INLINE_FUNCTION Kokkos::Array<Real, 3> quatRotateConj(const Kokkos::Array<Real, 4>& q,
                                                             const Kokkos::Array<Real, 3>& v) {
  return rotateByParts(-q[0], -q[1], -q[2], q[3], v[0], v[1], v[2]);
}

}  // namespace gralon::core::geom
