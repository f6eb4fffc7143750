#pragma once
// Height levels: per body, the fewest vertically ordered contact steps down to
// a body that touches a boundary (0 for that body). The ordered stabilisation
// reads them through its level colour buckets to sweep bottom-up and top-down.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Level of a body with no vertical chain down to a boundary.
inline constexpr int unreachedHeight = 268435456;

// Vertical order of bodies at pa and pb under the unit gravity direction g,
// shared by the height and grounded levels and the side flags:
// +1 when a lies above b, -1 when b lies above a, 0 when the line of centres is
// closer to horizontal than about 72.5 degrees (or degenerate).
KOKKOS_INLINE_FUNCTION int verticalOrder(const float pa[3], const float pb[3], const F3& g) {
  const float p[3] = {pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]};
  const float along = g[0] * p[0] + g[1] * p[1] + g[2] * p[2];
  const float limit = 0.3f * Kokkos::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  if (-along > limit) return 1;
  if (along > limit) return -1;
  return 0;
}

// levels[0, nSlots) := unreachedHeight, then relaxed over manifolds [0, n)
// (point count >= 1) until a pass changes nothing, at most 1024 passes: a
// boundary manifold sets its body to 0, a pair manifold lowers the upper body
// to the lower body's level + 1. Bodies are indexed through map; positions by
// raw body id, so a periodic image is judged where it stands.
void computeHeightLevelsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map,
                               View<const float* [3]> positions, F3 gravityDir, Vi levels, int nSlots);

}  // namespace gralon::dem
