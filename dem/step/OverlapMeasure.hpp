#pragma once
#include "dem/state/Simulation.hpp"

namespace gralon::dem {

// Largest penetration of the committed state (positions and orientations as
// the last commit or the user left them): ghost images, world radii, the
// hierarchy broad phase and the narrow phase of a substep, with nothing
// predicted, reduced or solved. Returns 0 when nothing penetrates.
float computeOverlapsKokkos(Simulation& sim);

}  // namespace gralon::dem
