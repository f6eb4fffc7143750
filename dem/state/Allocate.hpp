#pragma once
#include "dem/state/Particles.hpp"

#include <cstdint>

namespace gralon::dem {

// Creates every non-lazy view of a default-constructed state for the given
// sizes and records them; per-slot views get `capacity` rows (some a fixed
// multiple), per-contact views `contactCapacity`, the pair list `pairCapacity`.
void allocateParticles(Particles& state, int capacity, int pairCapacity, int contactCapacity, int shapeCount,
                       int shellCount, int planeCapacity);

// Particle-slot growth: every per-slot view gets n rows (keeping the multiples
// of the wall-slot views) with existing rows kept. Never shrinks.
void ensureParticleCapacity(Particles& state, int n);

// Contact growth to the share of bodyCount bodies with the current shells and
// detection mode (walls add none), or to minCapacity if that is larger.
// Per-contact views are re-created empty and the committed keys are forgotten.
void ensureContactCapacity(Particles& state, std::int64_t bodyCount, std::int64_t minCapacity);

// The bodies whose contacts the buffers hold now: the owned particles and the
// image slots in use, not the slot capacity (which a step grows by thousands
// of spare slots). The narrow phase grows the buffers as the bodies grow.
std::int64_t contactBodies(const Particles& state);

// Contact rows needed for bodyCount bodies (at least minCapacity).
std::int64_t contactCapacityNeed(const Particles& state, std::int64_t bodyCount, std::int64_t minCapacity);

}  // namespace gralon::dem
