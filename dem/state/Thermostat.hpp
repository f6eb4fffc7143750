#pragma once
// Velocity-rescaling (Berendsen-style) thermostat: the translational and the
// rotational granular temperature of the owned particles each relax towards the
// target temperature with the coupling time tau, by one factor for all linear
// and one for all angular velocities.
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Kinetic energies of the thermostat reduction: translational, then rotational.
struct KE2 {
  double trans = 0.0;
  double rot = 0.0;

  KOKKOS_INLINE_FUNCTION KE2& operator+=(const KE2& other) {
    trans += other.trans;
    rot += other.rot;
    return *this;
  }
};

// Measures the energies of the rows 0 to n - 1 ("gralon::dem::thermo_energy"),
// then scales vel and angVel of every such row ("gralon::dem::thermo_scale") by
// lambda = sqrt(max(0, 1 + (dt / tau) (T0 / T - 1))) for its temperature
// T = 2 E / (kB 3n), or by 1 when T < 1e-6, n is 0 or kB <= 0. The energies are
// summed over fixed blocks of rows in a fixed order, so the factors do not
// depend on the number of threads. The caller runs it only for tau > 0, dt > 0.
void applyThermostatKokkos(int n, V3 vel, Vf invMass, V3 angVel, V3 invInertia, V4 quat, double kB, double tau,
                           double T0, float dt);
void applyThermostatKokkos(const ExecSpace& exec, int n, V3 vel, Vf invMass, V3 angVel, V3 invInertia, V4 quat,
                           double kB, double tau, double T0, float dt);

// Thermostat step at the end of a substep: applyThermostatKokkos over the owned
// particles with the state's settings, if thermostatTau > 0 and dt > 0 (so a
// coupling time of 0 switches it off and relax substeps never reach it).
void applyThermostat(Particles& state);

}  // namespace gralon::dem
