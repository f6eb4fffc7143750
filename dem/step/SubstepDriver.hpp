#pragma once
// The substep driver of the impulse engine: `step` advances by substeps of the
// stored time step, `relax` by substeps of time step 0, which push overlaps
// apart without dynamics.
#include "dem/state/Simulation.hpp"
#include "dem/step/SubstepUndo.hpp"

#include <functional>

namespace gralon::dem {

// Called between two substeps and between the solver iterations of a substep;
// it may throw to end the call (an interrupt from the caller). A substep it
// stops is undone, so the state holds whole substeps only.
using BetweenSubsteps = std::function<void()>;

// Runs demStep n times (none for n <= 0). Throws std::runtime_error when no
// time step was set, whatever n is.
void step(Simulation& sim, int n, const BetweenSubsteps& between = {});

// Runs demStep n times with dt held at 0; dt is restored on every exit.
void relax(Simulation& sim, int n, const BetweenSubsteps& between = {});

// One substep: growth, prediction, ghost images, detection, the solve
// pipeline, the final commit, the sleep update and the thermostat. With an
// undo record, its check runs between solver iterations and a throw from it
// undoes the substep before it propagates.
void demStep(Particles& state, SubstepUndo* undo = nullptr);

// pos := posPred (wrapped by whole box lengths into each periodic axis) and quat := quatPred
// for slots 0 .. n-1.
void finalCommitKokkos(int n, V3 pos, View<const float* [3]> posPred, V4 quat, View<const float* [4]> quatPred,
                       Domain domain);

}  // namespace gralon::dem
