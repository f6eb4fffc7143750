#pragma once
// Verlet pair cache in front of the broad phase, for particle sets without
// ghost images: the pair list is built with an extra skin v = verletSkinFrac x
// maxR and kept in `pairs` while no pair outside it can have come within reach,
// that is while 2 x (radius growth since the build) + (largest displacement since
// the build) + (half the widening of the skin since the build) <= v / 2.
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Returns the number of valid rows of `pairs` (the kept list or a fresh one).
// skin is the plain broad-phase skin, maxR the largest owned world radius of
// this substep. A rebuild runs findCollisions(skin + v), records the owned
// predicted positions in impRefPos and sets verletState, verletBuildRadius and
// verletBuildSkin.
int findCollisionsVerlet(Particles& state, float skin, float maxR);

}  // namespace gralon::dem
