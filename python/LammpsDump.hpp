#pragma once
// LAMMPS text dump of one timestep.
#include "dem/state/Simulation.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>

namespace gralon::dem::python {

// Writes one timestep. `pos` holds 3 values per particle and sets the count;
// `vel` (3), `quat` (4, stored x, y, z, w) and `radii` (1) may be shorter, their
// missing rows taking zero velocity, the identity and radius 1. The box is
// [boxLo, boxHi] when both are given, else the particles' extent padded by 5 %.
void writeLammpsDump(const std::string& path, int step, std::span<const float> pos, std::span<const float> vel,
                     std::span<const float> quat, std::span<const float> radii,
                     const std::optional<std::array<float, 3>>& boxLo,
                     const std::optional<std::array<float, 3>>& boxHi, bool periodic);

// The owned particles of `sim` with their world radii; periodic when any axis is.
void exportLammps(const Simulation& sim, const std::string& filename, int step);

}  // namespace gralon::dem::python
