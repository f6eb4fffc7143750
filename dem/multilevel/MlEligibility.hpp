#pragma once
// Which manifolds take part in the multilevel hierarchy: resting contacts with
// points and a velocity colour. The matching and the level colouring share it.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

// Bits of the eligibility flags.
inline constexpr int kMlRequirePersistent = 1;
inline constexpr int kMlRequireVertical = 2;  // pair manifolds must be gravity-aligned
inline constexpr int kMlRequireTangentialRest = 4;

struct MlEligibility {
  View<const ManifoldC*> manifolds;
  View<const int*> manifoldColor;
  View<const float*> vn0;
  View<const float* [3]> vt0;  // read only with kMlRequireTangentialRest
  View<const std::uint8_t*> persistent;
  View<const float* [3]> posPred;  // per slot
  F3 gravityDir{};                 // unit; read only with kMlRequireVertical
  float threshold = 0.f;           // bound on the pre-solve normal rate and tangential speed
  int flags = 0;

  // The tests run in this order; a NaN rate or speed passes them.
  KOKKOS_INLINE_FUNCTION bool mlEligible(int m) const {
    const ManifoldC& c = manifolds(m);
    if (c.count <= 0) return false;
    if (manifoldColor(m) < 0) return false;
    if ((flags & kMlRequirePersistent) && persistent(m) == 0) return false;
    if (Kokkos::fabs(vn0(m)) > threshold) return false;
    if (flags & kMlRequireTangentialRest) {
      const float t2 = vt0(m, 0) * vt0(m, 0) + vt0(m, 1) * vt0(m, 1) + vt0(m, 2) * vt0(m, 2);
      if (t2 > threshold * threshold) return false;
    }
    if (c.bodyB < 0) return true;
    if (!(flags & kMlRequireVertical)) return true;
    float d[3], along = 0.f, d2 = 0.f;
    for (int k = 0; k < 3; ++k) {
      d[k] = posPred(c.bodyA, k) - posPred(c.bodyB, k);
      along += d[k] * gravityDir[k];
      d2 += d[k] * d[k];
    }
    return Kokkos::fabs(along) > 0.3f * Kokkos::sqrt(d2);
  }
};

}  // namespace gralon::dem
