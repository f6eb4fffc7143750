#include "dem/collision/LinearBVH.hpp"

#include "dem/collision/detail/MortonCode.hpp"
#include "dem/collision/detail/TreeConstruction.hpp"

#include <Kokkos_Profiling_ScopedRegion.hpp>
#include <Kokkos_Sort.hpp>

#include <cstdint>

namespace gralon::dem {

namespace {

using Policy = Kokkos::RangePolicy<ExecSpace>;
// Query costs vary with the local density; dynamic chunks keep threads busy
// while each chunk still walks neighbouring queries.
using QueryPolicy = Kokkos::RangePolicy<ExecSpace, Kokkos::Schedule<Kokkos::Dynamic>>;

KOKKOS_INLINE_FUNCTION float centreOf(const BvhBox& b, int d) { return 0.5f * (b.lo[d] + b.hi[d]); }

}  // namespace

LinearBVH buildLinearBVHKokkos(ExecSpace space, View<const BvhBox*> boxes) {
  LinearBVH bvh;
  const int n = static_cast<int>(boxes.extent(0));
  bvh.size = n;
  bvh.permutation = Vi(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::bvh::permutation"), n);
  bvh.nodes = View<BvhNode*>(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::bvh::nodes"),
                             n > 0 ? 2 * n - 1 : 0);
  if (n == 0) return bvh;

  // Scene bounds of the box centres, far centres left out.
  float lo[3], hi[3];
  Kokkos::parallel_reduce(
      "gralon::dem::bvh::scene_bounds", Policy(space, 0, n),
      KOKKOS_LAMBDA(int i, float& lx, float& ly, float& lz, float& hx, float& hy, float& hz) {
        const float c[3] = {centreOf(boxes(i), 0), centreOf(boxes(i), 1), centreOf(boxes(i), 2)};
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
  const float cellScale = extent > 0.f ? detail::kMortonCellsPerAxis / extent : 0.f;
  for (int d = 0; d < 3; ++d)
    if (!(lo[d] <= hi[d])) lo[d] = 0.f;

  View<std::uint64_t*> codes(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::bvh::codes"), n);
  Vi permutation = bvh.permutation;
  const float lx = lo[0], ly = lo[1], lz = lo[2];
  Kokkos::parallel_for(
      "gralon::dem::bvh::morton", Policy(space, 0, n), KOKKOS_LAMBDA(int i) {
        const float origin[3] = {lx, ly, lz};
        codes(i) = detail::mortonCode63(centreOf(boxes(i), 0), centreOf(boxes(i), 1), centreOf(boxes(i), 2), origin,
                                        cellScale);
        permutation(i) = i;
      });
  Kokkos::Experimental::sort_by_key(space, codes, permutation);

  Vi arrivals(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::bvh::arrivals"), n - 1);
  Kokkos::deep_copy(space, arrivals, -1);
  Kokkos::parallel_for("gralon::dem::bvh::construct", Policy(space, 0, n),
                       detail::ConstructTree{boxes, permutation, detail::SplitDelta{codes, n}, bvh.nodes, arrivals});
  space.fence("gralon::dem::bvh::construct");
  return bvh;
}

void queryLinearBVHKokkos(ExecSpace space, const LinearBVH& bvh, View<const BvhIntersects*> preds, Vi& offsets,
                          View<unsigned*>& values, Vi order) {
  Kokkos::Profiling::ScopedRegion region("ArborX::BVH::query_crs");
  const int nq = static_cast<int>(preds.extent(0));
  Kokkos::realloc(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), offsets, nq + 1);
  const bool ordered = static_cast<int>(order.extent(0)) == nq;
  const BvhNode* nodes = bvh.nodes.data();
  const int size = bvh.size;
  Vi counts = offsets;

  Kokkos::parallel_for(
      "gralon::dem::bvh::query_count", QueryPolicy(space, 0, nq), KOKKOS_LAMBDA(int t) {
        const int q = ordered ? order(t) : t;
        int hits = 0;
        traverseLinearBVH(nodes, size, preds(q).box, [&hits](int) { ++hits; });
        counts(q) = hits;
      });
  int total = 0;
  Kokkos::parallel_scan(
      "gralon::dem::bvh::query_offsets", Policy(space, 0, nq + 1),
      KOKKOS_LAMBDA(int q, int& running, bool final) {
        const int c = q < nq ? counts(q) : 0;
        if (final) counts(q) = running;
        running += c;
      },
      total);

  Kokkos::realloc(Kokkos::view_alloc(space, Kokkos::WithoutInitializing), values, total);
  View<unsigned*> hitsOut = values;
  Kokkos::parallel_for(
      "gralon::dem::bvh::query_fill", QueryPolicy(space, 0, nq), KOKKOS_LAMBDA(int t) {
        const int q = ordered ? order(t) : t;
        int at = counts(q);
        traverseLinearBVH(nodes, size, preds(q).box,
                          [&at, hitsOut](int index) { hitsOut(at++) = static_cast<unsigned>(index); });
      });
  space.fence("gralon::dem::bvh::query_fill");
}

}  // namespace gralon::dem
