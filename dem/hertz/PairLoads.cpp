/*
 * Sums the loads stored in the pair rows onto the bodies those rows touch. The index build is a
 * counting sort of row codes by body: it counts entries, turns the counts into offsets, scatters
 * the codes, then sorts each body's short range. The gather gives each body one work item that
 * walks its own range. An index must therefore be rebuilt whenever the pair rows change and before
 * the next gather.
 */
#include "dem/hertz/PairLoads.hpp"

#include <string>

namespace gralon::dem {

namespace {

// Only grows, and leaves a new allocation uninitialised, so a caller must fill what it later
// reads.
template <class ViewType>
void ensureRows(ViewType& v, const char* label, std::size_t rows) {
  if (v.extent(0) >= rows && v.data() != nullptr) return;
  v = ViewType(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(label)), rows);
}

}  // namespace

void ensurePairLoadRows(HertzPairLoads& loads, std::size_t rows) {
  ensureRows(loads.rows, "hertzRowLoads", rows);
}

void buildHertzLoadIndexKokkos(View<const int* [2]> pairs, int count, int numBodies, HertzLoadIndex& index) {
  ensureRows(index.start, "hertzLoadStart", static_cast<std::size_t>(numBodies) + 1);
  ensureRows(index.entries, "hertzLoadRows", 2 * static_cast<std::size_t>(count > 0 ? count : 0));
  ensureRows(index.cursor, "hertzLoadCursor", static_cast<std::size_t>(numBodies));
  const Vi start = index.start, entries = index.entries, cursor = index.cursor;

  // Entries per body, then their offsets; the filled counts serve as cursors.
  deepCopyOn(Kokkos::subview(start, std::make_pair(0, numBodies + 1)), 0);
  Kokkos::parallel_for(
      "gralon::dem::hertz_index_count", rangeOf(count), KOKKOS_LAMBDA(int k) {
        // Counting one place up makes the inclusive scan below yield start offsets. Rows (0,1) and
        // (0,2) over three bodies count to 0, 2, 1, 1 and scan to 0, 2, 3, 4.
        Kokkos::atomic_inc(&start(pairs(k, 0) + 1));
        Kokkos::atomic_inc(&start(pairs(k, 1) + 1));
      });
  Kokkos::parallel_scan(
      "gralon::dem::hertz_index_offsets", rangeOf(numBodies + 1), KOKKOS_LAMBDA(int b, int& sum, bool final) {
        sum += start(b);
        if (final) start(b) = sum;
      });
  // The fill advances these copies, while start keeps the offsets that the ordering step and the
  // gather read.
  Kokkos::parallel_for(
      "gralon::dem::hertz_index_cursor", rangeOf(numBodies), KOKKOS_LAMBDA(int b) { cursor(b) = start(b); });
  Kokkos::parallel_for(
      "gralon::dem::hertz_index_fill", rangeOf(count), KOKKOS_LAMBDA(int k) {
        entries(Kokkos::atomic_fetch_inc(&cursor(pairs(k, 0)))) = 2 * k;
        entries(Kokkos::atomic_fetch_inc(&cursor(pairs(k, 1)))) = 2 * k + 1;
      });
  // The fill order depends on the threads; each body's few entries are put
  // back in row order so that its sums do not.
  Kokkos::parallel_for(
      "gralon::dem::hertz_index_order", rangeOf(numBodies), KOKKOS_LAMBDA(int b) {
        const int first = start(b), last = start(b + 1);
        // Insertion sort in place, confined to the body's own range, so bodies can be sorted in
        // parallel.
        for (int e = first + 1; e < last; ++e) {
          const int v = entries(e);
          int at = e;
          while (at > first && entries(at - 1) > v) {
            entries(at) = entries(at - 1);
            --at;
          }
          entries(at) = v;
        }
      });
  Kokkos::fence("gralon::dem::hertz_index");
  index.bodies = numBodies;
}

void gatherHertzPairLoadsKokkos(int numBodies, const HertzLoadIndex& index, const HertzPairLoads& loads, V3 force,
                                V3 torque) {
  const HertzBodyLoads sums = hertzBodyLoads(index, loads);
  Kokkos::parallel_for(
      "gralon::dem::hertz_body_loads", rangeOf(numBodies < index.bodies ? numBodies : index.bodies),
      KOKKOS_LAMBDA(int b) {
        float f[3], t[3];
        // On false, f and t are still unset and must not be added.
        if (!sums(b, f, t)) return;
        for (int d = 0; d < 3; ++d) {
          force(b, d) += f[d];
          torque(b, d) += t[d];
        }
      });
  Kokkos::fence("gralon::dem::hertz_body_loads");
}

}  // namespace gralon::dem
