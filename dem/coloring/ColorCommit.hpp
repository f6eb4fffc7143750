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
// With leadStart (nSlots + 1 rows, nSlots >= 0) the gather also indexes the
// committed keys by their lower slot: leadStart[b] := the first i whose lower
// slot (key >> 32) is b or more, for every b in [0, nSlots], lower slots past
// nSlots (the no-pair key among them) counting as nSlots; for n <= 0 every
// entry is 0.
void commitContactColorKokkos(View<const std::uint64_t*> keys, View<const int*> colours, Vu64 prevKeys,
                              Vi prevColours, Vi perm, int n, Vi leadStart = {}, int nSlots = -1);

}  // namespace gralon::dem
