#include "dem/shapes/ShapeRegistry.hpp"

#include "core/geom/FlatNodes.hpp"
#include "dem/shapes/Shells.hpp"
#include "dem/state/Allocate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace gralon::dem {
namespace {

struct AnalyticShape {
  ShapeDesc desc;
  std::vector<F3> shell;
  F3 invInertia;
  float boundingRadius;
};

// Inverse of a unit-mass principal moment; a vanishing moment counts as 1.
float inverseMoment(float I) { return I > 1e-6f ? 1.f / I : 1.f; }

// Spacing of a hollow cylinder's shell rings: the thinner of wall and radius,
// so that a thin wall still gets rings on both faces.
float hollowCylinderSpacing(float R, float t) {
  float m = std::min(t, R);
  if (!(m >= 1e-4f)) m = R;
  return std::max(0.001f, std::min(0.5f * m, 0.3f * R));
}

AnalyticShape sphereShape(float r) {
  AnalyticShape s{};
  s.desc.type = ShapeSphere;
  s.desc.dims[0] = r;
  const float inv = r > 0.f ? 2.5f / (r * r) : 1.f;
  s.invInertia = {inv, inv, inv};
  s.boundingRadius = r;
  return s;
}

// Thin-walled tube of outer radius R, wall t, height H along y.
AnalyticShape hollowCylinderShape(float R, float H, float t) {
  AnalyticShape s{};
  s.desc.type = ShapeHollowCylinder;
  s.desc.dims[0] = R;
  s.desc.dims[1] = H;
  s.desc.dims[2] = t;
  const float ri = std::max(R - t, 0.f);
  const float S = R * R + ri * ri;
  const float iPerp = inverseMoment((3.f * S + H * H) / 12.f);
  s.invInertia = {iPerp, inverseMoment(S / 2.f), iPerp};
  s.boundingRadius = std::sqrt(R * R + H * H / 4.f);
  s.shell = hollowCylinderShell(R, H, t, hollowCylinderSpacing(R, t));
  return s;
}

AnalyticShape boxShape(float a) {
  AnalyticShape s{};
  s.desc.type = ShapeBox;
  s.desc.dims[0] = s.desc.dims[1] = s.desc.dims[2] = a;
  const float inv = inverseMoment((2.f * a) * (2.f * a) / 6.f);
  s.invInertia = {inv, inv, inv};
  s.boundingRadius = 1.7320508f * a;
  s.shell = boxShell(a, a, a, std::max(0.001f, 0.5f * a));
  return s;
}

// The refusals of initialize_shape and add_shape, before anything is built.
void checkAnalyticShape(const std::string& op, int kind, float radius, float height, float thickness) {
  const std::pair<const char*, float> dims[] = {{"radius", radius}, {"height", height}, {"thickness", thickness}};
  for (const auto& [name, value] : dims) {
    if (!std::isfinite(value)) throw std::invalid_argument(op + ": " + name + " must be finite");
    if (std::fabs(value) > kMaxShapeDimension)
      throw std::invalid_argument(op + ": " + name +
                                  " must be at most 1e18 in magnitude (the shape's inertia would overflow)");
  }
  if (kind == ShapeHollowCylinder) {
    const std::int64_t points = hollowCylinderShellCount(radius, height, thickness,
                                                         hollowCylinderSpacing(radius, thickness),
                                                         kMaxAnalyticShellPoints);
    if (points > kMaxAnalyticShellPoints)
      throw std::invalid_argument(op + ": this hollow_cylinder needs more than " +
                                  std::to_string(kMaxAnalyticShellPoints) +
                                  " surface points (the limit per shape; the shell spacing follows the thinner of "
                                  "thickness and radius, so a thicker wall or a smaller radius or height needs fewer)");
  } else if (kind != ShapeBox) {
    if (radius > 0.f && !std::isfinite(2.5f / (radius * radius)))
      throw std::invalid_argument(op + ": radius is too small (the sphere's inverse inertia would overflow)");
  }
}

// The refusals of the grid and composed shapes' mass properties: NaN or
// infinite values, or a radius beyond the analytic shapes' limit, leave every
// contact of the body NaN. An inverse inertia of 0 (infinite inertia) stays.
void checkBodyProperties(const std::string& op, const F3& invInertia, float boundingRadius) {
  for (int d = 0; d < 3; ++d)
    if (!std::isfinite(invInertia[d])) throw std::invalid_argument(op + ": inv_inertia must be finite");
  if (!std::isfinite(boundingRadius)) throw std::invalid_argument(op + ": bounding_radius must be finite");
  if (std::fabs(boundingRadius) > kMaxShapeDimension)
    throw std::invalid_argument(op + ": bounding_radius must be at most 1e18 in magnitude");
}

AnalyticShape analyticShape(int kind, float radius, float height, float thickness) {
  if (kind == ShapeHollowCylinder) return hollowCylinderShape(radius, height, thickness);
  if (kind == ShapeBox) return boxShape(radius);
  return sphereShape(radius);
}

// What a registration may change, kept so that one failing late (upload or
// contact growth) can be undone. The small per-shape tables are copied. The
// shell, grid samples and node table can be large: an append is undone by
// cutting them back to their old sizes, and a reset moves them here whole,
// so neither copies them.
struct RegistrySnapshot {
  bool reset;
  float boundingRadius;
  std::vector<ShapeDesc> shapes;
  std::vector<F3> invInertia;
  std::vector<float> radii;
  std::vector<F3> shell;
  std::vector<float> samples;
  std::size_t shellSize;
  std::size_t samplesSize;
  std::size_t nodeCount;
  int maxShellCount;
  float unitInvInertia[3];
  View<ShapeDesc*> shapesView;
  ShellView shellView;
  Vu8 shellTwinView;
  GridView sdfGridView;
  View<NodeF*> nodesView;
  float baseRadius;
  int maxShellPoints;
};

// With `reset` the shell and the grid samples move into the snapshot, which
// leaves them empty as a reset wants them.
RegistrySnapshot snapshotOf(ShapeRegistry& r, bool reset) {
  const Particles& p = r.particles;
  RegistrySnapshot s{reset,
                     r.boundingRadius,
                     r.hostShapes,
                     r.hostShapeInvInertia,
                     r.hostShapeRadii,
                     {},
                     {},
                     r.hostShell.size(),
                     r.hostGridSamples.size(),
                     r.hostShapeNodes.size(),
                     r.maxShellCount,
                     {r.unitInvInertia[0], r.unitInvInertia[1], r.unitInvInertia[2]},
                     p.shapes,
                     p.shell,
                     p.shellTwin,
                     p.sdfGrid,
                     p.shapeNodes,
                     p.baseRadius,
                     p.maxShellPoints};
  if (reset) {
    s.shell = std::move(r.hostShell);
    s.samples = std::move(r.hostGridSamples);
    r.hostShell.clear();
    r.hostGridSamples.clear();
  }
  return s;
}

// Copies every descriptor into "shapes", giving composed shapes the node table.
void writeShapeDescs(ShapeRegistry& registry) {
  Particles& p = registry.particles;
  for (std::size_t k = 0; k < registry.hostShapes.size(); ++k) {
    ShapeDesc desc = registry.hostShapes[k];
    if (desc.type == ShapeComposed) {
      desc.nodes = 0;
      desc.nodeCount = static_cast<int>(p.shapeNodes.extent(0));
    }
    p.shapes(k) = desc;
  }
  // Rows left over from a larger registry must not describe a shape any more:
  // an unrecognised type evaluates as far outside and makes no contact.
  ShapeDesc retired{};
  retired.type = -1;
  for (std::size_t k = registry.hostShapes.size(); k < p.shapes.extent(0); ++k) p.shapes(k) = retired;
}

void restore(ShapeRegistry& r, RegistrySnapshot&& s) noexcept {
  Particles& p = r.particles;
  r.boundingRadius = s.boundingRadius;
  r.hostShapes = std::move(s.shapes);
  r.hostShapeInvInertia = std::move(s.invInertia);
  r.hostShapeRadii = std::move(s.radii);
  if (s.reset) {
    r.hostShell = std::move(s.shell);
    r.hostGridSamples = std::move(s.samples);
  } else {
    r.hostShell.resize(s.shellSize);
    r.hostGridSamples.resize(s.samplesSize);
  }
  r.maxShellCount = s.maxShellCount;
  r.hostShapeNodes.resize(s.nodeCount);
  for (int d = 0; d < 3; ++d) r.unitInvInertia[d] = s.unitInvInertia[d];
  p.shapes = s.shapesView;
  p.shell = s.shellView;
  p.shellTwin = s.shellTwinView;
  p.sdfGrid = s.sdfGridView;
  p.shapeNodes = s.nodesView;
  p.baseRadius = s.baseRadius;
  p.maxShellPoints = s.maxShellPoints;
  // An upload writes "shapes" in place when it is large enough; put the old rows back.
  if (static_cast<std::size_t>(p.shapes.extent(0)) >= r.hostShapes.size()) writeShapeDescs(r);
}

// Runs the editing part of a registration (arguments already checked); with
// `reset` the edit starts from an empty shell and no grid samples. If the
// edit, its upload or the contact growth throws, the registry is put back as
// it was before the call.
template <class Edit>
auto registering(ShapeRegistry& registry, bool reset, Edit&& edit) {
  RegistrySnapshot saved = snapshotOf(registry, reset);
  try {
    return edit();
  } catch (...) {
    restore(registry, std::move(saved));
    throw;
  }
}

// Every registering operation ends here: upload, then room for the worst-case
// contacts of the bodies in use.
void finishRegistration(ShapeRegistry& registry, const ShapeUpload& changed) {
  uploadShapes(registry, changed);
  registry.particles.maxShellPoints = registry.maxShellCount;
  ensureContactCapacity(registry.particles, contactBodies(registry.particles), 0);
}

// The reset of initialize_shape and set_sdf_shape (the shell and the grid
// samples were emptied by the snapshot); the node table is kept.
void clearShapes(ShapeRegistry& registry) {
  registry.hostShapes.clear();
  registry.hostShapeInvInertia.clear();
  registry.hostShapeRadii.clear();
}

int lastIndex(const ShapeRegistry& registry) { return static_cast<int>(registry.hostShapes.size()) - 1; }

std::vector<F3> pointsOf(std::span<const float> flat) {
  std::vector<F3> points(flat.size() / 3);
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  return points;
}

// Checks of set_sdf_shape / add_sdf_shape, then the grid shape's shell and
// descriptor (sampleOffset left for the caller).
struct GridShape {
  ShapeDesc desc;
  std::vector<F3> shell;
};

GridShape gridShape(const std::string& op, std::span<const float> samples, int nx, int ny, int nz,
                    std::span<const float> shell, const F3& origin, const F3& spacing, const F3& invInertia,
                    float boundingRadius) {
  if (nx < 2 || ny < 2 || nz < 2) throw std::runtime_error(op + ": grid dims must be >= 2 on each axis");
  if (static_cast<std::int64_t>(nx) * ny * nz != static_cast<std::int64_t>(samples.size()))
    throw std::runtime_error(op + ": grid.size() must equal nx*ny*nz");
  // A zero, negative or non-finite spacing has no usable reciprocal: the
  // field's gradients would be infinite or NaN.
  for (int d = 0; d < 3; ++d)
    if (!std::isfinite(spacing[d]) || !(spacing[d] > 0.f))
      throw std::runtime_error(op + ": grid spacing must be finite and > 0 on each axis");
  for (int d = 0; d < 3; ++d)
    if (!std::isfinite(origin[d])) throw std::invalid_argument(op + ": origin must be finite");
  checkBodyProperties(op, invInertia, boundingRadius);

  GridShape g;
  if (shell.empty()) {
    const std::vector<float> baked = bakeGridShell(samples, nx, ny, nz, origin, spacing, boundingRadius);
    g.shell = pointsOf(baked);
  } else {
    g.shell = pointsOf(shell);
  }
  if (g.shell.empty())
    throw std::runtime_error(op + ": surface point shell is empty and could not be generated from the field");

  g.desc.type = ShapeGrid;
  g.desc.dims[0] = boundingRadius;
  g.desc.grid.nx = nx;
  g.desc.grid.ny = ny;
  g.desc.grid.nz = nz;
  for (int d = 0; d < 3; ++d) {
    g.desc.grid.origin[d] = origin[d];
    g.desc.grid.invSpacing[d] = 1.f / spacing[d];
  }
  g.desc.grid.mode = 0;
  return g;
}

}  // namespace

int shapeKindFromName(const std::string& name, const std::string& caller) {
  if (name == "sphere") return ShapeSphere;
  if (name == "hollow_cylinder") return ShapeHollowCylinder;
  if (name == "box") return ShapeBox;
  throw std::invalid_argument(caller + ": expected 'sphere', 'hollow_cylinder' or 'box', got '" + name + "'");
}

void appendShape(ShapeRegistry& registry, const std::vector<F3>& shell, ShapeDesc desc, const F3& invInertia,
                 float boundingRadius) {
  desc.shellOffset = static_cast<int>(registry.hostShell.size());
  desc.shellCount = static_cast<int>(shell.size());
  registry.hostShell.insert(registry.hostShell.end(), shell.begin(), shell.end());
  registry.hostShapes.push_back(desc);
  registry.hostShapeInvInertia.push_back(invInertia);
  registry.hostShapeRadii.push_back(boundingRadius);
}

namespace {

// 1 for each shell point that repeats an earlier point of its own shape. A
// hollow cylinder's walls and caps both hold its rims and a box's faces share
// their edges and corners: probed twice, such a point would weigh twice in its
// patch and enter or leave it two at a time. Rings of one radius made by two
// loops may differ in their last bits, so points that round to the same
// millionth of the shape's extent count as one; a point that is not finite is
// never a twin. Only pair probes skip twins: a grain's patch on a plane or a
// wall keeps its edges' and corners' points as listed.
Vu8 shellTwins(const ShapeRegistry& registry) {
  Vu8 twin("shellTwin", registry.hostShell.size());
  for (const ShapeDesc& desc : registry.hostShapes) {
    const int begin = desc.shellOffset, end = desc.shellOffset + desc.shellCount;
    double extent = 0.0;
    for (int k = begin; k < end; ++k)
      for (int d = 0; d < 3; ++d)
        if (std::isfinite(registry.hostShell[k][d]))
          extent = std::max(extent, std::fabs(static_cast<double>(registry.hostShell[k][d])));
    const double step = extent > 0.0 ? 1e-6 * extent : 1.0;
    std::set<std::array<long long, 3>> seen;
    for (int k = begin; k < end; ++k) {
      const F3& q = registry.hostShell[k];
      if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
      std::array<long long, 3> key{};
      for (int d = 0; d < 3; ++d) key[d] = std::llround(static_cast<double>(q[d]) / step);
      twin(k) = seen.insert(key).second ? 0 : 1;
    }
  }
  return twin;
}

}  // namespace

void uploadShapes(ShapeRegistry& registry, const ShapeUpload& changed) {
  Particles& p = registry.particles;
  const auto count = static_cast<std::int64_t>(registry.hostShapes.size());
  if (count == 0) return;

  if (changed.nodes && !registry.hostShapeNodes.empty()) {
    View<NodeF*> nodes("shapeNodes", registry.hostShapeNodes.size());
    std::copy(registry.hostShapeNodes.begin(), registry.hostShapeNodes.end(), nodes.data());
    p.shapeNodes = nodes;
  }
  if (static_cast<std::int64_t>(p.shapes.extent(0)) < count) p.shapes = View<ShapeDesc*>("shapes", count);
  writeShapeDescs(registry);
  if (changed.shell && !registry.hostShell.empty()) {
    ShellView shell("shell", registry.hostShell.size());
    for (std::size_t i = 0; i < registry.hostShell.size(); ++i)
      for (int d = 0; d < 3; ++d) shell(i, d) = registry.hostShell[i][d];
    p.shell = shell;
    p.shellTwin = shellTwins(registry);
  }
  if (changed.samples && !registry.hostGridSamples.empty()) {
    GridView samples("sdfGrid", registry.hostGridSamples.size());
    std::copy(registry.hostGridSamples.begin(), registry.hostGridSamples.end(), samples.data());
    p.sdfGrid = samples;
  }

  float radius = 0.f;
  for (float r : registry.hostShapeRadii) radius = std::max(radius, r);
  registry.boundingRadius = radius;
  p.baseRadius = radius;
  int maxShell = 0;
  for (const ShapeDesc& desc : registry.hostShapes) maxShell = std::max(maxShell, desc.shellCount);
  registry.maxShellCount = maxShell;
  for (int d = 0; d < 3; ++d) registry.unitInvInertia[d] = registry.hostShapeInvInertia.front()[d];
}

void initializeShape(Simulation& sim, int kind, float radius, float height, float thickness) {
  checkAnalyticShape("initialize_shape", kind, radius, height, thickness);
  AnalyticShape shape = analyticShape(kind, radius, height, thickness);
  registering(sim, true, [&] {
    clearShapes(sim);
    appendShape(sim, shape.shell, shape.desc, shape.invInertia, shape.boundingRadius);
    finishRegistration(sim, {.shell = true, .samples = false, .nodes = false});
  });
}

int addShape(Simulation& sim, int kind, float radius, float height, float thickness) {
  if (sim.hostShapes.empty())
    throw std::runtime_error("add_shape: the registry holds no shape; call initialize_shape/set_sdf_shape first");
  checkAnalyticShape("add_shape", kind, radius, height, thickness);
  AnalyticShape shape = analyticShape(kind, radius, height, thickness);
  return registering(sim, false, [&] {
    appendShape(sim, shape.shell, shape.desc, shape.invInertia, shape.boundingRadius);
    finishRegistration(sim, {.shell = !shape.shell.empty(), .samples = false, .nodes = false});
    return lastIndex(sim);
  });
}

void setSdfShape(Simulation& sim, std::span<const float> samples, int nx, int ny, int nz,
                 std::span<const float> shell, const F3& origin, const F3& spacing, const F3& invInertia,
                 float boundingRadius) {
  GridShape g = gridShape("setSdfShape", samples, nx, ny, nz, shell, origin, spacing, invInertia, boundingRadius);
  registering(sim, true, [&] {
    clearShapes(sim);
    g.desc.grid.sampleOffset = 0;
    sim.hostGridSamples.assign(samples.begin(), samples.end());
    appendShape(sim, g.shell, g.desc, invInertia, boundingRadius);
    finishRegistration(sim, {.shell = true, .samples = true, .nodes = false});
  });
}

int addSdfShape(Simulation& sim, std::span<const float> samples, int nx, int ny, int nz,
                std::span<const float> shell, const F3& origin, const F3& spacing, const F3& invInertia,
                float boundingRadius) {
  if (sim.hostShapes.empty())
    throw std::runtime_error("add_sdf_shape: call initialize_shape/set_sdf_shape first");
  GridShape g = gridShape("add_sdf_shape", samples, nx, ny, nz, shell, origin, spacing, invInertia, boundingRadius);
  return registering(sim, false, [&] {
    g.desc.grid.sampleOffset = static_cast<int>(sim.hostGridSamples.size());
    sim.hostGridSamples.insert(sim.hostGridSamples.end(), samples.begin(), samples.end());
    appendShape(sim, g.shell, g.desc, invInertia, boundingRadius);
    finishRegistration(sim, {.shell = true, .samples = true, .nodes = false});
    return lastIndex(sim);
  });
}

int addSceneShape(Simulation& sim, std::span<const int> nodeInts, std::span<const float> nodeReals, int root,
                  std::span<const float> shell, const F3& invInertia, float boundingRadius) {
  const int base = static_cast<int>(sim.hostShapeNodes.size());
  const std::vector<NodeF> nodes = core::geom::decodeFlatNodes(
      nodeInts, nodeReals, root, base, "add_scene_shape",
      "add_scene_shape: grid leaves are not supported in particle trees (use set_sdf_shape for sampled shapes)");
  if (shell.size() % 3 != 0) throw std::runtime_error("add_scene_shape: shell must be (M,3)");
  checkBodyProperties("add_scene_shape", invInertia, boundingRadius);
  if (shell.empty())
    throw std::runtime_error(
        "add_scene_shape: an empty shell would make the body invisible to contacts -- bake the tree and generate one "
        "(SceneBuilder.bake + the marching-cubes shell path)");

  ShapeDesc desc{};
  desc.type = ShapeComposed;
  desc.dims[0] = boundingRadius;
  desc.root = root + base;
  const std::vector<F3> points = pointsOf(shell);

  return registering(sim, false, [&] {
    sim.hostShapeNodes.insert(sim.hostShapeNodes.end(), nodes.begin(), nodes.end());
    appendShape(sim, points, desc, invInertia, boundingRadius);
    finishRegistration(sim, {.shell = true, .samples = false, .nodes = true});
    return lastIndex(sim);
  });
}

}  // namespace gralon::dem
