#pragma once
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Position units of a substep: unitStart holds units + 1 offsets into
// unitContacts. An empty unitStart means every contact is its own unit.
struct PosUnits {
  Vi unitStart;
  Vi unitContacts;
};

// Consumers tell the two forms apart by the row count of unitStart alone.
KOKKOS_INLINE_FUNCTION bool posUnitsGrouped(const PosUnits& units) { return units.unitStart.extent(0) > 0; }

// Member range [begin, end) of unit u: positions in unitContacts when grouped,
// contact indices (the single contact u) otherwise.
KOKKOS_INLINE_FUNCTION int posUnitBegin(const PosUnits& units, int u) {
  return posUnitsGrouped(units) ? units.unitStart(u) : u;
}

KOKKOS_INLINE_FUNCTION int posUnitEnd(const PosUnits& units, int u) {
  return posUnitsGrouped(units) ? units.unitStart(u + 1) : u + 1;
}

// Contact at member position j of the range above.
KOKKOS_INLINE_FUNCTION int posUnitMember(const PosUnits& units, int j) {
  return posUnitsGrouped(units) ? units.unitContacts(j) : j;
}

// First (smallest) member contact of unit u: the contact that stands for the
// unit in the position graph.
KOKKOS_INLINE_FUNCTION int posUnitLead(const PosUnits& units, int u) {
  return posUnitMember(units, posUnitBegin(units, u));
}

}  // namespace gralon::dem
