// Warm start and pair-key commit: values carried under the real-body key when
// manifold indices shift, cold starts, matched and persistence flags, the
// sorted commit, periodic duplicates and ghost-slot changes, and one substep
// cycle on the state's own views.
#include "dem/collision/Manifolds.hpp"
#include "dem/collision/WarmStart.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <cstdint>
#include <vector>

using namespace gralon::dem;

namespace {

std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; }
std::uint64_t boundaryKey(std::uint32_t a) { return (std::uint64_t(a) << 32) | 0xFFFFFFFFu; }

using gralon::test::manifold;

// A committed list of (key, base value): lambda = v, lambdaT = (v+1, v+2, v+3),
// posImpulse = v+4, restBank = v+5, restVPeak = v+6.
struct Committed {
  Vu64 keys;
  Vf lambda, posImpulse, bank, peak;
  V3 lambdaT;
  Vu8 matched;
  int count = 0;

  Committed(const std::vector<std::pair<std::uint64_t, float>>& entries, int rows = 16)
      : keys("prevPairKeys", rows),
        lambda("prevLambda", rows),
        posImpulse("prevPosImpulse", rows),
        bank("prevRestBank", rows),
        peak("prevRestVPeak", rows),
        lambdaT("prevLambdaT", rows),
        matched("prevMatched", rows),
        count(static_cast<int>(entries.size())) {
    for (int i = 0; i < count; ++i) {
      const float v = entries[i].second;
      keys(i) = entries[i].first;
      lambda(i) = v;
      for (int d = 0; d < 3; ++d) lambdaT(i, d) = v + 1 + d;
      posImpulse(i) = v + 4;
      bank(i) = v + 5;
      peak(i) = v + 6;
    }
    // Stale rows past the count must never be read.
    for (int i = count; i < rows; ++i) {
      keys(i) = i < rows - 1 ? key(0, 1) : kNoPairKey;
      lambda(i) = -99.f;
    }
  }
};

struct Current {
  View<ManifoldC*> manifolds;
  Vu64 keys;
  Vf lambda, posImpulse, bank, peak;
  V3 lambdaT;
  Vu8 persistent;
  int n;

  explicit Current(const std::vector<ManifoldC>& list)
      : manifolds("manifolds", list.size()),
        keys("pairKeys", list.size()),
        lambda("lambdaAcc", list.size()),
        posImpulse("posImpulse", list.size()),
        bank("restBank", list.size()),
        peak("restVPeak", list.size()),
        lambdaT("lambdaT", list.size()),
        persistent("manifoldPersistent", list.size()),
        n(static_cast<int>(list.size())) {
    for (int i = 0; i < n; ++i) {
      manifolds(i) = list[i];
      // Garbage that a cold start must overwrite.
      keys(i) = 12345;
      lambda(i) = posImpulse(i) = bank(i) = peak(i) = 77.f;
      for (int d = 0; d < 3; ++d) lambdaT(i, d) = 77.f;
      persistent(i) = 9;
    }
  }

  void gather(const Committed& prev, Vi map, bool dedupe, bool withMatched = true) {
    gatherWarmLambdaKokkos(manifolds, n, map, map, prev.keys, prev.lambda, prev.lambdaT, prev.posImpulse, prev.bank,
                           prev.peak, prev.count, keys, lambda, lambdaT, posImpulse, bank, peak,
                           withMatched ? prev.matched : Vu8(), dedupe);
  }
  void mark(const Committed& prev, Vi map) {
    markPersistentManifoldsKokkos(manifolds, n, map, prev.keys, prev.count, keys, persistent);
  }

  // The five values of manifold i equal base v (as laid out by Committed), or
  // all zero for v < 0.
  void expectValues(int i, float v) const {
    const float base = v < 0 ? 0.f : v;
    const auto want = [&](float offset) { return v < 0 ? 0.f : base + offset; };
    EXPECT_EQ(lambda(i), want(0)) << "manifold " << i;
    for (int d = 0; d < 3; ++d) EXPECT_EQ(lambdaT(i, d), want(1.f + d)) << "manifold " << i;
    EXPECT_EQ(posImpulse(i), want(4)) << "manifold " << i;
    EXPECT_EQ(bank(i), want(5)) << "manifold " << i;
    EXPECT_EQ(peak(i), want(6)) << "manifold " << i;
  }
};

Vi identityMap(int n) {
  Vi map("realIndices", n);
  for (int i = 0; i < n; ++i) map(i) = i;
  return map;
}

}  // namespace

TEST(WarmStart, NoCommittedEntriesStartsEverythingCold) {
  Committed prev({{key(0, 1), 1.f}});
  prev.count = 0;
  Kokkos::deep_copy(prev.matched, 7);
  Current cur({manifold(0, 1), manifold(1, -1), manifold(2, 3, 0)});
  cur.gather(prev, identityMap(8), true);
  for (int i = 0; i < 3; ++i) cur.expectValues(i, -1);
  EXPECT_EQ(cur.keys(0), key(0, 1));
  EXPECT_EQ(cur.keys(1), boundaryKey(1));
  EXPECT_EQ(cur.keys(2), kNoPairKey);  // no contact points
  for (int i = 0; i < 16; ++i) EXPECT_EQ(prev.matched(i), 7);
  cur.mark(prev, identityMap(8));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cur.persistent(i), 0);
}

// Last substep: pairs (0, 1), (2, 3), boundary of 2, (4, 5). Now (0, 1) has
// ended and new pairs sort in before the ones that stayed, so those move to
// other indices; the pair (6, 7) has touching contacts only (count 0).
TEST(WarmStart, ValuesFollowTheKeyAcrossIndexShifts) {
  Committed prev({{key(0, 1), 10.f}, {key(2, 3), 20.f}, {boundaryKey(2), 30.f}, {key(4, 5), 40.f}});
  Current cur({manifold(0, 5), manifold(1, 2), manifold(2, 3), manifold(2, -1), manifold(3, 4), manifold(4, 5, 3),
               manifold(6, 7, 0)});
  const Vi map = identityMap(8);
  cur.gather(prev, map, true);
  const float want[] = {-1, -1, 20, 30, -1, 40, -1};
  for (int i = 0; i < cur.n; ++i) cur.expectValues(i, want[i]);
  EXPECT_EQ(cur.keys(2), key(2, 3));
  EXPECT_EQ(cur.keys(3), boundaryKey(2));
  EXPECT_EQ(cur.keys(4), key(3, 4));
  EXPECT_EQ(cur.keys(6), kNoPairKey);
  // Entry 0 (the ended pair) found nobody; stale rows stay untouched.
  const std::uint8_t matched[] = {0, 1, 1, 1, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(prev.matched(i), matched[i]) << "entry " << i;

  cur.mark(prev, map);
  const std::uint8_t persistent[] = {0, 0, 1, 1, 0, 1, 0};
  for (int i = 0; i < cur.n; ++i) EXPECT_EQ(cur.persistent(i), persistent[i]) << "manifold " << i;
  EXPECT_EQ(cur.keys(6), kNoPairKey);
}

TEST(WarmStart, LookupFindsTheFirstOfEqualKeysAndStopsAtTheCount) {
  Committed prev({{key(0, 1), 1.f}, {key(0, 2), 2.f}, {key(0, 2), 3.f}, {key(1, 1), 4.f}, {kNoPairKey, 5.f}});
  EXPECT_EQ(findPairKey(prev.keys, prev.count, key(0, 2)), 1);
  EXPECT_EQ(findPairKey(prev.keys, prev.count, key(1, 1)), 3);
  EXPECT_EQ(findPairKey(prev.keys, prev.count, key(0, 3)), -1);
  EXPECT_EQ(findPairKey(prev.keys, prev.count, key(9, 9)), -1);
  EXPECT_EQ(findPairKey(prev.keys, 3, key(1, 1)), -1);  // beyond the valid rows
  EXPECT_EQ(lowerBoundPairKey(prev.keys, prev.count, key(0, 3)), 3);
  EXPECT_EQ(lowerBoundPairKey(prev.keys, 0, key(0, 0)), 0);
}

// Owned 0..3; ghost slots 4, 5, 6 are images of 0, 1 and 2, slot 7 another
// image of 1. The contact of 0 and 1 across the boundary is found twice, as
// (0, image of 1) and (1, image of 0); particle 2 touches its own image.
TEST(WarmStart, PeriodicDuplicatesAndGhostSlots) {
  Vi real("realIndices", 8);
  const int owners[] = {0, 1, 2, 3, 0, 1, 2, 1};
  for (int i = 0; i < 8; ++i) real(i) = owners[i];
  Committed prev({{key(0, 1), 10.f}, {key(2, 2), 20.f}});

  Current cur({manifold(0, 5), manifold(1, 4), manifold(2, 6)});
  cur.gather(prev, real, true);
  cur.expectValues(0, 10);
  cur.expectValues(1, -1);  // the duplicate starts cold, without a key
  cur.expectValues(2, 20);  // own image: no duplicate
  EXPECT_EQ(cur.keys(0), key(0, 1));
  EXPECT_EQ(cur.keys(1), kNoPairKey);
  EXPECT_EQ(cur.keys(2), key(2, 2));

  // The marker gives the duplicate its pair's key and flags it.
  cur.mark(prev, real);
  EXPECT_EQ(cur.keys(1), key(0, 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cur.persistent(i), 1);

  // Without the rule the duplicate finds the pair's values as well.
  Current loose({manifold(0, 5), manifold(1, 4)});
  loose.gather(prev, real, false);
  loose.expectValues(0, 10);
  loose.expectValues(1, 10);

  // Commit with the duplicate's own values: the key is held twice.
  cur.lambda(0) = 1.f;
  cur.lambda(1) = 2.f;
  cur.lambda(2) = 3.f;
  Committed next({}, 8);
  Vi perm("commitPerm", 8);
  commitPairKeysLambdaKokkos(cur.keys, cur.lambda, cur.lambdaT, cur.bank, cur.peak, next.keys, next.lambda,
                             next.lambdaT, next.bank, next.peak, perm, cur.n, Vi(), Vi());
  next.count = cur.n;
  EXPECT_EQ(next.keys(0), key(0, 1));
  EXPECT_EQ(next.keys(1), key(0, 1));
  EXPECT_EQ(next.keys(2), key(2, 2));
  EXPECT_EQ(next.lambda(0) + next.lambda(1), 3.f);

  // Next substep the pair touches through another image of 1 (slot 7): the
  // key of real bodies still finds it, at the first of the two entries.
  Current later({manifold(0, 7)});
  later.gather(next, real, true);
  EXPECT_EQ(later.keys(0), key(0, 1));
  EXPECT_EQ(later.lambda(0), next.lambda(0));
  EXPECT_EQ(next.matched(0), 1);
  EXPECT_EQ(next.matched(1), 0);
}

TEST(WarmStart, CommitSortsKeysAndCarriesValuesInKeyOrder) {
  const std::vector<std::uint64_t> keys = {key(3, 4), kNoPairKey, boundaryKey(0), key(0, 9), key(1, 2)};
  const int n = static_cast<int>(keys.size());
  Vu64 pairKeys("pairKeys", 8);
  Vf lambda("lambdaAcc", 8), bank("restBank", 8), peak("restVPeak", 8);
  V3 lambdaT("lambdaT", 8);
  Vi colour("manifoldColor", 8);
  for (int i = 0; i < n; ++i) {
    pairKeys(i) = keys[i];
    lambda(i) = 1.f + i;
    for (int d = 0; d < 3; ++d) lambdaT(i, d) = 10.f * (i + 1) + d;
    bank(i) = 100.f + i;
    peak(i) = 200.f + i;
    colour(i) = i == 1 ? -2 : 5 - i;
  }
  Committed prev({}, 8);
  Vi prevColour("prevManifoldColor", 8), perm("commitPerm", 8);
  Kokkos::deep_copy(prevColour, -9);
  prev.keys(n) = 777;  // row past n stays as it was

  commitPairKeysLambdaKokkos(pairKeys, lambda, lambdaT, bank, peak, prev.keys, prev.lambda, prev.lambdaT, prev.bank,
                             prev.peak, perm, n, colour, prevColour);
  const int from[] = {3, 2, 4, 0, 1};  // manifold of each committed position
  const std::uint64_t sorted[] = {key(0, 9), boundaryKey(0), key(1, 2), key(3, 4), kNoPairKey};
  for (int i = 0; i < n; ++i) {
    const int p = from[i];
    EXPECT_EQ(prev.keys(i), sorted[i]) << i;
    EXPECT_EQ(perm(i), p) << i;
    EXPECT_EQ(prev.lambda(i), lambda(p)) << i;
    for (int d = 0; d < 3; ++d) EXPECT_EQ(prev.lambdaT(i, d), lambdaT(p, d)) << i;
    EXPECT_EQ(prev.bank(i), bank(p)) << i;
    EXPECT_EQ(prev.peak(i), peak(p)) << i;
    EXPECT_EQ(prevColour(i), colour(p)) << i;
  }
  EXPECT_EQ(prev.keys(n), 777u);

  // Without colour views the colours are left alone; n = 0 writes nothing.
  Kokkos::deep_copy(prevColour, -9);
  commitPairKeysLambdaKokkos(pairKeys, lambda, lambdaT, bank, peak, prev.keys, prev.lambda, prev.lambdaT, prev.bank,
                             prev.peak, perm, n, Vi(), prevColour);
  for (int i = 0; i < n; ++i) EXPECT_EQ(prevColour(i), -9);
  Kokkos::deep_copy(prev.keys, 5);
  commitPairKeysLambdaKokkos(pairKeys, lambda, lambdaT, bank, peak, prev.keys, prev.lambda, prev.lambdaT, prev.bank,
                             prev.peak, perm, 0, colour, prevColour);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(prev.keys(i), 5u);
}

// Two substeps on a simulation's own views: reduce, gather, mark, solve (a
// stand-in writes the multipliers), commit. In the second substep a new pair
// sorts in front of the first one, which keeps its values at its new index.
TEST(WarmStart, SubstepCycleOnSimulationState) {
  Simulation sim(8);
  Particles& p = sim;
  for (int i = 0; i < 8; ++i) p.realIndices(i) = i;

  const auto substep = [&](const std::vector<ContactC>& contacts) {
    for (std::size_t i = 0; i < contacts.size(); ++i) p.contacts(i) = contacts[i];
    reduceContactsToManifoldsKokkos(p.contacts, static_cast<int>(contacts.size()), p.manifolds, p.manifoldCount,
                                    p.contactSlot);
    const int n = p.manifoldCount();
    gatherWarmLambdaKokkos(p.manifolds, n, p.realIndices, p.realIndices, p.prevPairKeys, p.prevLambda, p.prevLambdaT,
                           p.prevPosImpulse, p.prevRestBank, p.prevRestVPeak, p.prevManifoldCount, p.pairKeys,
                           p.lambdaAcc, p.lambdaT, p.posImpulse, p.restBank, p.restVPeak, Vu8(), true);
    markPersistentManifoldsKokkos(p.manifolds, n, p.realIndices, p.realIndices, p.prevPairKeys, p.prevManifoldCount,
                                  p.pairKeys, p.manifoldPersistent);
    return n;
  };
  const auto contact = [](int a, int b) {
    ContactC c;
    c.bodyA = a;
    c.bodyB = b;
    c.normal[2] = 1.f;
    c.gap = -0.01f;
    return c;
  };
  const auto commit = [&](int n) {
    commitPairKeysLambdaKokkos(p.pairKeys, p.lambdaAcc, p.lambdaT, p.restBank, p.restVPeak, p.prevPairKeys,
                               p.prevLambda, p.prevLambdaT, p.prevRestBank, p.prevRestVPeak, p.commitPerm, n,
                               p.manifoldColor, p.prevManifoldColor);
    p.prevManifoldCount = n;
  };

  ASSERT_EQ(substep({contact(5, 3), contact(3, 5)}), 1);
  EXPECT_EQ(p.lambdaAcc(0), 0.f);
  EXPECT_EQ(p.manifoldPersistent(0), 0);
  p.lambdaAcc(0) = 0.75f;
  p.restBank(0) = 0.5f;
  p.manifoldColor(0) = 3;
  commit(1);

  ASSERT_EQ(substep({contact(3, 5), contact(1, 2), contact(3, ~0)}), 3);
  // (1, 2), (3, 5), then the boundary manifold of 3.
  EXPECT_EQ(p.manifolds(1).bodyA, 3);
  EXPECT_EQ(p.manifolds(1).bodyB, 5);
  EXPECT_EQ(p.manifolds(2).bodyB, -1);
  EXPECT_EQ(p.lambdaAcc(1), 0.75f);
  EXPECT_EQ(p.restBank(1), 0.5f);
  EXPECT_EQ(p.manifoldPersistent(1), 1);
  EXPECT_EQ(p.manifoldPersistent(0), 0);
  EXPECT_EQ(p.manifoldPersistent(2), 0);
  EXPECT_EQ(p.prevManifoldColor(0), 3);
}

// The gather that keeps each manifold's committed row and flags persistence
// agrees with the marker under the duplicate rule, periodic copies included:
// the duplicate is flagged without a key and without a row.
TEST(WarmStart, GatherKeepsRowsAndFlagsPersistenceAsTheMarkerDoes) {
  Vi real("realIndices", 8);
  const int owners[] = {0, 1, 2, 3, 0, 1, 2, 1};
  for (int i = 0; i < 8; ++i) real(i) = owners[i];
  Committed prev({{key(0, 1), 10.f}, {key(2, 2), 20.f}, {key(3, 4), 30.f}, {boundaryKey(3), 40.f}});
  const std::vector<ManifoldC> list = {manifold(0, 5), manifold(1, 4), manifold(2, 6), manifold(3, -1),
                                       manifold(0, 3), manifold(2, 3, 0)};
  Current marked(list), fused(list);
  marked.gather(prev, real, true);
  markPersistentManifoldsKokkos(marked.manifolds, marked.n, real, real, prev.keys, prev.count, marked.keys,
                                marked.persistent);
  Vi rows("warmFound", list.size());
  Kokkos::deep_copy(rows, 99);
  gatherWarmLambdaKokkos(fused.manifolds, fused.n, real, real, prev.keys, prev.lambda, prev.lambdaT, prev.posImpulse,
                         prev.bank, prev.peak, prev.count, fused.keys, fused.lambda, fused.lambdaT, fused.posImpulse,
                         fused.bank, fused.peak, Vu8(), true, rows, fused.persistent);
  const int wantRow[] = {0, -1, 1, 3, -1, -1};
  const std::uint8_t wantPersistent[] = {1, 1, 1, 1, 0, 0};
  for (int i = 0; i < fused.n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fused.persistent(i), marked.persistent(i));
    EXPECT_EQ(fused.persistent(i), wantPersistent[i]);
    EXPECT_EQ(fused.keys(i), marked.keys(i));
    EXPECT_EQ(fused.lambda(i), marked.lambda(i));
    EXPECT_EQ(rows(i), wantRow[i]);
  }
}
