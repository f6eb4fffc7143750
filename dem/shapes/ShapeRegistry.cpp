#include "dem/shapes/ShapeRegistry.hpp"

#include "dem/state/Allocate.hpp"

#include <algorithm>
#include <stdexcept>

namespace gralon::dem {
namespace {

struct AnalyticShape {
  ShapeDesc desc;
  std::vector<Kokkos::Array<float, 3>> shell;
  Kokkos::Array<float, 3> invInertia;
  float boundingRadius;
};

AnalyticShape sphereShape(float r) {
  AnalyticShape s{};
  s.desc.type = ShapeSphere;
  s.desc.dims[0] = r;
  const float inv = r > 0.f ? 2.5f / (r * r) : 1.f;
  s.invInertia = {inv, inv, inv};
  s.boundingRadius = r;
  return s;
}

AnalyticShape analyticShape(int kind, float radius, float /*height*/, float /*thickness*/) {
  if (kind == ShapeHollowCylinder || kind == ShapeBox)
    throw std::runtime_error("initializeShape: hollow cylinders and boxes are not available in this build");
  return sphereShape(radius);
}

// Every registering operation ends here: upload, then room for the worst-case contacts.
void finishRegistration(ShapeRegistry& registry) {
  uploadShapes(registry);
  registry.particles.maxShellPoints = registry.maxShellCount;
  ensureContactCapacity(registry.particles, registry.particles.capacity, 0);
}

}  // namespace

void appendShape(ShapeRegistry& registry, const std::vector<Kokkos::Array<float, 3>>& shell, ShapeDesc desc,
                 const Kokkos::Array<float, 3>& invInertia, float boundingRadius) {
  desc.shellOffset = static_cast<int>(registry.hostShell.size());
  desc.shellCount = static_cast<int>(shell.size());
  registry.hostShell.insert(registry.hostShell.end(), shell.begin(), shell.end());
  registry.hostShapes.push_back(desc);
  registry.hostShapeInvInertia.push_back(invInertia);
  registry.hostShapeRadii.push_back(boundingRadius);
}

void uploadShapes(ShapeRegistry& registry) {
  Particles& p = registry.particles;
  const auto count = static_cast<std::int64_t>(registry.hostShapes.size());
  if (count == 0) return;

  if (!registry.hostShapeNodes.empty()) {
    View<NodeF*> nodes("shapeNodes", registry.hostShapeNodes.size());
    std::copy(registry.hostShapeNodes.begin(), registry.hostShapeNodes.end(), nodes.data());
    p.shapeNodes = nodes;
  }
  if (static_cast<std::int64_t>(p.shapes.extent(0)) < count) p.shapes = View<ShapeDesc*>("shapes", count);
  for (std::int64_t k = 0; k < count; ++k) {
    ShapeDesc desc = registry.hostShapes[k];
    if (desc.type == ShapeComposed) {
      desc.nodes = 0;
      desc.nodeCount = static_cast<int>(p.shapeNodes.extent(0));
    }
    p.shapes(k) = desc;
  }
  if (!registry.hostShell.empty()) {
    ShellView shell("shell", registry.hostShell.size());
    for (std::size_t i = 0; i < registry.hostShell.size(); ++i)
      for (int d = 0; d < 3; ++d) shell(i, d) = registry.hostShell[i][d];
    p.shell = shell;
  }
  if (!registry.hostGridSamples.empty()) {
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
  const AnalyticShape shape = analyticShape(kind, radius, height, thickness);
  sim.hostShapes.clear();
  sim.hostShell.clear();
  sim.hostShapeInvInertia.clear();
  sim.hostShapeRadii.clear();
  sim.hostGridSamples.clear();
  appendShape(sim, shape.shell, shape.desc, shape.invInertia, shape.boundingRadius);
  finishRegistration(sim);
}

}  // namespace gralon::dem
