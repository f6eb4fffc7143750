/*
 * Boils a phase's copy record down to two host integers and writes nothing back to it. The
 * light-hub count turns hubv into a vertex-to-hub map, lets the edges add partner masses to the
 * hubs at their ends, then compares each hub with its mean partner. The split count needs only the
 * groups' active entry counts.
 */
#include "dem/copies/HubStats.hpp"

namespace gralon::dem {

int countLightHubsKokkos(const PhaseCopies& pc, View<const int*> eA, View<const int*> eB, int nEdges,
                         int nVertices, View<const float*> invMass) {
  const int numHubs = pc.numHubs;
  if (numHubs <= 0) return 0;

  const Vi hubOf(Kokkos::view_alloc(Kokkos::WithoutInitializing, "gralon::dem::lh_hubof"),
                 nVertices > 0 ? nVertices : 0);
  // The view is allocated uninitialised, so this fill must come before the map kernel; -1 marks a
  // vertex that is not a hub.
  deepCopyOn(hubOf, -1);
  const View<const int*> hubv = pc.hubv;
  Kokkos::parallel_for(
      "gralon::dem::lh_map", rangeOf(numHubs), KOKKOS_LAMBDA(const std::int64_t h) {
        hubOf(hubv(h)) = static_cast<int>(h);
      });

  const View<double*> massSum("gralon::dem::lh_msum", numHubs);
  const Vi partnerCount("gralon::dem::lh_mcnt", numHubs);
  Kokkos::parallel_for(
      "gralon::dem::lh_accum", rangeOf(nEdges), KOKKOS_LAMBDA(const std::int64_t e) {
        const int ends[2] = {eA(e), eB(e)};
        if (ends[0] < 0 || ends[1] < 0) return;  // boundary and excluded edges
        for (int side = 0; side < 2; ++side) {
          const int h = hubOf(ends[side]);
          if (h < 0) continue;
          const float partnerInv = invMass(ends[1 - side]);
          if (!(partnerInv > 0.f)) continue;  // static partners and NaN take no part
          // Edges run in parallel and many share a hub, hence the atomics. An edge between two
          // hubs adds to both.
          Kokkos::atomic_add(&massSum(h), 1.0 / static_cast<double>(partnerInv));
          Kokkos::atomic_inc(&partnerCount(h));
        }
      });

  int light = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::lh_count", rangeOf(numHubs),
      KOKKOS_LAMBDA(const std::int64_t h, int& count) {
        const int n = partnerCount(h);
        if (n == 0) return;
        const double x = invMass(hubv(h));
        if (x <= 0.0) return;
        // Partner inverse masses 0.5 and 0.25 sum to mass 6, so 6 * 10 / 2 = 30: a hub of mass 16
        // is light, one of 32 is not.
        if (massSum(h) * kLightHubMassRatio / n > 1.0 / x) ++count;
      },
      light);
  return light;
}

int countSplitBodiesKokkos(const PhaseCopies& pc) {
  if (pc.numGroups <= 0) return 0;
  const View<const int*> gk = pc.gk;
  int split = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::copies_count_split", rangeOf(pc.numGroups),
      KOKKOS_LAMBDA(const std::int64_t g, int& count) {
        if (gk(g) > 1) ++count;
      },
      split);
  return split;
}

}  // namespace gralon::dem
