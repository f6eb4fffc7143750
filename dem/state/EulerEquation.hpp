#pragma once
// Euler's equation of a rigid body in its principal frame, I dω/dt + ω × Iω = τ,
// shared by the two engines' integrators. k is the diagonal of the inverse
// inertia; a component at or below 1e-9 is a practically infinite inertia, left
// out of the angular momentum rather than divided by. Real is float or double.
#include <Kokkos_BitManipulation.hpp>
#include <Kokkos_Core.hpp>

#include <cstdint>
#include <limits>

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

// The midpoint spin m = w - h k ∘ (m × Im) of the implicit midpoint rule over
// 2h, iterated until it stops changing (at most 64 passes). Each pass is a
// contraction by about 2 h |m| max_a k_a |I_b - I_c|: callers keep that below
// one half by cutting the step.
template <class Real>
KOKKOS_INLINE_FUNCTION Spin<Real> convergedMidpointSpin(const Spin<Real>& w, const Spin<Real>& k, Real h) {
  constexpr Real kTol = Real(4) * std::numeric_limits<Real>::epsilon();
  Spin<Real> m = w;
  for (int pass = 0; pass < 64; ++pass) {
    const Spin<Real> gyro = gyroscopicTerm(m, k);
    Real change = 0, size = 0;
    for (int a = 0; a < 3; ++a) {
      const Real next = w[a] - h * k[a] * gyro[a];
      change = Kokkos::fmax(change, Kokkos::fabs(next - m[a]));
      size = Kokkos::fmax(size, Kokkos::fabs(next));
      m[a] = next;
    }
    if (!(change > kTol * size)) break;
  }
  return m;
}

// The rate, per unit spin, at which the gyroscopic term turns the spin: max_a
// k_a |I_b - I_c|, with the inertias thresholded as in gyroscopicTerm. 0 for
// equal inertias, at most 1 for the inertia of a real body.
template <class Real>
KOKKOS_INLINE_FUNCTION Real gyroscopicRate(const Spin<Real>& k) {
  using euler_detail::select;
  Spin<Real> I;
  for (int a = 0; a < 3; ++a) {
    const bool finite = k[a] > Real(1e-9f);
    I[a] = select(finite, Real(1) / select(finite, k[a], Real(1)), Real(0));
  }
  Real rate = 0;
  for (int a = 0; a < 3; ++a) rate = Kokkos::fmax(rate, k[a] * Kokkos::fabs(I[(a + 1) % 3] - I[(a + 2) % 3]));
  return rate;
}

// Torque-free motion of a body over dt that keeps its world-frame angular
// momentum and its kinetic energy at any spin: the implicit midpoint rule of
// midpointFreeSpinStep, converged, over as many equal parts of dt as keep each
// part's fixed-point iteration a contraction (at most 64; beyond that the spin
// is more than a step can resolve, and only the bound on the energy is kept).
// q is the unit orientation, turned in place by the Cayley rotation of each
// part's midpoint spin; wb is the body-frame spin, replaced by the new one.
// Where the iteration falls short the new spin is scaled down to the old
// energy, so the energy never grows. An axis with k at or below 1e-9 keeps
// its spin and its share of the energy is not counted.
template <class Real>
KOKKOS_INLINE_FUNCTION void conservedFreeTurn(Kokkos::Array<Real, 4>& q, Spin<Real>& wb, const Spin<Real>& k,
                                              Real dt) {
  const Real spin = Kokkos::sqrt(wb[0] * wb[0] + wb[1] * wb[1] + wb[2] * wb[2]);
  const Real reach = dt * spin * gyroscopicRate(k);
  int parts = 1;
  if (reach > Real(0.5)) parts = reach < Real(32) ? static_cast<int>(Kokkos::ceil(reach / Real(0.5))) : 64;
  const Real step = dt / Real(parts);
  const bool allFinite = (k[0] > Real(1e-9f)) & (k[1] > Real(1e-9f)) & (k[2] > Real(1e-9f));
  for (int part = 0; part < parts; ++part) {
    const Spin<Real> m = convergedMidpointSpin(wb, k, Real(0.5) * step);
    Spin<Real> next;
    for (int a = 0; a < 3; ++a) next[a] = Real(2) * m[a] - wb[a];
    if (allFinite) {
      Real before = 0, after = 0;
      for (int a = 0; a < 3; ++a) {
        before += wb[a] * wb[a] / k[a];
        after += next[a] * next[a] / k[a];
      }
      if (after > before) {
        const Real s = Kokkos::sqrt(before / after);
        for (int a = 0; a < 3; ++a) next[a] *= s;
      }
    }
    // q + (step / 2) (R(q) m, 0) ⊗ q = q ⊗ (1 + (step / 2) (m, 0)): the turn by
    // the body-frame midpoint spin, normalised.
    const Real h = Real(0.5) * step;
    const Real x = q[0], y = q[1], z = q[2], w = q[3];
    const Real nx = x + h * (w * m[0] + y * m[2] - z * m[1]);
    const Real ny = y + h * (w * m[1] + z * m[0] - x * m[2]);
    const Real nz = z + h * (w * m[2] + x * m[1] - y * m[0]);
    const Real nw = w - h * (x * m[0] + y * m[1] + z * m[2]);
    const Real len = Kokkos::sqrt(nx * nx + ny * ny + nz * nz + nw * nw);
    q = {nx / len, ny / len, nz / len, nw / len};
    wb = next;
  }
}

}  // namespace gralon::dem
