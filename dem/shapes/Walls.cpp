#include "dem/shapes/Walls.hpp"

#include "core/geom/FlatNodes.hpp"

#include "core/geom/Quat.hpp"
#include "dem/state/CallerWrites.hpp"
#include "dem/state/Materials.hpp"
#include "dem/state/Simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace gralon::dem {
namespace {

// Hamilton product a ⊗ b, both stored x, y, z, w.
void quatMultiply(const float a[4], const float b[4], float out[4]) {
  out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// The "walls" table to write `count` records into: the current one while it is
// large enough, else a new one.
View<WallSdf*> wallTableFor(const Particles& p, std::size_t count) {
  const std::size_t rows = std::max<std::size_t>(1, count);
  if (p.walls.extent(0) >= rows) return p.walls;
  return View<WallSdf*>("walls", rows);
}

void writeWallRows(const View<WallSdf*>& table, const std::vector<WallSdf>& walls) {
  std::copy(walls.begin(), walls.end(), table.data());
}

// The state after adding a wall. A wall reserves no contact rows: until grains
// touch it, it holds none, and the narrow phase grows the buffers for the
// contacts it finds.
Particles stateWithWalls(const Simulation& sim, std::size_t wallCount) {
  Particles next = sim.particles;
  next.numWalls = static_cast<int>(wallCount);
  next.maxShellPoints = sim.maxShellCount;
  return next;
}

void checkWallIndex(const Simulation& sim, int wallIndex, const char* message) {
  if (wallIndex < 0 || static_cast<std::size_t>(wallIndex) >= sim.hostWalls.size()) throw std::runtime_error(message);
}

// Every contact with the wall reads these values: one NaN or infinity in them
// turns the contact impulses and forces into NaN.
template <std::size_t N>
void checkFiniteWallValues(const char* op, const char* what, const std::array<float, N>& values) {
  for (float v : values)
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(op) + ": " + what + " must be finite");
}

void checkWallMaterial(const char* op, float restitution, float friction) {
  checkRestitution(op, "restitution", restitution);
  checkFiniteWallValues(op, "friction", std::array<float, 1>{friction});
}

}  // namespace

int addSdfWall(Simulation& sim, std::span<const float> samples, int nx, int ny, int nz,
               const std::array<float, 3>& origin, const std::array<float, 3>& spacing, float restitution,
               float friction) {
  if (nx < 2 || ny < 2 || nz < 2) throw std::runtime_error("addSdfWall: grid dims must be >= 2 on each axis");
  const std::int64_t count = static_cast<std::int64_t>(nx) * ny * nz;
  if (count != static_cast<std::int64_t>(samples.size()))
    throw std::runtime_error("addSdfWall: grid.size() must equal nx*ny*nz");
  // A zero, negative or non-finite spacing would give the contact normals
  // (central differences over half a cell) an infinite or NaN value.
  for (float s : spacing)
    if (!(std::isfinite(s) && s > 0.f))
      throw std::runtime_error("addSdfWall: grid spacing must be finite and > 0 on each axis");
  checkFiniteWallValues("addSdfWall", "origin", origin);
  checkWallMaterial("addSdfWall", restitution, friction);
  // Sample offsets are 32-bit in the grid record.
  if (sim.hostWallSamples.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::runtime_error("addSdfWall: the wall sample table would exceed 2^31 samples");

  WallSdf wall{};
  wall.grid.nx = nx;
  wall.grid.ny = ny;
  wall.grid.nz = nz;
  wall.grid.sampleOffset = static_cast<int>(sim.hostWallSamples.size());
  for (int d = 0; d < 3; ++d) {
    wall.grid.origin[d] = origin[d];
    wall.grid.invSpacing[d] = 1.f / spacing[d];
  }
  wall.grid.mode = 1;
  wall.root = -1;
  wall.sign = 1.f;
  wall.restitution = restitution;
  wall.friction = friction;
  wall.materialId = -1;

  // Everything that can fail happens before the first change.
  const std::size_t wallCount = sim.hostWalls.size() + 1;
  sim.hostWalls.reserve(wallCount);
  sim.hostWallSamples.reserve(sim.hostWallSamples.size() + samples.size());
  GridView grid("wallGrid", sim.hostWallSamples.size() + samples.size());
  std::copy(samples.begin(), samples.end(),
            std::copy(sim.hostWallSamples.begin(), sim.hostWallSamples.end(), grid.data()));
  const View<WallSdf*> table = wallTableFor(sim.particles, wallCount);
  Particles next = stateWithWalls(sim, wallCount);

  const int index = static_cast<int>(sim.hostWalls.size());
  sim.hostWalls.push_back(wall);
  sim.hostWallSamples.insert(sim.hostWallSamples.end(), samples.begin(), samples.end());
  writeWallRows(table, sim.hostWalls);
  next.walls = table;
  next.wallGrid = grid;
  if (friction > next.wallFrictionMax) next.wallFrictionMax = friction;
  sim.particles = std::move(next);
  wakeAllBodies(sim.particles);  // a sleeper the wall cuts would stay where it lies
  return index;
}

int addAnalyticWall(Simulation& sim, std::span<const int> nodeInts, std::span<const float> nodeReals, int root,
                    bool invert, float restitution, float friction) {
  checkWallMaterial("add_analytic_wall", restitution, friction);
  const std::size_t base = sim.hostWallNodes.size();
  const std::size_t nodeCount = base + nodeInts.size() / core::geom::kFlatNodeInts;
  if (nodeCount > static_cast<std::size_t>(INT32_MAX))
    throw std::runtime_error("add_analytic_wall: the wall node table would exceed 2^31 nodes");
  const std::vector<NodeF> added =
      core::geom::decodeFlatNodes(nodeInts, nodeReals, root, static_cast<int>(base), "add_analytic_wall",
                                  "add_analytic_wall: grid leaves are not supported here");
  const int rootIndex = root + static_cast<int>(base);
  const NodeF& rootNode = added[root];
  RootTransform authored{};
  std::copy_n(rootNode.translation, 3, authored.translation);
  std::copy_n(rootNode.quat, 4, authored.quat);
  authored.scale = rootNode.scale;

  WallSdf wall{};
  wall.nodes = 0;
  wall.nodeCount = static_cast<int>(nodeCount);
  wall.root = rootIndex;
  wall.sign = invert ? -1.f : 1.f;
  wall.restitution = restitution;
  wall.friction = friction;
  wall.materialId = -1;

  const std::size_t wallCount = sim.hostWalls.size() + 1;
  sim.hostWalls.reserve(wallCount);
  sim.hostWallNodes.reserve(nodeCount);
  View<NodeF*> nodes("wallNodes", nodeCount);
  std::copy(added.begin(), added.end(), std::copy(sim.hostWallNodes.begin(), sim.hostWallNodes.end(), nodes.data()));
  const View<WallSdf*> table = wallTableFor(sim.particles, wallCount);
  Particles next = stateWithWalls(sim, wallCount);

  sim.wallRootTransforms[rootIndex] = authored;  // the only step left that may throw
  const int index = static_cast<int>(sim.hostWalls.size());
  sim.hostWallNodes.insert(sim.hostWallNodes.end(), added.begin(), added.end());
  sim.hostWalls.push_back(wall);
  writeWallRows(table, sim.hostWalls);
  next.walls = table;
  next.wallNodes = nodes;
  // The separate friction pass runs only while some wall has friction; an
  // analytic wall's friction counts as much as a grid wall's.
  if (friction > next.wallFrictionMax) next.wallFrictionMax = friction;
  sim.particles = std::move(next);
  wakeAllBodies(sim.particles);  // a sleeper the wall cuts would stay where it lies
  return index;
}

void setWallTransform(Simulation& sim, int wallIndex, const std::array<float, 3>& translation,
                      const std::array<float, 4>& quat) {
  checkWallIndex(sim, wallIndex, "setWallTransform: wall index out of range");
  const int root = sim.hostWalls[wallIndex].root;
  if (root < 0)
    throw std::runtime_error(
        "setWallTransform: this wall is a sampled GRID SDF, which has no shape tree to place -- only analytic walls "
        "(add_analytic_wall) can be moved");
  checkFiniteWallValues("setWallTransform", "translation", translation);
  checkFiniteWallValues("setWallTransform", "quat", quat);
  // A zero quaternion would zero the root's quaternion too, silently dropping
  // the authored rotation.
  double quatLength2 = 0.0;
  for (float c : quat) quatLength2 += static_cast<double>(c) * c;
  if (!(quatLength2 > 0.0)) throw std::invalid_argument("setWallTransform: quat must be non-zero");
  const auto found = sim.wallRootTransforms.find(root);
  if (found == sim.wallRootTransforms.end() || static_cast<std::size_t>(root) >= sim.hostWallNodes.size())
    throw std::runtime_error("setWallTransform: authored root transform missing (internal)");

  // Always composed onto the authored placement, so calls never accumulate.
  const RootTransform& authored = found->second;
  NodeF& node = sim.hostWallNodes[root];
  const NodeF before = node;
  const auto moved = core::geom::quatRotate(quat.data(), authored.translation);
  for (int d = 0; d < 3; ++d) node.translation[d] = translation[d] + moved[d];
  quatMultiply(quat.data(), authored.quat, node.quat);
  node.scale = authored.scale;
  // A sleeper would hover where its support was, or let a wall pass into it.
  if (!std::equal(node.translation, node.translation + 3, before.translation) ||
      !std::equal(node.quat, node.quat + 4, before.quat) || node.scale != before.scale)
    markWallMoved(sim.particles, wallIndex);

  Particles& p = sim.particles;
  if (p.wallNodes.extent(0) < sim.hostWallNodes.size())
    uploadWallNodes(sim);
  else
    std::copy(sim.hostWallNodes.begin(), sim.hostWallNodes.end(), p.wallNodes.data());
}

void setWallVelocity(Simulation& sim, int wallIndex, const std::array<float, 3>& linVel,
                     const std::array<float, 3>& angVel, const std::array<float, 3>& center) {
  checkWallIndex(sim, wallIndex, "setWallVelocity: wall index out of range");
  checkFiniteWallValues("setWallVelocity", "lin_vel", linVel);
  checkFiniteWallValues("setWallVelocity", "ang_vel", angVel);
  checkFiniteWallValues("setWallVelocity", "center", center);
  WallSdf& wall = sim.hostWalls[wallIndex];
  bool changed = false;
  for (int d = 0; d < 3; ++d) {
    changed = changed || wall.linVel[d] != linVel[d] || wall.angVel[d] != angVel[d] || wall.center[d] != center[d];
    wall.linVel[d] = linVel[d];
    wall.angVel[d] = angVel[d];
    wall.center[d] = center[d];
  }
  uploadWalls(sim);
  // A sleeper notices a moving surface but not one that stops.
  if (changed) markWallMoved(sim.particles, wallIndex);
}

void uploadWalls(Simulation& sim) {
  const View<WallSdf*> table = wallTableFor(sim.particles, sim.hostWalls.size());
  writeWallRows(table, sim.hostWalls);
  sim.particles.walls = table;
}

void uploadWallNodes(Simulation& sim) {
  View<NodeF*> nodes("wallNodes", std::max<std::size_t>(1, sim.hostWallNodes.size()));
  std::copy(sim.hostWallNodes.begin(), sim.hostWallNodes.end(), nodes.data());
  sim.particles.wallNodes = nodes;
}

void addPlane(Simulation& sim, const std::array<float, 3>& point, const std::array<float, 3>& normal) {
  checkFiniteWallValues("add_plane", "point", point);
  checkFiniteWallValues("add_plane", "normal", normal);
  // The contacts take the normal's length as their distance scale; in double
  // so that neither a tiny nor a huge normal loses its direction.
  double length2 = 0.0;
  for (float v : normal) length2 += static_cast<double>(v) * v;
  const double length = std::sqrt(length2);
  if (!(length > 0.0) || !std::isfinite(length))
    throw std::invalid_argument("add_plane: normal must be non-zero");
  Particles& p = sim.particles;
  if (p.numPlanes >= kMaxPlanes || static_cast<std::size_t>(p.numPlanes) >= p.planes.extent(0))
    throw std::runtime_error("add_plane: at most 8 planes are supported");
  PlaneP& plane = p.planes(p.numPlanes);
  for (int d = 0; d < 3; ++d) {
    plane.point[d] = point[d];
    plane.normal[d] = static_cast<float>(normal[d] / length);
  }
  ++p.numPlanes;
  wakeAllBodies(p);  // a sleeper the plane cuts would stay where it lies
}

}  // namespace gralon::dem
