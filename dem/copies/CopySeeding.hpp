#pragma once
// Seeding of the copy slots before a phase's sweeps: extra slots take their
// owner's orientation and grounded level, and every slot of a group starts
// from the group body's value (positions shifted by the slot's image offset).
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Extra slot firstExtraSlot + i takes quat, quatPred, invInertia and
// groundedLevel of its owner base[i].
void seedCopySlotStateKokkos(Particles& P, const PhaseCopies& pc);

// Per group: seedx := x[body] (and seedw := w[body]); every other slot of the
// group gets x := seedx + gshift (and w := seedw). With `a` (then `b` too)
// every slot of the group, the body's own included, gets a := a[body] / gk (or
// a[body] when undivided) and b := b[body]. A view takes part when it has rows.
void markCopySeedsKokkos(const PhaseCopies& pc, View<float* [3]> x, View<float* [3]> w, View<float*> a,
                         View<float*> b, bool undivided);

}  // namespace gralon::dem
