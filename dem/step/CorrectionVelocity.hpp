#pragma once
// The position solve pushes bodies out of overlaps without touching their
// velocities. A pair it pushes apart every substep would otherwise keep the
// approach that drove it in: a resting stack whose rows dropped out of the
// velocity solve keeps falling in velocity while the position solve holds it
// up, reports a speed it does not have and never comes to rest.
//
// After the position solve, every pair it pushed (a contact with a positive
// multiplier) gets an equal and opposite normal impulse at its pushed points,
// and at those it left within touchGap of touching or of its farthest pushed
// point (a face pushed level may end a little apart), that removes the pair's
// remaining approach there, capped by the correction's own impulse
// (multipliers over dt). Separating pairs are left alone, so no energy is
// added, and each end takes its impulse at its own surface point, across the
// normal from the other's, so the pair keeps its linear momentum and its
// angular momentum (up to how far the points slid apart in the substep).
//
// A body pushed by several pairs at once takes an equal share of its mass and
// inertia into each of them, so together they remove at most its approach,
// not once per pair.
#include "dem/coloring/PosUnits.hpp"
#include "dem/collision/ContactC.hpp"
#include "dem/state/Views.hpp"
#include "dem/step/ContactGap.hpp"

namespace gralon::dem {

// Position units [0, nUnits) (the contacts of a substep grouped by pair) with
// the contacts' position multipliers; slots map to their real bodies through
// realIndices (images act on their body). The impulses gather in deltaVel and
// deltaAngVel (rows below nOwned, zero on entry and on return) and are added
// to vel and angVel, so the result does not depend on the pairs' order.
// shares is scratch of at least nOwned rows (overwritten). Nothing changes
// when dt is not positive and finite. Gaps are measured as the position
// solve measures them, under `rule`.
//
// capScale scales the cap. At 2 the correction counts as the shift that the
// trapezoid update gives a change of the end velocity (a change dv moves a
// body by dv dt/2 over the substep), so a pair the correction alone holds
// apart loses all of its approach: without velocity rows a body resting on a
// support moves down by its mean velocity over the substep, the correction
// lifts it back by that much, and the plain cap takes out only that mean,
// leaving the body falling at half of g dt at the end of every substep.
void absorbCorrectedApproachKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                                   View<const float*> multipliers, View<const int*> realIndices,
                                   View<const float*> invMass, View<const float* [3]> invInertia,
                                   View<const float* [3]> posPred, View<const float* [4]> quatPred,
                                   View<const float* [4]> quat, V3 vel, V3 angVel, V3 deltaVel, V3 deltaAngVel,
                                   int nOwned, float dt, float touchGap, Vi shares,
                                   ContactPointRule rule = {}, float capScale = 1.f);

}  // namespace gralon::dem
