#include "dem/collision/VerletCache.hpp"

#include "dem/collision/BroadPhase.hpp"

#include <cmath>
#include <utility>

namespace gralon::dem {

namespace {

// Largest use of the skin by one owned particle since the last build: twice
// its displacement plus how far its reach has widened; below 0 (the reducer's
// identity) when there are none. NaN rows never win.
float largestSkinUse(const Particles& state, const DetectionReach& reach) {
  V3 posPred = state.posPred;
  V3 ref = state.impRefPos;
  Vf built = state.verletBuildReach;
  float use = 0.f;
  Kokkos::parallel_reduce(
      "gralon::dem::verlet_disp", rangeOf(state.numParticles),
      KOKKOS_LAMBDA(int i, float& m) {
        const float dx = posPred(i, 0) - ref(i, 0);
        const float dy = posPred(i, 1) - ref(i, 1);
        const float dz = posPred(i, 2) - ref(i, 2);
        const float wider = reach.of(i) - built(i);
        const float s = 2.f * Kokkos::sqrt(dx * dx + dy * dy + dz * dz) + (wider > 0.f ? wider : 0.f);
        if (s > m) m = s;
      },
      Kokkos::Max<float>(use));
  Kokkos::fence("gralon::dem::verlet_disp");
  return use;
}

}  // namespace

int findCollisionsVerlet(Particles& state, float skin, float maxR, const DetectionReach& reach) {
  const float v = state.verletSkinFrac * maxR;
  const auto spread = [&](int nPairs) {
    return spreadStrikerSpeedKokkos(reach, state.pairs, nPairs, state.posPred, state.rad, state.numTotal,
                                    state.numParticles, state.realIndices, skin);
  };
  if (state.verletState >= 0) {
    // While the list passes the check with the bodies' own reaches it holds
    // every striker, so the reaches spread on it are whole.
    spread(state.verletState);
    const float use = largestSkinUse(state, reach);
    if (use < 0.f) return state.verletState;
    const float growth = maxR - state.verletBuildRadius;
    const float g = growth > 0.f ? growth : 0.f;
    // A skin wider than at the build uses up its part of v too. Written so
    // that a NaN anywhere keeps the list.
    const float wider = skin - state.verletBuildSkin;
    if (!((wider > 0.f ? wider : 0.f) + 4.f * g + use > v)) return state.verletState;
  }
  const auto build = [&](const DetectionReach& cubes) {
    const int n = findCollisions(state, skin + v, cubes);
    const int owned = state.numParticles > 0 ? state.numParticles : 0;
    const std::pair<int, int> rows(0, owned);
    deepCopyOn(Kokkos::subview(state.impRefPos, rows, Kokkos::ALL),
               Kokkos::subview(state.posPred, rows, Kokkos::ALL));
    const Vf built = state.verletBuildReach;
    Kokkos::parallel_for(
        "gralon::dem::verlet_reach", rangeOf(owned), KOKKOS_LAMBDA(int i) { built(i) = cubes.of(i); });
    return n;
  };
  // Cubes of the bodies' own reaches hold every striker; a body struck by a
  // faster one then reaches further, and past v the list is built again with
  // the spread reaches (the strikers found stay the same).
  int n = build(reach.own());
  if (spread(n) > v) n = build(reach);
  state.verletState = n;
  state.verletBuildRadius = maxR;
  state.verletBuildSkin = skin;
  return n;
}

}  // namespace gralon::dem
