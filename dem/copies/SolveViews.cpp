/*
 * Prepares the inverse mass, inverse inertia and split flag that a solve reads per slot. Row
 * counts are checked before any buffer is touched, then one kernel fills every slot with plain
 * body values and a second overwrites the slots named by groups. Both run on the same
 * execution-space instance, which keeps them in that order. The copy groups must already be
 * complete.
 */
#include "dem/copies/SolveViews.hpp"

#include "dem/copies/CopyGroups.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace gralon::dem {

void buildSolveViewsKokkos(Particles& P, const PhaseCopies& pc, int slotCount, View<const float*> invMass,
                           View<const float* [3]> invInertia) {
  constexpr const char* op = "buildSolveViewsKokkos";
  const std::int64_t n = slotCount > 0 ? slotCount : 0;
  const int numGroups = pc.numGroups > 0 ? pc.numGroups : 0;
  // The group kernel writes to the slots in gslot without a bounds test, so a slot count below
  // groupSlotEnd has to stop here.
  if (numGroups > 0 && pc.groupSlotEnd > n)
    throw std::runtime_error(std::string(op) + ": slot count " + std::to_string(n) + " is below the " +
                             std::to_string(pc.groupSlotEnd) + " slots the copy groups name");
  const std::size_t sourceRows = invMass.extent(0);
  // The fill kernel tests a slot against the invMass rows only, so invInertia must cover the same
  // range: 100 mass rows and 120 slots require 100 rows.
  requireViewRows(invInertia.extent(0), std::min<std::int64_t>(static_cast<std::int64_t>(sourceRows), n), op,
                  "invInertia");
  if (numGroups > 0) {
    // Groups ascend by body, so the last group's body is the largest one read.
    const std::int64_t lastBody = pc.gslot(pc.gstart(numGroups - 1));
    // A group's first entry is its body, and the group kernel reads that row without the range
    // test of the fill.
    requireViewRows(sourceRows, lastBody + 1, op, "invMass");
    requireViewRows(invInertia.extent(0), lastBody + 1, op, "invInertia");
  }

  // Same growth rule as the copy buffers; old rows are rewritten below.
  if (P.invMassSolve.extent(0) < static_cast<std::size_t>(n))
    P.invMassSolve = Vf("gralon::dem::invMassSolve", static_cast<std::size_t>(n + n / 2 + 64));
  ensureViewCapacity(P.invInertiaSolve, n, "gralon::dem::invInertiaSolve");
  ensureViewCapacity(P.splitSlot, n, "gralon::dem::splitSlot");

  ExecSpace space;
  const Vf mass = P.invMassSolve;
  const V3 inertia = P.invInertiaSolve;
  const Vu8 split = P.splitSlot;
  const std::int64_t rows = static_cast<std::int64_t>(sourceRows);
  Kokkos::parallel_for(
      "gralon::dem::copies_solve_views", rangeOn(space, 0, n), KOKKOS_LAMBDA(const std::int64_t s) {
        // Slots past the source rows start at zero, which is immovable, and keep that unless a
        // group names them.
        const bool known = s < rows;
        mass(s) = known ? invMass(s) : 0.f;
        for (int c = 0; c < 3; ++c) inertia(s, c) = known ? invInertia(s, c) : 0.f;
        // The buffer outlives the call, so flags of earlier groups must be cleared.
        split(s) = 0;
      });

  const View<const int*> gstart = pc.gstart, gslot = pc.gslot, gk = pc.gk;
  Kokkos::parallel_for(
      "gralon::dem::copies_solve_split", rangeOn(space, 0, numGroups), KOKKOS_LAMBDA(const std::int64_t g) {
        const int body = gslot(gstart(g));
        const float k = static_cast<float>(gk(g));
        // Scaled from the source array, not from mass(s), so the factor is applied once. Inverse
        // mass 0.5 with 4 active copies gives 2 per slot: four masses of 0.5 that add up to the
        // body's 2.
        const float m = invMass(body) * k;
        const float I[3] = {invInertia(body, 0) * k, invInertia(body, 1) * k, invInertia(body, 2) * k};
        const std::uint8_t flag = gk(g) > 1 ? 1 : 0;
        // Every entry, active or not, so that all slots of a body read alike.
        for (int j = gstart(g); j < gstart(g + 1); ++j) {
          const int s = gslot(j);
          mass(s) = m;
          for (int c = 0; c < 3; ++c) inertia(s, c) = I[c];
          split(s) = flag;
        }
      });
  space.fence("gralon::dem::copies_solve_split");
}

}  // namespace gralon::dem
