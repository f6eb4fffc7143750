#pragma once
#include "core/geom/GridDesc.hpp"

#include <array>
#include <span>

namespace gralon::dem {

// A static boundary given by a signed distance: a sampled grid wall (root -1)
// or a shape tree in the "wallNodes" table (nodes is the table offset, root is
// absolute within it). The surface velocity at x is linVel + angVel x (x - center).
struct WallSdf {
  core::geom::GridDesc grid{};
  int nodes = 0;
  int nodeCount = 0;
  int root = -1;
  float sign = 1.f;  // -1 turns an analytic wall into a container
  float linVel[3] = {0.f, 0.f, 0.f};
  float angVel[3] = {0.f, 0.f, 0.f};
  float center[3] = {0.f, 0.f, 0.f};
  float restitution = 0.f;
  float friction = 0.f;
  int materialId = -1;
};

// Infinite plane; the unit normal points into the grains' half-space.
struct PlaneP {
  float point[3] = {0.f, 0.f, 0.f};
  float normal[3] = {0.f, 0.f, 0.f};
};

inline constexpr int kMaxPlanes = 8;

// Root placement of an analytic wall as authored, so that later transforms
// are applied to it instead of compounding.
struct RootTransform {
  float translation[3] = {0.f, 0.f, 0.f};
  float quat[4] = {0.f, 0.f, 0.f, 1.f};
  float scale = 1.f;
};

// ---------------------------------------------------------------------------
// Operations on the walls and planes of one simulation. The host vectors of
// Simulation are the master copy; each operation re-uploads the device views
// it touched. Every argument is checked before anything changes, so a refused
// call leaves walls, samples, nodes, transforms, views and counts as they were.
// ---------------------------------------------------------------------------

class Simulation;

// Grid wall from world-space samples (x fastest, nx*ny*nz of them) at nodes
// origin + (ix, iy, iz) * spacing; positive in the void, negative in the wall.
// Returns the new wall's index.
int addSdfWall(Simulation& sim, std::span<const float> samples, int nx, int ny, int nz,
               const std::array<float, 3>& origin, const std::array<float, 3>& spacing, float restitution,
               float friction);

// Analytic wall from a shape tree in the flat node encoding (3 ints and 16
// reals per node). invert turns the solid into a container. Returns the new
// wall's index.
int addAnalyticWall(Simulation& sim, std::span<const int> nodeInts, std::span<const float> nodeReals, int root,
                    bool invert, float restitution, float friction);

// Places an analytic wall by the rotation quat (x, y, z, w, used as given)
// followed by the translation, relative to its authored root placement.
void setWallTransform(Simulation& sim, int wallIndex, const std::array<float, 3>& translation,
                      const std::array<float, 4>& quat);

// Surface velocity field linVel + angVel x (x - center) of one wall. This and
// setWallTransform wake the sleepers the wall touches when they change it.
void setWallVelocity(Simulation& sim, int wallIndex, const std::array<float, 3>& linVel,
                     const std::array<float, 3>& angVel, const std::array<float, 3>& center);

// Copies every host wall record into "walls", growing it to max(1, walls) rows.
void uploadWalls(Simulation& sim);

// Re-creates "wallNodes" from the host wall node table.
void uploadWallNodes(Simulation& sim);

// Appends the plane {point, normal / |normal|}; refuses (std::invalid_argument)
// a non-finite point or normal and a zero normal. Wakes every sleeper.
void addPlane(Simulation& sim, const std::array<float, 3>& point, const std::array<float, 3>& normal);

}  // namespace gralon::dem
