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
  const float L = Kokkos::sqrt(l2);
  return grid.mode == 0 ? v + L : v - L;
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
