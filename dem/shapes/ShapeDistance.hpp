#pragma once
// Signed distance and outward direction of a registered particle shape at a
// point in the particle's body frame at canonical size (before the particle's
// and the global scale).
#include "core/geom/SampledGrid.hpp"
#include "core/geom/ShapeNode.hpp"
#include "core/geom/ShapeTree.hpp"
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

using NodeF = core::geom::ShapeNode<float>;

// Negative inside, in canonical units; 1e9 for an unrecognised shape type.
// samples is the "sdfGrid" array (read by grid shapes only), shapeNodes the
// "shapeNodes" table (read by composed shapes only, from offset shape.nodes).
KOKKOS_INLINE_FUNCTION float shapeSdf(const ShapeDesc& shape, const float* samples, const NodeF* shapeNodes,
                                      const float p[3]) {
  switch (shape.type) {
    case ShapeGrid: return core::geom::sampleGrid(shape.grid, samples, p);
    case ShapeSphere: return core::geom::sphereSdf(shape.dims[0], p);
    case ShapeHollowCylinder: return core::geom::hollowCylinderSdf(shape.dims[0], shape.dims[1], shape.dims[2], p);
    case ShapeBox: return core::geom::boxSdf(shape.dims[0], shape.dims[1], shape.dims[2], p);
    case ShapeComposed:
      return core::geom::evalShapeTree(shapeNodes + shape.nodes, shape.nodeCount, shape.root, nullptr, nullptr, p);
    default: return core::geom::kFarOutside;
  }
}

// Radius of a sphere about the body origin that holds the whole solid, in
// canonical units: shapeSdf is positive beyond it. Grid and composed shapes
// carry it in dims[0]; negative for an unrecognised type.
KOKKOS_INLINE_FUNCTION float shapeBoundingRadius(const ShapeDesc& shape) {
  switch (shape.type) {
    case ShapeSphere:
    case ShapeGrid:
    case ShapeComposed: return shape.dims[0];
    case ShapeHollowCylinder: {
      const float halfH = 0.5f * shape.dims[1];
      return Kokkos::sqrt(shape.dims[0] * shape.dims[0] + halfH * halfH);
    }
    case ShapeBox:
      return Kokkos::sqrt(shape.dims[0] * shape.dims[0] + shape.dims[1] * shape.dims[1] +
                          shape.dims[2] * shape.dims[2]);
    default: return -1.f;
  }
}

// Outward direction in the body frame, returned by value. Unit length for
// spheres, hollow cylinders and boxes; the raw tree gradient for composed
// shapes; for grids (and unrecognised types) the raw central differences
// shapeSdf(p + h e_i) - shapeSdf(p - h e_i) with h = 1e-4, neither divided by
// 2h nor normalised ((0, 0, 0) for an unrecognised type). Callers normalise.
KOKKOS_INLINE_FUNCTION F3 shapeNormal(const ShapeDesc& shape, const float* samples, const NodeF* shapeNodes,
                                      const float p[3]) {
  switch (shape.type) {
    case ShapeSphere: {
      const float L = Kokkos::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      if (L > 0.f) return {p[0] / L, p[1] / L, p[2] / L};
      return {1.f, 0.f, 0.f};
    }
    case ShapeHollowCylinder:
      return core::geom::hollowCylinderGradient(shape.dims[0], shape.dims[1], shape.dims[2], p);
    case ShapeBox: return core::geom::boxGradient(shape.dims[0], shape.dims[1], shape.dims[2], p);
    case ShapeComposed: {
      F3 g;
      core::geom::evalShapeTreeGradient(shapeNodes + shape.nodes, shape.nodeCount, shape.root, nullptr, nullptr,
                                        g.data(), p);
      return g;
    }
    default: {
      constexpr float h = 1e-4f;
      F3 d;
      for (int i = 0; i < 3; ++i) {
        float a[3] = {p[0], p[1], p[2]}, b[3] = {p[0], p[1], p[2]};
        a[i] += h;
        b[i] -= h;
        d[i] = shapeSdf(shape, samples, shapeNodes, a) - shapeSdf(shape, samples, shapeNodes, b);
      }
      return d;
    }
  }
}

// Same, written to out.
KOKKOS_INLINE_FUNCTION void shapeNormal(const ShapeDesc& shape, const float* samples, const NodeF* shapeNodes,
                                        const float p[3], float out[3]) {
  const F3 n = shapeNormal(shape, samples, shapeNodes, p);
  out[0] = n[0];
  out[1] = n[1];
  out[2] = n[2];
}

}  // namespace gralon::dem
