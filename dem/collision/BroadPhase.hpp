#pragma once
// Broad phase: candidate pairs of the particle slots in use.
//
// Every slot k (owned particles first, then ghost images) is wrapped in the cube
// of half-size rad[k] + skin (+ its reach, DetectionReach.hpp) around its
// predicted position; a hierarchy over the cubes of all slots is queried with
// the cubes of the owned particles, and each hit j > i of query i becomes the
// pair row {i, j}. So an owned pair appears once as {smaller, larger}, an
// owned-ghost pair once with the owned particle first, and two ghosts never
// pair.
//
// A slot whose half-size or position is NaN, or whose half-size exceeds the size
// cutoff (when the cutoff is positive), gets the sentinel cube: all six
// coordinates -1e30. Sentinel cubes hit each other and nothing else.
#include "dem/collision/DetectionReach.hpp"
#include "dem/collision/LinearBVH.hpp"
#include "dem/collision/detail/ScratchView.hpp"
#include "dem/state/Particles.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::dem {

inline constexpr float kSentinelCoordinate = -1e30f;

// Largest world radius of the owned particles: globalScale x max(scale) x
// baseRadius, NaN scales ignored; globalScale x baseRadius without owned particles.
float maxOwnedRadius(Particles& state);

namespace detail {

template <class PosView, class RadView>
KOKKOS_INLINE_FUNCTION BvhBox slotCube(const PosView& pos, const RadView& rad, int k, float skin, float cutoff) {
  const float h = rad(k) + skin;
  const float p[3] = {pos(k, 0), pos(k, 1), pos(k, 2)};
  BvhBox box;
  if (Kokkos::isnan(h) || Kokkos::isnan(p[0]) || Kokkos::isnan(p[1]) || Kokkos::isnan(p[2]) ||
      (cutoff > 0.f && h > cutoff)) {
    for (int d = 0; d < 3; ++d) box.lo[d] = box.hi[d] = kSentinelCoordinate;
    return box;
  }
  for (int d = 0; d < 3; ++d) {
    box.lo[d] = p[d] - h;
    box.hi[d] = p[d] + h;
  }
  return box;
}

// Owned slots (below nReal) in the hierarchy's leaf order: a spatially coherent
// order in which to run their queries.
Vi ownedLeafOrder(ExecSpace space, const LinearBVH& bvh, int nReal);

}  // namespace detail

// Builds the cubes of slots 0 .. nTotal-1, queries them with the cubes of slots
// 0 .. nReal-1 and writes the pair rows into `pairs`. Returns the number of pairs
// found, which may exceed the rows of `pairs` (only the rows that exist are
// written); `count` holds the same number afterwards. A cutoff of 0 switches
// the size test off. The rows are ordered by their first slot, and a slot's
// rows by the hierarchy's leaf order, on any number of threads. Each cube grows
// by its own slot's reach, so a pair's cubes meet within its larger reach.
template <class PosView, class RadView, class PairView, class CountView>
int findCollisionsBVH(PosView pos, RadView rad, int nTotal, int nReal, float skin, PairView pairs, CountView count,
                      float cutoff, ExecSpace space = ExecSpace(), DetectionReach reach = {}) {
  nTotal = nTotal > 0 ? nTotal : 0;
  nReal = nReal > 0 ? (nReal < nTotal ? nReal : nTotal) : 0;

  const auto boxes = detail::scratchView<View<BvhBox*>>(space, "gralon::dem::bp::boxes", nTotal);
  Kokkos::parallel_for(
      "gralon::dem::bp::aabb", rangeOn(space, 0, nTotal),
      KOKKOS_LAMBDA(int k) { boxes(k) = detail::slotCube(pos, rad, k, skin + reach.of(k), cutoff); });
  const auto preds = detail::scratchView<View<BvhIntersects*>>(space, "gralon::dem::bp::preds", nReal);
  Kokkos::parallel_for(
      "gralon::dem::bp::preds", rangeOn(space, 0, nReal),
      KOKKOS_LAMBDA(int k) { preds(k) = BvhIntersects{detail::slotCube(pos, rad, k, skin + reach.of(k), cutoff)}; });

  Vi offsets("gralon::dem::bp::offsets", 0);
  View<unsigned*> values("gralon::dem::bp::values", 0);
  {
    const LinearBVH bvh = buildLinearBVHKokkos(space, boxes);
    queryLinearBVHKokkos(space, bvh, preds, offsets, values, detail::ownedLeafOrder(space, bvh, nReal));
  }

  const int rows = static_cast<int>(pairs.extent(0));
  // Blocks of consecutive queries count their pairs, an exclusive scan turns
  // the counts into each block's first row, and every block writes its rows
  // there: the rows come out in the order of their first slot on any number of
  // threads (one contended counter per query would cost more than the whole
  // emission). The total still counts every pair, also past the last row.
  constexpr int kBlock = 256;
  const int blocks = (nReal + kBlock - 1) / kBlock;
  const auto firstRow = detail::scratchView<Vi>(space, "gralon::dem::bp::block_rows", blocks);
  Kokkos::parallel_for(
      "gralon::dem::bp::emit_count", rangeOn(space, 0, blocks, nReal), KOKKOS_LAMBDA(int b) {
        const int first = b * kBlock, last = first + kBlock < nReal ? first + kBlock : nReal;
        int mine = 0;
        for (int i = first; i < last; ++i)
          for (int h = offsets(i); h < offsets(i + 1); ++h) mine += static_cast<int>(values(h)) > i;
        firstRow(b) = mine;
      });
  int total = 0;
  Kokkos::parallel_scan(
      "gralon::dem::bp::emit_offsets", rangeOn(space, 0, blocks, nReal),
      KOKKOS_LAMBDA(int b, int& running, bool final) {
        const int mine = firstRow(b);
        if (final) firstRow(b) = running;
        running += mine;
      },
      total);
  Kokkos::parallel_for(
      "gralon::dem::bp::emit", rangeOn(space, 0, blocks, nReal), KOKKOS_LAMBDA(int b) {
        const int first = b * kBlock, last = first + kBlock < nReal ? first + kBlock : nReal;
        int slot = firstRow(b);
        for (int i = first; i < last && slot < rows; ++i)
          for (int h = offsets(i); h < offsets(i + 1) && slot < rows; ++h) {
            const int j = static_cast<int>(values(h));
            if (j <= i) continue;  // the query's own cube, and pairs the query of j emits
            pairs(slot, 0) = i;
            pairs(slot, 1) = j;
            ++slot;
          }
      });
  count() = total;
  space.fence("gralon::dem::bp::emit");
  return count();
}

// Runs findCollisionsBVH on the state (predicted positions, world radii, the
// pair list, cutoff = largest domain extent); when the pairs did not fit, grows
// `pairs` to count + count / 2 + 64 rows and runs again. Returns the number of
// valid rows of `pairs`.
int findCollisions(Particles& state, float skin, const DetectionReach& reach = {});

}  // namespace gralon::dem
