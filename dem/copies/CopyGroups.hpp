#pragma once
// Copy groups: every body solved through more than one slot of a phase, with
// its slots listed so that the seeding and folding can work group by group.
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Views.hpp"

#include <cstddef>
#include <cstdint>

namespace gralon::dem {

// Groups every owner with more than one slot among the base slots [0, nBase)
// and the extra slots of `copies`. The owner of an extra slot is its hub
// vertex; in the position phase (velocityPhase false) a slot's owner is
// map[vertex], so a ghost image and its copies join the real body. Slots from
// firstGhost to nBase - 1 are ghost images and carry imageShift (may be empty).
// Sets numGroups, groupSlotEnd and the group views; without any group only the
// two counts change (to 0).
void buildCopyGroupsKokkos(View<const int*> map, int nBase, int firstGhost, View<const int*> degree,
                           View<const float* [3]> imageShift, PhaseCopies& copies, bool velocityPhase);

// Throws std::runtime_error "<op>: <what> has R rows, fewer than the N the copy
// slots need" when rows < need. Copy kernels index views by slot without
// bounds checks, so each checks its views once on the host before launching.
void requireViewRows(std::size_t rows, std::int64_t need, const char* op, const char* what);

// requireViewRows against every slot the groups of `pc` name (nothing to check
// without groups).
void requireCopySlotRows(const PhaseCopies& pc, std::size_t rows, const char* op, const char* what);

}  // namespace gralon::dem
