#pragma once
// Verlet pair cache in front of the broad phase, for particle sets without
// ghost images: the pair list is built with an extra skin v = verletSkinFrac x
// maxR and kept in `pairs` while no pair outside it can have come within reach,
// that is while 4 x (radius growth since the build) + (the widening of the skin
// since the build) + max over the bodies of (2 x its displacement since the
// build + the widening of its reach since the build) <= v, a body's reach
// taking the speed of the fastest body that may strike it (DetectionReach.hpp).
#include "dem/collision/DetectionReach.hpp"
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Returns the number of valid rows of `pairs` (the kept list or a fresh one).
// skin is the plain broad-phase skin, maxR the largest owned world radius of
// this substep, reach each body's detection reach past the skin; with a
// "struck" view the strikers' speeds are spread into it on the list returned. A
// rebuild runs findCollisions(skin + v) with the bodies' own reaches, and again
// with the spread ones when those widen a reach by more than v; it records the
// owned predicted positions in impRefPos and the reaches of the build's cubes
// in verletBuildReach, and sets verletState, verletBuildRadius and
// verletBuildSkin.
int findCollisionsVerlet(Particles& state, float skin, float maxR, const DetectionReach& reach = {});

}  // namespace gralon::dem
