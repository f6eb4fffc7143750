/*
 * Keeps the separation impulse owed by vanished pairs on their bodies, as a budget with a peak
 * approach speed. One kernel fades and clears these two values together; the other adds unmatched
 * pairs' banks to them. Both work on the same two views, so a bank scattered before a decay is
 * faded by it. Each function fences before returning.
 */
#include "dem/velocity/OrphanBudgets.hpp"

#include "dem/collision/Manifolds.hpp"
#include "dem/collision/NarrowPhase.hpp"

namespace gralon::dem {

namespace {
constexpr float kOrphanDecay = 0.984375f;  // 63/64 per substep
}

void decayBodyOrphanKokkos(Vf bodyOrphan, Vf bodyOrphanVPeak, int n, float restingFloor) {
  Kokkos::parallel_for(
      "gralon::dem::rest_orphan_decay", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        // The floor is tested against the decayed peak: with a floor of 1, a stored peak of 1.01
        // becomes about 0.994 and clears both values.
        const float peak = kOrphanDecay * bodyOrphanVPeak(i);
        const float budget = bodyOrphan(i);
        // Negated tests so that a NaN clears the budget instead of living on in it.
        if (!(peak > restingFloor) || !(budget > 0.f)) {
          bodyOrphan(i) = 0.f;
          bodyOrphanVPeak(i) = 0.f;
          return;
        }
        bodyOrphan(i) = kOrphanDecay * budget;
        bodyOrphanVPeak(i) = peak;
      });
  ExecSpace().fence();
}

void scatterOrphanBanksKokkos(View<const std::uint64_t*> prevPairKeys, View<const float*> prevRestBank,
                              View<const float*> prevRestVPeak, View<const std::uint8_t*> prevMatched, int n,
                              View<const float*> invMass, Vf bodyOrphan, Vf bodyOrphanVPeak) {
  // Body ids come from stored keys: check them against every view they index.
  std::int64_t rows = static_cast<std::int64_t>(bodyOrphan.extent(0));
  // The smallest extent bounds the ids, since a valid body indexes all three views.
  rows = Kokkos::min(rows, static_cast<std::int64_t>(bodyOrphanVPeak.extent(0)));
  rows = Kokkos::min(rows, static_cast<std::int64_t>(invMass.extent(0)));
  Kokkos::parallel_for(
      "gralon::dem::rest_orphan_scatter", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t k) {
        const std::uint64_t key = prevPairKeys(k);
        const float h = prevRestBank(k);
        if (prevMatched(k) != 0 || !(h > 0.f) || key == kNoPairKey) return;
        const int A = static_cast<int>(static_cast<std::uint32_t>(key >> 32));
        // A low word of all ones turns into -1, the boundary mark tested below.
        const int B = static_cast<int>(static_cast<std::uint32_t>(key & 0xFFFFFFFFu));
        const float peak = prevRestVPeak(k);
        // Several pairs can share a body, so parts are summed and peaks maximised atomically.
        auto receive = [&](int r, float part) {
          Kokkos::atomic_add(&bodyOrphan(r), part);
          detail::atomicMaxFloat(&bodyOrphanVPeak(r), peak);
        };
        const bool validA = A >= 0 && A < rows;
        if (B == -1) {
          if (validA) receive(A, h);
          return;
        }
        const bool validB = B >= 0 && B < rows;
        // An invalid id cannot look up an inverse mass, so no weighting is possible; the missing
        // body's half is dropped.
        if (!validA || !validB) {
          if (validA) receive(A, 0.5f * h);
          if (validB) receive(B, 0.5f * h);
          return;
        }
        // An inverse mass not above 0 is a fixed body: it weighs as 0.
        const float mA = Kokkos::fmax(invMass(A), 0.f);
        const float mB = Kokkos::fmax(invMass(B), 0.f);
        const float w = mA + mB;
        // Two fixed bodies would make the share below 0 / 0.
        if (!(w > 0.f)) {
          receive(A, h);
          return;
        }
        // Inverse masses 1 for A and 3 for B give 0.75: A, three times as heavy, receives three
        // quarters of the bank.
        const float share = mB / w;
        // A zero part is skipped altogether, because receiving it would still raise that body's
        // peak.
        if (share > 0.f) receive(A, h * share);
        if (share < 1.f) receive(B, h * (1.f - share));
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
