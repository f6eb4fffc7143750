#pragma once
// Sampling rule of a signed-distance grid: trilinear interpolation inside the
// grid box, plus (mode 0) or minus (mode 1) the distance to the box outside it;
// mode 2 only clamps. Samples are x fastest from grid.sampleOffset on.
#include "core/geom/GridDesc.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::core::geom {

namespace detail {

// Clamps a grid coordinate into [0, n - 1]. Written with comparisons that send
// NaN to 0 and infinities to the ends, so no input can produce an index
// outside the samples.
KOKKOS_INLINE_FUNCTION float clampGridCoord(float g, int n) {
  const float hi = static_cast<float>(n - 1);
  const float lo = g > 0.f ? g : 0.f;
  return lo < hi ? lo : hi;
}

// Distance to the grid box from the grid and clamped coordinates, scaled by
// the largest axis term so that points past 1e19 do not square to infinity.
KOKKOS_INLINE_FUNCTION float boxDistanceScaled(const GridDesc& grid, const float g[3], const float f[3]) {
  float d[3] = {0.f, 0.f, 0.f}, m = 0.f;
  for (int i = 0; i < 3; ++i) {
    if (grid.invSpacing[i] > 0.f) d[i] = Kokkos::fabs((g[i] - f[i]) / grid.invSpacing[i]);
    m = d[i] > m ? d[i] : m;
  }
  if (!(m > 0.f) || !(m <= 3.0e38f)) return m;
  float s = 0.f;
  for (int i = 0; i < 3; ++i) s += (d[i] / m) * (d[i] / m);
  return m * Kokkos::sqrt(s);
}

}  // namespace detail

// The sampling rule on a plain sample array. A grid without samples on some
// axis cannot be evaluated and reads as far outside (1e9).
KOKKOS_INLINE_FUNCTION float gridLeafSdf(const GridDesc& grid, const float* samples, const float p[3]) {
  const int n[3] = {grid.nx, grid.ny, grid.nz};
  if (n[0] < 1 || n[1] < 1 || n[2] < 1 || samples == nullptr) return 1e9f;
  float g[3], f[3], t[3];
  std::int64_t k0[3], k1[3];
  for (int i = 0; i < 3; ++i) {
    g[i] = (p[i] - grid.origin[i]) * grid.invSpacing[i];
    f[i] = detail::clampGridCoord(g[i], n[i]);
    int k = static_cast<int>(f[i]);
    k = k < 0 ? 0 : (k > n[i] - 1 ? n[i] - 1 : k);
    k0[i] = k;
    k1[i] = k < n[i] - 1 ? k + 1 : k;
    t[i] = f[i] - static_cast<float>(k);
  }
  const std::int64_t nx = n[0], nxy = static_cast<std::int64_t>(n[0]) * n[1];
  const float* s = samples + static_cast<std::int64_t>(grid.sampleOffset);
  auto at = [&](std::int64_t ix, std::int64_t iy, std::int64_t iz) { return s[ix + nx * iy + nxy * iz]; };
  const float tx = t[0], ty = t[1], tz = t[2];
  const float v =
      ((at(k0[0], k0[1], k0[2]) * (1.f - tx) + at(k1[0], k0[1], k0[2]) * tx) * (1.f - ty) +
       (at(k0[0], k1[1], k0[2]) * (1.f - tx) + at(k1[0], k1[1], k0[2]) * tx) * ty) *
          (1.f - tz) +
      ((at(k0[0], k0[1], k1[2]) * (1.f - tx) + at(k1[0], k0[1], k1[2]) * tx) * (1.f - ty) +
       (at(k0[0], k1[1], k1[2]) * (1.f - tx) + at(k1[0], k1[1], k1[2]) * tx) * ty) *
          tz;
  if (grid.mode == 2) return v;
  float l2 = 0.f;
  for (int i = 0; i < 3; ++i) {
    if (grid.invSpacing[i] > 0.f) {
      const float d = (g[i] - f[i]) / grid.invSpacing[i];
      l2 += d * d;
    }
  }
  float L = Kokkos::sqrt(l2);
  if (!(L <= 3.0e38f) && l2 == l2) L = detail::boxDistanceScaled(grid, g, f);
  return grid.mode == 0 ? v + L : v - L;
}

// Central differences d(p + h e_i) - d(p - h e_i) of the sampling rule, for
// normals. Outside the grid box the same vector (2h times the gradient) is
// formed from the rule's two terms instead: the clamped field's differences at
// the nearest box point and the box term's unit direction. Far from the box,
// p +- h rounds back to p and the plain differences would all be 0.
KOKKOS_INLINE_FUNCTION void gridDifferences(const GridDesc& grid, const float* samples, const float p[3], float h,
                                            float diff[3]) {
  const int n[3] = {grid.nx, grid.ny, grid.nz};
  float q[3], away[3], far = 0.f;
  for (int i = 0; i < 3; ++i) {
    q[i] = p[i];
    away[i] = 0.f;
    if (grid.invSpacing[i] > 0.f && n[i] >= 1) {
      const float g = (p[i] - grid.origin[i]) * grid.invSpacing[i];
      const float f = detail::clampGridCoord(g, n[i]);
      if (g != f) {
        q[i] = grid.origin[i] + f / grid.invSpacing[i];
        away[i] = p[i] - q[i];
        const float a = Kokkos::fabs(away[i]);
        far = a > far ? a : far;
      }
    }
  }
  if (!(far > 0.f) || grid.mode == 2) {
    for (int i = 0; i < 3; ++i) {
      float up[3] = {p[0], p[1], p[2]}, down[3] = {p[0], p[1], p[2]};
      up[i] += h;
      down[i] -= h;
      diff[i] = gridLeafSdf(grid, samples, up) - gridLeafSdf(grid, samples, down);
    }
    return;
  }
  if (!(far <= 3.0e38f)) {  // an infinite coordinate: only those axes point away
    for (int i = 0; i < 3; ++i) away[i] = Kokkos::fabs(away[i]) > 3.0e38f ? (away[i] > 0.f ? 1.f : -1.f) : 0.f;
    far = 1.f;
  }
  GridDesc clamped = grid;
  clamped.mode = 2;
  float len = 0.f;
  for (int i = 0; i < 3; ++i) len += (away[i] / far) * (away[i] / far);
  len = Kokkos::sqrt(len);
  const float sign = grid.mode == 0 ? 1.f : -1.f;
  for (int i = 0; i < 3; ++i) {
    if (away[i] != 0.f) {
      diff[i] = sign * (h + h) * (away[i] / far) / len;
    } else {
      float up[3] = {q[0], q[1], q[2]}, down[3] = {q[0], q[1], q[2]};
      up[i] += h;
      down[i] -= h;
      diff[i] = gridLeafSdf(clamped, samples, up) - gridLeafSdf(clamped, samples, down);
    }
  }
}

// Distance at p (in the grid's frame) from a shared sample array.
KOKKOS_INLINE_FUNCTION float sampleGrid(const GridDesc& grid, const float* samples, const float p[3]) {
  return gridLeafSdf(grid, samples, p);
}

// Same, reading from a host sample view ("sdfGrid", "wallGrid").
template <class SampleView>
  requires requires(const SampleView& v) { v.data(); }
KOKKOS_INLINE_FUNCTION float sampleGrid(const GridDesc& grid, const SampleView& samples, const float p[3]) {
  return gridLeafSdf(grid, samples.data(), p);
}

}  // namespace gralon::core::geom
