#pragma once
// Operations on the host shape registry and its device copies.
#include "dem/state/Simulation.hpp"

#include <vector>

namespace gralon::dem {

// Resets the registry to one analytic shape (1 sphere, 2 hollow cylinder, 3 box).
void initializeShape(Simulation& sim, int kind, float radius, float height, float thickness);

// Appends one shape's shell points, descriptor, inverse inertia and bounding radius.
void appendShape(ShapeRegistry& registry, const std::vector<Kokkos::Array<float, 3>>& shell, ShapeDesc desc,
                 const Kokkos::Array<float, 3>& invInertia, float boundingRadius);

// Rebuilds the device tables and the derived radius, shell count and inertia.
void uploadShapes(ShapeRegistry& registry);

}  // namespace gralon::dem
