/*
 * Decodes the colour of each level from the packed per-manifold word and passes it to the colour
 * bucket sort, one level after another. The levels share the colors and cursor scratch, so they
 * are handled in sequence, and each keeps its own block of items and its own offsets vector.
 */
#include "dem/multilevel/CoarseBuckets.hpp"

#include "dem/coloring/ColorBuckets.hpp"

#include <cstdint>
#include <stdexcept>

namespace gralon::dem {

void buildCoarseBucketsKokkos(const ContactHierarchy& h, MlScratch& scratch, int nManifolds, Vi colors, Vi items,
                              Vi cursor, std::vector<std::vector<int>>& offsets) {
  offsets.assign(static_cast<std::size_t>(h.numLevels > 0 ? h.numLevels : 0), std::vector<int>());
  if (nManifolds <= 0 || h.numLevels <= 0) return;
  const std::int64_t n = nManifolds;
  if (static_cast<std::int64_t>(colors.extent(0)) < n ||
      static_cast<std::int64_t>(items.extent(0)) < n * h.numLevels ||
      static_cast<std::int64_t>(scratch.mlColorPacked.extent(0)) < n ||
      cursor.extent(0) < static_cast<std::size_t>(kLevelColorCount))
    throw std::invalid_argument("buildCoarseBucketsKokkos: colour, item, cursor or packed-colour view too small");

  const View<const std::int64_t*> packed = scratch.mlColorPacked;
  for (int L = 0; L < h.numLevels; ++L) {
    const int nColors = h.levelColorCount[L];
    const int shift = levelFieldShift(L);
    Kokkos::parallel_for("gralon::dem::ml_bucket_colors", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t m) {
      const int f = levelColorField(packed(m), shift);
      // A field at or above nColors becomes -1: with 5 colours, field 4 stays and field 5 is
      // dropped.
      colors(m) = f < nColors ? f : -1;
    });
    Kokkos::fence("gralon::dem::ml_bucket_colors");
    // The product is 64-bit because n is; with n = 1000, level index 2 owns rows 2000 to 2999.
    const Vi block = Kokkos::subview(items, Kokkos::make_pair(L * n, (L + 1) * n));
    buildColorBucketsKokkos(colors, nManifolds, nColors, block, cursor, offsets[L]);
  }
}

}  // namespace gralon::dem
