/*
 * Derives world radii from particle scales and drives the growth factor that the owned particles
 * share. Scales are always rebuilt from targetScale, not multiplied in place, so repeated steps
 * build up no rounding error in them. Changing them leaves rad as it was until
 * fillWorldRadiiKokkos runs again.
 */
#include "dem/state/Growth.hpp"

#include <cmath>

namespace gralon::dem {

void fillWorldRadiiKokkos(Vf scale, Vf rad, float globalScale, float baseRadius, int n) {
  const ExecSpace exec;
  Kokkos::parallel_for(
      "gralon::dem::world_radii", rangeOn(exec, 0, n > 0 ? n : 0),
      KOKKOS_LAMBDA(int i) { rad(i) = (scale(i) * globalScale) * baseRadius; });
  exec.fence("gralon::dem::world_radii");
}

void updateGrowthScalesKokkos(int n, Vf scale, Vf targetScale, float factor) {
  if (!(factor > 0.f)) return;
  const ExecSpace exec;
  Kokkos::parallel_for(
      "gralon::dem::growth", rangeOn(exec, 0, n > 0 ? n : 0),
      KOKKOS_LAMBDA(int i) { scale(i) = targetScale(i) * factor; });
  exec.fence("gralon::dem::growth");
}

void updateGrowth(Particles& p) {
  if (p.growthFactor == -1.0f) return;
  if (p.growthRate != 0.f) {  // NaN counts as non-zero
    const float grown = p.growthFactor * std::exp(p.growthRate * p.dt);
    // A factor of 0.99 grown by 1.02 gives 1.0098 and is stored as 1.
    p.growthFactor = grown > 1.0f ? 1.0f : grown;
  }
  if (p.growthFactor > 0.f) updateGrowthScalesKokkos(p.numParticles, p.scale, p.targetScale, p.growthFactor);
}

void setGrowthParams(Particles& p, float rate, float newFactor) {
  p.growthRate = rate;
  // NaN fails this test and so counts as no new factor.
  if (newFactor > 0.f)
    p.growthFactor = newFactor;
  else if (p.growthFactor == -1.0f)
    p.growthFactor = 0.01f;
  updateGrowthScalesKokkos(p.numParticles, p.scale, p.targetScale, p.growthFactor);
}

}  // namespace gralon::dem
