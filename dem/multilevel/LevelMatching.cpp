#include "dem/multilevel/LevelMatching.hpp"

#include "dem/coloring/EdgeColoring.hpp"

namespace gralon::dem {
namespace {

// The manifolds that may marry their two nodes; the same test in contention
// and commit, so a commit sees exactly the contenders.
struct MatchFilter {
  LevelMatchInputs in;
  View<const int*> grp;

  KOKKOS_INLINE_FUNCTION bool takesPart(int m, int& a, int& b) const {
    const ManifoldC& c = in.eligibility.manifolds(m);
    if (c.bodyB < 0) return false;
    if (!in.eligibility.mlEligible(m)) return false;
    const int rA = in.realIndices(c.bodyA), rB = in.realIndices(c.bodyB);
    if (in.excludeImmovable) {
      if (in.invMass(rA) == 0.f || in.invMass(rB) == 0.f) return false;
      if (in.immovableFlags.extent(0) > 0 && (in.immovableFlags(rA) != 0 || in.immovableFlags(rB) != 0))
        return false;
    }
    // A slot away from its body's own row is a periodic image; NaN rows fail too.
    const auto& pos = in.eligibility.posPred;
    for (int k = 0; k < 3; ++k)
      if (!(pos(c.bodyA, k) == pos(rA, k)) || !(pos(c.bodyB, k) == pos(rB, k))) return false;
    a = grp(rA);
    b = grp(rB);
    return a != b;
  }
};

}  // namespace

int matchLevelKokkos(const LevelMatchInputs& in, const MlScratch& scratch, int count, int parentOffset,
                     Vi64 winner) {
  const MatchFilter filter{in, scratch.mlGrp};
  const Vi mate = scratch.mlMate, parent = scratch.mlParent;
  const int nManifolds = in.nManifolds;

  Kokkos::parallel_for("gralon::dem::ml_match_reset", rangeOf(count),
                       KOKKOS_LAMBDA(const std::int64_t i) { winner(i) = -1; });
  Kokkos::parallel_for("gralon::dem::ml_match_contend", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t i) {
    const int m = static_cast<int>(i);
    int a, b;
    if (!filter.takesPart(m, a, b)) return;
    const std::int64_t k = edgePriorityKey(m);
    atomicRaiseWinner(&winner(a), k);
    atomicRaiseWinner(&winner(b), k);
  });
  Kokkos::parallel_for("gralon::dem::ml_mate_init", rangeOf(count),
                       KOKKOS_LAMBDA(const std::int64_t i) { mate(i) = static_cast<int>(i); });
  // Keys are unique, so a node is held by one manifold at most: plain stores.
  Kokkos::parallel_for("gralon::dem::ml_match_commit", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t i) {
    const int m = static_cast<int>(i);
    int a, b;
    if (!filter.takesPart(m, a, b)) return;
    const std::int64_t k = edgePriorityKey(m);
    if (winner(a) != k || winner(b) != k) return;
    mate(a) = b;
    mate(b) = a;
  });

  int leaders = 0;
  Kokkos::parallel_scan(
      "gralon::dem::ml_compact", rangeOf(count),
      KOKKOS_LAMBDA(const std::int64_t i, int& before, const bool final) {
        if (mate(i) < i) return;
        if (final) parent(parentOffset + i) = before;
        ++before;
      },
      leaders);
  Kokkos::parallel_for("gralon::dem::ml_parent_nonleader", rangeOf(count), KOKKOS_LAMBDA(const std::int64_t i) {
    const int j = mate(i);
    if (j < i) parent(parentOffset + i) = parent(parentOffset + j);
  });
  Kokkos::fence("gralon::dem::ml_parent_nonleader");
  return leaders;
}

}  // namespace gralon::dem
