#pragma once
// One narrow-phase run: all contacts of a substep into the state's contact
// buffer, particle pairs first, then planes, then walls.
#include "dem/collision/DetectionReach.hpp"
#include "dem/state/Simulation.hpp"

namespace gralon::dem {

// Zeroes "contactCount" (leaves "maxOverlap" alone), then runs on `exec`, each
// fenced before the next: the particle pairs 0 .. nPairs-1 of "pairs" (two-way
// when shellDetection is 1), the planes (always launched, also without planes)
// and, only when there are walls, the walls; the boundary stages test the owned
// particles. Returns the number of contacts found, which exceeds
// contactCapacity when the buffer was too small: the caller then grows it to
// count + count / 2 + 64 rows and runs again. Each pair and boundary probe
// widens `margin` by its bodies' reach (DetectionReach.hpp).
int runNarrowPhase(ExecSpace exec, Particles& state, int nPairs, float margin, const DetectionReach& reach = {});

// Zeroes "contactCount" and "maxOverlap", runs the narrow phase and, when the
// contacts did not fit, grows the contact buffers to count + count / 2 + 64
// rows and runs it once more. Returns the contacts stored (at most the
// capacity).
int runNarrowPhaseWithRegrow(Particles& state, int nPairs, float margin, const DetectionReach& reach = {});

// Throws std::runtime_error "<caller>: particle shape id out of range" when an
// owned particle's shape id does not name a registered shape (a registry reset
// leaves earlier ids behind). The contact kernels skip such particles without
// a word, so the stepping entry points check first.
void checkShapeIds(const ShapeRegistry& registry, const char* caller);

}  // namespace gralon::dem
