#pragma once
// Position-impulse commit: the position multipliers a substep accumulated,
// summed per manifold and divided by dt, stored by pair key beside the other
// committed per-pair values. The next staged substep gathers the load into
// posImpulse and adds it to the friction bound of resting contacts.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// load[0, nManifolds) := the sum of multiplier / dt over each manifold's
// contacts (through contactSlot), then, for each keyed manifold,
// committedLoad at the position of its key in committedKeys[0, nCommitted) :=
// its load. Call it after the pair-key commit has sorted committedKeys.
//
// When dt is not positive and finite (relax runs with dt = 0) every keyed
// manifold stores a load of 0: the pair-key commit has just re-sorted the
// rows, so each row is still rewritten for its new key. Of the two periodic
// duplicates of one pair (same key; see isPeriodicDuplicate, decided through
// map, realIndices in the pipeline) only the one the warm start keeps stores
// its load. Entries no manifold hits keep their contents.
void commitPosImpulseKokkos(View<const float*> multipliers, int nContacts, View<const int*> contactSlot,
                            View<const ManifoldC*> manifolds, View<const int*> map, int nManifolds,
                            View<const std::uint64_t*> keys, View<const std::uint64_t*> committedKeys, int nCommitted,
                            float dt, Vf load, Vf committedLoad);

}  // namespace gralon::dem
