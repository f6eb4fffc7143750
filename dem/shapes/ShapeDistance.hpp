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

// Flat faces of a box or hollow cylinder that a point may leave through: per
// face the signed distance to its plane (negative inside) and its outward unit
// normal, in the body frame at canonical size. A box offers the face on the
// point's side of each axis, a hollow cylinder (axis y) its nearer wall and
// the cap on the point's side. Returns their count, 0 for other shapes.
KOKKOS_INLINE_FUNCTION int shapeFaces(const ShapeDesc& shape, const float p[3], float depth[3], F3 normal[3]) {
  if (shape.type == ShapeBox) {
    for (int i = 0; i < 3; ++i) {
      const float s = p[i] < 0.f ? -1.f : 1.f;
      depth[i] = Kokkos::fabs(p[i]) - shape.dims[i];
      normal[i] = F3{0.f, 0.f, 0.f};
      normal[i][i] = s;
    }
    return 3;
  }
  if (shape.type == ShapeHollowCylinder) {
    const float R = shape.dims[0], H = shape.dims[1], t = shape.dims[2];
    const float rho = Kokkos::sqrt(p[0] * p[0] + p[2] * p[2]);
    const F3 radial = rho > 0.f ? F3{p[0] / rho, 0.f, p[2] / rho} : F3{1.f, 0.f, 0.f};
    const bool outer = rho >= R - 0.5f * t;
    depth[0] = outer ? rho - R : (R - t) - rho;
    normal[0] = outer ? radial : F3{-radial[0], 0.f, -radial[2]};
    depth[1] = Kokkos::fabs(p[1]) - 0.5f * H;
    normal[1] = F3{0.f, p[1] < 0.f ? -1.f : 1.f, 0.f};
    return 2;
  }
  return 0;
}

// Smallest half-extent of a shape with flat faces (a hollow cylinder's half
// wall thickness or half height); 0 for other shapes.
KOKKOS_INLINE_FUNCTION float shapeSmallestHalfExtent(const ShapeDesc& shape) {
  if (shape.type == ShapeBox) return Kokkos::fmin(shape.dims[0], Kokkos::fmin(shape.dims[1], shape.dims[2]));
  if (shape.type == ShapeHollowCylinder) return 0.5f * Kokkos::fmin(shape.dims[1], shape.dims[2]);
  return 0.f;
}

// Faces whose depths differ by less than this fraction of the smallest
// half-extent count as tied for a probe point (see probeExit).
inline constexpr float kFaceTieFraction = 0.02f;

// Unit outward direction of a shape at one of its own surface points: on an
// edge or rim of a box or hollow cylinder the mean of the faces that meet
// there, elsewhere the normalised shapeNormal ((0, 0, 0) where it vanishes).
KOKKOS_INLINE_FUNCTION F3 surfacePointNormal(const ShapeDesc& shape, const float* samples, const NodeF* shapeNodes,
                                             const float p[3]) {
  float depth[3];
  F3 face[3];
  const int n = shapeFaces(shape, p, depth, face);
  F3 m{0.f, 0.f, 0.f};
  if (n > 0) {
    const float onFace = 1e-3f * shapeSmallestHalfExtent(shape);
    for (int k = 0; k < n; ++k)
      if (Kokkos::fabs(depth[k]) <= onFace)
        for (int d = 0; d < 3; ++d) m[d] += face[k][d];
  }
  if (m[0] == 0.f && m[1] == 0.f && m[2] == 0.f) m = shapeNormal(shape, samples, shapeNodes, p);
  const float L = Kokkos::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
  if (!(L > 1e-9f)) return F3{0.f, 0.f, 0.f};
  return F3{m[0] / L, m[1] / L, m[2] / L};
}

// Where a probe point of another body leaves this shape: the signed distance
// (canonical units, negative inside) and the unit outward normal.
struct ProbeExit {
  float distance;
  F3 normal;
};

// Exit of the point p, of signed distance sdf (shapeSdf at p), from the shape
// for a probe coming from a body whose surface at p faces along -toward
// (toward: unit, body frame of this shape; towardOf() returns it and is
// called only when needed). Where the nearest flat faces of a box or hollow
// cylinder lie within tol of each other, the nearest way out is no guide: the
// edge points of a face resting on an aligned face sit on (or a hair inside)
// the side faces below, and would be pushed sideways at depth ~0 instead of
// up at the face's depth, leaving the face without support at its edges.
// Among the tied faces the one the probing surface faces most squarely is
// taken, and the distance is the depth below that face's plane: pushing the
// point out along the normal by it puts it on that face (the signed distance
// would leave it inside); it is at most tol deeper than the signed distance.
// Points up to tol outside take part too: the rim points of a ring resting on
// a ring lie on the rim below up to rounding, and a stack drifts sideways by
// a hair, so half of them would otherwise sit just outside a side and push
// sideways. Their faces' planes reach past the edge by at most tol. Other
// shapes, points farther outside and tol <= 0 give sdf and the normalised
// shapeNormal.
template <class Toward>
KOKKOS_INLINE_FUNCTION ProbeExit probeExit(const ShapeDesc& shape, const float* samples, const NodeF* shapeNodes,
                                           const float p[3], float sdf, float tol, const Toward& towardOf) {
  float depth[3];
  F3 face[3];
  const int n = tol > 0.f && sdf <= tol ? shapeFaces(shape, p, depth, face) : 0;
  float top = -3.0e38f;
  for (int k = 0; k < n; ++k) top = Kokkos::fmax(top, depth[k]);
  int tied = 0;
  for (int k = 0; k < n; ++k) tied += depth[k] >= top - tol ? 1 : 0;
  if (tied < 2) {
    F3 m = shapeNormal(shape, samples, shapeNodes, p);
    const float L = Kokkos::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    if (L > 1e-9f) m = F3{m[0] / L, m[1] / L, m[2] / L};
    return {sdf, m};
  }
  const F3 toward = towardOf();
  int best = -1;
  float bestDot = 0.f;
  for (int k = 0; k < n; ++k) {
    if (!(depth[k] >= top - tol)) continue;
    const float dot = face[k][0] * toward[0] + face[k][1] * toward[1] + face[k][2] * toward[2];
    // Equal facing (or no known direction): the shallower face, as the signed distance picks.
    if (best < 0 || dot > bestDot || (dot == bestDot && depth[k] > depth[best])) {
      best = k;
      bestDot = dot;
    }
  }
  return {depth[best], face[best]};
}

}  // namespace gralon::dem
