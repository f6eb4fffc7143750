#include "dem/step/PositionSolveGS.hpp"

#include <algorithm>
#include <stdexcept>

namespace gralon::dem {

bool solvePositionColoredGSKokkos(View<const ContactC*> contacts, const PosUnits& units, int nUnits,
                                  View<const int*> unitColor, int nColors, View<const float*> invMass, V3 posPred,
                                  View<const float* [4]> quatPred, View<const float* [4]> quat,
                                  View<const float* [3]> /*invInertia*/, View<float> maxOverlap, Vf multipliers,
                                  View<const int*> bucketPerm, const std::vector<int>* bucketOffsets,
                                  const FusedSweepCtx* /*fusedContext*/, const FusedLoopSpec* fusedLoop,
                                  SlotOverride redirect, View<float> residual, float overRelaxation) {
  if (fusedLoop != nullptr) return false;
  if (nColors <= 0) return true;
  if (nUnits > 0 && multipliers.extent(0) == 0)
    throw std::invalid_argument("solvePositionColoredGSKokkos: the position multipliers view is empty");

  const PositionGSViews s{contacts, units,      invMass,       posPred,       quatPred,
                          quat,     maxOverlap, multipliers,   redirect.slotA, redirect.slotB,
                          residual, overRelaxation};
  const auto handleUnit = KOKKOS_LAMBDA(const PositionGSViews& v, int u) {
    const int end = posUnitEnd(v.units, u);
    for (int j = posUnitBegin(v.units, u); j < end; ++j) correctContactPositionGS(v, posUnitMember(v.units, j), u);
  };

  ExecSpace space;
  using Policy = Kokkos::RangePolicy<ExecSpace>;
  if (bucketOffsets != nullptr) {
    // Launches on one instance run in order, so each colour sees the last one's moves.
    const int count = std::min<int>(nColors, static_cast<int>(bucketOffsets->size()) - 1);
    for (int c = 0; c < count; ++c) {
      const int begin = (*bucketOffsets)[c];
      const int end = (*bucketOffsets)[c + 1];
      if (end <= begin) continue;
      Kokkos::parallel_for(
          "gralon::dem::solve_position_gs", Policy(space, begin, end),
          KOKKOS_LAMBDA(int i) { handleUnit(s, bucketPerm(i)); });
    }
  } else {
    for (int c = 0; c < nColors; ++c) {
      Kokkos::parallel_for(
          "gralon::dem::solve_position_gs", Policy(space, 0, nUnits > 0 ? nUnits : 0), KOKKOS_LAMBDA(int u) {
            if (unitColor(u) == c) handleUnit(s, u);
          });
    }
  }
  space.fence("gralon::dem::solve_position_gs");
  return true;
}

}  // namespace gralon::dem
