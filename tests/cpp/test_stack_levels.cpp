// Grounded levels and the side flags of the one-sided stabilisation: stacks on
// floors and walls, decay of lost support, the level-1 cut-off, periodic
// images, and the hold rules case by case.
#include "dem/coloring/HeightLevels.hpp"
#include "dem/velocity/GroundedLevels.hpp"
#include "dem/velocity/SideFlags.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::makeView;
using gralon::test::manifold;

const F3 kDown{0.f, 0.f, -1.f};

V3 positions(const std::vector<std::array<float, 3>>& p) {
  V3 v("posPred", p.size());
  for (std::size_t i = 0; i < p.size(); ++i)
    for (int d = 0; d < 3; ++d) v(i, d) = p[i][d];
  return v;
}

std::vector<int> levelsOf(const Vu8& v, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(v(i));
  return out;
}

std::vector<int> identity(int n) {
  std::vector<int> m(n);
  for (int i = 0; i < n; ++i) m[i] = i;
  return m;
}

}  // namespace

TEST(GroundedLevels, StackOnFloorAndWall) {
  // 0 on the floor, 1 on 0, 2 on 1; 3 touches only a side wall; 4 sits beside
  // 0 (a horizontal contact); 5 floats with an old level; 6 is past nSlots.
  const auto pos = positions({{0, 0, 0.5f}, {0, 0, 1.5f}, {0.1f, 0, 2.5f}, {9, 0, 3}, {1, 0, 0.5f}, {5, 5, 5}, {0, 0, 0}});
  const std::vector<ManifoldC> list = {manifold(2, 1), manifold(1, 0),  manifold(0, -1),
                                       manifold(3, -1), manifold(0, 4), manifold(5, 2, 0)};
  const auto map = makeView(identity(7));
  Vu8 grounded("groundedLevel", 7);
  grounded(5) = 100;
  grounded(6) = 50;
  updateGroundedLevelsKokkos(makeView(list), 6, map, pos, kDown, grounded, 6, 8, 8);
  EXPECT_EQ(levelsOf(grounded, 7), (std::vector<int>{255, 254, 253, 255, 0, 92, 50}));

  Vi heights("heightLevel", 6);
  computeHeightLevelsKokkos(makeView(list), 6, map, pos, kDown, heights, 6);
  for (int i = 0; i < 6; ++i) std::printf("body %d: height %d, grounded %d\n", i, heights(i), grounded(i));
  EXPECT_EQ(heights(0), 0);
  EXPECT_EQ(heights(1), 1);
  EXPECT_EQ(heights(2), 2);
  EXPECT_EQ(heights(3), 0);
  EXPECT_EQ(heights(4), unreachedHeight);
}

TEST(GroundedLevels, LostSupportDecaysToZero) {
  // Body 0 was on the floor and lost it; body 1 still rests on body 0 and
  // follows it down one level behind, until level 1 no longer carries. One
  // sweep per update carries the single step.
  const auto pos = positions({{0, 0, 0.5f}, {0, 0, 1.5f}});
  const auto map = makeView(identity(2));
  const std::vector<ManifoldC> list = {manifold(1, 0)};
  Vu8 grounded("groundedLevel", 2);
  grounded(0) = 255;
  for (int update = 1; update <= 33; ++update) {
    updateGroundedLevelsKokkos(makeView(list), 1, map, pos, kDown, grounded, 2, 8, 1);
    const int want = std::max(255 - 8 * update, 0);
    ASSERT_EQ(grounded(0), want) << "update " << update;
    ASSERT_EQ(grounded(1), want > 1 ? want - 1 : 0) << "update " << update;
  }
  // No manifolds at all: levels only decay.
  grounded(0) = 20;
  updateGroundedLevelsKokkos(makeView(list), 0, map, pos, kDown, grounded, 2, 8, 8);
  EXPECT_EQ(grounded(0), 12);
}

TEST(GroundedLevels, LevelOneDoesNotCarryAndImagesCarryTheirBody) {
  // Lower body after the decay at 1 or 2 (from 9 or 10); upper body starts at 0.
  for (const auto& [start, upper] : {std::pair{9, 0}, std::pair{10, 1}}) {
    const auto pos = positions({{0, 0, 0.5f}, {0, 0, 1.5f}});
    Vu8 grounded("groundedLevel", 2);
    grounded(0) = static_cast<std::uint8_t>(start);
    updateGroundedLevelsKokkos(makeView(std::vector{manifold(1, 0)}), 1, makeView(identity(2)), pos, kDown, grounded,
                               2, 8, 8);
    EXPECT_EQ(grounded(1), upper) << "lower body starting at " << start;
  }
  // Body 2 rests on slot 3, the image of body 0 (on the floor); seen from
  // body 0's own position it would be side by side, so only the image's
  // position gives the order.
  const auto pos = positions({{0, 0, 0.5f}, {7, 7, 7}, {10, 0, 1.5f}, {10, 0, 0.5f}});
  const std::vector<ManifoldC> list = {manifold(0, -1), manifold(2, 3)};
  Vu8 grounded("groundedLevel", 4);
  updateGroundedLevelsKokkos(makeView(list), 2, makeView<int>({0, 1, 2, 0}), pos, kDown, grounded, 3, 8, 8);
  EXPECT_EQ(levelsOf(grounded, 3), (std::vector<int>{255, 0, 254}));
}

TEST(SideFlags, HoldsTheGroundedLowerBodyCaseByCase) {
  // Every case is its own pair of bodies: A at slot 2k, B at slot 2k + 1.
  const float limit = 0.1f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string what;
    std::array<float, 3> posA, posB;
    float velLowerZ = 0.f;  // vertical velocity of the lower body
    std::uint8_t groundLower = 200;
    std::uint8_t eligible = 1;
    float vn0 = 0.f;
    int count = 1;
    bool boundary = false;
    int flag;
  };
  const std::array<float, 3> up{0, 0, 1}, origin{0, 0, 0};
  const std::vector<Case> cases = {
      {"A above B, B grounded at rest", up, origin, 0.f, 200, 1, 0.f, 1, false, 1},
      {"the same pair swapped", origin, up, 0.f, 200, 1, 0.f, 1, false, 2},
      {"boundary manifold", up, origin, 0.f, 200, 1, 0.f, 1, true, 0},
      {"no closed contact", up, origin, 0.f, 200, 1, 0.f, 0, false, 0},
      {"not persistent", up, origin, 0.f, 200, 0, 0.f, 1, false, 0},
      {"|vn0| at the resting limit", up, origin, 0.f, 200, 1, -limit, 1, false, 1},
      {"|vn0| above the resting limit", up, origin, 0.f, 200, 1, 0.1001f, 1, false, 0},
      {"NaN vn0 is not above the limit", up, origin, 0.f, 200, 1, nan, 1, false, 1},
      {"side by side", {1, 0, 0.29f}, origin, 0.f, 200, 1, 0.f, 1, false, 0},
      {"just steep enough", {1, 0, 0.32f}, origin, 0.f, 200, 1, 0.f, 1, false, 1},
      {"coincident", origin, origin, 0.f, 200, 1, 0.f, 1, false, 0},
      {"lower body rising fast", up, origin, 0.11f, 200, 1, 0.f, 1, false, 0},
      {"lower body rising at the limit", up, origin, limit, 200, 1, 0.f, 1, false, 1},
      {"lower body falling", up, origin, -5.f, 200, 1, 0.f, 1, false, 1},
      {"lower body rising NaN", up, origin, nan, 200, 1, 0.f, 1, false, 0},
      {"lower body not grounded", up, origin, 0.f, 0, 1, 0.f, 1, false, 0},
      {"lower body at grounded level 1", up, origin, 0.f, 1, 1, 0.f, 1, false, 1},
  };
  const int n = static_cast<int>(cases.size());
  const int rows = n + 2;  // a spare row past n stays untouched
  std::vector<ManifoldC> list;
  V3 pos("posPred", 2 * n), vel("velPred", 2 * n);
  Vu8 grounded("groundedLevel", 2 * n), eligible("manifoldPersistent", rows), flags("sideFlags", rows);
  Vf vn0("vn0", rows);
  Kokkos::deep_copy(flags, 9);
  for (int k = 0; k < n; ++k) {
    const Case& c = cases[k];
    const int a = 2 * k, b = 2 * k + 1;
    for (int d = 0; d < 3; ++d) {
      pos(a, d) = c.posA[d];
      pos(b, d) = c.posB[d];
    }
    const int lower = c.posA[2] > c.posB[2] ? b : a;
    vel(lower, 2) = c.velLowerZ;
    grounded(lower) = c.groundLower;
    eligible(k) = c.eligible;
    vn0(k) = c.vn0;
    list.push_back(manifold(a, c.boundary ? -1 : b, c.count));
  }
  const auto map = makeView(identity(2 * n));
  computeSideFlagsKokkos(makeView(list), n, map, eligible, grounded, pos, vel, kDown, limit, flags, vn0, limit, true);
  for (int k = 0; k < n; ++k) EXPECT_EQ(flags(k), cases[k].flag) << cases[k].what;
  EXPECT_EQ(flags(n), 9);

  // No gravity direction: no pair has a vertical order.
  computeSideFlagsKokkos(makeView(list), n, map, eligible, grounded, pos, vel, F3{0.f, 0.f, 0.f}, limit, flags, vn0,
                         limit, true);
  for (int k = 0; k < n; ++k) EXPECT_EQ(flags(k), 0) << cases[k].what;

  // n = 0 writes nothing.
  Kokkos::deep_copy(flags, 9);
  computeSideFlagsKokkos(makeView(list), 0, map, eligible, grounded, pos, vel, kDown, limit, flags, vn0, limit, true);
  EXPECT_EQ(flags(0), 9);
}

TEST(SideFlags, OnlyTheTwinListingTheLowerSlotFirstIsHeld) {
  // Body 0 rests on body 1 across a periodic face: manifold 0 is (0, slot 3 =
  // image of 1), manifold 1 is (1, slot 2 = image of 0). Positions by raw slot,
  // velocities and levels by real body.
  const auto pos = positions({{0, 0, 0.5f}, {0, 0, 9.5f}, {0, 0, 10.5f}, {0, 0, -0.5f}});
  const std::vector<ManifoldC> list = {manifold(0, 3), manifold(1, 2)};
  V3 vel("velPred", 4);
  const auto grounded = makeView<std::uint8_t>({0, 255, 0, 0});
  const auto eligible = makeView<std::uint8_t>({1, 1});
  const auto vn0 = makeView<float>({0.f, 0.f});
  const auto map = makeView<int>({0, 1, 0, 1});
  Vu8 flags("sideFlags", 2);
  computeSideFlagsKokkos(makeView(list), 2, map, eligible, grounded, pos, vel, kDown, 0.1f, flags, vn0, 0.1f, true);
  EXPECT_EQ(flags(0), 1);  // B (the image of body 1) is the lower, grounded body
  EXPECT_EQ(flags(1), 0);  // slots 1 > 0: the twin
  computeSideFlagsKokkos(makeView(list), 2, map, eligible, grounded, pos, vel, kDown, 0.1f, flags, vn0, 0.1f, false);
  EXPECT_EQ(flags(1), 2);  // without the skip the twin holds A, body 1, itself
}

TEST(SideFlags, AHeldRowCarriesNoMoreThanARestingRateOfItsHeldBody) {
  // The rows' patches hold a turn (a couple, a twist, a centre of pressure)
  // that the held sweeps change. Rows 0, 1 and 3 hold a body lighter than
  // the one on it: their holds are put back. Rows 2, 4 and 5 keep the change.
  // Rows 0-3 and 5 are held; each gained load in the held sweeps. The summed
  // normal has length 2, so a normal multiplier of x is a physical impulse 2x.
  // Slot 0 is a heavy upper body (mass 100).
  // Row 0: held B (slot 1, mass 1) under slot 0 gained 10 N s of normal and
  //        4 N s of friction: both cut to 1 * limit = 0.5 N s.
  // Row 1: held A (slot 2, mass 4) gained 1 N s and 1 N s: below 4 * limit, kept.
  // Row 2: held B is immovable (slot 3): keeps everything.
  // Row 3: held B (slot 1) lost load in the held sweeps: a loss is kept.
  // Row 4: not held, left as the sweeps left it.
  // Row 5: held B (slot 1) under a body of its own mass (slot 4): keeps everything.
  const float limit = 0.5f;
  std::vector<ManifoldC> list;
  const int ends[6][2] = {{0, 1}, {2, 0}, {0, 3}, {0, 1}, {0, 1}, {4, 1}};
  for (const auto& e : ends) {
    ManifoldC m = manifold(e[0], e[1], 2);
    m.normalSum[2] = 2.f;
    list.push_back(m);
  }
  const auto manifolds = makeView(list);
  const auto map = makeView(identity(5));
  const auto invMass = makeView(std::vector<float>{0.01f, 1.f, 0.25f, 0.f, 1.f});
  Vu8 flags("sideFlags", 6);
  const std::uint8_t held[6] = {kSideHoldB, kSideHoldA, kSideHoldB, kSideHoldB, kSideNoHold, kSideHoldB};
  Vf lambda("lambdaAcc", 6), keptLambda("heldLambda", 6);
  V3 lambdaT("lambdaT", 6), keptLambdaT("heldLambdaT", 6);
  View<float* [kPatchHoldFloats]> keptHold("heldHold", 6);
  for (int m = 0; m < 6; ++m) {
    flags(m) = held[m];
    lambda(m) = 1.f;
    lambdaT(m, 0) = 1.f;
    manifolds(m).couple[1] = 0.3f;
    manifolds(m).twist = 0.2f;
    manifolds(m).pressureShift[0] = 0.1f;
  }
  keepHeldMultipliersKokkos(manifolds, flags, 6, map, invMass, limit, lambda, lambdaT, keptLambda, keptLambdaT,
                            keptHold, false);
  for (int m = 0; m < 6; ++m) {
    manifolds(m).couple[1] = -2.f;
    manifolds(m).twist = 1.f;
    manifolds(m).pressureShift[0] = -0.1f;
  }
  const float gainedNormal[6] = {5.f, 0.5f, 5.f, -0.5f, 5.f, 5.f};  // multipliers: twice these as impulses
  const float gainedFriction[6] = {4.f, 1.f, 4.f, 0.f, 4.f, 4.f};
  for (int m = 0; m < 6; ++m) {
    lambda(m) += gainedNormal[m];
    lambdaT(m, 1) = gainedFriction[m];
  }
  keepHeldMultipliersKokkos(manifolds, flags, 6, map, invMass, limit, lambda, lambdaT, keptLambda, keptLambdaT,
                            keptHold, true);
  const float wantNormal[6] = {1.25f, 1.5f, 6.f, 0.5f, 6.f, 6.f};
  const bool putBack[6] = {true, true, false, true, false, false};
  for (int m = 0; m < 6; ++m) {
    EXPECT_FLOAT_EQ(manifolds(m).couple[1], putBack[m] ? 0.3f : -2.f) << "row " << m;
    EXPECT_FLOAT_EQ(manifolds(m).twist, putBack[m] ? 0.2f : 1.f) << "row " << m;
    EXPECT_FLOAT_EQ(manifolds(m).pressureShift[0], putBack[m] ? 0.1f : -0.1f) << "row " << m;
  }
  const float wantFriction[6] = {0.5f, 1.f, 4.f, 0.f, 4.f, 4.f};
  for (int m = 0; m < 6; ++m) {
    EXPECT_FLOAT_EQ(lambda(m), wantNormal[m]) << "row " << m;
    EXPECT_FLOAT_EQ(lambdaT(m, 0), 1.f) << "row " << m;
    EXPECT_FLOAT_EQ(lambdaT(m, 1), wantFriction[m]) << "row " << m;
  }
}
