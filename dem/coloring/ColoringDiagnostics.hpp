#pragma once
// Checks of the colourings the last substep left in the state, for the
// diagnostics: edges left without a colour, and colours met twice at one vertex
// (replayed into per-vertex bit masks). They change no simulation state.
#include "dem/state/Particles.hpp"

#include <utility>

namespace gralon::dem {

// (velocity, position) edges at colour -1 or -3; the velocity graph counts only
// under the Gauss-Seidel solver.
std::pair<int, int> coloringLeftovers(const Particles& state);

// (velocity, position) colours that a vertex meets a second time, hub-copy
// redirections applied; 0 for a valid colouring.
std::pair<int, int> coloringConflicts(const Particles& state);

// Same-colour conflicts of the level colourings of the last contact hierarchy,
// summed over its levels; 0 when the last substep built none.
int multilevelColoringConflicts(const Particles& state);

}  // namespace gralon::dem
