#pragma once
// Checks of the colourings the last substep left in the state, for the
// diagnostics: edges left without a colour, and colours met twice at one vertex
// (replayed into per-vertex bit masks). They change no simulation state, and
// describe the contacts the colourings were made for: once a narrow phase run
// outside a substep is about to overwrite those contacts, keepColoringCounts
// records the counts, and the checks return them until the next substep.
#include "dem/state/Particles.hpp"

#include <utility>

namespace gralon::dem {

// (velocity, position) edges at colour -1 or -3; the velocity graph counts only
// when the last substep ran the Gauss-Seidel solver.
std::pair<int, int> coloringLeftovers(const Particles& state);

// (velocity, position) colours that a vertex meets a second time, hub-copy
// redirections applied; 0 for a valid colouring.
std::pair<int, int> coloringConflicts(const Particles& state);

// Same-colour conflicts of the level colourings of the last contact hierarchy,
// summed over its levels; 0 when the last substep built none.
int multilevelColoringConflicts(const Particles& state);

// Records the three checks' results in the state, unless they are recorded
// already; call before overwriting the last substep's contacts between substeps.
void keepColoringCounts(Particles& state);

// Marks the start of a substep: its own colourings are checked from here on.
void beginColoringRecord(Particles& state);

}  // namespace gralon::dem
