#pragma once
// Pair list of the explicit soft-particle engine and the tangential spring each
// listed pair carries.
//
// The list lives in the first hertzPairCount rows of `pairs` (shared with the
// impulse engine's broad phase) and is kept for many steps. Every row k owns
// hertzXi[k] (its spring), hertzSnPair[k] (the pair's summed normal stiffness
// of the previous evaluation) and hertzKeys[k] (its pair key). Springs follow
// their pair across rebuilds by key: hertzCommitHistory saves the outgoing
// list's keys sorted, with the springs gathered into the same order, and
// hertzRebuildPairs looks every new pair up among them.
//
// The list covers owned particles only (rows 0 .. numParticles - 1); periodic
// ghost slots never enter it. Every row {i, j} has gid[i] <= gid[j], which fixes
// the sign convention of the stored springs across rebuilds.
#include "dem/state/Particles.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

// Key of the pair of global ids (gi, gj), read as unsigned 32-bit values:
// smaller id in the high word, so it does not depend on the pair's row order.
KOKKOS_INLINE_FUNCTION std::uint64_t hertzPairKey(int gi, int gj) {
  const std::uint64_t a = static_cast<std::uint32_t>(gi), b = static_cast<std::uint32_t>(gj);
  return a < b ? (a << 32) | b : (b << 32) | a;
}

// Saves the current list's keys (ascending) and springs into hertzPrevKeys /
// hertzPrevXi and sets hertzPrevPairCount. Without a list (hertzPairCount < 0)
// nothing changes; an empty list commits nothing.
void hertzCommitHistory(Particles& state);

// Rebuilds the list with the broad phase over the owned particles (boxes of
// half-size rad + skin around pos), keeps the pairs whose centres are closer
// than rad_i + rad_j + 2 skin (either particle may cover a skin before the list
// is checked), orders each row by global id, and gives each
// pair its committed spring when its key was committed, a zero spring
// otherwise. Writes posPred (= pos), pairs, the per-pair views (grown when
// `pairs` has more rows, committed springs kept), hertzPairCount and hertzRefPos
// (= pos); resets hertzSnPair of the new rows; sizes the row loads and indexes
// the rows by body (hertzLoadIndex); invalidates the impulse engine's Verlet
// cache, whose rows it overwrote.
void hertzRebuildPairs(Particles& state, float skin);

// Makes the next Hertz step rebuild its list. The current list (if any) is
// committed first, so the rebuild carries its springs. Call it whenever
// another engine wrote the `pairs` rows that hold the list.
void invalidateHertzPairList(Particles& state);

}  // namespace gralon::dem
