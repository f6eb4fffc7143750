#pragma once
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// Particle slots to reserve before ghost generation: the owned particles, room
// for the images of the share of the domain that lies in the ghost band of the
// periodic faces, and a fixed spare of 4096.
int estimateGhostCapacity(int numParticles, float maxR, float skin, const Domain& domain);

}  // namespace gralon::dem
