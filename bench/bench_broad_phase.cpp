// Broad phase on a dense packing of equal spheres (radius 1, skin 0.1, volume
// fraction 0.5: a jittered FCC lattice in random slot order) at 10^5 and 10^6
// particles. Per size and thread count: hierarchy build and query times, the
// whole broad phase (cubes, build, query, pair emission) with pairs per second,
// key sorts alone (Kokkos' sort_by_key against the radix sort the build uses),
// and a uniform-grid cell list doing the same compressed-row query as a
// baseline. Times are the best of 5 runs; the one-thread figures come from a
// one-thread instance of the same pool, so a single run compares both.
#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/LinearBVH.hpp"
#include "dem/collision/detail/RadixSort.hpp"

#include <Kokkos_Core.hpp>
#include <Kokkos_Sort.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace gralon::dem;

namespace {

constexpr float kRadius = 1.f;
constexpr float kSkin = 0.1f;
constexpr int kRuns = 5;

// The clock stops when f returns and nothing here fences, so f must wait for its own parallel work
// or the time comes out too short. The two cell-list functions below end in a fence for that
// reason.
template <class F>
double bestOf(F&& f) {
  double best = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// FCC sites scaled to volume fraction 0.5, each moved by up to 0.1 per axis
// (neighbours 2.28 apart stay disjoint), then shuffled so that slot order
// carries no spatial order.
V3 densePacking(int n, std::uint32_t seed) {
  // Touching spheres of radius 1 on an FCC lattice have centres 2 apart and fill 0.7404805 of the
  // volume. Thinning to 0.5 stretches lengths by cbrt(1.481) = 1.14, so neighbours stand 2.28
  // apart, and the cubic edge is sqrt(2) times that, about 3.22.
  const float spacing = 2.f * kRadius * std::cbrt(0.7404805f / 0.5f) * std::sqrt(2.f);  // cubic cell edge
  // Each cubic cell holds four sites, so rounding up guarantees at least n of them: n = 100000
  // gives cbrt(25000) = 29.2, hence 30 cells per axis and 108000 sites.
  const int cells = static_cast<int>(std::ceil(std::cbrt(n / 4.0)));
  const float basis[4][3] = {{0, 0, 0}, {0.5f, 0.5f, 0}, {0.5f, 0, 0.5f}, {0, 0.5f, 0.5f}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.1f, 0.1f);
  std::vector<std::array<float, 3>> sites;
  // Every loop level tests the size, so filling stops at exactly n sites, which the copy into pos
  // relies on. The surplus is cut at the high-x end, leaving the last layer partly filled.
  for (int x = 0; x < cells && static_cast<int>(sites.size()) < n; ++x)
    for (int y = 0; y < cells && static_cast<int>(sites.size()) < n; ++y)
      for (int z = 0; z < cells && static_cast<int>(sites.size()) < n; ++z)
        for (int b = 0; b < 4 && static_cast<int>(sites.size()) < n; ++b)
          sites.push_back({(x + basis[b][0]) * spacing + jitter(rng), (y + basis[b][1]) * spacing + jitter(rng),
                           (z + basis[b][2]) * spacing + jitter(rng)});
  std::shuffle(sites.begin(), sites.end(), rng);
  V3 pos("pos", n);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) pos(i, d) = sites[i][d];
  return pos;
}

// Uniform grid with cells of twice the largest cube half-size, so that a cube
// can only meet cubes of its own and the 26 surrounding cells. Boxes are
// stored again in cell order for contiguous reads.
struct CellList {
  // Smallest box centre per axis, not the smallest box corner, because boxes are binned by their
  // centres.
  float lo[3];
  float invCell;
  int dims[3];
  // Cell c owns the rows cellStart(c) up to, but excluding, cellStart(c + 1); the extra last entry
  // closes the last cell.
  Vi cellStart;        // cells + 1
  Vi items;            // box indices, grouped by cell
  View<BvhBox*> sorted;  // boxes in `items` order
};

// A parallel counting sort: find the bounds of the centres, count boxes per cell, turn the counts
// into row starts, then scatter the boxes. It needs at least one box, since the bounds of none
// give no usable dims, and a cellSize no smaller than the widest box, or the query's 27 cells
// could miss an overlap.
CellList buildCellList(ExecSpace space, View<const BvhBox*> boxes, float cellSize) {
  const int n = static_cast<int>(boxes.extent(0));
  CellList cl;
  float lo[3], hi[3];
  Kokkos::parallel_reduce(
      "gralon::dem::bench::cell_bounds", Kokkos::RangePolicy<ExecSpace>(space, 0, n),
      KOKKOS_LAMBDA(int i, float& a, float& b, float& c, float& x, float& y, float& z) {
        const float m[3] = {0.5f * (boxes(i).lo[0] + boxes(i).hi[0]), 0.5f * (boxes(i).lo[1] + boxes(i).hi[1]),
                            0.5f * (boxes(i).lo[2] + boxes(i).hi[2])};
        a = Kokkos::min(a, m[0]), b = Kokkos::min(b, m[1]), c = Kokkos::min(c, m[2]);
        x = Kokkos::max(x, m[0]), y = Kokkos::max(y, m[1]), z = Kokkos::max(z, m[2]);
      },
      Kokkos::Min<float>(lo[0]), Kokkos::Min<float>(lo[1]), Kokkos::Min<float>(lo[2]), Kokkos::Max<float>(hi[0]),
      Kokkos::Max<float>(hi[1]), Kokkos::Max<float>(hi[2]));
  cl.invCell = 1.f / cellSize;
  for (int d = 0; d < 3; ++d) {
    cl.lo[d] = lo[d];
    // The cast rounds down, so the extra cell makes room for the centre lying exactly at hi. An
    // extent of 5 with cells of 2.2 gives 2.27, which truncates to 2, so dims is 3 and the indices
    // run from 0 to 2.
    cl.dims[d] = static_cast<int>((hi[d] - lo[d]) * cl.invCell) + 1;
  }
  const int nx = cl.dims[0], ny = cl.dims[1], cells = cl.dims[0] * cl.dims[1] * cl.dims[2];
  const float ox = lo[0], oy = lo[1], oz = lo[2], inv = cl.invCell;
  Vi cellOf(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "cellOf"), n);
  // Unlike the other arrays here this one must start at zero, because the counting pass only
  // increments it. Its last entry receives no count and becomes n in the scan.
  cl.cellStart = Vi(Kokkos::view_alloc(space, "cellStart"), cells + 1);
  Vi start = cl.cellStart;
  Kokkos::parallel_for(
      "gralon::dem::bench::cell_count", Kokkos::RangePolicy<ExecSpace>(space, 0, n), KOKKOS_LAMBDA(int i) {
        const int cx = static_cast<int>((0.5f * (boxes(i).lo[0] + boxes(i).hi[0]) - ox) * inv);
        const int cy = static_cast<int>((0.5f * (boxes(i).lo[1] + boxes(i).hi[1]) - oy) * inv);
        const int cz = static_cast<int>((0.5f * (boxes(i).lo[2] + boxes(i).hi[2]) - oz) * inv);
        // x varies fastest, so neighbours along x get consecutive numbers; queryCellList depends
        // on this layout. With nx = ny = 3, cell (2, 1, 1) is 2 + 3 * (1 + 3 * 1) = 14.
        const int c = cx + nx * (cy + ny * cz);
        cellOf(i) = c;
        Kokkos::atomic_inc(&start(c));
      });
  // Exclusive prefix sum in place: counts 2, 0, 3 and the closing 0 become 0, 2, 2, 5. The count
  // is read before it is overwritten, and only on the final pass, since a scan may visit an index
  // twice.
  Kokkos::parallel_scan(
      "gralon::dem::bench::cell_scan", Kokkos::RangePolicy<ExecSpace>(space, 0, cells + 1),
      KOKKOS_LAMBDA(int c, int& run, bool final) {
        const int k = start(c);
        if (final) start(c) = run;
        run += k;
      });
  // The fill advances these copies, so cellStart itself keeps pointing at the beginning of each
  // cell.
  Vi cursor(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "cursor"), cells);
  Kokkos::deep_copy(space, cursor, Kokkos::subview(start, std::make_pair(0, cells)));
  cl.items = Vi(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "items"), n);
  cl.sorted = View<BvhBox*>(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "sorted"), n);
  Vi items = cl.items;
  View<BvhBox*> sorted = cl.sorted;
  Kokkos::parallel_for(
      "gralon::dem::bench::cell_fill", Kokkos::RangePolicy<ExecSpace>(space, 0, n), KOKKOS_LAMBDA(int i) {
        // The atomic hands each box a row of its own. Which box of a cell comes first depends on
        // thread timing, so the order within a cell can differ between runs.
        const int at = Kokkos::atomic_fetch_add(&cursor(cellOf(i)), 1);
        items(at) = i;
        sorted(at) = boxes(i);
      });
  space.fence();
  return cl;
}

// Same compressed-row output as the hierarchy query; queries run in cell order.
void queryCellList(ExecSpace space, const CellList& cl, View<const BvhIntersects*> preds, Vi& offsets,
                   View<unsigned*>& values) {
  // Two passes over the same visitor: the first counts hits per query, a scan turns counts into
  // offsets, the second writes the hits. Queries are numbered through items, so preds must hold
  // one entry per binned box, with the same numbering and box, which also keeps each query's
  // centre inside the grid.
  const int nq = static_cast<int>(preds.extent(0));
  Kokkos::realloc(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), offsets, nq + 1);
  const Vi start = cl.cellStart, items = cl.items;
  const View<BvhBox*> sorted = cl.sorted;
  const int nx = cl.dims[0], ny = cl.dims[1], nz = cl.dims[2];
  const float ox = cl.lo[0], oy = cl.lo[1], oz = cl.lo[2], inv = cl.invCell;
  const auto visit = [=](const BvhBox& q, auto&& onHit) {
    const int cx = static_cast<int>((0.5f * (q.lo[0] + q.hi[0]) - ox) * inv);
    const int cy = static_cast<int>((0.5f * (q.lo[1] + q.hi[1]) - oy) * inv);
    const int cz = static_cast<int>((0.5f * (q.lo[2] + q.hi[2]) - oz) * inv);
    // The clamps keep border cells from reaching outside the grid; there is no periodic wrap.
    for (int z = Kokkos::max(cz - 1, 0); z <= Kokkos::min(cz + 1, nz - 1); ++z)
      for (int y = Kokkos::max(cy - 1, 0); y <= Kokkos::min(cy + 1, ny - 1); ++y) {
        // The three cells along x are contiguous in the item order.
        const int row = nx * (y + ny * z);
        // One range covers all three cells. With nx = 5 and cx = 0 it spans cells 0 and 1 of the
        // row, from start(row) to start(row + 2).
        const int b = start(row + Kokkos::max(cx - 1, 0)), e = start(row + Kokkos::min(cx + 1, nx - 1) + 1);
        // Nothing skips the query's own box, and an overlapping pair is met from both sides.
        for (int t = b; t < e; ++t)
          if (boxesIntersect(sorted(t), q)) onHit(items(t));
      }
  };
  using Dyn = Kokkos::RangePolicy<ExecSpace, Kokkos::Schedule<Kokkos::Dynamic>>;
  // Shares memory with offsets, so the scan below turns the counts into the caller's offsets in
  // place. It has to be taken after the realloc, or it could refer to the old allocation.
  Vi counts = offsets;
  Kokkos::parallel_for(
      "gralon::dem::bench::cell_query_count", Dyn(space, 0, nq), KOKKOS_LAMBDA(int t) {
        const int q = items(t);
        int c = 0;
        visit(preds(q).box, [&c](int) { ++c; });
        counts(q) = c;
      });
  int total = 0;
  Kokkos::parallel_scan(
      "gralon::dem::bench::cell_query_scan", Kokkos::RangePolicy<ExecSpace>(space, 0, nq + 1),
      KOKKOS_LAMBDA(int q, int& run, bool final) {
        // The closing entry was never counted and holds uninitialised memory, so it is read as
        // zero.
        const int c = q < nq ? counts(q) : 0;
        if (final) counts(q) = run;
        run += c;
      },
      total);
  Kokkos::realloc(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), values, total);
  View<unsigned*> out = values;
  Kokkos::parallel_for(
      "gralon::dem::bench::cell_query_fill", Dyn(space, 0, nq), KOKKOS_LAMBDA(int t) {
        const int q = items(t);
        // After the scan this is the first row of query q. Each query writes only its own rows, so
        // no atomics are needed.
        int at = counts(q);
        visit(preds(q).box, [&at, out](int j) { out(at++) = static_cast<unsigned>(j); });
      });
  space.fence();
}

// Times are in seconds and are the best of the runs; main converts them to milliseconds.
struct Figures {
  double build, query, total, sortByKey, radix, cellBuild, cellQuery;
  int pairs;
  long hits;
};

// Runs each stage on the given instance. The boxes and predicates are made once, untimed, and
// serve both the hierarchy and the cell list, so the two answer identical queries.
Figures measure(ExecSpace space, V3 pos, Vf rad) {
  const int n = pos.extent_int(0);
  Figures f{};
  View<BvhBox*> boxes("boxes", n);
  View<BvhIntersects*> preds("preds", n);
  Kokkos::parallel_for(
      "gralon::dem::bench::cubes", Kokkos::RangePolicy<ExecSpace>(space, 0, n), KOKKOS_LAMBDA(int k) {
        boxes(k) = detail::slotCube(pos, rad, k, kSkin, 0.f);
        preds(k) = BvhIntersects{boxes(k)};
      });
  space.fence();

  LinearBVH bvh;
  f.build = bestOf([&] { bvh = LinearBVH(); bvh = buildLinearBVHKokkos(space, boxes); });
  const Vi order = detail::ownedLeafOrder(space, bvh, n);
  Vi offsets("offsets", 0);
  View<unsigned*> values("values", 0);
  f.query = bestOf([&] { queryLinearBVHKokkos(space, bvh, preds, offsets, values, order); });
  f.hits = static_cast<long>(values.extent(0));

  View<int* [2]> pairs("pairs", 16 * static_cast<std::size_t>(n));
  View<int> count("count");
  // Only positions and radii go in, so nothing built above is reused and the figure covers the
  // broad phase from scratch.
  f.total = bestOf([&] {
    f.pairs = findCollisionsBVH(pos, Kokkos::View<const float*, Kokkos::HostSpace>(rad), n, n, kSkin, pairs, count,
                                0.f, space);
  });

  View<std::uint64_t*> keys("keys", n);
  Vi perm("perm", n);
  std::mt19937_64 rng(1);
  // The key refill stays outside the timed part.
  const auto timeSort = [&](auto&& sort) {
    double best = 1e30;
    for (int r = 0; r < kRuns; ++r) {
      // Refilled before every run because the previous one left the keys sorted. The shift clears
      // the top bit, keeping keys below 2^63 to match the 63 passed to the radix sort.
      for (int i = 0; i < n; ++i) keys(i) = rng() >> 1, perm(i) = i;
      const auto t0 = std::chrono::steady_clock::now();
      sort();
      space.fence();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  f.sortByKey = timeSort([&] { Kokkos::Experimental::sort_by_key(space, keys, perm); });
  f.radix = timeSort([&] { detail::radixSortKokkos(space, keys, perm, 63); });

  CellList cl;
  // Cell edge 2 * (1 + 0.1) = 2.2, which assumes every radius equals kRadius, as main sets it.
  // Assigning an empty list first releases the previous run's arrays before new ones are
  // allocated.
  f.cellBuild = bestOf([&] { cl = CellList(); cl = buildCellList(space, boxes, 2.f * (kRadius + kSkin)); });
  Vi cellOffsets("cellOffsets", 0);
  View<unsigned*> cellValues("cellValues", 0);
  f.cellQuery = bestOf([&] { queryCellList(space, cl, preds, cellOffsets, cellValues); });
  // Compares the total number of hits, not the individual rows, and a mismatch is only printed.
  if (static_cast<long>(cellValues.extent(0)) != f.hits)
    std::printf("MISMATCH: cell list found %ld hits, hierarchy %ld\n", static_cast<long>(cellValues.extent(0)),
                f.hits);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Must outlive every View, so it is declared first; the Views of each size are released at the
  // end of their loop pass.
  Kokkos::ScopeGuard kokkos(argc, argv);
  const ExecSpace all;
  ExecSpace one = all;
  // Where the execution space is not OpenMP, one remains a copy of all.
  if constexpr (std::is_same_v<ExecSpace, Kokkos::OpenMP>) one = Kokkos::OpenMP(1);

  std::printf("broad phase, dense packing (phi 0.5, r 1, skin 0.1), best of %d; threads: all = %d\n", kRuns,
              all.concurrency());
  std::printf("%8s %4s %9s %9s %9s %9s %10s %9s %9s %9s %9s %8s\n", "n", "thr", "build ms", "radix ms", "sbk ms",
              "query ms", "total ms", "Mpairs/s", "cell b ms", "cell q ms", "q/cell q", "speedup");
  for (int n : {100000, 1000000}) {
    V3 pos = densePacking(n, 42);
    Vf rad("rad", n);
    Kokkos::deep_copy(rad, kRadius);
    // Both calls get the same packing, so the two rows differ only in the instance used.
    const Figures f1 = measure(one, pos, rad);
    const Figures fa = measure(all, pos, rad);
    // The speedup column divides by each row's own total, so the one-thread row shows 1.00.
    for (const auto& [threads, f] : {std::pair{one.concurrency(), f1}, std::pair{all.concurrency(), fa}})
      std::printf("%8d %4d %9.2f %9.2f %9.2f %9.2f %10.2f %9.1f %9.2f %9.2f %9.2f %8.2f\n", n, threads,
                  1e3 * f.build, 1e3 * f.radix, 1e3 * f.sortByKey, 1e3 * f.query, 1e3 * f.total,
                  f.pairs / f.total / 1e6, 1e3 * f.cellBuild, 1e3 * f.cellQuery, f.query / f.cellQuery,
                  f1.total / f.total);
    std::printf("%8s pairs %d, hits per query %.2f\n", "", fa.pairs, static_cast<double>(fa.hits) / n);
  }
  std::printf("build: Morton codes, radix sort, construction; radix/sbk: the key sort alone; query: compressed\n"
              "rows of every particle's cube; total: the whole broad phase (cubes, build, query, pair rows);\n"
              "cell b/q: grid binning and the same query over a cell list; speedup: total at 1 thread / total.\n");
  return 0;
}
