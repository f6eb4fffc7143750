/*
 * Lists the two end vertices of each edge of the velocity or position graph, then counts the edge
 * ends that meet at each vertex. Both listings use -1 for an end without a vertex, and the count
 * relies on that, so it runs after one of them. Each function fences before it returns.
 */
#include "dem/copies/EdgeEnds.hpp"

#include <cstdint>

namespace gralon::dem {

void velocityEdgeEndsKokkos(View<const ManifoldC*> manifolds, int n,
                            View<const int*> realIndices, View<const int*> colours, Vi eA,
                            Vi eB) {
  Kokkos::parallel_for(
      "gralon::dem::copies_vel_ends", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t m) {
        // Only code -2 removes an edge from the degrees; edges with other negative codes keep
        // their ends.
        if (colours(m) == -2) {
          eA(m) = -1;
          eB(m) = -1;
          return;
        }
        const ManifoldC& mf = manifolds(m);
        // Ghost images act through their real body in the velocity phase.
        eA(m) = realIndices(mf.bodyA);
        eB(m) = mf.bodyB < 0 ? -1 : realIndices(mf.bodyB);
      });
  ExecSpace().fence();
}

void positionEdgeEndsKokkos(View<const ContactC*> contacts, const PosUnits& units, int n,
                            View<const int*> colours, Vi eA, Vi eB) {
  Kokkos::parallel_for(
      "gralon::dem::copies_pos_ends", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t u) {
        if (colours(u) == -2) {
          eA(u) = -1;
          eB(u) = -1;
          return;
        }
        // All contacts of a unit join the same two bodies, so the first stands for all.
        const ContactC& ct = contacts(posUnitLead(units, static_cast<int>(u)));
        // No map is applied here, so a ghost image stays a vertex of its own.
        eA(u) = ct.bodyA;
        // Boundary codes differ, for example ~4 = -5, and all become -1.
        eB(u) = ct.bodyB < 0 ? -1 : ct.bodyB;
      });
  ExecSpace().fence();
}

void vertexDegreeKokkos(View<const int*> eA, View<const int*> eB, int nEdges, int nVert,
                        Vi degree) {
  Kokkos::parallel_for(
      "gralon::dem::copies_degree_reset", rangeOf(nVert),
      KOKKOS_LAMBDA(const std::int64_t v) { degree(v) = 0; });
  Kokkos::parallel_for(
      "gralon::dem::copies_degree", rangeOf(nEdges), KOKKOS_LAMBDA(const std::int64_t e) {
        const int a = eA(e);
        const int b = eB(e);
        // Edges that share a vertex run in parallel, hence the atomics. Edges (0, 1) and (0, -1)
        // give degrees 2 and 1.
        if (a >= 0) Kokkos::atomic_inc(&degree(a));
        if (b >= 0) Kokkos::atomic_inc(&degree(b));
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
