/*
 * Boils contacts down to position rows, then moves predicted positions with one coloured sweep
 * over them. Rows are written and read by contact index, so both steps must get the same units.
 * They depend on orientations and copy slots but not on positions, which is why one preparation
 * serves many sweeps, while a change of contacts, orientations or redirection calls for a new one.
 * Sweeps communicate through the predicted positions and the multipliers, which carry over from
 * call to call.
 */
#include "dem/step/PositionSolveGS.hpp"

#include "dem/collision/detail/ScratchView.hpp"

#include <algorithm>
#include <stdexcept>

namespace gralon::dem {

void preparePositionRowsKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                               SlotOverride redirect, View<const float* [4]> quatPred, View<const float* [4]> quat,
                               View<PositionRow*> rows, ContactPointRule rule) {
  const bool redirected = redirect.slotA.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::position_rows", rangeOf(nUnits > 0 ? nUnits : 0), KOKKOS_LAMBDA(int u) {
        const int end = posUnitEnd(units, u);
        // The lead contact's body A marks the unit's A side, so a later contact that lists the
        // pair the other way round still gets the right copies. With lead (4, 9), slotA 120 and
        // slotB -1, a contact (9, 4) becomes row (9, 120).
        const int firstA = redirected ? contacts(posUnitLead(units, u)).bodyA : -1;
        for (int j = posUnitBegin(units, u); j < end; ++j) {
          const int c = posUnitMember(units, j);
          const ContactC& ct = contacts(c);
          PositionRow row;
          row.a = ct.bodyA;
          row.b = ct.bodyB;
          if (redirected) {
            row.a = positionSolveSlot(redirect, ct.bodyA, firstA, u);
            // The boundary must skip the lookup: its negative index differs from firstA, so it
            // would be given slotB's copy and turn into a body.
            if (ct.bodyB >= 0) row.b = positionSolveSlot(redirect, ct.bodyB, firstA, u);
          }
          // The turns of contactGapAtPrediction, so that the gaps agree exactly.
          const auto dqA = slotOrientationChange(quatPred, quat, row.a);
          // Orientations are read at the redirected slots, so copy slots need theirs filled in
          // beforehand. For the boundary dqA is only a filler that avoids reading index -1.
          const auto dqB = row.b >= 0 ? slotOrientationChange(quatPred, quat, row.b) : dqA;
          const TurnedContact t = turnContact(ct, row.b >= 0, dqA, dqB, rule);
          for (int d = 0; d < 3; ++d) {
            row.armA[d] = t.armA[d];
            row.armB[d] = t.armB[d];
            row.normal[d] = t.normal[d];
          }
          rows(c) = row;
        }
      });
}

// Residual and maxOverlap are only ever raised here, and multipliers continue from their current
// values, so the caller resets all three when a new measurement or substep starts.
void sweepPositionRowsKokkos(View<const PositionRow*> rows, const PosUnits& units, int nUnits,
                             View<const int*> unitColor, int nColors, View<const float*> invMass, V3 posPred,
                             View<float> maxOverlap, Vf multipliers, View<const int*> bucketPerm,
                             const std::vector<int>* bucketOffsets, View<float> residual, float overRelaxation,
                             View<const float*> closable) {
  if (nColors <= 0) return;
  const PositionGSViews s{rows,       units,    invMass,        posPred, maxOverlap,
                          multipliers, residual, overRelaxation, closable};
  const auto handleUnit = KOKKOS_LAMBDA(const PositionGSViews& v, int u) {
    const int end = posUnitEnd(v.units, u);
    for (int j = posUnitBegin(v.units, u); j < end; ++j) correctContactPositionGS(v, posUnitMember(v.units, j));
  };

  ExecSpace space;
  if (bucketOffsets != nullptr) {
    // Each launch ends before the next begins (also when a small colour runs on the
    // calling thread), so each colour sees the last one's moves.
    const int count = std::min<int>(nColors, static_cast<int>(bucketOffsets->size()) - 1);
    // The offsets hold one entry more than there are buckets, and the shorter of the two counts
    // wins: 5 colours with 4 offsets run 3 launches, and an empty vector runs none.
    for (int c = 0; c < count; ++c) {
      const int begin = (*bucketOffsets)[c];
      const int end = (*bucketOffsets)[c + 1];
      if (end <= begin) continue;
      Kokkos::parallel_for(
          "gralon::dem::solve_position_gs", rangeOn(space, begin, end, core::kHeavyItem * (end - begin)),
          KOKKOS_LAMBDA(int i) { handleUnit(s, bucketPerm(i)); });
    }
  } else {
    for (int c = 0; c < nColors; ++c) {
      Kokkos::parallel_for(
          "gralon::dem::solve_position_gs", rangeOn(space, 0, nUnits > 0 ? nUnits : 0), KOKKOS_LAMBDA(int u) {
            // A unit with a negative colour matches no launch and gets no correction.
            if (unitColor(u) == c) handleUnit(s, u);
          });
    }
  }
  // The launches may still be running on a device; the caller reads the residual next.
  space.fence("gralon::dem::solve_position_gs");
}

bool solvePositionColoredGSKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                                  View<const int*> unitColor, int nColors, View<const float*> invMass, V3 posPred,
                                  View<const float* [4]> quatPred, View<const float* [4]> quat,
                                  View<const float* [3]> /*invInertia*/, View<float> maxOverlap, Vf multipliers,
                                  View<const int*> bucketPerm, const std::vector<int>* bucketOffsets,
                                  const FusedSweepCtx* /*fusedContext*/, const FusedLoopSpec* fusedLoop,
                                  SlotOverride redirect, View<float> residual, float overRelaxation,
                                  ContactPointRule rule) {
  if (fusedLoop != nullptr) return false;
  if (nColors <= 0) return true;
  // Checked before any kernel starts, since the sweep indexes multipliers by contact. Only
  // emptiness is caught: a view shorter than the contact indices in use passes.
  if (nUnits > 0 && multipliers.extent(0) == 0)
    throw std::invalid_argument("solvePositionColoredGSKokkos: the position multipliers view is empty");

  ExecSpace space;
  const auto rows = detail::scratchView<View<PositionRow*>>(space, "gralon::dem::positionRows", contacts.extent(0));
  preparePositionRowsKokkos(contacts, units, nUnits, redirect, quatPred, quat, rows, rule);
  // No closable view is passed, so multipliers stop at zero and contacts cannot pull pairs
  // together.
  sweepPositionRowsKokkos(rows, units, nUnits, unitColor, nColors, invMass, posPred, maxOverlap, multipliers,
                          bucketPerm, bucketOffsets, residual, overRelaxation);
  return true;
}

}  // namespace gralon::dem
