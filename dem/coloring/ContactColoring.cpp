/*
 * Colours position units so that units sharing a vertex get different colours, either from nothing
 * or starting from the previous substep's colours. Both entry points write a first code per unit,
 * clear the vertex masks, run the shared contention rounds on the units still open and reduce the
 * codes to a return value and a leftover count. The warm path adds a seeding pass between clearing
 * and rounds, because the rounds learn which colours are taken from the masks alone.
 */
#include "dem/coloring/ContactColoring.hpp"

namespace gralon::dem {

int colorContactsKokkos(View<const ContactC*> contacts, int nUnits, int nBodies, Vi colours, Vi64 winners,
                        Vu64 masks, int& leftover, View<const std::uint8_t*> sleepMask, PosUnits units,
                        SlotOverride slots, int slotCount, int* roundsUsed) {
  leftover = 0;
  // This return leaves roundsUsed unwritten, so a caller that reads it has to initialise it.
  if (nUnits < 1 || nBodies < 1) return 0;
  const int nVert = slotCount > 0 ? slotCount : nBodies;
  const ColoringLabels& labels = kColorContactsLabels;
  const PositionGraphEdges edges{contacts, units, slots};

  clearColorMasksKokkos(labels.initBodies, masks, nVert);
  Kokkos::parallel_for(
      labels.initEdges, rangeOf(nUnits), KOKKOS_LAMBDA(const std::int64_t i) {
        const int u = static_cast<int>(i);
        colours(u) = edges.asleep(sleepMask, u) ? kColorExcluded : kColorOpen;
      });
  const int rounds = runColoringRoundsKokkos(labels, edges, nUnits, nVert, colours, winners, masks);
  if (roundsUsed) *roundsUsed = rounds;
  return finishColoringKokkos(labels, colours, nUnits, leftover);
}

namespace {

// Where a key's search among the previous sorted keys starts: at the first
// key of its lower slot when the index has that slot; otherwise where the
// slot would fall if contacts spread evenly over the slots, as in a bed.
KOKKOS_INLINE_FUNCTION int searchStart(const View<const int*>& leadStart, std::uint64_t key, int nBodies,
                                       int nPrev) {
  const std::uint64_t lead = key >> 32;
  // With 50 bodies, 200 previous keys and no index, lower slot 10 starts at 10 * 200 / 50 = 40. An
  // empty index view fails the extent test and takes this estimate.
  const double at = lead + 1 < leadStart.extent(0) ? leadStart(lead) : static_cast<double>(lead) * nPrev / nBodies;
  // The bound is tested while the value is still a double, so a very large estimate is never
  // converted to int.
  return at < nPrev - 1 ? static_cast<int>(at) : nPrev - 1;
}

}  // namespace

int colorContactsIncrementalKokkos(View<const ContactC*> contacts, int nUnits, int nBodies,
                                   View<const std::uint64_t*> prevKeys, View<const int*> prevColours, int nPrev,
                                   Vi colours, Vu64 contactKeys, Vi64 winners, Vu64 masks, int& leftover, bool cold,
                                   View<const std::uint8_t*> sleepMask, PosUnits units, int* roundsUsed,
                                   View<const int*> prevLeadStart) {
  leftover = 0;
  if (nUnits < 1 || nBodies < 1) return 0;
  // Without previous keys every lookup would miss, so the cold path gives the same codes and skips
  // the seeding pass.
  cold = cold || nPrev < 1;
  const ColoringLabels& labels = kColorContactsIncrementalLabels;
  const PositionGraphEdges edges{contacts, units, SlotOverride{}};

  Kokkos::parallel_for(
      labels.initEdges, rangeOf(nUnits), KOKKOS_LAMBDA(const std::int64_t i) {
        const int u = static_cast<int>(i);
        const int end = posUnitEnd(units, u);
        for (int j = posUnitBegin(units, u); j < end; ++j) {
          const int c = posUnitMember(units, j);
          contactKeys(c) = contactKey(contacts(c));
        }
        // Boundary units of one particle share this key and so find the same previous colour, say
        // 2. Seeding lets one of them keep 2 and reopens the other, which takes another free
        // colour in the rounds.
        const std::uint64_t key = contactKey(contacts(edges.keyIndex(u)));
        if (edges.asleep(sleepMask, u))
          colours(u) = kColorExcluded;
        else if (cold)
          colours(u) = kColorOpen;
        else
          colours(u) = previousColorCode(prevKeys, prevColours, nPrev, key,
                                         searchStart(prevLeadStart, key, nBodies, nPrev));
      });
  clearColorMasksKokkos(labels.initBodies, masks, nBodies);
  if (!cold) seedColorMasksKokkos(labels.seedMask, edges, nUnits, colours, masks);
  const int rounds = runColoringRoundsKokkos(labels, edges, nUnits, nBodies, colours, winners, masks);
  if (roundsUsed) *roundsUsed = rounds;
  // The result bounds the codes rather than counting the colours in use: kept seeds 0 and 5 return
  // 6 even if no unit has 1 to 4.
  return finishColoringKokkos(labels, colours, nUnits, leftover);
}

}  // namespace gralon::dem
