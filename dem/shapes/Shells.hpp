#pragma once
// Surface point shells: the points of a body's surface, in its body frame at
// canonical size, that contact detection probes against other bodies' fields.
// Analytic shells come from ring and face lattices; any other field is baked
// by projecting a lattice onto its zero level. Everything here runs on the host.
#include "core/geom/GridDesc.hpp"
#include "core/geom/ShapeNode.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace gralon::dem {

// What the baker evaluates: a node table, the grid table its grid leaves
// index and the sample array those grids read.
struct SceneBuilder {
  std::vector<core::geom::ShapeNode<float>> nodes;
  std::vector<core::geom::GridDesc> grids;
  std::vector<float> samples;

  // Appends a grid (mode 0) and its samples; returns its index in the grid table.
  // A zero spacing gives that axis invSpacing 0.
  int addGrid(std::span<const float> gridSamples, int nx, int ny, int nz, const F3& origin, const F3& spacing);
};

// Rings of a hollow cylinder (axis y): outer wall, inner wall, then both end
// caps ring by ring. Outer radius R, height H, wall thickness t, spacing s.
std::vector<F3> hollowCylinderShell(float R, float H, float t, float s);

// The number of points hollowCylinderShell(R, H, t, s) makes, counted without
// making them; any value above `limit` once the count (or the number of rings
// the generator would walk) is known to exceed it.
std::int64_t hollowCylinderShellCount(float R, float H, float t, float s, std::int64_t limit);

// Face lattices of a box with half extents a, b, c: faces +-x, then +-y, then
// +-z. Edges and corners appear once per face that holds them.
std::vector<F3> boxShell(float a, float b, float c, float s);

// Points on the zero level of the tree rooted at `root`, from a lattice of step
// h over [lo, hi] (one step past hi), in lattice order, at most one per cell of
// size h/2. Empty for a non-positive step or a root outside the node table.
std::vector<F3> bakeSurfaceShell(const SceneBuilder& scene, int root, float h, const F3& lo, const F3& hi);

// The baked shell of a sampled field (x-fastest samples) centred on the body
// origin, as consecutive x, y, z values.
std::vector<float> bakeGridShell(std::span<const float> samples, int nx, int ny, int nz, const F3& origin,
                                 const F3& spacing, float boundingRadius);

}  // namespace gralon::dem
