#pragma once
// Loads of the pair rows on their bodies, without atomic operations.
//
// The pair kernels store each row's loads in the row: the force on its first
// body i (the second body j takes the negative) and the torques on i and on j.
// A per-body index of the rows that touch the body, in row order, then lets
// one work item per body sum its loads alone. Locked read-modify-writes on
// shared accumulators would serialise the pair kernels instead, and the sums
// come out the same on any number of threads.
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Row loads, one row per pair-list row: the force on the first body, the
// torque on the first body and the torque on the second body, side by side so
// that a body's sum reads one record per row.
struct HertzPairLoads {
  View<float* [9]> rows;

  KOKKOS_INLINE_FUNCTION float& force(int k, int d) const { return rows(k, d); }
  KOKKOS_INLINE_FUNCTION float& torqueI(int k, int d) const { return rows(k, 3 + d); }
  KOKKOS_INLINE_FUNCTION float& torqueJ(int k, int d) const { return rows(k, 6 + d); }
};

// Rows of each body: entries[start[b] .. start[b + 1]) hold 2 k for the rows k
// where b is the first body and 2 k + 1 where it is the second, ascending.
struct HertzLoadIndex {
  Vi start;        // bodies + 1 rows (at least)
  Vi entries;      // 2 x row count (at least)
  Vi cursor;       // scratch of the build, bodies rows (at least)
  int bodies = 0;  // bodies indexed
};

// The summed row loads of one body, in row order.
struct HertzBodyLoads {
  View<const int*> start, entries;
  View<const float* [9]> rows;
  int bodies = 0;

  // Sum of the loads of body b's rows into f and t; false (outputs untouched)
  // when the body has no rows or lies beyond the index.
  KOKKOS_INLINE_FUNCTION bool operator()(int b, float f[3], float t[3]) const {
    if (b >= bodies) return false;
    const int first = start(b), last = start(b + 1);
    if (first == last) return false;
    float fs[3] = {0.f, 0.f, 0.f}, ts[3] = {0.f, 0.f, 0.f};
    for (int e = first; e < last; ++e) {
      const int code = entries(e);
      const int k = code >> 1;
      if (code & 1) {
        for (int d = 0; d < 3; ++d) {
          fs[d] -= rows(k, d);
          ts[d] += rows(k, 6 + d);
        }
      } else {
        for (int d = 0; d < 3; ++d) {
          fs[d] += rows(k, d);
          ts[d] += rows(k, 3 + d);
        }
      }
    }
    for (int d = 0; d < 3; ++d) {
      f[d] = fs[d];
      t[d] = ts[d];
    }
    return true;
  }
};

inline HertzBodyLoads hertzBodyLoads(const HertzLoadIndex& index, const HertzPairLoads& loads) {
  return {index.start, index.entries, loads.rows, index.bodies};
}

// Gives the row-load views at least `rows` rows; what they held is not kept.
void ensurePairLoadRows(HertzPairLoads& loads, std::size_t rows);

// Indexes rows [0, count) of `pairs` by body for bodies [0, numBodies); every
// body of a row must lie in that range. Grows the index views when needed.
void buildHertzLoadIndexKokkos(View<const int* [2]> pairs, int count, int numBodies, HertzLoadIndex& index);

// Adds each body's summed row loads to force and torque (one work item per
// body, for the first min(numBodies, index.bodies) bodies). Label
// "gralon::dem::hertz_body_loads".
void gatherHertzPairLoadsKokkos(int numBodies, const HertzLoadIndex& index, const HertzPairLoads& loads, V3 force,
                                V3 torque);

}  // namespace gralon::dem
