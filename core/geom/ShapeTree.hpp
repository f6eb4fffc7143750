#pragma once
// Signed distances and gradients of constructive-solid-geometry trees of
// ShapeNode<float>. Negative inside, positive outside; 1e9 (far outside) with a
// zero gradient for anything that cannot be evaluated. Pure, allocation-free,
// single precision, callable from any kernel thread.
#include "core/geom/GridDesc.hpp"
#include "core/geom/Quat.hpp"
#include "core/geom/SampledGrid.hpp"
#include "core/geom/ShapeNode.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::core::geom {

using Vec3f = Kokkos::Array<float, 3>;

inline constexpr int kShapeTreeMaxFrames = 16;
inline constexpr float kFarOutside = 1e9f;

// ---------------------------------------------------------------- placement

// Parent-frame point into the node's frame: conjugate rotation of
// (p - translation), then 1/scale.
KOKKOS_INLINE_FUNCTION Vec3f toNodeFrame(const float translation[3], const float quat[4], float scale,
                                         const float p[3]) {
  const Vec3f r = rotateByParts(-quat[0], -quat[1], -quat[2], quat[3], p[0] - translation[0], p[1] - translation[1],
                                p[2] - translation[2]);
  const float inv = 1.f / scale;
  return {r[0] * inv, r[1] * inv, r[2] * inv};
}

KOKKOS_INLINE_FUNCTION Vec3f toNodeFrame(const ShapeNode<float>& node, const float p[3]) {
  return toNodeFrame(node.translation, node.quat, node.scale, p);
}

// ------------------------------------------------------- analytic distances

KOKKOS_INLINE_FUNCTION float sphereSdf(float r, const float p[3]) {
  return Kokkos::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - r;
}

// Hollow cylinder along y: outer radius R, height H, wall thickness t (radii R - t to R).
KOKKOS_INLINE_FUNCTION float hollowCylinderSdf(float R, float H, float t, const float p[3]) {
  const float rho = Kokkos::sqrt(p[0] * p[0] + p[2] * p[2]);
  const float dr = Kokkos::fabs(rho - (R - 0.5f * t)) - 0.5f * t;
  const float dy = Kokkos::fabs(p[1]) - 0.5f * H;
  const float a = Kokkos::max(dr, 0.f), b = Kokkos::max(dy, 0.f);
  return Kokkos::sqrt(a * a + b * b) + Kokkos::min(Kokkos::max(dr, dy), 0.f);
}

// Box with half extents hx, hy, hz.
KOKKOS_INLINE_FUNCTION float boxSdf(float hx, float hy, float hz, const float p[3]) {
  const float qx = Kokkos::fabs(p[0]) - hx, qy = Kokkos::fabs(p[1]) - hy, qz = Kokkos::fabs(p[2]) - hz;
  const float ax = Kokkos::max(qx, 0.f), ay = Kokkos::max(qy, 0.f), az = Kokkos::max(qz, 0.f);
  return Kokkos::sqrt(ax * ax + ay * ay + az * az) + Kokkos::min(Kokkos::max(qx, Kokkos::max(qy, qz)), 0.f);
}

// Annular tube along z: outer radius ro, inner radius ri, height H.
KOKKOS_INLINE_FUNCTION float tubeSdf(float ro, float ri, float H, const float p[3]) {
  const float rho = Kokkos::sqrt(p[0] * p[0] + p[1] * p[1]);
  return Kokkos::max(Kokkos::fabs(p[2]) - 0.5f * H, Kokkos::max(ri - rho, rho - ro));
}

// Capsule along y: radius r, core segment from -hl to +hl.
KOKKOS_INLINE_FUNCTION float capsuleSdf(float r, float hl, const float p[3]) {
  const float c = Kokkos::min(hl, Kokkos::max(p[1], -hl));
  const float dy = p[1] - c;
  return Kokkos::sqrt(p[0] * p[0] + dy * dy + p[2] * p[2]) - r;
}

// Torus with its ring (radius R) in the xz plane and tube radius r.
KOKKOS_INLINE_FUNCTION float torusSdf(float R, float r, const float p[3]) {
  const float k = Kokkos::sqrt(p[0] * p[0] + p[2] * p[2]) - R;
  return Kokkos::sqrt(p[1] * p[1] + k * k) - r;
}

// Capped cone along y: radius r1 at y = -h, r2 at y = +h.
KOKKOS_INLINE_FUNCTION float cappedConeSdf(float r1, float r2, float h, const float p[3]) {
  const float qx = Kokkos::sqrt(p[0] * p[0] + p[2] * p[2]);
  const float qy = p[1];
  const float cax = qx - Kokkos::min(qx, qy < 0.f ? r1 : r2);
  const float cay = Kokkos::fabs(qy) - h;
  const float dr = r2 - r1, h2 = 2.f * h;
  const float m = dr * dr + h2 * h2;
  const float e = (r2 - qx) * dr + (h - qy) * h2;
  const float tau = Kokkos::min(Kokkos::max(m > 0.f ? e / m : e, 0.f), 1.f);
  const float cbx = qx - r2 + dr * tau;
  const float cby = qy - h + h2 * tau;
  const float s = (cbx < 0.f && cay < 0.f) ? -1.f : 1.f;
  return s * Kokkos::sqrt(Kokkos::min(cax * cax + cay * cay, cbx * cbx + cby * cby));
}

// Ellipsoid with semi-axes rx, ry, rz (first-order distance bound).
KOKKOS_INLINE_FUNCTION float ellipsoidSdf(float rx, float ry, float rz, const float p[3]) {
  const float ux = p[0] / (rx * rx), uy = p[1] / (ry * ry), uz = p[2] / (rz * rz);
  const float k1 = Kokkos::sqrt(ux * ux + uy * uy + uz * uz);
  if (!(k1 > 0.f)) return -Kokkos::min(rx, Kokkos::min(ry, rz));
  const float wx = p[0] / rx, wy = p[1] / ry, wz = p[2] / rz;
  const float k0 = Kokkos::sqrt(wx * wx + wy * wy + wz * wz);
  return k0 * (k0 - 1.f) / k1;
}

// Superellipsoid |x/rx|^n + |y/ry|^n + |z/rz|^n = 1, distance estimated as
// (F - 1) / |grad F|, bounded below by the smallest semi-axis.
KOKKOS_INLINE_FUNCTION float superellipsoidSdf(float rx, float ry, float rz, float n, const float p[3]) {
  const float r[3] = {rx, ry, rz};
  float F = 0.f, g2 = 0.f;
  for (int i = 0; i < 3; ++i) {
    const float a = Kokkos::fabs(p[i]) / r[i];
    F += Kokkos::pow(a, n);
    const float d = Kokkos::pow(a, n - 1.f) / r[i];
    g2 += d * d;
  }
  const float G = n * Kokkos::sqrt(g2);
  const float inner = -Kokkos::min(rx, Kokkos::min(ry, rz));
  if (G > 0.f) return Kokkos::max(inner, (F - 1.f) / G);
  return inner;
}

// ------------------------------------------------------- analytic gradients

// Outward unit gradient of hollowCylinderSdf.
KOKKOS_INLINE_FUNCTION Vec3f hollowCylinderGradient(float R, float H, float t, const float p[3]) {
  const float rho = Kokkos::sqrt(p[0] * p[0] + p[2] * p[2]);
  const float dr = Kokkos::fabs(rho - (R - 0.5f * t)) - 0.5f * t;
  const float dy = Kokkos::fabs(p[1]) - 0.5f * H;
  const float sr = rho < R - 0.5f * t ? -1.f : 1.f;
  const float sy = p[1] < 0.f ? -1.f : 1.f;
  float nr, ny;
  if (dr > 0.f || dy > 0.f) {
    const float a = Kokkos::max(dr, 0.f), b = Kokkos::max(dy, 0.f);
    const float L = Kokkos::sqrt(a * a + b * b);
    if (L > 0.f) {
      nr = a / L;
      ny = sy * b / L;
    } else {
      nr = 1.f;
      ny = 0.f;
    }
  } else if (dr >= dy) {
    nr = 1.f;
    ny = 0.f;
  } else {
    nr = 0.f;
    ny = sy;
  }
  if (rho > 0.f) return {sr * nr * p[0] / rho, ny, sr * nr * p[2] / rho};
  return {sr * nr, ny, 0.f};
}

// Outward unit gradient of boxSdf; inside, the least deep axis wins (ties x, y, z).
KOKKOS_INLINE_FUNCTION Vec3f boxGradient(float hx, float hy, float hz, const float p[3]) {
  const float h[3] = {hx, hy, hz};
  float s[3], q[3];
  bool outside = false;
  for (int i = 0; i < 3; ++i) {
    s[i] = p[i] < 0.f ? -1.f : 1.f;
    q[i] = Kokkos::fabs(p[i]) - h[i];
    outside = outside || q[i] > 0.f;
  }
  if (outside) {
    const float ax = Kokkos::max(q[0], 0.f), ay = Kokkos::max(q[1], 0.f), az = Kokkos::max(q[2], 0.f);
    const float L = Kokkos::sqrt(ax * ax + ay * ay + az * az);
    if (L > 0.f) return {s[0] * ax / L, s[1] * ay / L, s[2] * az / L};
    return {s[0], 0.f, 0.f};
  }
  int best = 0;
  if (q[1] > q[best]) best = 1;
  if (q[2] > q[best]) best = 2;
  Vec3f g = {0.f, 0.f, 0.f};
  g[best] = s[best];
  return g;
}

// ------------------------------------------------------------------- leaves

// Distance of a leaf in its own frame, before its scale. Grid leaves read
// gridTable[node.a] from samples; without a table they cannot be evaluated.
KOKKOS_INLINE_FUNCTION float evalLeaf(const ShapeNode<float>& node, const GridDesc* gridTable, const float* samples,
                                      const float p[3]) {
  const float* k = node.params;
  switch (node.type) {
    case 0:
      if (gridTable == nullptr || node.a < 0) return kFarOutside;
      return gridLeafSdf(gridTable[node.a], samples, p);
    case 1: return sphereSdf(k[0], p);
    case 2: return hollowCylinderSdf(k[0], k[1], k[2], p);
    case 3: return boxSdf(k[0], k[1], k[2], p);
    case 4: return tubeSdf(k[0], k[1], k[2], p);
    case 5: return capsuleSdf(k[0], k[1], p);
    case 6: return torusSdf(k[0], k[1], p);
    case 7: return cappedConeSdf(k[0], k[1], k[2], p);
    case 8: return ellipsoidSdf(k[0], k[1], k[2], p);
    case 9: return superellipsoidSdf(k[0], k[1], k[2], k[3], p);
    default: return kFarOutside;
  }
}

// Gradient of a leaf in its own frame (not normalised in general).
KOKKOS_INLINE_FUNCTION Vec3f leafGradient(const ShapeNode<float>& node, const GridDesc* gridTable,
                                          const float* samples, const float p[3]) {
  const float* k = node.params;
  const float x = p[0], y = p[1], z = p[2];
  switch (node.type) {
    case 0: {
      Vec3f g = {0.f, 0.f, 0.f};
      if (gridTable == nullptr || node.a < 0) return g;
      const GridDesc& grid = gridTable[node.a];
      for (int i = 0; i < 3; ++i) {
        if (grid.invSpacing[i] == 0.f) continue;  // the field does not vary along this axis
        const float h = 0.5f / grid.invSpacing[i];
        float a[3] = {x, y, z}, b[3] = {x, y, z};
        a[i] += h;
        b[i] -= h;
        g[i] = (gridLeafSdf(grid, samples, a) - gridLeafSdf(grid, samples, b)) / (2.f * h);
      }
      return g;
    }
    case 1: {
      const float L = Kokkos::sqrt(x * x + y * y + z * z);
      if (L > 0.f) return {x / L, y / L, z / L};
      return {1.f, 0.f, 0.f};
    }
    case 2: return hollowCylinderGradient(k[0], k[1], k[2], p);
    case 3: return boxGradient(k[0], k[1], k[2], p);
    case 4: {
      const float rho = Kokkos::sqrt(x * x + y * y);
      const float ex = rho > 0.f ? x / rho : 1.f, ey = rho > 0.f ? y / rho : 0.f;
      const float dOut = rho - k[0], dIn = k[1] - rho, dZ = Kokkos::fabs(z) - 0.5f * k[2];
      if (dOut >= dIn && dOut >= dZ) return {ex, ey, 0.f};
      if (dIn >= dZ) return {-ex, -ey, 0.f};
      return {0.f, 0.f, z < 0.f ? -1.f : 1.f};
    }
    case 5: {
      const float c = Kokkos::min(k[1], Kokkos::max(y, -k[1]));
      const float dy = y - c;
      const float L = Kokkos::sqrt(x * x + dy * dy + z * z);
      if (L > 0.f) return {x / L, dy / L, z / L};
      return {1.f, 0.f, 0.f};
    }
    case 6: {
      const float rho = Kokkos::sqrt(x * x + z * z);
      const float kk = rho - k[0];
      const float L = Kokkos::sqrt(y * y + kk * kk);
      if (!(L > 0.f)) return {1.f, 0.f, 0.f};
      const float ex = rho > 0.f ? x / rho : 1.f, ez = rho > 0.f ? z / rho : 0.f;
      return {kk / L * ex, y / L, kk / L * ez};
    }
    case 7:
    case 8:
    case 9: {
      constexpr float h = 1e-4f;
      Vec3f g;
      for (int i = 0; i < 3; ++i) {
        float a[3] = {x, y, z}, b[3] = {x, y, z};
        a[i] += h;
        b[i] -= h;
        g[i] = (evalLeaf(node, gridTable, samples, a) - evalLeaf(node, gridTable, samples, b)) / 2e-4f;
      }
      return g;
    }
    default: return {0.f, 0.f, 0.f};
  }
}

// --------------------------------------------------------------------- trees

namespace detail {

struct TreeFrame {
  int node;
  int state;  // 0 first operand next, 1 second operand next, 2 combine
  float p[3];
  float scale;
  float saved;  // value of the first operand
};

struct TreeGradFrame {
  int node;
  int state;
  float p[3];
  float scale;
  float saved;
  float savedGrad[3];
};

KOKKOS_INLINE_FUNCTION bool validChild(int c, int count, int depth) {
  return c >= 0 && c < count && depth < kShapeTreeMaxFrames;
}

template <class Frame>
KOKKOS_INLINE_FUNCTION void pushFrame(Frame* stack, int& top, const ShapeNode<float>* nodes, int c,
                                      const float parentPoint[3]) {
  Frame& f = stack[top++];
  const Vec3f q = toNodeFrame(nodes[c], parentPoint);
  f.node = c;
  f.state = 0;
  f.p[0] = q[0];
  f.p[1] = q[1];
  f.p[2] = q[2];
  f.scale = nodes[c].scale;
}

}  // namespace detail

// Signed distance of the tree rooted at nodes[root] at p, p in the frame in
// which the root's placement is expressed. Iterative, at most 16 frames deep
// (a node at most 15 levels below the root); a bad index or a deeper path
// gives 1e9.
KOKKOS_INLINE_FUNCTION float evalShapeTree(const ShapeNode<float>* nodes, int count, int root,
                                           const GridDesc* gridTable, const float* samples, const float p[3]) {
  if (root < 0 || root >= count) return kFarOutside;
  detail::TreeFrame stack[kShapeTreeMaxFrames];
  int top = 0;
  detail::pushFrame(stack, top, nodes, root, p);
  float v = kFarOutside;
  while (true) {
    detail::TreeFrame& f = stack[top - 1];
    const ShapeNode<float>& n = nodes[f.node];
    if (n.type < 32) {
      v = f.scale * evalLeaf(n, gridTable, samples, f.p);
      --top;
    } else if (f.state == 0) {
      if (!detail::validChild(n.a, count, top)) return kFarOutside;
      f.state = 1;
      detail::pushFrame(stack, top, nodes, n.a, f.p);
      continue;
    } else if (f.state == 1) {
      if (!detail::validChild(n.b, count, top)) return kFarOutside;
      f.saved = v;
      f.state = 2;
      detail::pushFrame(stack, top, nodes, n.b, f.p);
      continue;
    } else {
      const float s1 = f.saved;
      float r;
      if (n.type == 32) r = Kokkos::min(s1, v);
      else if (n.type == 33) r = Kokkos::max(s1, v);
      else r = Kokkos::max(s1, -v);
      v = f.scale * r;
      --top;
    }
    if (top == 0) return v;
  }
}

// Gradient of the tree at p, in the tree's frame, written to out (not
// normalised). Each operator passes on one operand's gradient, ties going to
// the first; gradients are rotated forward by each node's quat on the way up.
// Anything the distance walk rejects leaves out at (0, 0, 0).
KOKKOS_INLINE_FUNCTION void evalShapeTreeGradient(const ShapeNode<float>* nodes, int count, int root,
                                                  const GridDesc* gridTable, const float* samples, float out[3],
                                                  const float p[3]) {
  out[0] = out[1] = out[2] = 0.f;
  if (root < 0 || root >= count) return;
  detail::TreeGradFrame stack[kShapeTreeMaxFrames];
  int top = 0;
  detail::pushFrame(stack, top, nodes, root, p);
  float v = kFarOutside;
  Vec3f g = {0.f, 0.f, 0.f};
  while (true) {
    detail::TreeGradFrame& f = stack[top - 1];
    const ShapeNode<float>& n = nodes[f.node];
    if (n.type < 32) {
      v = f.scale * evalLeaf(n, gridTable, samples, f.p);
      g = quatRotate(n.quat, leafGradient(n, gridTable, samples, f.p));
      --top;
    } else if (f.state == 0) {
      if (!detail::validChild(n.a, count, top)) return;
      f.state = 1;
      detail::pushFrame(stack, top, nodes, n.a, f.p);
      continue;
    } else if (f.state == 1) {
      if (!detail::validChild(n.b, count, top)) return;
      f.saved = v;
      f.savedGrad[0] = g[0];
      f.savedGrad[1] = g[1];
      f.savedGrad[2] = g[2];
      f.state = 2;
      detail::pushFrame(stack, top, nodes, n.b, f.p);
      continue;
    } else {
      const float s1 = f.saved;
      const Vec3f g1 = {f.savedGrad[0], f.savedGrad[1], f.savedGrad[2]};
      float r;
      Vec3f chosen;
      if (n.type == 32) {
        r = Kokkos::min(s1, v);
        chosen = v < s1 ? g : g1;
      } else if (n.type == 33) {
        r = Kokkos::max(s1, v);
        chosen = s1 < v ? g : g1;
      } else {
        r = Kokkos::max(s1, -v);
        chosen = s1 >= -v ? g1 : Vec3f{-g[0], -g[1], -g[2]};
      }
      v = f.scale * r;
      g = quatRotate(n.quat, chosen);
      --top;
    }
    if (top == 0) {
      out[0] = g[0];
      out[1] = g[1];
      out[2] = g[2];
      return;
    }
  }
}

}  // namespace gralon::core::geom
