/*
 * Measures and runs the candidate search of a particle state. findCollisions searches into the
 * state's own pair list and repeats the search once with a longer list when rows ran out.
 * ownedLeafOrder serves that search by filtering the tree's leaf permutation down to the owned
 * slots with a scan that keeps leaf order.
 */
#include "dem/collision/BroadPhase.hpp"

#include <algorithm>

namespace gralon::dem {

float maxOwnedRadius(Particles& state) {
  const int n = state.numParticles;
  if (n < 1) return state.globalScale * state.baseRadius;
  Vf scale = state.scale;
  float largest = 0.f;
  Kokkos::parallel_reduce(
      "gralon::dem::max_scale", rangeOf(n),
      KOKKOS_LAMBDA(int i, float& m) {
        if (scale(i) > m) m = scale(i);  // NaN never wins
      },
      Kokkos::Max<float>(largest));
  return state.globalScale * largest * state.baseRadius;
}

namespace detail {

Vi ownedLeafOrder(ExecSpace space, const LinearBVH& bvh, int nReal) {
  Vi order = scratchView<Vi>(space, "gralon::dem::bp::order", nReal);
  Vi permutation = bvh.permutation;
  int found = 0;
  Kokkos::parallel_scan(
      "gralon::dem::bp::order", rangeOn(space, 0, bvh.size),
      KOKKOS_LAMBDA(int k, int& at, bool final) {
        const int slot = permutation(k);
        if (slot >= nReal) return;
        if (final) order(at) = slot;
        ++at;
      },
      found);
  // An empty view does not match the query count, so queryLinearBVHKokkos falls back to index
  // order.
  return found == nReal ? order : Vi();
}

}  // namespace detail

int findCollisions(Particles& state, float skin, const DetectionReach& reach) {
  const float cutoff = std::max({state.domain.L[0], state.domain.L[1], state.domain.L[2]});
  const auto run = [&] {
    return findCollisionsBVH(state.posPred, Kokkos::View<const float*, Kokkos::HostSpace>(state.rad), state.numTotal,
                             state.numParticles, skin, state.pairs, state.pairCount, cutoff, ExecSpace(), reach);
  };
  int count = run();
  if (count > static_cast<int>(state.pairs.extent(0))) {
    // The slack spares later calls a repeat: 1000 pairs found give 1000 + 500 + 64 = 1564 rows.
    // Old rows may be lost, as the second run writes them again.
    const int rows = count + count / 2 + 64;
    Kokkos::realloc(state.pairs, rows);
    state.pairCapacity = rows;
    count = run();
  }
  return std::min(count, static_cast<int>(state.pairs.extent(0)));
}

}  // namespace gralon::dem
