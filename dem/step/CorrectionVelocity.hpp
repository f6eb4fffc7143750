#pragma once
// The position solve pushes bodies out of overlaps without touching their
// velocities. A pair it pushes apart every substep would otherwise keep the
// approach that drove it in: a resting stack whose rows dropped out of the
// velocity solve keeps falling in velocity while the position solve holds it
// up, reports a speed it does not have and never comes to rest.
//
// After the position solve, every contact it pushed (a positive multiplier)
// gives its pair an equal and opposite normal impulse that removes the pair's
// remaining approach, capped by the correction's own impulse (multiplier over
// dt). Separating pairs are left alone, so no energy is added, and the impulse
// is internal to the pair, so momentum is kept. Like the position solve it
// translates only.
//
// A body pushed by several contacts at once takes an equal share of its mass
// into each of them, so together they remove at most its approach, not once
// per contact.
#include "dem/collision/ContactC.hpp"
#include "dem/state/Views.hpp"
#include "dem/step/ContactGap.hpp"

namespace gralon::dem {

// Contacts [0, nContacts) with their position multipliers; slots map to their
// real bodies through realIndices (images act on their body). The impulses
// gather in deltaVel (rows below nOwned, zero on entry and on return) and are
// added to vel, so the result does not depend on the contacts' order. shares
// is scratch of at least nOwned rows (overwritten). Nothing changes when dt
// is not positive and finite. Normals turn as the position solve turns them,
// under `rule`.
void absorbCorrectedApproachKokkos(View<const ContactC*> contacts, int nContacts, View<const float*> multipliers,
                                   View<const int*> realIndices, View<const float*> invMass,
                                   View<const float* [3]> posPred, View<const float* [4]> quatPred,
                                   View<const float* [4]> quat, V3 vel, V3 deltaVel, int nOwned, float dt,
                                   Vi shares, ContactPointRule rule = {});

}  // namespace gralon::dem
