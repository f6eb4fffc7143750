#pragma once
// Points that held a patch's load, carried to the next substep.
//
// A patch counts the contacts within the touch gap. A ring resting on another
// rocks by micrometres, and the points at the ends of its touching rim cross
// that gap back and forth every substep: the patch's count, mean point, lever
// and summed normal jump each time, its warm-started hold no longer fits its
// points, and the rows kick the ring. So a point that held load stays in its
// patch until it is clearly apart (holdGap, ten touch gaps); a point enters
// only at the touch gap. The hold stays a hair: a row only stops an approach,
// so a body that leaves is not held back, and a pair that parts by more than
// the hold gap loses its row.
//
// A point is known by its pair and its shell point (ContactC::point, per
// boundary for a particle's boundary manifold); centre probes (spheres) have
// none and keep the plain touch gap. The record lists, ascending, the keys
// (committed position of the pair's warm key << 32) | heldPointCode of the
// contacts that counted into a manifold whose normal multiplier held load.
#include "dem/collision/ContactC.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

inline constexpr std::uint32_t kNoHeldPoint = 0xFFFFFFFFu;

// Code of contact c's point within its pair: the shell point, whether a
// reverse probe made it, and for a boundary contact which boundary. Contacts
// without a shell point, or past the code's ranges (2^23 shell points, 255
// boundaries), get kNoHeldPoint and are never held.
KOKKOS_INLINE_FUNCTION std::uint32_t heldPointCode(const ContactC& c) {
  if (c.point < 0 || c.point >= (1 << 23)) return kNoHeldPoint;
  const int boundary = c.bodyB < 0 ? ~c.bodyB + 1 : 0;
  if (boundary > 255) return kNoHeldPoint;
  return static_cast<std::uint32_t>(c.point) | (c.reverseProbe != 0.f ? (1u << 23) : 0u) |
         (static_cast<std::uint32_t>(boundary) << 24);
}

// What the manifold reduction needs to keep held points: the committed warm
// keys (ascending, prevCount rows), the record of held points (heldCount
// rows), the map from slots to real bodies the warm keys were formed with,
// and holdGap. counted, when non-empty, receives per contact whether it
// counted into its manifold. A record of no points keeps the touch gap alone.
struct ContactHold {
  View<const std::uint64_t*> prevPairKeys;
  int prevCount = 0;
  View<const std::uint64_t*> heldKeys;
  int heldCount = 0;
  View<const int*> keyMap;
  float holdGap = 0.f;
  Vu8 counted;
};

// Writes the record of this substep's held points into heldKeys (contact
// rows) and returns its length: every contact that counted (counted[c] != 0)
// into a manifold m whose multiplier lambdaAcc[m] is positive and whose warm
// key pairKeys[m] was committed, at the position commitPos (scratch of
// manifold rows) finds from commitPerm. heldPerm is sort scratch (contact rows).
int commitHeldPointsKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> contactSlot,
                           View<const std::uint8_t*> counted, View<const float*> lambdaAcc,
                           View<const std::uint64_t*> pairKeys, View<const int*> commitPerm, int nManifolds,
                           Vi commitPos, Vu64 heldKeys, Vi heldPerm);

}  // namespace gralon::dem
