#pragma once
// Operations on the host shape registry and its device copies. The host vectors
// are the master copy: every registering operation checks all of its arguments
// first, edits the vectors, rebuilds the device tables from them whole and grows
// the contact buffers for the new worst case. A refused call (or one whose
// upload or contact growth fails) leaves the registry as it was.
#include "dem/state/Simulation.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gralon::dem {

// Largest surface shell an analytic shape may have: a hollow cylinder's rings
// grow with radius / thickness and height / thickness.
inline constexpr std::int64_t kMaxAnalyticShellPoints = 1000000;

// Largest magnitude of an analytic shape's dimension: beyond it the bounding
// radius and the moments of inertia overflow single precision.
inline constexpr float kMaxShapeDimension = 1e18f;

// "sphere" 1, "hollow_cylinder" 2, "box" 3; anything else is refused with
// std::invalid_argument, the message beginning with `caller`.
int shapeKindFromName(const std::string& name, const std::string& caller);

// Resets the registry to one analytic shape (2 hollow cylinder, 3 box, any
// other kind a sphere). Refuses with std::invalid_argument, the message
// beginning with "initialize_shape", a dimension that is not finite or exceeds
// kMaxShapeDimension in magnitude, a sphere so small that its inverse inertia
// overflows, and a shell of more than kMaxAnalyticShellPoints points (counted
// before any is made).
void initializeShape(Simulation& sim, int kind, float radius, float height, float thickness);

// Appends an analytic shape after the existing ones; returns its index.
// Refusals as initializeShape, beginning with "add_shape".
int addShape(Simulation& sim, int kind, float radius, float height, float thickness);

// The grid and composed shapes refuse (std::invalid_argument) an inverse
// inertia or bounding radius that is not finite, a bounding radius beyond
// kMaxShapeDimension in magnitude, and (grids) an origin that is not finite.

// Resets the registry to one sampled-grid shape. `samples` are x fastest; an
// empty `shell` is baked from the field, otherwise it is read as x, y, z
// triples (a trailing incomplete triple ignored).
void setSdfShape(Simulation& sim, std::span<const float> samples, int nx, int ny, int nz,
                 std::span<const float> shell, const F3& origin, const F3& spacing, const F3& invInertia,
                 float boundingRadius);

// Appends a sampled-grid shape (arguments as setSdfShape); returns its index.
int addSdfShape(Simulation& sim, std::span<const float> samples, int nx, int ny, int nz,
                std::span<const float> shell, const F3& origin, const F3& spacing, const F3& invInertia,
                float boundingRadius);

// Appends a composed shape: a tree in the flat node encoding (3 ints and 16
// reals per node) placed after the nodes already in the table, and its shell
// as x, y, z triples; returns its index.
int addSceneShape(Simulation& sim, std::span<const int> nodeInts, std::span<const float> nodeReals, int root,
                  std::span<const float> shell, const F3& invInertia, float boundingRadius);

// Appends one shape's shell points, descriptor, inverse inertia and bounding radius.
void appendShape(ShapeRegistry& registry, const std::vector<F3>& shell, ShapeDesc desc, const F3& invInertia,
                 float boundingRadius);

// Which host tables a registration changed beyond the descriptors.
struct ShapeUpload {
  bool shell = true;
  bool samples = true;
  bool nodes = true;
};

// Rebuilds the device tables and the derived radius, shell count and inertia.
// The descriptors are always written; the shell, grid samples and node table
// only when `changed` names them (a registration that leaves them alone does
// not copy them again).
void uploadShapes(ShapeRegistry& registry, const ShapeUpload& changed = {});

}  // namespace gralon::dem
