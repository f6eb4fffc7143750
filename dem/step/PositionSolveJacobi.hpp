#pragma once
// Jacobi position solve: one pass counts the contacts touching every slot,
// computes for every penetrating contact the translation that closes it, with
// each body's inverse mass shared evenly over its contacts, sums those
// translations per slot and then adds the sums to the predicted positions.
// Contacts are read in raw slots (periodic images are bodies of their own);
// the pass only translates.
//
// One pass: countPositionJacobiKokkos, solvePositionKokkos, applyUpdatesKokkos.
// constraintCounts, deltaPos and deltaVel are zero between passes: the apply
// step clears exactly the slots the count touched. Each launcher is blocking.
#include "dem/collision/ContactC.hpp"
#include "dem/state/Views.hpp"
#include "dem/step/ContactGap.hpp"

namespace gralon::dem {

// counts[A] += 1 and, for a particle B, counts[B] += 1 for every contact of
// [0, n), penetrating or not.
void countPositionJacobiKokkos(View<const ContactC*> contacts, int n, Vi counts);

// Per penetrating contact of [0, n) whose inverse masses sum to at least 1e-6:
// with c the gap along the normal, both recomputed from the predicted pose
// (arms and normal turned by each body's orientation change since detection
// as turnContact turns them under `rule`),
// adds wA t n' to deltaPos[A] and -wB t n' to deltaPos[B], t = -c /
// (counts[A] wA + counts[B] wB); raises maxOverlap to -c. A non-empty
// multipliers view (one row per contact) accumulates every contact's t, so the
// velocities can later take out the approach the passes removed.
void solvePositionKokkos(View<const ContactC*> contacts, int n, View<const float*> invMass,
                         View<const float* [3]> posPred, View<const float* [4]> quatPred,
                         View<const float* [4]> quat, V3 deltaPos, View<const int*> counts,
                         View<float> maxOverlap, Vf multipliers = Vf(), ContactPointRule rule = {});

// Per slot [0, n) with a positive count: posPred += deltaPos, velPred +=
// deltaVel, then both deltas and the count are cleared. Uncounted slots are
// left alone.
void applyUpdatesKokkos(int n, V3 posPred, V3 velPred, V3 deltaPos, V3 deltaVel, Vi counts);

}  // namespace gralon::dem
