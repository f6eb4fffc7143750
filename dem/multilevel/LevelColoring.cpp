#include "dem/multilevel/LevelColoring.hpp"

#include "dem/coloring/EdgeColoring.hpp"

#include <climits>
#include <cstdint>

namespace gralon::dem {
namespace {

constexpr std::uint64_t kContendBit = std::uint64_t(1) << kLevelContendBit;
// Colour 63 is the "none" field, never a colour: its mask bit always reads taken.
constexpr std::uint64_t kNoColorBit = std::uint64_t(1) << kNoLevelColor;
constexpr int kMaxLevelRounds = 64;

struct LevelEdges {
  MlEligibility eligibility;
  View<const int*> realIndices;
  View<const int*> grp;
  Vi64 packed;
  int shift;

  KOKKOS_INLINE_FUNCTION void ends(int m, int& a, int& b) const {
    const ManifoldC& c = eligibility.manifolds(m);
    a = grp(realIndices(c.bodyA));
    b = c.bodyB >= 0 ? grp(realIndices(c.bodyB)) : -1;
  }

  // Eligible, joining two aggregates, and not yet coloured at this level.
  KOKKOS_INLINE_FUNCTION bool candidate(int m) const {
    if (levelColorField(packed(m), shift) != kNoLevelColor) return false;
    if (!eligibility.mlEligible(m)) return false;
    int a, b;
    ends(m, a, b);
    return a != b;
  }

  // During the rounds bit 62 alone tells a candidate: it was cleared for every
  // other manifold before the first round, and is cleared by a candidate that
  // finds every colour taken or takes a colour (its field is then no longer 63).
  KOKKOS_INLINE_FUNCTION bool competing(int m, int& a, int& b) const {
    const std::uint64_t word = static_cast<std::uint64_t>(packed(m));
    if (!(word & kContendBit)) return false;
    ends(m, a, b);
    return true;
  }
};

}  // namespace

int colorLevelKokkos(const MlEligibility& eligibility, int nManifolds, View<const int*> realIndices,
                     const MlScratch& scratch, int nodeCount, int shift, Vi64 winner, Vu64 mask) {
  const LevelEdges edges{eligibility, realIndices, scratch.mlGrp, scratch.mlColorPacked, shift};
  const Vi64 packed = scratch.mlColorPacked;

  Kokkos::parallel_for("gralon::dem::ml_color_mask_reset", rangeOf(nodeCount),
                       KOKKOS_LAMBDA(const std::int64_t a) { mask(a) = 0; });
  // Eligibility and ends are tested once per level instead of in every round.
  Kokkos::parallel_for(
      "gralon::dem::ml_color_candidates", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t i) {
        const int m = static_cast<int>(i);
        if (!edges.candidate(m))
          packed(m) = static_cast<std::int64_t>(static_cast<std::uint64_t>(packed(m)) & ~kContendBit);
      });
  int previous = -1;
  for (int round = 0;;) {
    Kokkos::parallel_for("gralon::dem::ml_color_reset_winner", rangeOf(nodeCount),
                         KOKKOS_LAMBDA(const std::int64_t a) { winner(a) = -1; });
    Kokkos::parallel_for(
        "gralon::dem::ml_color_contend", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t i) {
          const int m = static_cast<int>(i);
          int a, b;
          if (!edges.competing(m, a, b)) return;
          const std::int64_t k = edgePriorityKey(m);
          atomicRaiseWinner(&winner(a), k);
          if (b >= 0) atomicRaiseWinner(&winner(b), k);
        });
    // A winner holds each of its aggregates alone this round: plain stores.
    int losers = 0;
    Kokkos::parallel_reduce(
        "gralon::dem::ml_color_commit", rangeOf(nManifolds),
        KOKKOS_LAMBDA(const std::int64_t i, int& lost) {
          const int m = static_cast<int>(i);
          int a, b;
          if (!edges.competing(m, a, b)) return;
          const std::int64_t k = edgePriorityKey(m);
          if (winner(a) != k || (b >= 0 && winner(b) != k)) {
            ++lost;
            return;
          }
          const std::uint64_t used = mask(a) | (b >= 0 ? mask(b) : std::uint64_t(0)) | kNoColorBit;
          const int c = lowestFreeColor(used);
          // Either way it stops competing at this level.
          std::uint64_t word = static_cast<std::uint64_t>(packed(m)) & ~kContendBit;
          if (c >= 0) {
            word = (word & ~(std::uint64_t(63) << shift)) | (std::uint64_t(c) << shift);
            mask(a) |= std::uint64_t(1) << c;
            if (b >= 0) mask(b) |= std::uint64_t(1) << c;
          }
          packed(m) = static_cast<std::int64_t>(word);
        },
        losers);
    if (losers == previous) break;
    if (++round == kMaxLevelRounds) break;
    if (losers <= 0) break;
    previous = losers;
  }

  Kokkos::parallel_for("gralon::dem::ml_color_clear_skip", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t m) {
    packed(m) = static_cast<std::int64_t>(static_cast<std::uint64_t>(packed(m)) | kContendBit);
  });
  int largest = INT_MIN;
  Kokkos::parallel_reduce(
      "gralon::dem::ml_color_max", rangeOf(nManifolds),
      KOKKOS_LAMBDA(const std::int64_t m, int& top) {
        const int f = levelColorField(packed(m), shift);
        if (f != kNoLevelColor && f > top) top = f;
      },
      Kokkos::Max<int>(largest));
  return largest >= 0 ? largest + 1 : 0;
}

}  // namespace gralon::dem
