#pragma once
// Position colours carried further once the units are coloured: each unit's
// colour onto its member contacts, and the contact colours committed under
// their contact keys for the warm-started colouring of the next substep.
#include "dem/coloring/PosUnits.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// contactColour[c] := unitColour[u] for every member contact c of every unit
// u < nUnits (contact u itself for ungrouped units). Codes are copied as they
// are, negative ones included. Nothing happens for nUnits < 1.
void expandUnitColorsKokkos(const PosUnits& units, int nUnits, View<const int*> unitColour, Vi contactColour);

// prevKeys[0, n) := keys[0, n) ascending, prevColours[i] := the colour of a
// contact whose key is prevKeys[i]; perm (at least n rows) is scratch. Equal
// keys keep no particular order. Nothing happens for n <= 0; the caller
// records n as the committed count.
void commitContactColorKokkos(View<const std::uint64_t*> keys, View<const int*> colours, Vu64 prevKeys,
                              Vi prevColours, Vi perm, int n);

}  // namespace gralon::dem
