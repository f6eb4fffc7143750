#pragma once
// What the caller writes reaches a sleeper. A sleeper is held where it lies at
// every substep, so a position, velocity, orientation, mass or inertia the
// caller gives it would be undone unless the body wakes: each setter wakes the
// bodies whose stored values it changes (external loads included), a change of
// gravity or a new boundary wakes every body, and a wall that moves wakes the
// bodies it touches.
//
// The zero-copy arrays reach the engine's storage without a call the engine
// sees. Once one has been handed out, the positions, velocities and inverse
// masses of the sleepers are kept as the engine last left them, and a sleeper
// whose values differ at the next substep was written by the caller and wakes.
// Until then no substep pays for the comparison.
#include "dem/state/Particles.hpp"

#include <vector>

namespace gralon::dem {

// Clears the sleep flag and quiet counter of body i.
void wakeBody(Particles& p, int i);

// Clears every sleep flag, quiet counter and manifold count.
void wakeAllBodies(Particles& p);

// Marks wall w as moved: the next substep wakes the bodies touching it before
// the move (its last contacts) and after it (its new ones).
void markWallMoved(Particles& p, int wallIndex);

// Wakes the owned bodies of contacts [0, nContacts) with a wall marked moved,
// drops their grounded levels and marks them in sleepWakeFront, from which
// the sleepers they hold are woken in turn (no-op while no wall is marked).
// Runs on the last substep's contacts before the narrow phase and on the new
// ones after it. Returns the number of such contacts.
int wakeAtMovedWallsKokkos(Particles& p, int nContacts);

// Forgets the walls marked moved.
void clearMovedWalls(Particles& p);

// Writes values (k floats per row, numParticles rows) into view, waking each
// body whose row changes.
void writeBodyRows(Particles& p, const V3& view, const std::vector<float>& values);
void writeBodyRows(Particles& p, const V4& view, const std::vector<float>& values);
void writeBodyRows(Particles& p, const Vf& view, const std::vector<float>& values);

// Zeroes view (3 floats per row), waking each owned body whose row was not
// zero: a sleeper is held where it lies, so a load taken off would not reach it.
void clearBodyRows(Particles& p, const V3& view);

// While external forces or torques are set, sleeping is bypassed and the
// bodies flagged asleep move freely, so their flags no longer tell where they
// rest: lowering the last of the two load flags wakes every body, as a change
// of gravity does.
void endLoadBypass(Particles& p);

// Called when a zero-copy array over pos, vel or invMass is handed out: from
// now on every substep looks for caller writes to sleepers.
void watchCallerViews(Particles& p);

// At the start of a substep: wakes each sleeper whose position, velocity or
// inverse mass differs from what the last substep left (no-op until a view was
// handed out).
void wakeWrittenSleepers(Particles& p);

// At the end of a substep: records the sleepers' values for the next
// comparison (no-op until a view was handed out).
void recordSleeperValues(Particles& p);

}  // namespace gralon::dem
