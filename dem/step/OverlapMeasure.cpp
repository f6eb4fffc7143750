#include "dem/step/OverlapMeasure.hpp"

#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/coloring/ColoringDiagnostics.hpp"
#include "dem/hertz/PairList.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Ghosts.hpp"
#include "dem/state/Growth.hpp"
#include "dem/step/GhostCapacity.hpp"

namespace gralon::dem {

float computeOverlapsKokkos(Simulation& sim) {
  checkShapeIds(sim, "compute_overlaps");
  Particles& p = sim.particles;
  // The contacts below replace those the last substep coloured.
  keepColoringCounts(p);
  const float maxR = maxOwnedRadius(p);
  const float skin = 0.1f * maxR;
  p.numTotal = p.numParticles;

  deepCopyOn(p.posPred, p.pos);
  deepCopyOn(p.quatPred, p.quat);
  const Vi realIndices = p.realIndices;
  Kokkos::parallel_for(
      "gralon::dem::self", rangeOf(p.numParticles), KOKKOS_LAMBDA(int i) { realIndices(i) = i; });
  p.topGhost() = p.numParticles;

  ensureParticleCapacity(p, estimateGhostCapacity(p.numParticles, maxR, skin, p.domain));
  generateGhostsWithRegrow(p, skin + (maxR + maxR));
  fillWorldRadiiKokkos(p.scale, p.rad, p.globalScale, p.baseRadius, p.numTotal);

  // The measurement overwrites the pair list that the Verlet cache and the
  // Hertz engine keep between steps: both rebuild next time (the Hertz engine
  // keeps its springs, carried by pair key).
  invalidateHertzPairList(p);
  const int nPairs = findCollisions(p, skin);
  p.verletState = -1;

  runNarrowPhaseWithRegrow(p, nPairs, skin);
  p.numTotal = p.numParticles;

  return readScalar(p.maxOverlap);
}

}  // namespace gralon::dem
