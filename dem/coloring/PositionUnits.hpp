#pragma once
// Position units: the contacts of a substep grouped into one unit per particle
// pair and per particle-boundary pair (each plane and each wall on its own),
// the edges of the position graph. Units stand in ascending order of their
// smallest contact (the lead) and members ascend within a unit, so the result
// does not depend on thread order.
#include "dem/collision/ContactC.hpp"
#include "dem/coloring/PosUnits.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// Unit key of a contact: (min << 32) | max for two particles, whatever their
// order; (A << 32) | B as unsigned 32 bits for a boundary (B = ~index), so each
// plane and wall of a particle keys a unit of its own. Equal keys, same unit.
KOKKOS_INLINE_FUNCTION std::uint64_t positionUnitKey(const ContactC& c) {
  const auto a = static_cast<std::uint32_t>(c.bodyA);
  const auto b = static_cast<std::uint32_t>(c.bodyB);
  if (c.bodyB < 0) return (std::uint64_t(a) << 32) | b;
  const std::uint32_t lo = a < b ? a : b;
  const std::uint32_t hi = a < b ? b : a;
  return (std::uint64_t(lo) << 32) | hi;
}

// unitStart[i] = unitContacts[i] = i for i < n, unitStart[n] = n; returns n.
int buildIdentityUnits(Vi unitStart, Vi unitContacts, int n);

// Groups contacts [0, nContacts) into units; unitStart needs nContacts + 1
// rows and unitContacts nContacts. Returns the unit count. When it equals
// nContacts (also whenever nContacts == nManifolds, in which case the contacts
// are not read) the identity arrays are written and the caller treats the
// units as ungrouped. nContacts <= 0 writes unitStart[0] = 0 and returns 0.
int buildPositionUnitsKokkos(View<const ContactC*> contacts, int nContacts, Vi unitStart, Vi unitContacts,
                             int nManifolds);

}  // namespace gralon::dem
