#pragma once
// Mass properties of one body as the aggregates of the multilevel cycle see
// them. A zero inverse (a fixed body, or a locked axis) stands for 1e30, so an
// aggregate holding such a body is dominated by it instead of dividing by 0.
#include "core/geom/Quat.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

// Own namespace: other solver stages carry vector helpers of the same names.
namespace gralon::dem::ml {

KOKKOS_INLINE_FUNCTION float mlBodyMass(float invMass) { return 1.f / Kokkos::fmax(invMass, 1e-30f); }

KOKKOS_INLINE_FUNCTION bool isIsotropic(const float inv[3]) { return inv[0] == inv[1] && inv[1] == inv[2]; }

// World-frame inertia R diag(1 / invInertia) R^T as (xx, yy, zz, xy, xz, yz),
// in double; an isotropic body skips the rotation.
KOKKOS_INLINE_FUNCTION void worldInertia(const float q[4], const float inv[3], double out[6]) {
  if (isIsotropic(inv)) {
    const double d = 1.0 / Kokkos::fmax(static_cast<double>(inv[0]), 1e-30);
    out[0] = out[1] = out[2] = d;
    out[3] = out[4] = out[5] = 0.0;
    return;
  }
  for (int i = 0; i < 6; ++i) out[i] = 0.0;
  for (int k = 0; k < 3; ++k) {
    const float axis[3] = {k == 0 ? 1.f : 0.f, k == 1 ? 1.f : 0.f, k == 2 ? 1.f : 0.f};
    const F3 c = core::geom::quatRotate(q, axis);
    const double d = 1.0 / Kokkos::fmax(static_cast<double>(inv[k]), 1e-30);
    const double x = c[0], y = c[1], z = c[2];
    out[0] += d * x * x;
    out[1] += d * y * y;
    out[2] += d * z * z;
    out[3] += d * x * y;
    out[4] += d * x * z;
    out[5] += d * y * z;
  }
}

// World-frame angular momentum I w of the body, in float.
KOKKOS_INLINE_FUNCTION F3 worldAngularMomentum(const float q[4], const float inv[3], const float w[3]) {
  if (isIsotropic(inv)) {
    const float d = 1.f / Kokkos::fmax(inv[0], 1e-30f);
    return {w[0] * d, w[1] * d, w[2] * d};
  }
  F3 local = core::geom::quatRotateConj(q, w);
  for (int k = 0; k < 3; ++k) local[k] /= Kokkos::fmax(inv[k], 1e-30f);
  return core::geom::quatRotate(q, local);
}

// J v for the symmetric matrix J stored as (xx, yy, zz, xy, xz, yz).
KOKKOS_INLINE_FUNCTION F3 symMul(const float J[6], const float v[3]) {
  return {J[0] * v[0] + J[3] * v[1] + J[4] * v[2], J[3] * v[0] + J[1] * v[1] + J[5] * v[2],
          J[4] * v[0] + J[5] * v[1] + J[2] * v[2]};
}

KOKKOS_INLINE_FUNCTION F3 cross3(const float a[3], const float b[3]) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

KOKKOS_INLINE_FUNCTION float dot3(const float a[3], const float b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace gralon::dem::ml
