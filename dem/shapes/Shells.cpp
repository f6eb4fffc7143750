#include "dem/shapes/Shells.hpp"

#include "core/geom/ShapeTree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace gralon::dem {
namespace {

using core::geom::GridDesc;
using NodeF = core::geom::ShapeNode<float>;

constexpr double kTwoPi = 6.283185307179586;

// ceil of a single-precision ratio as a count; NaN and non-positive give 0.
std::int64_t ceilCount(float x) {
  const float c = std::ceil(x);
  return c > 0.f ? static_cast<std::int64_t>(c) : 0;
}

// Points on a ring of radius r at spacing s; the circumference is formed in
// double precision and rounded before the division.
std::int64_t ringPoints(float r, float s) {
  const float circumference = static_cast<float>(static_cast<double>(r) * kTwoPi);
  return ceilCount(circumference / s);
}

// cos and sin of the k-th of n equal angles, the angle formed in double precision.
std::array<float, 2> ringAngle(std::int64_t k, std::int64_t n) {
  const float angle = static_cast<float>(static_cast<double>(k) * kTwoPi / static_cast<double>(n));
  float s = 0.f, c = 0.f;
  ::sincosf(angle, &s, &c);
  return {c, s};
}

// One wall of nh + 1 rings of radius r. A wall of height 0 (nh == 0) has its
// single ring at the mid-plane; the general position j H / nh - H / 2 would be 0/0.
void appendWall(std::vector<F3>& out, float r, float H, float s, float nh) {
  const std::int64_t nTheta = ringPoints(r, s);
  if (nTheta <= 0 || !(nh >= 0.f)) return;
  const auto rings = static_cast<std::int64_t>(nh);
  for (std::int64_t i = 0; i < nTheta; ++i) {
    const auto [c, sn] = ringAngle(i, nTheta);
    for (std::int64_t j = 0; j <= rings; ++j) {
      const float y = rings > 0 ? static_cast<float>(j) * H / static_cast<float>(rings) - H / 2.f : 0.f;
      out.push_back({r * c, y, r * sn});
    }
  }
}

// Lattice count along one face axis: at least one interval.
std::int64_t faceIntervals(float halfExtent, float s) {
  const float n = std::ceil(2.f * halfExtent / s);
  return n > 1.f ? static_cast<std::int64_t>(n) : 1;
}

float latticeCoord(std::int64_t i, float e, std::int64_t n) {
  return static_cast<float>(i) * 2.f * e / static_cast<float>(n) - e;
}

float evalTree(const SceneBuilder& scene, int root, const float p[3]) {
  return core::geom::evalShapeTree(scene.nodes.data(), static_cast<int>(scene.nodes.size()), root,
                                   scene.grids.data(), scene.samples.data(), p);
}

}  // namespace

int SceneBuilder::addGrid(std::span<const float> gridSamples, int nx, int ny, int nz, const F3& origin,
                          const F3& spacing) {
  if (nx < 2 || ny < 2 || nz < 2)
    throw std::invalid_argument("SceneBuilder::addGrid: dims must be >= 2 on each axis");
  if (static_cast<std::int64_t>(nx) * ny * nz != static_cast<std::int64_t>(gridSamples.size()))
    throw std::invalid_argument("SceneBuilder::addGrid: samples.size() must equal nx*ny*nz");
  GridDesc grid{};
  grid.nx = nx;
  grid.ny = ny;
  grid.nz = nz;
  grid.sampleOffset = static_cast<int>(samples.size());
  for (int d = 0; d < 3; ++d) {
    grid.origin[d] = origin[d];
    grid.invSpacing[d] = spacing[d] != 0.f ? 1.f / spacing[d] : 0.f;
  }
  grid.mode = 0;
  samples.insert(samples.end(), gridSamples.begin(), gridSamples.end());
  grids.push_back(grid);
  return static_cast<int>(grids.size()) - 1;
}

std::vector<F3> hollowCylinderShell(float R, float H, float t, float s) {
  std::vector<F3> out;
  const float nh = std::ceil(H / s);
  const float ri = R - t;
  appendWall(out, R, H, s, nh);
  if (t > 0.f) appendWall(out, ri, H, s, nh);

  // Caps: nr + 1 rings from the inner to the outer radius. nr == 0 means no
  // wall thickness (the ring radius would be 0/0), so there is no cap.
  const float nrf = std::ceil(t / s);
  if (nrf > 0.f) {
    const auto nr = static_cast<std::int64_t>(nrf);
    for (std::int64_t i = 0; i <= nr; ++i) {
      const float r = static_cast<float>(i) * (R - ri) / static_cast<float>(nr) + ri;
      const std::int64_t n = ringPoints(r, s);
      for (std::int64_t k = 0; k < n; ++k) {
        const auto [c, sn] = ringAngle(k, n);
        out.push_back({r * c, H / 2.f, r * sn});
        out.push_back({r * c, -H / 2.f, r * sn});
      }
    }
  }
  return out;
}

namespace {

// ringPoints, or limit + 1 when it would exceed limit.
std::int64_t ringPointsCapped(float r, float s, std::int64_t limit) {
  const float c = std::ceil(static_cast<float>(static_cast<double>(r) * kTwoPi) / s);
  if (!(c > 0.f)) return 0;
  return c > static_cast<float>(limit) ? limit + 1 : static_cast<std::int64_t>(c);
}

// Points of appendWall, or limit + 1 when they would exceed limit.
std::int64_t wallPointsCapped(float r, float s, float nh, std::int64_t limit) {
  const std::int64_t nTheta = ringPointsCapped(r, s, limit);
  if (nTheta <= 0 || !(nh >= 0.f)) return 0;
  if (nTheta > limit || nh >= static_cast<float>(limit)) return limit + 1;
  const std::int64_t total = nTheta * (static_cast<std::int64_t>(nh) + 1);
  return total > limit ? limit + 1 : total;
}

}  // namespace

std::int64_t hollowCylinderShellCount(float R, float H, float t, float s, std::int64_t limit) {
  const float nh = std::ceil(H / s);
  std::int64_t total = wallPointsCapped(R, s, nh, limit);
  if (t > 0.f) total += wallPointsCapped(R - t, s, nh, limit);
  if (total > limit) return limit + 1;
  const float nrf = std::ceil(t / s);
  if (nrf > 0.f) {
    // The caps walk every ring, points or not.
    if (nrf >= static_cast<float>(limit)) return limit + 1;
    const auto nr = static_cast<std::int64_t>(nrf);
    const float ri = R - t;
    for (std::int64_t i = 0; i <= nr; ++i) {
      const float r = static_cast<float>(i) * (R - ri) / static_cast<float>(nr) + ri;
      total += 2 * ringPointsCapped(r, s, limit);
      if (total > limit) return limit + 1;
    }
  }
  return total;
}

std::vector<F3> boxShell(float a, float b, float c, float s) {
  const std::int64_t nx = faceIntervals(a, s), ny = faceIntervals(b, s), nz = faceIntervals(c, s);
  std::vector<F3> out;
  out.reserve(static_cast<std::size_t>(2 * ((ny + 1) * (nz + 1) + (nx + 1) * (nz + 1) + (nx + 1) * (ny + 1))));
  for (std::int64_t j = 0; j <= ny; ++j)
    for (std::int64_t k = 0; k <= nz; ++k) {
      const float y = latticeCoord(j, b, ny), z = latticeCoord(k, c, nz);
      out.push_back({a, y, z});
      out.push_back({-a, y, z});
    }
  for (std::int64_t i = 0; i <= nx; ++i)
    for (std::int64_t k = 0; k <= nz; ++k) {
      const float x = latticeCoord(i, a, nx), z = latticeCoord(k, c, nz);
      out.push_back({x, b, z});
      out.push_back({x, -b, z});
    }
  for (std::int64_t i = 0; i <= nx; ++i)
    for (std::int64_t j = 0; j <= ny; ++j) {
      const float x = latticeCoord(i, a, nx), y = latticeCoord(j, b, ny);
      out.push_back({x, y, c});
      out.push_back({x, y, -c});
    }
  return out;
}

std::vector<F3> bakeSurfaceShell(const SceneBuilder& scene, int root, float h, const F3& lo, const F3& hi) {
  std::vector<F3> out;
  if (!(h > 0.f) || root < 0 || root >= static_cast<int>(scene.nodes.size())) return out;
  const float eps = 0.001f * h;
  const float band = 0.87f * h;
  const float cell = 0.5f * h;
  const float accept = 0.05f * h;

  // Lattice indices 0 .. n + 1 per axis (one step past the box); an inverted
  // or unmeasurable extent gives that axis no points.
  std::int64_t count[3];
  for (int d = 0; d < 3; ++d) {
    const float n = std::trunc((hi[d] - lo[d]) / h);
    count[d] = n >= -1.f ? static_cast<std::int64_t>(n) + 2 : 0;
  }

  std::set<std::array<long long, 3>> seen;
  for (std::int64_t kz = 0; kz < count[2]; ++kz)
    for (std::int64_t ky = 0; ky < count[1]; ++ky)
      for (std::int64_t kx = 0; kx < count[0]; ++kx) {
        float p[3] = {lo[0] + static_cast<float>(kx) * h, lo[1] + static_cast<float>(ky) * h,
                      lo[2] + static_cast<float>(kz) * h};
        // Written as "not within" so that a NaN distance is skipped too.
        if (!(std::fabs(evalTree(scene, root, p)) <= band)) continue;
        for (int it = 0; it < 4; ++it) {
          const float d = evalTree(scene, root, p);
          float g[3];
          for (int a = 0; a < 3; ++a) {
            float plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
            plus[a] += eps;
            minus[a] -= eps;
            g[a] = evalTree(scene, root, plus) - evalTree(scene, root, minus);
          }
          const float len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
          if (len > 0.f) {
            for (int a = 0; a < 3; ++a) p[a] -= d * g[a] / len;
          } else {
            p[0] -= d;
          }
        }
        if (!(std::fabs(evalTree(scene, root, p)) <= accept)) continue;
        const std::array<long long, 3> key = {std::llround(p[0] / cell), std::llround(p[1] / cell),
                                              std::llround(p[2] / cell)};
        if (!seen.insert(key).second) continue;
        out.push_back({p[0], p[1], p[2]});
      }
  return out;
}

std::vector<float> bakeGridShell(std::span<const float> samples, int nx, int ny, int nz, const F3& origin,
                                 const F3& spacing, float boundingRadius) {
  SceneBuilder scene;
  NodeF leaf{};
  leaf.type = 0;
  leaf.a = scene.addGrid(samples, nx, ny, nz, origin, spacing);
  leaf.b = -1;
  scene.nodes.push_back(leaf);

  const float R = boundingRadius;
  const float h = std::max(1e-4f, R / 12.f);
  const F3 lo = {-1.05f * R, -1.05f * R, -1.05f * R};
  const F3 hi = {1.05f * R, 1.05f * R, 1.05f * R};
  const std::vector<F3> points = bakeSurfaceShell(scene, 0, h, lo, hi);
  std::vector<float> flat;
  flat.reserve(points.size() * 3);
  for (const F3& q : points) flat.insert(flat.end(), {q[0], q[1], q[2]});
  return flat;
}

}  // namespace gralon::dem
