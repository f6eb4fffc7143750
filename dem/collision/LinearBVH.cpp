/*
 * Builds a binary tree over boxes and answers box queries with it. The build bounds the box
 * centres, gives each a Morton code on that grid, sorts codes and box indices together and
 * constructs the nodes from the sorted order. A query batch then walks the tree from the root in a
 * counting pass, a scan turns the counts into row starts, and a filling pass writes the hits. The
 * hits of query q end up in values from offsets(q) up to, but without, offsets(q + 1).
 */
#include "dem/collision/LinearBVH.hpp"

#include "dem/collision/detail/MortonCode.hpp"
#include "dem/collision/detail/RadixSort.hpp"
#include "dem/collision/detail/ScratchView.hpp"
#include "dem/collision/detail/TreeConstruction.hpp"

#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace gralon::dem {

namespace {

KOKKOS_INLINE_FUNCTION float centreOf(const BvhBox& b, int d) { return 0.5f * (b.lo[d] + b.hi[d]); }

}  // namespace

LinearBVH buildLinearBVHKokkos(ExecSpace space, View<const BvhBox*> boxes) {
  LinearBVH bvh;
  const int n = static_cast<int>(boxes.extent(0));
  bvh.size = n;
  bvh.permutation = detail::scratchView<Vi>(space, "gralon::dem::bvh::permutation", n);
  // A binary tree over n leaves has n - 1 inner nodes; a single box still gets one node, so that a
  // query has a root to start from.
  bvh.nodes = detail::scratchView<View<BvhNode*>>(space, "gralon::dem::bvh::nodes", n > 1 ? n - 1 : n);
  if (n == 0) return bvh;
  if (n == 1) {
    // One node: the box on the left, a NaN box (which hits nothing) on the right.
    space.fence("gralon::dem::bvh::single");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    bvh.nodes(0) = BvhNode{{boxes(0), BvhBox{{nan, nan, nan}, {nan, nan, nan}}}, {~0, ~0}, {0, 0}};
    bvh.permutation(0) = 0;
    bvh.root = 0;
    return bvh;
  }

  // Scene bounds of the box centres, far centres left out.
  float lo[3], hi[3];
  Kokkos::parallel_reduce(
      "gralon::dem::bvh::scene_bounds", rangeOn(space, 0, n),
      KOKKOS_LAMBDA(int i, float& lx, float& ly, float& lz, float& hx, float& hy, float& hz) {
        const float c[3] = {centreOf(boxes(i), 0), centreOf(boxes(i), 1), centreOf(boxes(i), 2)};
        // One far centre, such as a sentinel cube's at -1e30, would stretch the extent until all
        // other centres shared a cell and the sort lost its spatial order.
        if (!(detail::isNearCoordinate(c[0]) && detail::isNearCoordinate(c[1]) && detail::isNearCoordinate(c[2])))
          return;
        lx = c[0] < lx ? c[0] : lx;
        ly = c[1] < ly ? c[1] : ly;
        lz = c[2] < lz ? c[2] : lz;
        hx = c[0] > hx ? c[0] : hx;
        hy = c[1] > hy ? c[1] : hy;
        hz = c[2] > hz ? c[2] : hz;
      },
      Kokkos::Min<float>(lo[0]), Kokkos::Min<float>(lo[1]), Kokkos::Min<float>(lo[2]), Kokkos::Max<float>(hi[0]),
      Kokkos::Max<float>(hi[1]), Kokkos::Max<float>(hi[2]));
  float extent = 0.f;
  for (int d = 0; d < 3; ++d)
    if (hi[d] - lo[d] > extent) extent = hi[d] - lo[d];  // false for an empty scene (lo > hi)
  // One scale for all axes keeps the cells cubic: an axis half as long as the longest uses half
  // the cells. Coinciding centres have extent 0 and get scale 0 instead of a division by zero.
  const float cellScale = extent > 0.f ? detail::kMortonCellsPerAxis / extent : 0.f;
  // Without a near centre the bound still holds the reducer's huge start value; 0 gives the codes
  // a usable origin.
  for (int d = 0; d < 3; ++d)
    if (!(lo[d] <= hi[d])) lo[d] = 0.f;

  auto codes = detail::scratchView<View<std::uint64_t*>>(space, "gralon::dem::bvh::codes", n);
  Vi permutation = bvh.permutation;
  const float lx = lo[0], ly = lo[1], lz = lo[2];
  Kokkos::parallel_for(
      "gralon::dem::bvh::morton", rangeOn(space, 0, n), KOKKOS_LAMBDA(int i) {
        const float origin[3] = {lx, ly, lz};
        codes(i) = detail::mortonCode63(centreOf(boxes(i), 0), centreOf(boxes(i), 1), centreOf(boxes(i), 2), origin,
                                        cellScale);
        permutation(i) = i;
      });
  detail::radixSortKokkos(space, codes, permutation, 63);

  Vi arrivals = detail::scratchView<Vi>(space, "gralon::dem::bvh::arrivals", n - 1);
  deepCopyOn(space, arrivals, -1);
  View<int> root("gralon::dem::bvh::root");
  Kokkos::parallel_for(
      "gralon::dem::bvh::construct", rangeOn(space, 0, n),
      detail::ConstructTree{boxes, permutation, detail::SplitDelta{codes, n}, bvh.nodes, arrivals, root});
  space.fence("gralon::dem::bvh::construct");
  // The construct kernel writes the root, so it may be read only after the fence above.
  bvh.root = root();
  return bvh;
}

void queryLinearBVHKokkos(ExecSpace space, const LinearBVH& bvh, View<const BvhIntersects*> preds, Vi& offsets,
                          View<unsigned*>& values, Vi order) {
  Kokkos::Profiling::ScopedRegion region("ArborX::BVH::query_crs");
  const int nq = static_cast<int>(preds.extent(0));
  detail::reallocScratch(space, offsets, nq + 1);
  // An order of the right length must name each query once, since a query left out would never get
  // its count written.
  const bool ordered = static_cast<int>(order.extent(0)) == nq;
  const BvhNode* nodes = bvh.nodes.data();
  const int root = bvh.root;
  // Shares memory with offsets: the scan below replaces the counts by row starts in place.
  Vi counts = offsets;
  // The counting pass keeps each query's first hits (stored by processing
  // position, so both passes stream through them), and the filling pass only
  // copies them, walking the tree again just for queries with more.
  const auto kept =
      detail::scratchView<View<unsigned*>>(space, "gralon::dem::bvh::kept_hits", std::size_t(nq) * kBvhKeptHits);

  // Query costs vary with the local density; dynamic chunks keep threads busy
  // while each chunk still walks neighbouring queries.
  Kokkos::parallel_for(
      "gralon::dem::bvh::query_count", rangeOn<Kokkos::Schedule<Kokkos::Dynamic>>(space, 0, nq, core::kHeavyItem * nq), KOKKOS_LAMBDA(int t) {
        const int q = ordered ? order(t) : t;
        unsigned* mine = kept.data() + std::size_t(t) * kBvhKeptHits;
        int hits = 0;
        traverseLinearBVH(nodes, root, preds(q).box, [&hits, mine](int index) {
          // Counting goes on past the kept slots, so the scan sees the full number of hits.
          if (hits < kBvhKeptHits) mine[hits] = static_cast<unsigned>(index);
          ++hits;
        });
        counts(q) = hits;
      });
  int total = 0;
  Kokkos::parallel_scan(
      "gralon::dem::bvh::query_offsets", rangeOn(space, 0, nq + 1),
      KOKKOS_LAMBDA(int q, int& running, bool final) {
        // Read before the write below, which overwrites the same entry. Row nq has no query and
        // counts as 0, so it receives the total: counts 2, 0, 3 become starts 0, 2, 2, 5.
        const int c = q < nq ? counts(q) : 0;
        if (final) counts(q) = running;
        running += c;
      },
      total);

  detail::reallocScratch(space, values, total);
  View<unsigned*> hitsOut = values;
  Kokkos::parallel_for(
      "gralon::dem::bvh::query_fill", rangeOn<Kokkos::Schedule<Kokkos::Dynamic>>(space, 0, nq, core::kHeavyItem * nq), KOKKOS_LAMBDA(int t) {
        const int q = ordered ? order(t) : t;
        const int begin = counts(q), end = counts(q + 1);
        // The kept list is complete only up to this many hits; a longer one was cut off and has to
        // be walked again.
        if (end - begin <= kBvhKeptHits) {
          const unsigned* mine = kept.data() + std::size_t(t) * kBvhKeptHits;
          for (int h = begin; h < end; ++h) hitsOut(h) = mine[h - begin];
          return;
        }
        // Tree and boxes must stay unchanged between the passes: the second walk then meets the
        // same hits and stops exactly at end, without running into the next query's rows.
        int at = begin;
        traverseLinearBVH(nodes, root, preds(q).box,
                          [&at, hitsOut](int index) { hitsOut(at++) = static_cast<unsigned>(index); });
      });
  space.fence("gralon::dem::bvh::query_fill");
}

}  // namespace gralon::dem
