#include "dem/collision/DetectionReach.hpp"

namespace gralon::dem {

float spreadStrikerSpeedKokkos(const DetectionReach& reach, View<int* [2]> pairs, int nPairs, V3 pos, Vf rad,
                               int nTotal, int nOwned, View<const int*> owner, float skin, Vf prior) {
  if (!reach.active() || reach.struck.extent(0) == 0) return 0.f;
  const Vf struck = reach.struck;
  const DetectionReach own = reach.own();
  // The cubes that made the list: the bodies' own reaches, or the prior ones.
  const DetectionReach listed = reach.struckBy(prior);
  Kokkos::parallel_for(
      "gralon::dem::reach::clear", rangeOf(nTotal), KOKKOS_LAMBDA(int k) { struck(k) = 0.f; });
  const int rows = nPairs < static_cast<int>(pairs.extent(0)) ? nPairs : static_cast<int>(pairs.extent(0));
  Kokkos::parallel_for(
      "gralon::dem::reach::spread", rangeOf(rows > 0 ? rows : 0), KOKKOS_LAMBDA(int r) {
        const int i = pairs(r, 0), j = pairs(r, 1);
        const float dx = pos(i, 0) - pos(j, 0), dy = pos(i, 1) - pos(j, 1), dz = pos(i, 2) - pos(j, 2);
        // The bounding spheres' gap: no closer than the surfaces can be.
        const float gap = Kokkos::sqrt(dx * dx + dy * dy + dz * dz) - rad(i) - rad(j);
        const float si = own.ownSpeed(i), sj = own.ownSpeed(j);
        if (sj > si && gap < skin + own.ofSpeed(sj)) Kokkos::atomic_max(&struck(i), sj);
        if (si > sj && gap < skin + own.ofSpeed(si)) Kokkos::atomic_max(&struck(j), si);
      });
  if (nTotal > nOwned && nOwned >= 0) {
    // An image's strikers go to its body, then the body's fastest back to
    // every image, so a pair sees the same reach through either image.
    Kokkos::parallel_for(
        "gralon::dem::reach::fold_images", rangeOn(ExecSpace(), nOwned, nTotal),
        KOKKOS_LAMBDA(int g) { Kokkos::atomic_max(&struck(owner(g)), struck(g)); });
    Kokkos::parallel_for(
        "gralon::dem::reach::copy_to_images", rangeOn(ExecSpace(), nOwned, nTotal),
        KOKKOS_LAMBDA(int g) { struck(g) = struck(owner(g)); });
  }
  float widest = 0.f;
  Kokkos::parallel_reduce(
      "gralon::dem::reach::widest", rangeOf(nOwned > 0 ? nOwned : 0),
      KOKKOS_LAMBDA(int k, float& m) {
        const float w = reach.of(k) - listed.of(k);
        if (w > m) m = w;
        if (prior.extent(0) > 0) prior(k) = reach.speed(k);
      },
      Kokkos::Max<float>(widest));
  Kokkos::fence("gralon::dem::reach::widest");
  return widest;
}

void copyPriorReachToImagesKokkos(Vf prior, int nTotal, int nOwned, View<const int*> owner) {
  if (nTotal <= nOwned || nOwned < 0) return;
  Kokkos::parallel_for(
      "gralon::dem::reach::prior_to_images", rangeOn(ExecSpace(), nOwned, nTotal),
      KOKKOS_LAMBDA(int g) { prior(g) = prior(owner(g)); });
}

}  // namespace gralon::dem
