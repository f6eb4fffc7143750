#pragma once
// Colouring of the position graph: one edge per position unit, joining the raw
// particle slots of the unit's first contact (a periodic ghost image is a
// vertex of its own), with a single end for a boundary unit. Units of one
// colour share no vertex, so the position solve corrects them in parallel.
//
// The cold colourer also serves the recolouring through hub-copy slots; the
// warm-started one seeds each unit with the colour its contact key had in the
// last substep and writes every contact's key for the next commit.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/coloring/EdgeColoring.hpp"
#include "dem/coloring/PosUnits.hpp"
#include "dem/copies/PhaseCopies.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// Body-pair key of a contact from its raw slots, (min << 32) | max; every
// boundary contact of a particle shares (A << 32) | 0xFFFFFFFF.
KOKKOS_INLINE_FUNCTION std::uint64_t contactKey(const ContactC& c) { return contactPairKey(c); }

// The position graph seen by the shared colouring rounds. Priority keys come
// from the first member's contact index, so they do not depend on how units
// are numbered; the override (indexed by unit) may move either end to a copy slot.
struct PositionGraphEdges {
  View<const ContactC*> contacts;
  PosUnits units;
  SlotOverride slots;

  KOKKOS_INLINE_FUNCTION int keyIndex(int u) const { return posUnitLead(units, u); }

  KOKKOS_INLINE_FUNCTION EdgeVertices vertices(int u) const {
    const ContactC& c = contacts(posUnitLead(units, u));
    EdgeVertices ev;
    ev.a = resolveEndA(slots, u, c.bodyA);
    ev.b = c.bodyB >= 0 ? resolveEndB(slots, u, c.bodyB) : -1;
    return ev;
  }

  // A unit sleeps only when all its contacts do.
  KOKKOS_INLINE_FUNCTION bool asleep(const View<const std::uint8_t*>& sleepMask, int u) const {
    if (sleepMask.extent(0) == 0) return false;
    const int end = posUnitEnd(units, u);
    for (int j = posUnitBegin(units, u); j < end; ++j)
      if (sleepMask(posUnitMember(units, j)) == 0) return false;
    return true;
  }
};

// Cold colouring of units [0, nUnits) into colours (one code per unit).
// Vertices are [0, V) with V = slotCount when positive, else nBodies; winners
// and masks need V rows. sleepMask (per contact, may be empty) excludes units
// whose members all sleep. Returns the largest code + 1 (-1 when every unit is
// excluded); leftover := units left at -1 or -3. nUnits < 1 or nBodies < 1
// returns 0 with leftover 0 and writes nothing. roundsUsed, when given,
// receives the number of contention rounds run.
int colorContactsKokkos(View<const ContactC*> contacts, int nUnits, int nBodies, Vi colours, Vi64 winners,
                        Vu64 masks, int& leftover, View<const std::uint8_t*> sleepMask, PosUnits units,
                        SlotOverride slots, int slotCount, int* roundsUsed = nullptr);

// Warm-started colouring: as above on raw vertices [0, nBodies) without
// override, but each unit first takes the colour recorded under its first
// contact's key in prevKeys / prevColours [0, nPrev) (ascending keys), unless
// cold or nPrev < 1. Seeds that clash at a vertex reopen and go through the
// rounds. contactKeys receives the key of every member contact of every unit,
// excluded units and cold calls included. prevLeadStart, when given (the
// index commitContactColorKokkos writes with prevKeys), starts each key's
// search at the first previous key of its lower slot.
int colorContactsIncrementalKokkos(View<const ContactC*> contacts, int nUnits, int nBodies,
                                   View<const std::uint64_t*> prevKeys, View<const int*> prevColours, int nPrev,
                                   Vi colours, Vu64 contactKeys, Vi64 winners, Vu64 masks, int& leftover, bool cold,
                                   View<const std::uint8_t*> sleepMask, PosUnits units, int* roundsUsed = nullptr,
                                   View<const int*> prevLeadStart = {});

}  // namespace gralon::dem
