#pragma once
// Records of the multilevel stabilisation. Level 0 are the owned bodies; the
// hierarchy levels 1 to 10 group them into aggregates by pairwise matching, and
// the coarse cycle solves the contacts between the aggregates of each level as
// if every aggregate were one rigid body. Aggregate ids are local to a level;
// the node views hold every level's aggregates one after the other, so an
// aggregate's row is its level's node offset plus its local id.
#include "dem/state/Views.hpp"

#include <cstdint>
#include <vector>

namespace gralon::dem {

inline constexpr int kMaxHierarchyLevels = 10;

// "mlColorPacked": 6 bits of level colour per level (level L at bits 6(L-1) to
// 6(L-1)+5), 63 meaning no colour there, and bit 62 marking a manifold that may
// still compete while a level is coloured. Words start as all ones.
inline constexpr int kLevelFieldBits = 6;
inline constexpr int kNoLevelColor = 63;
inline constexpr int kLevelColorCount = 63;  // colours 0 to 62
inline constexpr int kLevelContendBit = 62;

KOKKOS_INLINE_FUNCTION int levelFieldShift(int levelIndex) { return kLevelFieldBits * levelIndex; }

KOKKOS_INLINE_FUNCTION int levelColorField(std::int64_t word, int shift) {
  return static_cast<int>((static_cast<std::uint64_t>(word) >> shift) & 63u);
}

// Level L of the hierarchy is entry L - 1 of every vector.
struct ContactHierarchy {
  int numLevels = 0;
  std::vector<int> levelNodeOffset;    // first row of the level's aggregates in the node views
  std::vector<int> levelNodeCount;     // aggregates of the level
  std::vector<int> levelParentOffset;  // first row of the level's block in mlParent
  std::vector<int> levelColorCount;    // level colours of the level
};

// The state's multilevel views, shared by copy. Rows of mlParent: one block per
// level mapping each node of the finer level to its aggregate. The node views
// (mlInvMassG ... mlInvIG) are indexed by aggregate row; mlGrp and mlMate by
// body or node of the level being built; mlAccD by local aggregate id.
struct MlScratch {
  Vi64 mlColorPacked;
  Vi mlParent;
  Vf mlInvMassG;
  V3 mlVelG;   // momentum sums, then aggregate velocities
  V3 mlVelG0;  // aggregate velocities before the coarse sweeps
  Vf mlMassG;
  Vi mlGrp;   // node of each body at the current level
  Vi mlMate;  // matched partner of each node, the node itself when unmatched
  V3 mlOriginG;
  V3 mlComOffG;  // centre of mass = origin + offset, kept apart for precision
  V3 mlAngG;     // angular-momentum sums, then angular velocities
  V3 mlAngG0;
  View<float* [6]> mlInvIG;  // symmetric inverse inertia: xx, yy, zz, xy, xz, yz
  View<double* [7]> mlAccD;  // per-aggregate double sums of one level
};

// Per-body views the geometry and the coarse cycle read, indexed by real body.
struct MlBodyViews {
  V3 posPred;
  V3 angVelPred;
  V4 quat;        // x, y, z, w at the start of the substep
  V3 invInertia;  // principal-frame diagonal
};

// Context of a fused coarse cycle. The host back end has none: the cycle is
// handed a null pointer and never reads it.
struct MlFusedCtx {};

}  // namespace gralon::dem
