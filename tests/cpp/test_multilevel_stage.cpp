#include "dem/multilevel/MultilevelStabilization.hpp"

#include "tests/cpp/CopyGroupFixture.hpp"
#include "tests/cpp/MultilevelFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::MlScene;

namespace {

constexpr float kFloor = 2.f * 1e-3f * 9.81f;  // 2 dt |g|

// Two bodies stacked on a floor, both falling at g dt; room for one copy slot.
MlScene restingPair() {
  MlScene s(2, 3);
  s.floor(0);
  s.stack(0, 1);
  s.place(1, 0.f, 1.f, 0.f);
  for (int b = 0; b < 2; ++b) s.p.velPred(b, 1) = -kFloor / 2.f;
  return s;
}

MultilevelStageInputs stageOf(const MlScene& s) {
  MultilevelStageInputs in;
  in.nManifolds = s.nManifolds;
  in.nOwned = s.nBodies;
  in.gravityDir = {0.f, -1.f, 0.f};
  in.restingFloor = kFloor;
  return in;
}

// The fold step of a substep without velocity copies.
struct NoCopies {
  bool active = false;
  CpExec exec{};
  PhaseCopies copies{};
  Vf none;
  FoldCopiesIfActive fold(Particles& state) const { return {active, exec, copies, state, none, none}; }
};

}  // namespace

TEST(MultilevelStage, NoVelocityIterationsBuildsButNeverCycles) {
  MlScene s = restingPair();
  s.p.velIterations = 0;
  // As after allocation: the stage creates the node views itself.
  s.p.mlOriginG = s.p.mlComOffG = s.p.mlAngG = s.p.mlAngG0 = V3();
  s.p.mlInvIG = View<float* [6]>();
  s.p.mlAccD = View<double* [7]>();
  int sweeps = 0;
  NoCopies nc;
  runMultilevelStabilization(s.p, stageOf(s), [&] { ++sweeps; }, nc.fold(s.p));
  EXPECT_EQ(sweeps, 0);
  for (int b = 0; b < 2; ++b) EXPECT_EQ(s.p.velPred(b, 1), -kFloor / 2.f);
  EXPECT_EQ(s.p.lastHierarchyLevels, 1);
  EXPECT_EQ(s.p.lastHierarchyManifolds, 2);
  EXPECT_EQ(s.p.lastHierarchyBodies, 2);
  EXPECT_EQ(s.p.lastHierarchyNodeCount, std::vector<int>{1});
  EXPECT_EQ(s.p.lastHierarchyParentOffset, std::vector<int>{0});
  EXPECT_EQ(s.p.mlBucketPerm.extent(0), 2u) << "grown to levels x manifolds";
  EXPECT_EQ(s.p.mlAccD.extent(0), 2u + 1u + 64u) << "n + n/2 + 64 rows for n = 2 bodies";
  for (const std::size_t rows : {s.p.mlOriginG.extent(0), s.p.mlComOffG.extent(0), s.p.mlAngG.extent(0),
                                 s.p.mlAngG0.extent(0), s.p.mlInvIG.extent(0)})
    EXPECT_EQ(rows, s.p.mlInvMassG.extent(0));
  EXPECT_EQ(s.p.mlInvIG.label(), "mlInvIG");
  EXPECT_EQ(s.p.mlAccD.label(), "gralon::dem::mlAccD");
}

TEST(MultilevelStage, WithoutLevelsEachCycleIsAFineSweepUntilConverged) {
  struct Case {
    const char* what;
    std::vector<float> residuals;  // maxApproachQS raised by successive fine sweeps (the last repeats)
    int velIterations;
    int sweeps;
  };
  for (const Case& c : {Case{"stops at the floor itself", {5.f, 1.f, kFloor}, 10, 3},
                        Case{"stops below the floor", {5.f, 0.f}, 10, 2},
                        Case{"never converges", {1.f}, 3, 6},
                        Case{"NaN never stops the loop", {NAN}, 2, 4}}) {
    MlScene s(2);
    s.floor(0);  // boundary manifolds are never matched: no level
    s.p.velIterations = c.velIterations;
    s.p.maxApproachQS() = 99.f;
    int sweeps = 0;
    bool resetBeforeEach = true;
    NoCopies nc;
    runMultilevelStabilization(
        s.p, stageOf(s),
        [&] {
          resetBeforeEach = resetBeforeEach && s.p.maxApproachQS() == 0.f;
          const float r = c.residuals[std::min<std::size_t>(sweeps, c.residuals.size() - 1)];
          s.p.maxApproachQS() = std::max(s.p.maxApproachQS(), r);
          if (std::isnan(r)) s.p.maxApproachQS() = r;
          ++sweeps;
        },
        nc.fold(s.p));
    EXPECT_EQ(s.p.lastHierarchyLevels, 0) << c.what;
    EXPECT_EQ(sweeps, c.sweeps) << c.what;
    EXPECT_TRUE(resetBeforeEach) << c.what << ": every cycle starts from a zero residual";
  }
}

TEST(MultilevelStage, WithoutLevelsEachCycleStillFoldsTheCopies) {
  // No level (the only manifold is a floor), body 0 split over slots 0 and 2.
  // Each fine sweep moves the copy one unit; each fold brings both slots to
  // the seed (0) plus the mean change, half a unit further per cycle, and its
  // consensus residual of half a unit keeps the loop to its limit.
  MlScene s(2, 3);
  s.floor(0);
  s.p.velIterations = 2;
  const bool active = true;
  const CpExec exec{};
  const PhaseCopies copies = gralon::test::handGroups({{{0}, {2}}});
  const Vf none;
  const FoldCopiesIfActive fold{active, exec, copies, s.p, none, none};
  int sweeps = 0;
  runMultilevelStabilization(
      s.p, stageOf(s),
      [&] {
        s.p.velPred(2, 0) += 1.f;
        ++sweeps;
      },
      fold);
  EXPECT_EQ(s.p.lastHierarchyLevels, 0);
  EXPECT_EQ(sweeps, 4);
  EXPECT_EQ(s.p.velPred(0, 0), 2.f);
  EXPECT_EQ(s.p.velPred(2, 0), 2.f);
  EXPECT_EQ(s.p.maxConsensus(), 0.f) << "the loop reads and clears it";
}

TEST(MultilevelStage, CopiesFollowTheirBodyAfterEveryCycle) {
  // Body 0 is split over slots 0 and 2. The fine sweep pushes the copy away
  // from its body each time; the fold's consensus residual then keeps the loop
  // going to its limit, and every cycle ends with the copy reseeded.
  MlScene s = restingPair();
  s.p.velIterations = 2;
  s.p.splitSlot = Vu8("gralon::dem::splitSlot", 3);
  s.p.splitSlot(0) = s.p.splitSlot(2) = 1;
  s.p.splitStats.ml_hub_aggregated = 0;
  const bool active = true;
  const CpExec exec{};
  const PhaseCopies copies = gralon::test::handGroups({{{0}, {2}}});
  const Vf none;
  const FoldCopiesIfActive fold{active, exec, copies, s.p, none, none};
  int sweeps = 0;
  bool copyFollowed = true;
  runMultilevelStabilization(
      s.p, stageOf(s),
      [&] {
        if (sweeps > 0)
          for (int k = 0; k < 3; ++k)
            copyFollowed = copyFollowed && s.p.velPred(2, k) == s.p.velPred(0, k) &&
                           s.p.angVelPred(2, k) == s.p.angVelPred(0, k);
        s.p.velPred(2, 0) += 1.f;
        ++sweeps;
      },
      fold);
  EXPECT_EQ(sweeps, 4) << "the consensus residual never falls to the floor";
  EXPECT_TRUE(copyFollowed);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.p.velPred(2, k), s.p.velPred(0, k)) << "axis " << k;
  EXPECT_EQ(s.p.maxConsensus(), 0.f) << "the loop reads and clears it";
  EXPECT_EQ(s.p.splitStats.ml_hub_aggregated, 1) << "body 0 is split and shares its aggregate";
}

TEST(MultilevelStage, RestingPairIsStoppedInTheFirstCycle) {
  // No fine rows at all: the coarse floor row alone stops the pair falling at
  // three times the floor, and the second cycle finds nothing left to change.
  MlScene s = restingPair();
  for (int b = 0; b < 2; ++b) s.p.velPred(b, 1) = -3.f * kFloor;
  s.p.velIterations = 10;
  int sweeps = 0;
  NoCopies nc;
  runMultilevelStabilization(s.p, stageOf(s), [&] { ++sweeps; }, nc.fold(s.p));
  EXPECT_EQ(sweeps, 2);
  for (int b = 0; b < 2; ++b) EXPECT_NEAR(s.p.velPred(b, 1), 0.f, 1e-7) << "body " << b;
  EXPECT_NEAR(s.p.lambdaAcc(0), 6.f * kFloor, 1e-6);
}
