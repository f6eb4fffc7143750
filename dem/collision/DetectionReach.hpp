#pragma once
// How far past the skin a body's contacts are looked for in one substep.
//
// Contacts are found at the first prediction, but the velocity solve may stop
// a body or turn it round before the position solve moves it, so a pair can
// close by up to twice its faster body's speed times dt in between. Each body
// reaches min(perSpeed x |velPred|, cap) past the skin, and a pair (or a body
// and a wall) is looked for within the skin plus the larger reach of the two:
// a fast body widens the margin of its own pairs only, and resting pairs far
// from it keep the plain skin. A default-made reach (no velocities) is zero.
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::dem {

struct DetectionReach {
  V3 vel;                // predicted velocity of every slot in use (ghosts copy theirs)
  float perSpeed = 0.f;  // 2 dt
  float cap = 0.f;       // the most any body reaches: a diameter

  bool active() const { return vel.extent(0) > 0 && perSpeed > 0.f; }

  // A NaN speed reaches the cap.
  KOKKOS_INLINE_FUNCTION float ofSpeed(float speed) const {
    const float r = perSpeed * speed;
    return r < cap ? r : cap;
  }
  KOKKOS_INLINE_FUNCTION float speed(int k) const {
    return Kokkos::sqrt(vel(k, 0) * vel(k, 0) + vel(k, 1) * vel(k, 1) + vel(k, 2) * vel(k, 2));
  }
  // Reach of slot k; 0 without velocities.
  KOKKOS_INLINE_FUNCTION float of(int k) const { return vel.extent(0) > 0 ? ofSpeed(speed(k)) : 0.f; }
  // Reach of the pair of slots i and j: the faster body's.
  KOKKOS_INLINE_FUNCTION float ofPair(int i, int j) const {
    if (vel.extent(0) == 0) return 0.f;
    const float a = ofSpeed(speed(i)), b = ofSpeed(speed(j));
    return a > b ? a : b;
  }
};

}  // namespace gralon::dem
