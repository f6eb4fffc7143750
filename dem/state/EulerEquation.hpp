#pragma once
// Euler's equation of a rigid body in its principal frame, I dω/dt + ω × Iω = τ,
// shared by the two engines' integrators. k is the diagonal of the inverse
// inertia; a component at or below 1e-9 is a practically infinite inertia, left
// out of the angular momentum rather than divided by. Real is float or double.
#include <Kokkos_BitManipulation.hpp>
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

namespace euler_detail {

// c ? a : b by bit masks: without a branch the callers' loops over lanes vectorise.
KOKKOS_INLINE_FUNCTION float select(bool c, float a, float b) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
  return Kokkos::bit_cast<float>((Kokkos::bit_cast<std::uint32_t>(a) & mask) |
                                 (Kokkos::bit_cast<std::uint32_t>(b) & ~mask));
}
KOKKOS_INLINE_FUNCTION double select(bool c, double a, double b) { return c ? a : b; }

}  // namespace euler_detail

template <class Real>
using Spin = Kokkos::Array<Real, 3>;

// The gyroscopic term ω × Iω of the body-frame spin w.
template <class Real>
KOKKOS_INLINE_FUNCTION Spin<Real> gyroscopicTerm(const Spin<Real>& w, const Spin<Real>& k) {
  using euler_detail::select;
  Spin<Real> L;
  for (int a = 0; a < 3; ++a) {
    const bool finite = k[a] > Real(1e-9f);
    L[a] = select(finite, Real(1) / select(finite, k[a], Real(1)), Real(0)) * w[a];
  }
  return {w[1] * L[2] - w[2] * L[1], w[2] * L[0] - w[0] * L[2], w[0] * L[1] - w[1] * L[0]};
}

// One explicit Euler step of Euler's equation from the body-frame spin w under
// the body-frame torque t: w + dt k ∘ (t − w × Iw). The factor k itself (not
// the thresholded inertia) scales the step, so an axis with k = 0 keeps its spin.
template <class Real>
KOKKOS_INLINE_FUNCTION Spin<Real> explicitEulerSpinStep(const Spin<Real>& w, const Spin<Real>& t,
                                                        const Spin<Real>& k, Real dt) {
  const Spin<Real> gyro = gyroscopicTerm(w, k);
  Spin<Real> out;
  for (int a = 0; a < 3; ++a) out[a] = w[a] + dt * k[a] * (t[a] - gyro[a]);
  return out;
}

// Torque-free motion over dt by the implicit midpoint rule: w' = w − dt k ∘
// (m × Im) with the midpoint spin m = (w + w') / 2, found by fixed-point
// iteration (each pass gains a factor of about dt |w| in accuracy). The rule
// keeps both |Iw| and the kinetic energy w · Iw: Iw' is Iw turned by the
// Cayley rotation of angle 2 atan(dt |m| / 2) about -m, so a body turned by that
// same rotation about m (the normalised quaternion step q + dt/2 (m, 0) ⊗ q)
// keeps its world-frame angular momentum exactly. Returns w' and leaves m in
// `mid`.
template <class Real>
KOKKOS_INLINE_FUNCTION Spin<Real> midpointFreeSpinStep(const Spin<Real>& w, const Spin<Real>& k, Real dt,
                                                       Spin<Real>& mid) {
  constexpr int kPasses = 3;
  const Real h = Real(0.5) * dt;
  Spin<Real> m = w;
  for (int pass = 0; pass < kPasses; ++pass) {
    const Spin<Real> gyro = gyroscopicTerm(m, k);
    for (int a = 0; a < 3; ++a) m[a] = w[a] - h * k[a] * gyro[a];
  }
  mid = m;
  Spin<Real> out;
  for (int a = 0; a < 3; ++a) out[a] = Real(2) * m[a] - w[a];
  return out;
}

}  // namespace gralon::dem
