/*
 * Runs the contact detectors one after another into a shared contact buffer, and repeats the run
 * with a larger buffer when the contacts did not fit. Each stage appends behind the rows of the
 * one before it, so the counter is reset once per run and not between stages. The shape id check
 * is a separate host loop over the registry's particles.
 */
#include "dem/collision/NarrowPhaseDriver.hpp"

#include "dem/collision/BoundaryContacts.hpp"
#include "dem/collision/NarrowPhase.hpp"
#include "dem/state/Allocate.hpp"

#include <stdexcept>
#include <string>

namespace gralon::dem {

int runNarrowPhase(ExecSpace exec, Particles& state, int nPairs, float margin, const DetectionReach& reach) {
  deepCopyOn(exec, state.contactCount, 0);
  detectContactsKokkos(exec, state.pairs, nPairs, state.posPred, state.quatPred, state.scale, state.shapeId,
                       state.shapes, state.shell, state.globalScale, margin, state.contacts, state.contactCount,
                       state.maxOverlap, state.sdfGrid, state.materialId, state.pairMaterials,
                       state.shellDetection == 1, state.shapeNodes, reach, state.shellTwin);
  detectBoundaryKokkos(exec, state.numParticles, state.numPlanes, state.posPred, state.quatPred, state.scale,
                       state.shapeId, state.shapes, state.shell, state.planes, state.globalScale, margin,
                       state.contacts, state.contactCount, state.maxOverlap, reach);
  if (state.numWalls > 0)
    detectWallSdfKokkos(exec, state.numParticles, state.numWalls, state.posPred, state.quatPred, state.scale,
                        state.shapeId, state.shapes, state.shell, state.walls, state.wallGrid, state.globalScale,
                        margin, state.contacts, state.contactCount, state.maxOverlap, state.materialId,
                        state.pairMaterials, state.numPlanes, state.wallNodes, reach);
  return state.contactCount();
}

void checkShapeIds(const ShapeRegistry& registry, const char* caller) {
  const Particles& p = registry.particles;
  const auto shapes = static_cast<long long>(registry.hostShapes.size());
  for (int i = 0; i < p.numParticles; ++i) {
    const int id = p.shapeId(i);
    if (id < 0 || id >= shapes) throw std::runtime_error(std::string(caller) + ": particle shape id out of range");
  }
}

int runNarrowPhaseWithRegrow(Particles& p, int nPairs, float margin, const DetectionReach& reach) {
  deepCopyOn(p.contactCount, 0);
  deepCopyOn(p.maxOverlap, 0.f);
  int count = runNarrowPhase(ExecSpace(), p, nPairs, margin, reach);
  if (count > p.contactCapacity) {
    // The counter runs on past the buffer's end, so count is the full need. With 1000 rows and
    // 1200 contacts, 1200 + 600 + 64 = 1864 rows are requested; the 64-bit sum cannot overflow
    // int.
    ensureContactCapacity(p, 0, static_cast<std::int64_t>(count) + count / 2 + 64);
    // The overlap maximum is not reset in between: the same probes raise it to the same value
    // again.
    count = runNarrowPhase(ExecSpace(), p, nPairs, margin, reach);
  }
  return count < p.contactCapacity ? count : p.contactCapacity;
}

}  // namespace gralon::dem
