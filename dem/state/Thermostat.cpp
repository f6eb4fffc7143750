/*
 * Measures the kinetic energy of the particle rows, turns it into one scale factor for linear and
 * one for angular velocities, and applies both in place. The energies are reduced per block in
 * parallel and then added on the host, so the scaling kernel starts only after that sum is
 * complete. The state-level entry point checks the settings and forwards to the kernels.
 */
#include "dem/state/Thermostat.hpp"

#include "core/geom/Quat.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace gralon::dem {
namespace {

// Rows per partial energy. A fixed partition summed in a fixed order makes the
// energies, and with them the factors, the same for every thread count.
constexpr int kEnergyBlock = 2048;

// With T = 2, T0 = 1 and dt / tau = 0.1 the factor is sqrt(0.95), about 0.975. The early return
// avoids dividing by a vanishing T; the clamp keeps the root real when dt exceeds tau and T is far
// above T0, giving 0 instead of NaN.
float relaxationFactor(double T, double T0, double dt, double tau) {
  if (T < 1e-6) return 1.0f;
  return static_cast<float>(std::sqrt(std::max(0.0, 1.0 + (dt / tau) * (T0 / T - 1.0))));
}

}  // namespace

void applyThermostatKokkos(const ExecSpace& exec, int n, V3 vel, Vf invMass, V3 angVel, V3 invInertia, V4 quat,
                           double kB, double tau, double T0, float dt) {
  const int rows = n > 0 ? n : 0;
  // Rounds up: 5000 rows give 3 blocks, the last covering rows 4096 to 4999.
  const int blocks = (rows + kEnergyBlock - 1) / kEnergyBlock;
  std::vector<KE2> partial(static_cast<std::size_t>(blocks));
  // The kernel captures this pointer rather than a copy of the vector; each block writes its own
  // entry, so no atomics are needed.
  KE2* out = partial.data();
  Kokkos::parallel_for(
      "gralon::dem::thermo_energy", rangeOn(exec, 0, blocks, rows), KOKKOS_LAMBDA(int b) {
        const int end = Kokkos::min(rows, (b + 1) * kEnergyBlock);
        KE2 e;
        for (int i = b * kEnergyBlock; i < end; ++i) {
          const float m = invMass(i);
          // A row with zero inverse mass adds no translational energy, yet still counts in the 3n
          // degrees of freedom below.
          if (m > 0.f) {
            const float v2 = vel(i, 0) * vel(i, 0) + vel(i, 1) * vel(i, 1) + vel(i, 2) * vel(i, 2);
            e.trans += static_cast<double>(v2) * (0.5 * (1.0 / static_cast<double>(m)));
          }
          const float k[3] = {invInertia(i, 0), invInertia(i, 1), invInertia(i, 2)};
          if (k[0] > 0.f || k[1] > 0.f || k[2] > 0.f) {
            const float q[4] = {quat(i, 0), quat(i, 1), quat(i, 2), quat(i, 3)};
            // The inverse inertia is stored per body axis, so the angular velocity is turned into
            // the body frame first.
            const auto wb = core::geom::quatRotateConj(q, F3{angVel(i, 0), angVel(i, 1), angVel(i, 2)});
            double I[3];
            for (int a = 0; a < 3; ++a) I[a] = k[a] > 0.f ? 1.0 / static_cast<double>(k[a]) : 0.0;
            const double w[3] = {wb[0], wb[1], wb[2]};
            e.rot += 0.5 * (I[2] * w[2] * w[2] + (I[0] * w[0] * w[0] + I[1] * w[1] * w[1]));
          }
        }
        out[b] = e;
      });
  // The host reads the partial sums next, so the kernel must have finished.
  exec.fence("gralon::dem::thermo_energy");
  KE2 energy;
  for (const KE2& e : partial) energy += e;

  float lambdaT = 1.0f, lambdaR = 1.0f;
  const double dof = 3.0 * static_cast<double>(rows);
  if (dof > 0.0 && kB > 0.0) {
    const double denom = kB * dof;
    lambdaT = relaxationFactor(2.0 * energy.trans / denom, T0, dt, tau);
    lambdaR = relaxationFactor(2.0 * energy.rot / denom, T0, dt, tau);
  }

  Kokkos::parallel_for(
      "gralon::dem::thermo_scale", rangeOn(exec, 0, rows), KOKKOS_LAMBDA(int i) {
        for (int a = 0; a < 3; ++a) {
          vel(i, a) = lambdaT * vel(i, a);
          angVel(i, a) = lambdaR * angVel(i, a);
        }
      });
  exec.fence("gralon::dem::thermo_scale");
}

void applyThermostatKokkos(int n, V3 vel, Vf invMass, V3 angVel, V3 invInertia, V4 quat, double kB, double tau,
                           double T0, float dt) {
  applyThermostatKokkos(ExecSpace(), n, vel, invMass, angVel, invInertia, quat, kB, tau, T0, dt);
}

void applyThermostat(Particles& p) {
  // Written as a negated test so that NaN settings also return here.
  if (!(p.thermostatTau > 0.f && p.dt > 0.f)) return;
  applyThermostatKokkos(p.numParticles, p.vel, p.invMass, p.angVel, p.invInertia, p.quat,
                        static_cast<double>(p.thermostatKB), static_cast<double>(p.thermostatTau),
                        static_cast<double>(p.thermostatTemperature), p.dt);
}

}  // namespace gralon::dem
