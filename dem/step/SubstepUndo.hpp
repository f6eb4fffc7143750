#pragma once
// Stopping a substep between its solver iterations. The caller's check (Ctrl-C)
// may throw there; the substep is then undone, so the state holds whole
// substeps only, as after a stop between substeps. Positions and orientations
// are written by the final commit alone, so before its last iteration a
// substep has changed only the growth factor, the sleep flags its wake rules
// touched and, once the velocity stage has applied them, the velocities. Those
// are kept here, and only while a check is set. Warm-start and colouring
// caches are left as the interrupted substep wrote them: they are starting
// guesses for the next substep, not part of the bodies' state.
#include "dem/state/Particles.hpp"

#include <functional>

namespace gralon::dem {

struct SubstepUndo {
  std::function<void()> check;  // throws to stop the substep; empty: never stops
  int n = 0;                    // owned bodies at the start of the substep
  float growthFactor = -1.0f;
  bool open = false;  // until the final commit: past it the substep stands
  bool sleepSaved = false;
  bool velocitiesSaved = false;
  Vu8 asleep;
  Vu8 sleepCounter;
  Vi sleepPrevCount;
  V3 vel;
  V3 angVel;
};

// Starts the record of a substep of `p` (nothing is copied yet).
void beginSubstepUndo(SubstepUndo& undo, const Particles& p);

// Keeps the owned bodies' sleep flags, before the wake rules run.
void saveSleepForUndo(SubstepUndo& undo, const Particles& p);

// Keeps the owned bodies' velocities, before the velocity stage writes them.
void saveVelocitiesForUndo(SubstepUndo& undo, const Particles& p);

// Puts back what was kept and the growth of the substep's start, unless the
// substep has passed its final commit.
void undoSubstep(const SubstepUndo& undo, Particles& p);

// Runs the caller's check when there is one; between solver iterations only.
inline void checkBetweenIterations(const SubstepUndo* undo) {
  if (undo != nullptr && undo->check) undo->check();
}

}  // namespace gralon::dem
