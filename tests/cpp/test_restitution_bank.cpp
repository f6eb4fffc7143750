// Poisson restitution: the bank arithmetic of one row (peak decay and raise,
// the separation already present, released impulse, clamping, default and
// per-contact restitution, a moving wall), the periodic duplicate, the orphan
// decay, the scatter of vanished pairs' banks by mass share, and the bank
// statistics.
#include "dem/velocity/OrphanBudgets.hpp"
#include "dem/velocity/RestBankStats.hpp"
#include "dem/velocity/RestitutionBank.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"
#include "tests/cpp/VelocitySupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace gralon::dem;
using gralon::test::Bodies;
using gralon::test::ContactSet;
using gralon::test::makeContact;
using gralon::test::makeView;
using gralon::test::reduceToManifolds;

namespace {

struct BankRow {
  Vf vn0, lambda, rel, bank, peak;
  explicit BankRow(int n)
      : vn0("vn0", n), lambda("lambdaAcc", n), rel("restRel", n), bank("restBank", n), peak("restVPeak", n) {}
};

void updateBank(const Bodies& b, const ContactSet& s, BankRow& r, float restitution, float floor) {
  updateRestitutionBankKokkos(s.manifolds, s.nManifolds, b.invMass, b.invInertia, b.quat, b.vel, b.angVel, b.map, 0.f,
                              restitution, floor, r.vn0, r.lambda, r.rel, r.bank, r.peak, true);
}

// One point of a unit-mass sphere on a plane: |n| = 1 and K = 1, so the
// separation impulse q equals the separation speed.
TEST(RestitutionBank, BankArithmeticOfOneRow) {
  struct Case {
    const char* what;
    float vz;      // sphere's vertical velocity (up separates)
    float wallVz;  // the boundary's vertical velocity
    float lambda, rel, bank, peak, vn0, floor;
    float contactRest, defaultRest;
    float wantBank, wantPeak;
  };
  const float decayed = 0.99609375f;
  const std::vector<Case> cases = {
      {"separating at 0.5: q 0.5, X 1.5", 0.5f, 0.f, 2.f, 0.f, 0.f, 1.f, 0.f, 0.5f, 0.5f, 0.9f, 0.25f, decayed},
      {"no separation yet: X 2", 0.f, 0.f, 2.f, 0.f, 0.f, 1.f, 0.f, 0.5f, 0.5f, 0.9f, 1.f, decayed},
      {"separating from a rising wall", 1.5f, 1.f, 2.f, 0.f, 0.f, 1.f, 0.f, 0.5f, 0.5f, 0.9f, 0.25f, decayed},
      {"default restitution", 0.f, 0.f, 2.f, 0.f, 0.f, 1.f, 0.f, 0.5f, -1.f, 0.8f, 1.6f, decayed},
      {"peak decayed to the floor clears", 0.f, 0.f, 2.f, 0.f, 3.f, 1.f, 0.f, 0.997f, 0.5f, 0.9f, 0.f, 0.f},
      {"approach raises the peak", 0.f, 0.f, 2.f, 0.f, 0.f, 1.f, 2.f, 0.5f, 0.5f, 0.9f, 1.f, 2.f},
      {"no peak, no bank", 0.f, 0.f, 2.f, 0.f, 3.f, 0.f, 0.f, 0.f, 0.5f, 0.9f, 0.f, 0.f},
      {"negative lambda and release count as 0", 0.f, 0.f, -1.f, -2.f, 0.7f, 1.f, 0.f, 0.5f, 0.5f, 0.9f, 0.7f, decayed},
      {"release beyond the bank stores 0", 0.f, 0.f, 2.f, 3.f, 0.5f, 1.f, 0.f, 0.5f, 0.5f, 0.9f, 0.f, decayed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bodies b(1);
    b.setVel(0, {0.f, 0.f, c.vz});
    const ContactSet s = reduceToManifolds({makeContact(0, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -1.f}, {0.f, 0.f, -1.f}, 0.f,
                                                        c.contactRest, -1.f, {0.f, 0.f, c.wallVz})});
    BankRow r(1);
    r.vn0(0) = c.vn0;
    r.lambda(0) = c.lambda;
    r.rel(0) = c.rel;
    r.bank(0) = c.bank;
    r.peak(0) = c.peak;
    updateBank(b, s, r, c.defaultRest, c.floor);
    EXPECT_NEAR(r.bank(0), c.wantBank, 1e-6f);
    EXPECT_FLOAT_EQ(r.peak(0), c.wantPeak);
  }
}

// A pair seen twice across a periodic face: only the manifold whose first end
// maps to the smaller real body is updated; rows without points are skipped.
TEST(RestitutionBank, PeriodicDuplicateAndEmptyRowsKeepTheirValues) {
  Bodies b(4);
  // Slots 2 and 3 are ghost images of bodies 1 and 0.
  b.map(2) = 1;
  b.map(3) = 0;
  const ContactSet s =
      reduceToManifolds({makeContact(0, 2, {-1.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, {-1.f, 0.f, 0.f}, 0.f, 0.5f),
                         makeContact(1, 3, {-1.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, {-1.f, 0.f, 0.f}, 0.f, 0.5f)});
  ASSERT_EQ(s.nManifolds, 2);
  BankRow r(3);
  for (int m = 0; m < 3; ++m) {
    r.lambda(m) = 2.f;
    r.peak(m) = 1.f;
    r.bank(m) = 0.125f;
  }
  View<ManifoldC*> withEmpty("manifolds", 3);
  for (int m = 0; m < 2; ++m) withEmpty(m) = s.manifolds(m);
  withEmpty(2) = gralon::test::manifold(0, 1, 0);
  updateRestitutionBankKokkos(withEmpty, 3, b.invMass, b.invInertia, b.quat, b.vel, b.angVel, b.map, 0.f, 0.5f, 0.5f,
                              r.vn0, r.lambda, r.rel, r.bank, r.peak, true);
  // Manifold 0 joins slots 0 and 2 (bodies 0 and 1): updated. Manifold 1 joins
  // slots 1 and 3 (bodies 1 and 0): the duplicate.
  EXPECT_GT(r.bank(0), 0.125f);
  EXPECT_EQ(r.bank(1), 0.125f);
  EXPECT_EQ(r.peak(1), 1.f);
  EXPECT_EQ(r.bank(2), 0.125f);
  EXPECT_EQ(r.peak(2), 1.f);
}

TEST(OrphanBudgets, DecayFadesBudgetAndPeakOrClearsBoth) {
  struct Case {
    float budget, peak, floor, wantBudget, wantPeak;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {2.f, 1.f, 0.5f, 1.96875f, 0.984375f},
      {2.f, 1.f, 0.99f, 0.f, 0.f},
      {0.f, 1.f, 0.5f, 0.f, 0.f},  // an empty budget clears its peak
      {-1.f, 1.f, 0.5f, 0.f, 0.f},
      {2.f, nan, 0.5f, 0.f, 0.f},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Vf budget = makeView<float>({cases[i].budget, 2.f});
    Vf peak = makeView<float>({cases[i].peak, 1.f});
    decayBodyOrphanKokkos(budget, peak, 1, cases[i].floor);
    EXPECT_FLOAT_EQ(budget(0), cases[i].wantBudget) << "case " << i;
    EXPECT_FLOAT_EQ(peak(0), cases[i].wantPeak) << "case " << i;
    EXPECT_EQ(budget(1), 2.f) << "bodies past n are not touched";
  }
}

std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; }

TEST(OrphanBudgets, ScatterSharesAVanishedPairsBankByMass) {
  struct Case {
    const char* what;
    std::uint64_t key;
    float bank;
    std::uint8_t matched;
    float invMass0, invMass1;
    std::vector<float> want;  // budgets of bodies 0 to 3, starting from 0.5 at body 0
  };
  const std::vector<Case> cases = {
      {"inverse masses 1 and 3", key(0, 1), 4.f, 0, 1.f, 3.f, {3.5f, 1.f, 0.f, 0.f}},
      {"B fixed", key(0, 1), 4.f, 0, 1.f, 0.f, {0.5f, 4.f, 0.f, 0.f}},
      {"A fixed", key(0, 1), 4.f, 0, 0.f, 1.f, {4.5f, 0.f, 0.f, 0.f}},
      {"both fixed", key(0, 1), 4.f, 0, 0.f, 0.f, {4.5f, 0.f, 0.f, 0.f}},
      {"negative inverse mass weighs as fixed", key(0, 1), 4.f, 0, -1.f, 1.f, {4.5f, 0.f, 0.f, 0.f}},
      {"boundary key", key(2, 0xFFFFFFFFu), 4.f, 0, 1.f, 1.f, {0.5f, 0.f, 4.f, 0.f}},
      {"matched pair", key(0, 1), 4.f, 1, 1.f, 1.f, {0.5f, 0.f, 0.f, 0.f}},
      {"empty bank", key(0, 1), 0.f, 0, 1.f, 1.f, {0.5f, 0.f, 0.f, 0.f}},
      {"no key", ~std::uint64_t(0), 4.f, 0, 1.f, 1.f, {0.5f, 0.f, 0.f, 0.f}},
      {"body beyond the rows", key(3, 9), 4.f, 0, 1.f, 1.f, {0.5f, 0.f, 0.f, 2.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vf invMass = makeView<float>({c.invMass0, c.invMass1, 1.f, 1.f});
    Vf budget = makeView<float>({0.5f, 0.f, 0.f, 0.f});
    Vf peak = makeView<float>({5.f, 0.f, 0.f, 0.f});
    scatterOrphanBanksKokkos(makeView<std::uint64_t>({c.key}), makeView<float>({c.bank}), makeView<float>({2.f}),
                             makeView<std::uint8_t>({c.matched}), 1, invMass, budget, peak);
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(budget(i), c.want[i]) << "body " << i;
      // A receiver's peak is the larger of its own and the pair's.
      const float wantPeak = i == 0 ? 5.f : (c.want[i] > 0.f ? 2.f : 0.f);
      EXPECT_EQ(peak(i), wantPeak) << "body " << i;
    }
  }
}

// Many vanished pairs of one hub body scatter at once: every share arrives.
TEST(OrphanBudgets, ScatterOfManyPairsOntoOneBodyLosesNothing) {
  const int n = 20000;
  std::vector<std::uint64_t> keys(n);
  std::vector<float> banks(n, 1.f), peaks(n);
  for (int k = 0; k < n; ++k) {
    keys[k] = key(0, static_cast<std::uint32_t>(k + 1));
    peaks[k] = static_cast<float>(k % 97);
  }
  Vf invMass("invMass", n + 1);
  Kokkos::deep_copy(invMass, 1.f);
  Vf budget("bodyOrphan", n + 1), peak("bodyOrphanVPeak", n + 1);
  scatterOrphanBanksKokkos(makeView(keys), makeView(banks), makeView(peaks), Vu8("prevMatched", n), n, invMass, budget,
                           peak);
  EXPECT_FLOAT_EQ(budget(0), 0.5f * n);
  EXPECT_EQ(peak(0), 96.f);
  EXPECT_EQ(budget(n), 0.5f);
}

TEST(RestBankStats, SumMaximumAndCountOfPositiveEntries) {
  const RestBankStats small = restBankStatsKokkos(makeView<float>({0.5f, -1.f, 0.f, 2.f, 0.25f, 9.f}), 5);
  EXPECT_DOUBLE_EQ(small.sum, 1.75);
  EXPECT_EQ(small.max, 2.f);
  EXPECT_EQ(small.count, 3);

  const RestBankStats negative = restBankStatsKokkos(makeView<float>({-3.f, -1.f}), 2);
  EXPECT_EQ(negative.max, -1.f);
  EXPECT_EQ(negative.count, 0);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.f, 3.f);
  std::vector<float> values(100000);
  double sum = 0.0;
  float max = -1e30f;
  int count = 0;
  for (float& v : values) {
    v = u(rng);
    sum += v;
    max = std::max(max, v);
    count += v > 0.f;
  }
  const RestBankStats big = restBankStatsKokkos(makeView(values), static_cast<int>(values.size()));
  EXPECT_NEAR(big.sum, sum, 1e-6 * std::abs(sum));
  EXPECT_EQ(big.max, max);
  EXPECT_EQ(big.count, count);
}

}  // namespace
