#pragma once
// How far past the skin a body's contacts are looked for in one substep.
//
// Contacts are found at the first prediction, but the velocity solve may stop
// a body or turn it round before the position solve moves it, so a pair can
// close by up to twice its faster body's speed times dt in between. A body
// struck in the substep moves too: a slow body that a faster one may strike
// can take the striker's speed and press into its own neighbours before the
// position solve. So each body reaches min(perSpeed x u, cap) past the skin,
// u the larger of its own speed and the fastest speed of the bodies that may
// strike it (one hop, "struck"), and a pair (or a body and a wall) is looked
// for within the skin plus the larger reach of the two: a fast body widens
// the margins of its own pairs and of its struck neighbours' pairs only, and
// resting pairs far from it keep the plain skin. A default-made reach (no
// velocities) is zero.
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::dem {

struct DetectionReach {
  V3 vel;                // predicted velocity of every slot in use (ghosts copy theirs)
  float perSpeed = 0.f;  // 2 dt
  float cap = 0.f;       // the most any body reaches: a diameter
  Vf struck;             // per slot, the fastest striker's speed (spreadStrikerSpeedKokkos); empty: none

  bool active() const { return vel.extent(0) > 0 && perSpeed > 0.f; }
  // The same reach without the strikers' speeds: each body's own.
  DetectionReach own() const { return DetectionReach{vel, perSpeed, cap, Vf()}; }
  // The same reach with other strikers' speeds (an empty view: each body's own).
  DetectionReach struckBy(Vf speeds) const { return DetectionReach{vel, perSpeed, cap, speeds}; }

  // A NaN speed reaches the cap.
  KOKKOS_INLINE_FUNCTION float ofSpeed(float speed) const {
    const float r = perSpeed * speed;
    return r < cap ? r : cap;
  }
  KOKKOS_INLINE_FUNCTION float ownSpeed(int k) const {
    return Kokkos::sqrt(vel(k, 0) * vel(k, 0) + vel(k, 1) * vel(k, 1) + vel(k, 2) * vel(k, 2));
  }
  // Own speed, or a striker's when faster.
  KOKKOS_INLINE_FUNCTION float speed(int k) const {
    const float s = ownSpeed(k);
    if (struck.extent(0) == 0) return s;
    const float t = struck(k);
    return t > s ? t : s;
  }
  // Reach of slot k; 0 without velocities.
  KOKKOS_INLINE_FUNCTION float of(int k) const { return vel.extent(0) > 0 ? ofSpeed(speed(k)) : 0.f; }
  // Reach of the pair of slots i and j: the larger.
  KOKKOS_INLINE_FUNCTION float ofPair(int i, int j) const {
    if (vel.extent(0) == 0) return 0.f;
    const float a = of(i), b = of(j);
    return a > b ? a : b;
  }
};

// Fills reach.struck (rows 0 .. nTotal-1) with, for each slot, the fastest own
// speed of a body that may strike it this substep: a candidate pair (rows 0 ..
// nPairs-1 of `pairs`) whose bounding spheres (radius `rad`, centres `pos`) lie
// closer than the skin plus the striker's own reach. The list must hold every
// pair that close, as the broad phase's does when its cubes grew by at least
// the bodies' own reaches. Slots nOwned .. nTotal-1 are periodic images of the
// owned slots `owner` names: a body and its images all take the fastest
// striker met by any of them, so a pair across a face has the same reach
// through either image. Returns the largest widening of an owned body's reach
// over its own (0 without reach).
//
// With `prior` (capacity rows, see copyPriorReachToImagesKokkos), the list came
// from the cubes of reach.struckBy(prior): the widening returned is over those
// cubes, and afterwards prior holds each owned body's reach speed of this
// substep (its own or its striker's), for the next substep's list.
float spreadStrikerSpeedKokkos(const DetectionReach& reach, View<int* [2]> pairs, int nPairs, V3 pos, Vf rad,
                               int nTotal, int nOwned, View<const int*> owner, float skin, Vf prior = Vf());

// Gives the images (slots nOwned .. nTotal-1) the prior reach speeds of the
// bodies `owner` names, so that a body and its images have the same cubes.
// A body struck in one substep is mostly struck again in the next (grains
// landing on a bed one after another), so a list found with the cubes of the
// last substep's reach speeds mostly holds the strikers' reaches already and
// need not be found again.
void copyPriorReachToImagesKokkos(Vf prior, int nTotal, int nOwned, View<const int*> owner);

}  // namespace gralon::dem
