#include "dem/collision/VerletCache.hpp"

#include "dem/collision/BroadPhase.hpp"

#include <cmath>
#include <utility>

namespace gralon::dem {

namespace {

// Largest squared displacement of the owned particles since the last build;
// the reducer's identity (below 0) when there are none. NaN rows never win.
float largestDisplacementSquared(const Particles& state) {
  V3 posPred = state.posPred;
  V3 ref = state.impRefPos;
  float d2 = 0.f;
  Kokkos::parallel_reduce(
      "gralon::dem::verlet_disp", rangeOf(state.numParticles),
      KOKKOS_LAMBDA(int i, float& m) {
        const float dx = posPred(i, 0) - ref(i, 0);
        const float dy = posPred(i, 1) - ref(i, 1);
        const float dz = posPred(i, 2) - ref(i, 2);
        const float s = dx * dx + dy * dy + dz * dz;
        if (s > m) m = s;
      },
      Kokkos::Max<float>(d2));
  Kokkos::fence("gralon::dem::verlet_disp");
  return d2;
}

}  // namespace

int findCollisionsVerlet(Particles& state, float skin, float maxR) {
  const float v = state.verletSkinFrac * maxR;
  if (state.verletState >= 0) {
    const float d2 = largestDisplacementSquared(state);
    if (d2 < 0.f) return state.verletState;
    const float growth = maxR - state.verletBuildRadius;
    const float g = growth > 0.f ? growth : 0.f;
    // A skin wider than at the build uses up its part of v too. Written so
    // that a NaN anywhere keeps the list.
    const float wider = 0.5f * (skin - state.verletBuildSkin);
    if (!((wider > 0.f ? wider : 0.f) + 2.f * g + std::sqrt(d2) > 0.5f * v)) return state.verletState;
  }
  const int n = findCollisions(state, skin + v);
  const int owned = state.numParticles > 0 ? state.numParticles : 0;
  const std::pair<int, int> rows(0, owned);
  deepCopyOn(Kokkos::subview(state.impRefPos, rows, Kokkos::ALL),
                    Kokkos::subview(state.posPred, rows, Kokkos::ALL));
  state.verletState = n;
  state.verletBuildRadius = maxR;
  state.verletBuildSkin = skin;
  return n;
}

}  // namespace gralon::dem
