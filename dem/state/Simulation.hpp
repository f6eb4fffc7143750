#pragma once
// The three layers of one simulation: the Particles state, the host shape
// registry around it, and the Simulation with the host wall data. Engine code
// takes Particles&; a Simulation converts to it.
#include "dem/state/Particles.hpp"

#include <map>
#include <vector>

namespace gralon::dem {

// Largest capacity whose derived pair capacity (64 per slot) fits 32 bits.
inline constexpr int kMaxCapacity = 33554431;

struct ShapeRegistry {
  Particles particles;
  float boundingRadius = 1.0f;
  std::vector<ShapeDesc> hostShapes;
  std::vector<Kokkos::Array<float, 3>> hostShell;
  std::vector<Kokkos::Array<float, 3>> hostShapeInvInertia;
  std::vector<float> hostShapeRadii;
  std::vector<float> hostGridSamples;
  int maxShellCount = 0;
  std::vector<NodeF> hostShapeNodes;
  float unitInvInertia[3] = {2.5f, 2.5f, 2.5f};

  operator Particles&() { return particles; }
  operator const Particles&() const { return particles; }
};

class Simulation : public ShapeRegistry {
 public:
  // Allocates every view for `capacity` particle slots and installs the
  // default unit sphere; registered in liveSimulations for its whole life.
  explicit Simulation(int capacity);
  // Shares every view with `other`; host tables are duplicated.
  Simulation(const Simulation& other);
  Simulation& operator=(const Simulation&) = delete;
  ~Simulation();

  bool dtSet = false;
  std::vector<WallSdf> hostWalls;
  std::vector<float> hostWallSamples;
  std::vector<NodeF> hostWallNodes;
  std::map<int, RootTransform> wallRootTransforms;
};

// Every simulation constructed or copied and not yet destroyed, in order of construction.
std::vector<Simulation*>& liveSimulations();

// Replaces the Particles part by a default one, dropping every view handle it held.
void releaseParticleState(Simulation& simulation);

// Teardown hook: releases the Particles state of every live simulation.
void releaseLiveSimulations();

}  // namespace gralon::dem
