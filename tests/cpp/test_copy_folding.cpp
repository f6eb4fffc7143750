/*
 * Checks how the several slots of one body are brought back to a single value. A group lists the
 * body's slot first, then its copies, each with an active flag and a shift. Seeds record the
 * common starting state, the slots may then drift apart, and a fold sets them all to the seed plus
 * the mean change of the active ones, raising a residual to the largest disagreement. Reseeding
 * spreads the body's row to its copies without touching the seeds, and unfolding sums scalar
 * shares back into the body.
 */
#include "dem/copies/CopyFolding.hpp"
#include "dem/copies/CopySeeding.hpp"

#include "tests/cpp/CopyGroupFixture.hpp"
#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::GroupEntry;
using gralon::test::handGroups;
using gralon::test::makeView;

namespace {

View<float> residualHolding(float value) {
  View<float> r("residual");
  r() = value;
  return r;
}

// The const reference protects the view handles, not their data, so the seeds can still be written
// through it.
void setSeed(const PhaseCopies& pc, int g, std::array<float, 3> x, std::array<float, 3> w = {0.f, 0.f, 0.f}) {
  for (int c = 0; c < 3; ++c) pc.seedx(g, c) = x[c], pc.seedw(g, c) = w[c];
}

}  // namespace

TEST(CopyFolding, ActiveCopiesFoldToSeedPlusMeanChange) {
  // Body 0 with copies 4, 5 (inactive) and 6; seed (1, 0, 0).
  const PhaseCopies pc = handGroups({{{0}, {4}, {5, false}, {6}}});
  setSeed(pc, 0, {1.f, 0.f, 0.f}, {0.f, 2.f, 0.f});
  struct Case {
    float before;  // residual held before the fold; NaN: no residual view
    float after;
  };
  for (const Case& c : {Case{NAN, NAN}, Case{0.f, 0.26667f}, Case{0.5f, 0.5f}}) {
    V3 x("x", 7), w("w", 7);
    x(0, 0) = 1.3f, x(4, 0) = 1.0f, x(5, 0) = 100.f, x(6, 0) = 0.8f;
    w(0, 1) = 2.3f, w(4, 1) = 2.0f, w(5, 1) = -50.f, w(6, 1) = 1.9f;
    const View<float> residual = std::isnan(c.before) ? View<float>() : residualHolding(c.before);
    foldCopiesKokkos(CpExec{}, pc, x, w, {}, {}, residual);

    for (int s : {0, 4, 5, 6}) {
      gralon::test::expectNear3(&x(s, 0), {1.0 + 0.1 / 3, 0, 0}, 1e-6, "x slot " + std::to_string(s));
      gralon::test::expectNear3(&w(s, 0), {0, 2.0 + 0.2 / 3, 0}, 1e-6, "w slot " + std::to_string(s));
    }
    EXPECT_EQ(x(1, 0), 0.f) << "slots outside the group stay";
    if (residual.data()) {
      EXPECT_NEAR(residual(), c.after, 1e-5) << "held " << c.before;
    }
    EXPECT_EQ(pc.seedx(0, 0), 1.f) << "seeds stay";
  }
}

// Adding a shift rounds in float, so subtracting it again need not return the seed exactly; the
// fold must still leave such slots bit for bit unchanged. The held -1 would become 0 if a zero
// residual were merged in by a plain maximum.
TEST(CopyFolding, SlotsAtTheSeedChangeNothing) {
  const PhaseCopies pc = handGroups({{{1}, {3, true, {4.f, 0.f, -2.f}}}});
  setSeed(pc, 0, {0.1f, 0.2f, 0.3f});
  V3 x("x", 4);
  // gshift is indexed by group entry, not by slot: entry 1 belongs to slot 3.
  for (int c = 0; c < 3; ++c) x(1, c) = pc.seedx(0, c), x(3, c) = pc.gshift(1, c) + pc.seedx(0, c);
  const float x3 = x(3, 2);
  const View<float> residual = residualHolding(-1.f);
  foldCopiesKokkos(CpExec{}, pc, x, {}, {}, {}, residual);
  EXPECT_EQ(x(3, 2), x3);
  EXPECT_EQ(x(1, 0), 0.1f);
  EXPECT_EQ(residual(), -1.f) << "a zero residual is not written";
}

// Without the shift the changes are 0.2 and 0.4, a mean of 0.3, and the shift is put back when
// slot 7 is written. Averaging the raw values would give 5.3.
TEST(CopyFolding, ShiftedSlotsAreMeasuredWithoutTheirShift) {
  // Image 7 of body 2 sits 10 away along x; seed at the origin.
  const PhaseCopies pc = handGroups({{{2}, {7, true, {10.f, 0.f, 0.f}}}});
  setSeed(pc, 0, {0.f, 0.f, 0.f});
  V3 x("x", 8);
  x(2, 0) = 0.2f;
  x(7, 0) = 10.4f;
  const View<float> residual = residualHolding(0.f);
  foldCopiesKokkos(CpExec{}, pc, x, {}, {}, {}, residual);
  EXPECT_NEAR(x(2, 0), 0.3f, 1e-6);
  EXPECT_NEAR(x(7, 0), 10.3f, 1e-5);
  EXPECT_NEAR(residual(), 0.1f, 1e-5);
}

// In the second case all active b values are negative and the result is 0, so the peak has a floor
// of zero. The inactive slot's 7 and 9 are ignored and then overwritten.
TEST(CopyFolding, SharesAverageAndPeaksTakeTheLargest) {
  // Three active copies and an inactive one whose values must not count.
  const PhaseCopies pc = handGroups({{{0}, {1}, {2}, {3, false}}});
  struct Case {
    std::vector<float> a, b;
    float wantA, wantB;
  };
  for (const Case& c : {Case{{0.5f, 0.25f, 0.25f, 7.f}, {2.f, -1.f, 0.5f, 9.f}, 1.f / 3.f, 2.f},
                        Case{{0.f, 0.f, 0.3f, 0.f}, {-1.f, -2.f, -3.f, 9.f}, 0.1f, 0.f}}) {
    Vf a = makeView(c.a), b = makeView(c.b);
    foldCopiesKokkos(CpExec{}, pc, V3("x", 4), {}, a, b, {});
    for (int s = 0; s < 4; ++s) {
      EXPECT_NEAR(a(s), c.wantA, 1e-7) << "a slot " << s;
      EXPECT_EQ(b(s), c.wantB) << "b slot " << s;
    }
  }
}

// The shuffled order hides the largest d_g, 1e-4 * 20000 = 2, in an arbitrary group. Its copies
// sit at 0, 0 and 6, so the consensus is 2 and the residual 4, which a parallel maximum must find
// wherever it lies.
TEST(CopyFolding, ResidualIsTheLargestOverManyGroups) {
  // Group g: seed 0 and three copies at 0, 0 and 3 d_g, so the consensus is
  // d_g and the farthest copy lies 2 d_g from it.
  const int groups = 20000;
  std::vector<std::vector<GroupEntry>> list;
  for (int g = 0; g < groups; ++g) list.push_back({{3 * g}, {3 * g + 1}, {3 * g + 2}});
  const PhaseCopies pc = handGroups(list);
  std::vector<int> order(groups);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  V3 x("x", 3 * groups);
  for (int g = 0; g < groups; ++g) x(3 * g + 2, 1) = 3.f * 1e-4f * static_cast<float>(order[g]);
  const View<float> residual = residualHolding(0.f);
  foldCopiesKokkos(CpExec{}, pc, x, {}, {}, {}, residual);
  EXPECT_NEAR(residual(), 2e-4 * groups, 1e-4);
  const int top = static_cast<int>(std::max_element(order.begin(), order.end()) - order.begin());
  EXPECT_NEAR(x(3 * top, 1), 1e-4 * groups, 1e-5);
}

// The active copies keep their shares after the sum, so a second call on the same budget would add
// them to the body again: 1 would become 1.667.
TEST(CopyFolding, UnfoldSumsTheActiveBudgetsIntoTheBody) {
  const PhaseCopies pc = handGroups({{{0}, {4}, {5}, {6, false}}, {{1}, {7}}});
  Vf budget = makeView<float>({1.f / 3, 0.5f, 9.f, 9.f, 1.f / 3, 1.f / 3, 5.f, 0.25f});
  unfoldOrphanKokkos(pc, budget);
  EXPECT_NEAR(budget(0), 1.0f, 1e-6);
  EXPECT_EQ(budget(4), 1.f / 3);
  EXPECT_EQ(budget(5), 1.f / 3);
  EXPECT_EQ(budget(6), 5.f) << "an inactive slot is neither added nor changed";
  EXPECT_EQ(budget(1), 0.75f);
  EXPECT_EQ(budget(2), 9.f);
  unfoldOrphanKokkos(pc, Vf());  // an empty budget is nothing to do
}

// After reseeding, each slot differs from its seed by the same 1.5, so the fold returns 1 + 1.5 =
// 2.5 and keeps the coarse correction. If the copies had stayed at their old values, averaging
// would shrink that correction to a third.
TEST(CopyFolding, SeedFoldReseedRoundTrip) {
  // Body 1 with a shifted image 3 and a copy 4: seed, let the body's row move
  // as a coarse correction would, reseed, and fold with no sweep between.
  const PhaseCopies pc = handGroups({{{1}, {3, true, {0.f, 8.f, 0.f}}, {4}}});
  V3 x("x", 5), w("w", 5);
  for (int c = 0; c < 3; ++c) x(1, c) = 1.f, w(1, c) = -1.f;
  markCopySeedsKokkos(pc, x, w, {}, {}, false);
  EXPECT_EQ(x(3, 1), 9.f);

  for (int c = 0; c < 3; ++c) x(1, c) = 2.5f, w(1, c) = 0.5f;
  reseedCopiesKokkos(CpExec{}, pc, x, w);
  EXPECT_EQ(x(3, 1), 10.5f);
  EXPECT_EQ(x(4, 0), 2.5f);
  EXPECT_EQ(w(3, 2), 0.5f);
  EXPECT_EQ(pc.seedx(0, 0), 1.f) << "reseeding keeps the seeds";

  foldCopiesKokkos(CpExec{}, pc, x, w, {}, {}, {});
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(x(1, c), 2.5f);
    EXPECT_EQ(x(3, c), c == 1 ? 10.5f : 2.5f);
    EXPECT_EQ(w(4, c), 0.5f);
  }
}

// The group arrays are still filled here; the zero count alone must stop the work.
TEST(CopyFolding, GrouplessPhasesAreLeftAlone) {
  PhaseCopies pc = handGroups({{{0}, {1}}});
  pc.numGroups = 0;
  V3 x("x", 2), w("w", 2);
  x(1, 0) = 5.f, w(1, 0) = 6.f;
  Vf a = makeView<float>({1.f, 2.f});
  const View<float> residual = residualHolding(0.f);
  foldCopiesKokkos(CpExec{}, pc, x, w, a, a, residual);
  reseedCopiesKokkos(CpExec{}, pc, x, w);
  unfoldOrphanKokkos(pc, a);
  // Nothing is read either: views of no rows are fine.
  foldCopiesKokkos(CpExec{}, pc, V3(), V3(), Vf(), Vf(), View<float>());
  reseedCopiesKokkos(CpExec{}, pc, V3(), V3());
  EXPECT_EQ(x(1, 0), 5.f);
  EXPECT_EQ(w(1, 0), 6.f);
  EXPECT_EQ(a(0), 1.f);
  EXPECT_EQ(a(1), 2.f);
  EXPECT_EQ(residual(), 0.f);
}

// The highest slot is 9, so a view needs 10 rows. An empty w means "not given" to the fold but is
// an error for reseeding, and passing a without b is refused.
TEST(CopyFolding, ViewsShorterThanTheGroupsAreRefusedBeforeLaunch) {
  const PhaseCopies pc = handGroups({{{0}, {9}}});
  const V3 full("x", 10), shortRows("x", 9);
  const Vf scalar("a", 10);
  struct Case {
    std::string prefix;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"foldCopiesKokkos: x has 9 rows", [&] { foldCopiesKokkos(CpExec{}, pc, shortRows, {}, {}, {}, {}); }},
      {"foldCopiesKokkos: w has 9 rows", [&] { foldCopiesKokkos(CpExec{}, pc, full, shortRows, {}, {}, {}); }},
      {"foldCopiesKokkos: b has 0 rows", [&] { foldCopiesKokkos(CpExec{}, pc, full, {}, scalar, {}, {}); }},
      {"reseedCopiesKokkos: w has 0 rows", [&] { reseedCopiesKokkos(CpExec{}, pc, full, {}); }},
      {"unfoldOrphanKokkos: budget has 4 rows", [&] { unfoldOrphanKokkos(pc, Vf("b", 4)); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error: " << c.prefix;
    } catch (const std::runtime_error& e) {
      // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("fewer than the 10"), std::string::npos) << e.what();
    }
  }
}

// The step holds references to the flag and views, so later assignments to active, a and b take
// effect, and those objects must outlive it. The angular copies end up 2 from their consensus, yet
// maxConsensus is 1, taken from the linear velocities.
TEST(CopyFolding, FoldStepFollowsTheSubstepFlagAndState) {
  Particles P;
  P.velPred = V3("velPred", 3);
  P.angVelPred = V3("angVelPred", 3);
  P.maxConsensus = View<float>("maxConsensus");
  const PhaseCopies pc = handGroups({{{0}, {2}}});
  setSeed(pc, 0, {0.f, 0.f, 0.f}, {0.f, 0.f, 0.f});
  P.velPred(0, 2) = 1.f;
  P.velPred(2, 2) = 3.f;
  P.angVelPred(2, 0) = 4.f;
  bool active = false;
  const CpExec exec{};
  Vf a, b;
  const FoldCopiesIfActive foldCopiesIfActive{active, exec, pc, P, a, b};

  foldCopiesIfActive();
  EXPECT_EQ(P.velPred(0, 2), 1.f) << "inactive copies: no fold";

  // The step sees the flag and the state's views as they are when it runs.
  active = true;
  a = makeView<float>({0.2f, 9.f, 0.4f});
  b = makeView<float>({1.f, 9.f, 2.f});
  foldCopiesIfActive();
  EXPECT_EQ(P.velPred(0, 2), 2.f);
  EXPECT_EQ(P.velPred(2, 2), 2.f);
  EXPECT_EQ(P.angVelPred(0, 0), 2.f);
  EXPECT_NEAR(a(0), 0.3f, 1e-7);
  EXPECT_EQ(b(2), 2.f);
  // Measured on velPred alone: each copy lies 1 from the consensus.
  EXPECT_NEAR(P.maxConsensus(), 1.f, 1e-6);
}
