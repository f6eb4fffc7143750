/*
 * Creates, copies and tears down simulations while keeping one process-wide list of those alive.
 * Constructors enter the object and the destructor removes it, so a teardown pass can reach each
 * one and drop its views, which Kokkos requires before it is finalized. That pass leaves the
 * emptied objects registered.
 */
#include "dem/state/Simulation.hpp"

#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/state/Allocate.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace gralon::dem {

std::vector<Simulation*>& liveSimulations() {
  // Never destroyed: a simulation freed late in interpreter shutdown must still
  // find the list to leave it.
  static auto* simulations = new std::vector<Simulation*>();
  return *simulations;
}

namespace {

void forget(Simulation* simulation) {
  auto& live = liveSimulations();
  live.erase(std::remove(live.begin(), live.end(), simulation), live.end());
}

int checkedCapacity(int capacity) {
  if (capacity < 0 || capacity > kMaxCapacity)
    throw std::invalid_argument("Simulation: capacity must be between 0 and " + std::to_string(kMaxCapacity) +
                                " (pair and contact buffers are sized from it), got " + std::to_string(capacity));
  if (!Kokkos::is_initialized() || Kokkos::is_finalized())
    throw std::runtime_error("Simulation: the Kokkos runtime is not running (gralon.dem.finalize() was called)");
  return capacity;
}

}  // namespace

Simulation::Simulation(int capacity) {
  checkedCapacity(capacity);
  // Registered after the capacity check, so a refused capacity leaves no entry behind.
  liveSimulations().push_back(this);
  try {
    // The products are formed in 64 bits: 64 * 33554431 = 2147483584 still fits an int, one slot
    // more would not.
    const std::int64_t cap = capacity;
    allocateParticles(particles, capacity, static_cast<int>(64 * cap), static_cast<int>(16 * cap), 1, 1, kMaxPlanes);
    initializeShape(*this, ShapeSphere, 1.0f, 0.f, 0.f);
  } catch (...) {
    // No destructor runs when a constructor throws, so the pointer has to leave the list here.
    forget(this);
    throw;
  }
}

Simulation::Simulation(const Simulation& other)
    : ShapeRegistry(other),
      dtSet(other.dtSet),
      hostWalls(other.hostWalls),
      hostWallSamples(other.hostWallSamples),
      hostWallNodes(other.hostWallNodes),
      wallRootTransforms(other.wallRootTransforms) {
  // A copy holds its own handles to the shared views, and they stay allocated until teardown
  // reaches it too.
  liveSimulations().push_back(this);
}

Simulation::~Simulation() { forget(this); }

void releaseParticleState(Simulation& simulation) {
  Particles released = std::move(simulation.particles);
  simulation.particles = Particles();
  // `released` drops the last handles of every view not shared elsewhere here.
}

void releaseLiveSimulations() {
  for (Simulation* simulation : liveSimulations()) releaseParticleState(*simulation);
}

}  // namespace gralon::dem
