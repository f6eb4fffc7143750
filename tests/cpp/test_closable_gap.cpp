// How far the position solve may pull a resting body onto its support, and the
// pull itself: a level box a hair above a floor or another box, held by its
// row, is closed by at most the shift of the row's impulse and never past its
// lowest corner, through one of its contacts; a tilted, sliding, unloaded or
// out-of-reach contact is not pulled.
#include "dem/step/ClosableGap.hpp"
#include "dem/step/PositionSolveGS.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::makeView;

constexpr float kDt = 0.01f;
constexpr float kTouch = 0.01f;

// A unit box (half-edge 0.5, inverse mass 1) whose four bottom corners stand
// gaps[i] above the floor z = 0; its centre is at z = 0.5 + gaps[0]. With
// onBox the floor is the top face of a second such box (body 1, centre at
// z = -0.5) instead of a plane.
struct FloorBox {
  std::vector<ContactC> contacts;
  ManifoldC manifold;
  V3 posPred{"posPred", 2}, vel{"vel", 2}, angVel{"angVel", 2};
  V4 quatPred{"quatPred", 2}, quat{"quat", 2};
  Vf invMass{"invMass", 2};

  explicit FloorBox(const std::array<float, 4>& gaps, bool onBox = false)
      : manifold(gralon::test::manifold(0, onBox ? 1 : -1, 4)) {
    for (int b = 0; b < 2; ++b) {
      quatPred(b, 3) = quat(b, 3) = 1.f;
      invMass(b) = 1.f;
    }
    posPred(0, 2) = 0.5f + gaps[0];
    posPred(1, 2) = -0.5f;
    const float corners[4][2] = {{0.5f, 0.5f}, {-0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, -0.5f}};
    for (int i = 0; i < 4; ++i) {
      ContactC c = gralon::test::contact(0, onBox ? 1 : -1);
      c.normal[2] = 1.f;
      c.armA[0] = corners[i][0];
      c.armA[1] = corners[i][1];
      c.armA[2] = -0.5f + (gaps[i] - gaps[0]);  // corner i stands gaps[i] above the floor
      c.armB[0] = corners[i][0];
      c.armB[1] = corners[i][1];
      c.armB[2] = onBox ? 0.5f : 0.f;  // from the lower box's centre, or the floor point itself
      c.gap = gaps[i];
      contacts.push_back(c);
      manifold.normalSum[2] += 1.f;
      for (int d = 0; d < 3; ++d) {
        manifold.armASum[d] += c.armA[d];
        if (onBox) manifold.armBSum[d] += c.armB[d];
      }
    }
  }

  std::vector<float> measure(float lambda) const {
    Vf closable("closable", 4), deepest("deepest", 2);
    measureClosableGapsKokkos(makeView(contacts), 4, makeView<int>({0, 0, 0, 0}), makeView(std::vector{manifold}), 1,
                              makeView<float>({lambda}), makeView<int>({0, 1}), invMass, posPred, quatPred, quat, vel,
                              angVel, kTouch, /*restingSpeed=*/0.1f, kDt, closable, deepest);
    Kokkos::fence();
    return {closable(0), closable(1), closable(2), closable(3)};
  }
};

}  // namespace

TEST(ClosableGap, LevelHeldBoxesOnlyAndNeverPastTheLowestCorner) {
  // The row's impulse lambda |n| (|n| = 4, 4 points) shifts the box by
  // w lambda |n| dt/2 = 0.02 lambda; the manifold may close that much, never
  // more than its lowest corner's gap. One held contact (the first) carries
  // the whole pull, so that it is not cut into shares that vanish in the
  // rounding of a position far from the origin; the others carry none.
  struct Case {
    std::string name;
    std::array<float, 4> gaps;
    float lambda;
    float velX;  // sliding speed over the floor
    float want;  // closable of corner 0
  };
  const std::vector<Case> cases = {
      {"impulse bounds", {0.004f, 0.004f, 0.004f, 0.004f}, 0.1f, 0.f, 0.002f},   // 0.02 * 0.1 < 0.004
      {"gap bounds", {0.001f, 0.001f, 0.001f, 0.001f}, 1.f, 0.f, 0.001f},        // 0.001 < 0.02
      {"slightly uneven", {0.002f, 0.0024f, 0.002f, 0.0024f}, 1.f, 0.f, 0.002f},  // spread 0.0004 <= 0.001
      {"no load", {0.001f, 0.001f, 0.001f, 0.001f}, 0.f, 0.f, 0.f},
      {"touching", {0.f, 0.f, 0.f, 0.f}, 1.f, 0.f, 0.f},
      {"tilted", {0.001f, 0.004f, 0.004f, 0.001f}, 1.f, 0.f, 0.f},  // spread 0.003 > half the lowest gap
      {"sliding", {0.001f, 0.001f, 0.001f, 0.001f}, 1.f, 0.5f, 0.f},
  };
  for (const Case& k : cases) {
    FloorBox box(k.gaps);
    box.vel(0, 0) = k.velX;
    const auto got = box.measure(k.lambda);
    EXPECT_NEAR(got[0], k.want, 1e-7f) << k.name;
    for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], 0.f) << k.name << " corner " << i;
  }
  // A corner found beyond the touch gap was not in the row: it neither
  // carries the pull nor counts as the lowest; the next held corner carries it.
  FloorBox far({0.003f, 0.002f, 0.002f, 0.002f});
  far.contacts[0].gap = 2.f * kTouch;
  const auto got = far.measure(1.f);
  EXPECT_EQ(got[0], 0.f);
  EXPECT_NEAR(got[1], 0.002f, 1e-7f);
  EXPECT_EQ(got[2], 0.f);
  EXPECT_EQ(got[3], 0.f);
}

TEST(ClosableGap, BoxOnBoxClosesByTheShiftOfBothBodies) {
  // The row's impulse moves the pair together by (wA + wB) P dt/2: with
  // lambda 0.025 the manifold closes 2 * 0.025 * 4 * 0.005 = 0.001 (below its
  // lowest gap 0.004). A lower box carrying the top one along does not make
  // it slide; one moving under it does, and nothing is pulled.
  struct Case {
    std::string name;
    float velTop, velLow;
    float want;
  };
  for (const Case& k : {Case{"at rest", 0.f, 0.f, 0.001f}, Case{"carried along", 0.5f, 0.5f, 0.001f},
                        Case{"sliding", 0.f, 0.5f, 0.f}}) {
    FloorBox box({0.004f, 0.004f, 0.004f, 0.004f}, /*onBox=*/true);
    box.vel(0, 0) = k.velTop;
    box.vel(1, 0) = k.velLow;
    const auto got = box.measure(0.025f);
    EXPECT_NEAR(got[0], k.want, 1e-7f) << k.name;
    for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], 0.f) << k.name << " corner " << i;
  }
}

TEST(ClosableGap, PositionSweepsCloseTheLevelBoxAndNoMore) {
  // The box 0.001 above the floor with a quarter of that closable at each
  // corner lands on it (centre at 0.5); without closable distances it stays.
  for (const bool pull : {true, false}) {
    FloorBox box({0.001f, 0.001f, 0.001f, 0.001f});
    Vf closable("closable", 4), multipliers("posLambdaContact", 4);
    for (int i = 0; i < 4; ++i) closable(i) = 0.00025f;
    View<PositionRow*> rows("rows", 4);
    const PosUnits unit{makeView<int>({0, 4}), makeView<int>({0, 1, 2, 3})};
    const auto contacts = makeView(box.contacts);
    preparePositionRowsKokkos(contacts, unit, 1, {}, box.quatPred, box.quat, rows);
    View<float> maxOverlap("maxOverlap"), residual("residual");
    for (int sweep = 0; sweep < 5; ++sweep)
      sweepPositionRowsKokkos(rows, unit, 1, makeView<int>({0}), 1, box.invMass, box.posPred, maxOverlap,
                              multipliers, Vi("perm", 1), nullptr, residual, 1.5f,
                              pull ? View<const float*>(closable) : View<const float*>());
    Kokkos::fence();
    EXPECT_NEAR(box.posPred(0, 2), pull ? 0.5f : 0.501f, 1e-6f) << (pull ? "pulled" : "push only");
    float total = 0.f;
    for (int i = 0; i < 4; ++i) total += multipliers(i);
    EXPECT_NEAR(total, pull ? -0.001f : 0.f, 1e-6f);  // the pull moved the box by -total w
    EXPECT_EQ(maxOverlap(), 0.f);
  }
}
