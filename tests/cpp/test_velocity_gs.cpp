// Plain coloured Gauss-Seidel velocity sweep: head-on restitution with
// momentum conservation, the colour order and colour count, the gates in
// their off state, boundary manifolds against a moving wall and the resting
// threshold, an off-centre impact of rotated anisotropic bodies, and hub-copy
// slot redirection.
#include "dem/velocity/ColoredGaussSeidel.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"
#include "tests/cpp/VelocitySupport.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

using namespace gralon::dem;
using gralon::test::Bodies;
using gralon::test::ContactSet;
using gralon::test::D3;
using gralon::test::makeContact;
using gralon::test::reduceToManifolds;

namespace {

struct SweepArgs {
  std::vector<int> colours;  // per manifold; empty: every manifold colour 0
  int nColors = 1;
  float restitution = 0.f;
  float threshold = 0.f;
  SlotOverride override{};
  XGateSpec gate{};
};

float sweep(Bodies& b, const ContactSet& s, const SweepArgs& args, float residualStart = 0.f) {
  Vi colours("manifoldColor", s.nManifolds);
  for (int m = 0; m < s.nManifolds; ++m) colours(m) = args.colours.empty() ? 0 : args.colours[m];
  View<float> residual("maxApproach");
  residual() = residualStart;
  solveVelocityColoredGSKokkos(s.manifolds, s.nManifolds, colours, args.nColors, b.invMass, b.invInertia, b.quat, b.vel,
                               b.angVel, b.map, 0.f, args.restitution, args.threshold, residual, {}, {},
                               F3{0.f, 0.f, 0.f}, {}, args.override, args.gate);
  return residual();
}

// Two unit spheres 0.02 apart in overlap along x, body 0 on the left.
ContactC headOn(int a, int b, float restitution = -1.f) {
  return makeContact(a, b, {-1.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, {-1.f, 0.f, 0.f}, -0.02f, restitution);
}

TEST(VelocityGS, HeadOnPairReversesNormalRateByRestitutionAndKeepsMomentum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float e;            // expected restitution
    float contactRest;  // the contact's own value (negative or NaN defers)
    float defaultRest;
  };
  for (const Case& c : {Case{0.f, -1.f, 0.f}, Case{0.5f, 0.5f, 0.9f}, Case{1.f, nan, 1.f}}) {
    SCOPED_TRACE(c.e);
    Bodies b(2);
    b.setVel(0, {1.f, 0.3f, -0.2f});
    b.setVel(1, {-0.5f, 0.1f, 0.4f});
    const ContactSet s = reduceToManifolds({headOn(0, 1, c.contactRest)});
    SweepArgs args;
    args.restitution = c.defaultRest;
    const float residual = sweep(b, s, args);

    const D3 v0 = b.v(0), v1 = b.v(1);
    std::printf("e %.2f: relative normal velocity 1.5 -> %.6f (want %.6f)\n", c.e, v0[0] - v1[0], -c.e * 1.5f);
    EXPECT_NEAR(v0[0] - v1[0], -c.e * 1.5f, 1e-5f);
    EXPECT_NEAR(v0[0] + v1[0], 0.5f, 1e-5f) << "momentum along the normal";
    EXPECT_FLOAT_EQ(v0[1], 0.3f);
    EXPECT_FLOAT_EQ(v0[2], -0.2f);
    EXPECT_FLOAT_EQ(v1[1], 0.1f);
    EXPECT_FLOAT_EQ(v1[2], 0.4f);
    for (int i = 0; i < 2; ++i)
      for (int d = 0; d < 3; ++d) EXPECT_EQ(b.angVel(i, d), 0.f);
    EXPECT_NEAR(residual, 1.5f, 1e-5f);
  }
}

// A row of three touching balls, the first moving at 1 with e = 1: a sweep
// that takes the pairs in contact order passes the motion down the row at
// once; the colours decide that order, the colour count limits the sweep, and
// an excluded manifold never moves.
TEST(VelocityGS, ColoursAreSweptInOrderUpToTheColourCount) {
  struct Case {
    const char* what;
    std::vector<int> colours;  // of manifolds (0,1) and (1,2)
    int nColors;
    D3 want;         // x velocities of the three balls
    float residual;  // 0.25 is the untouched start value
  };
  const std::vector<Case> cases = {
      {"contact order", {0, 1}, 2, {0.f, 0.f, 1.f}, 1.f},
      {"reverse order", {1, 0}, 2, {0.f, 1.f, 0.f}, 1.f},
      {"second colour beyond the count", {0, 1}, 1, {0.f, 1.f, 0.f}, 1.f},
      {"no colour", {0, 1}, 0, {1.f, 0.f, 0.f}, 0.25f},
      {"all excluded", {0, 1}, -1, {1.f, 0.f, 0.f}, 0.25f},
      {"excluded manifold", {-2, 0}, 2, {1.f, 0.f, 0.f}, 0.25f},
  };
  // The colour gate is off whenever its mask is empty, whatever its other fields.
  XGateSpec idleGate;
  idleGate.color = 3;
  idleGate.colorCount = 5;
  idleGate.rotation = 9;
  for (const Case& c : cases)
    for (const XGateSpec& gate : {XGateSpec{}, idleGate}) {
      SCOPED_TRACE(c.what);
      Bodies b(3);
      b.setVel(0, {1.f, 0.f, 0.f});
      const ContactSet s = reduceToManifolds({headOn(0, 1), headOn(1, 2)});
      ASSERT_EQ(s.nManifolds, 2);
      SweepArgs args;
      args.colours = c.colours;
      args.nColors = c.nColors;
      args.restitution = 1.f;
      args.gate = gate;
      const float residual = sweep(b, s, args, 0.25f);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(b.vel(i, 0), c.want[i], 1e-6f) << "ball " << i;
      EXPECT_NEAR(residual, c.residual, 1e-6f);
    }
}

// A sphere falling onto a wall that moves up at 0.1 and sideways at 0.3: its
// normal velocity is measured against the wall's, its sliding is untouched,
// and below the resting threshold it only stops approaching.
TEST(VelocityGS, BoundaryManifoldUsesTheWallVelocityAndTheRestingThreshold) {
  struct Case {
    float threshold;
    float wantVz;
  };
  for (const Case& c : {Case{0.f, 0.1f + 0.5f * 1.1f}, Case{2.f, 0.1f}}) {
    SCOPED_TRACE(c.threshold);
    Bodies b(1);
    b.setVel(0, {1.f, 0.f, -1.f});
    const ContactSet s = reduceToManifolds({makeContact(0, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -1.f}, {0.f, 0.f, -1.f},
                                                        -0.01f, 0.5f, -1.f, {0.3f, 0.f, 0.1f})});
    SweepArgs args;
    args.threshold = c.threshold;
    const float residual = sweep(b, s, args);
    EXPECT_NEAR(b.vel(0, 2), c.wantVz, 1e-6f);
    EXPECT_FLOAT_EQ(b.vel(0, 0), 1.f);
    EXPECT_FLOAT_EQ(b.vel(0, 1), 0.f);
    EXPECT_NEAR(residual, 1.1f, 1e-6f);
  }
}

// Two contact points off the line of centres between rotated bodies with
// anisotropic inertia: the sweep leaves the summed normal rate, rotation
// included, at -e times its value, and a separating pair is left alone.
TEST(VelocityGS, OffCentreImpactOfRotatedBodiesEndsAtMinusETimesTheRate) {
  Bodies b(2);
  const float q[2][4] = {{0.2f, 0.4f, 0.4f, 0.8f}, {0.f, 0.6f, 0.f, 0.8f}};
  const float invI[2][3] = {{1.f, 4.f, 0.5f}, {2.f, 0.25f, 3.f}};
  for (int i = 0; i < 2; ++i)
    for (int d = 0; d < 4; ++d) {
      b.quat(i, d) = q[i][d];
      if (d < 3) b.invInertia(i, d) = invI[i][d];
    }
  b.invMass(1) = 0.5f;
  b.setVel(0, {0.8f, 0.2f, 0.f});
  b.setAngVel(0, {0.f, 0.5f, 1.f});
  b.setVel(1, {-0.3f, 0.f, 0.1f});
  b.setAngVel(1, {0.2f, 0.f, -0.4f});
  const ContactSet s =
      reduceToManifolds({makeContact(0, 1, {-1.f, 0.f, 0.f}, {0.9f, 0.4f, 0.1f}, {-1.1f, 0.4f, 0.1f}, -0.03f, 0.4f),
                         makeContact(0, 1, {-1.f, 0.f, 0.f}, {0.9f, -0.2f, 0.3f}, {-1.1f, -0.2f, 0.3f}, -0.01f, 0.4f)});
  ASSERT_EQ(s.nManifolds, 1);
  const ManifoldC& m = s.manifolds(0);
  auto rate = [&] {
    double w = 0;
    for (int d = 0; d < 3; ++d)
      w += b.vel(0, d) * m.normalSum[d] + b.angVel(0, d) * m.angASum[d] - b.vel(1, d) * m.normalSum[d] +
           b.angVel(1, d) * m.angBSum[d];
    return w;
  };
  const double before = rate();
  ASSERT_GT(before, 0.5);
  sweep(b, s, SweepArgs{});
  std::printf("normal rate %.6f -> %.6f (want %.6f)\n", before, rate(), -0.4 * before);
  EXPECT_NEAR(rate(), -0.4 * before, 1e-5);
  // Now separating: a second sweep changes nothing.
  const D3 v0 = b.v(0), w1 = b.w(1);
  sweep(b, s, SweepArgs{});
  EXPECT_EQ(b.v(0), v0);
  EXPECT_EQ(b.w(1), w1);
}

// With a hub-copy override the row acts on the copy slot of body 0, not on
// body 0's own slot; the copy's inverse mass carries its share of the body.
TEST(VelocityGS, SlotOverrideRedirectsTheRowToTheCopySlot) {
  Bodies b(3);
  b.invMass(2) = 2.f;  // body 0 split over two copies
  b.setVel(0, {1.f, 0.f, 0.f});
  b.setVel(2, {1.f, 0.f, 0.f});
  const ContactSet s = reduceToManifolds({headOn(0, 1)});
  SweepArgs args;
  args.override.slotA = gralon::test::makeView<int>({2});
  args.override.slotB = gralon::test::makeView<int>({-1});
  sweep(b, s, args);
  EXPECT_EQ(b.vel(0, 0), 1.f) << "the body's own slot is not part of this edge";
  // e = 0, the copy's half mass at 1 against mass 1 at rest: both end at 1/3.
  EXPECT_NEAR(b.vel(2, 0), 1.f / 3.f, 1e-6f);
  EXPECT_NEAR(b.vel(1, 0), 1.f / 3.f, 1e-6f);
}

}  // namespace
