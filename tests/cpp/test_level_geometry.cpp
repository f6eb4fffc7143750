/*
 * Each test describes the bodies of a single aggregate, writes them into a scene and lets
 * buildMlLevelGeometryKokkos compute the centre of mass and the inverse inertia about it. The
 * centre comes back as an origin plus a small offset, which com adds up, and the tensor as six
 * entries with the diagonal first. The returned int counts aggregates whose tensor could not be
 * inverted.
 */
#include "dem/multilevel/LevelGeometry.hpp"

#include "core/geom/Quat.hpp"
#include "tests/cpp/MultilevelFixture.hpp"
#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::MlScene;

namespace {

// The defaults give unit mass, unit inertia and no rotation; the quaternion stores its scalar part
// last. An inverse mass of 0 makes a body fixed.
struct Body {
  std::array<float, 3> pos;
  float invMass = 1.f;
  std::array<float, 3> invInertia = {1.f, 1.f, 1.f};
  std::array<float, 4> quat = {0.f, 0.f, 0.f, 1.f};
};

// Bodies of one aggregate, placed after `offset` other aggregate rows.
int geometryOf(MlScene& s, const std::vector<Body>& bodies, int offset = 0) {
  // The loop runs over the scene's bodies, so the list must hold at least s.nBodies entries.
  for (int b = 0; b < s.nBodies; ++b) {
    const Body& d = bodies[b];
    s.place(b, d.pos[0], d.pos[1], d.pos[2]);
    s.p.invMass(b) = d.invMass;
    for (int k = 0; k < 3; ++k) s.p.invInertia(b, k) = d.invInertia[k];
    for (int k = 0; k < 4; ++k) s.p.quat(b, k) = d.quat[k];
    // The group index is local to the level: group 0 lands in row `offset` of the output views.
    s.p.mlGrp(b) = 0;
  }
  return buildMlLevelGeometryKokkos(s.scratch(), offset, 1, s.nBodies, s.p.posPred, s.p.invMass, s.p.quat,
                                    s.p.invInertia);
}

// Adds in double, since a float sum would round away the small offset the two-part form exists to
// keep.
std::array<double, 3> com(const MlScene& s, int g) {
  return {double(s.p.mlOriginG(g, 0)) + s.p.mlComOffG(g, 0), double(s.p.mlOriginG(g, 1)) + s.p.mlComOffG(g, 1),
          double(s.p.mlOriginG(g, 2)) + s.p.mlComOffG(g, 2)};
}

}  // namespace

TEST(LevelGeometry, TwoEqualSpheresApartInX) {
  // Mass 2 each, inverse inertia 0.5, centres 2d = 3 apart: the inertia is
  // 2/i on x and 2/i + 2 m d^2 across.
  MlScene s(2, 4);
  const float m = 2.f, i = 0.5f, d = 1.5f;
  const Body a{{1.f, 2.f, 3.f}, 1.f / m, {i, i, i}}, b{{1.f + 2.f * d, 2.f, 3.f}, 1.f / m, {i, i, i}};
  EXPECT_EQ(geometryOf(s, {a, b}, 3), 0);
  const auto c = com(s, 3);
  EXPECT_NEAR(c[0], 1.0 + d, 1e-6);
  EXPECT_NEAR(c[1], 2.0, 1e-6);
  EXPECT_NEAR(c[2], 3.0, 1e-6);
  // With these numbers xx is 4 and across is 4 + 2 * 2 * 2.25 = 13, so the inverse diagonal is
  // 0.25, 1/13, 1/13.
  const double xx = 2.0 / i, across = 2.0 / i + 2.0 * m * d * d;
  const double want[6] = {1.0 / xx, 1.0 / across, 1.0 / across, 0.0, 0.0, 0.0};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.p.mlInvIG(3, k), want[k], 1e-6) << "entry " << k;
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s.p.mlInvIG(0, k), 0.f) << "rows of other aggregates stay";
}

TEST(LevelGeometry, SingleBodyKeepsItsOwnWorldInertia) {
  // An anisotropic body turned 90 degrees about z: its x and y axes swap.
  MlScene s(1);
  // The sine and cosine of 45 degrees, half the turn, as a quaternion needs.
  const float h = std::sqrt(0.5f);
  const Body body{{4.f, -1.f, 0.5f}, 0.25f, {1.f, 2.f, 4.f}, {0.f, 0.f, h, h}};
  EXPECT_EQ(geometryOf(s, {body}), 0);
  gralon::test::expectNear3(&s.p.mlOriginG(0, 0), {4.0, -1.0, 0.5}, 1e-6, "origin");
  gralon::test::expectNear3(&s.p.mlComOffG(0, 0), {0.0, 0.0, 0.0}, 1e-6, "offset");
  // The inverse diagonal (1, 2, 4) becomes (2, 1, 4); a quarter turn leaves no off-diagonal terms.
  const double want[6] = {2.0, 1.0, 4.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.p.mlInvIG(0, k), want[k], 1e-5) << "entry " << k;
}

TEST(LevelGeometry, FixedBodyDominatesItsAggregate) {
  MlScene s(2);
  const Body fixed{{0.f, 0.f, 0.f}, 0.f, {0.f, 0.f, 0.f}}, free{{0.f, 1.f, 0.f}, 1.f};
  EXPECT_EQ(geometryOf(s, {fixed, free}), 0);
  const auto c = com(s, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], 0.0, 1e-6) << k;
  // The inverse must stay above zero, so a fixed body has to count as very heavy rather than
  // infinitely so.
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(s.p.mlInvIG(0, k), 0.f) << "still invertible";
    EXPECT_LT(s.p.mlInvIG(0, k), 1e-25f) << "but all but immovable";
  }
}

TEST(LevelGeometry, DegenerateTensorsGiveZerosAndAreCounted) {
  struct Case {
    const char* what;
    std::vector<Body> bodies;
  };
  // An infinite inverse inertia means no inertia of its own. Two such points along x resist no
  // turn about x, which leaves the tensor singular.
  const float inf = INFINITY;
  const std::vector<Case> cases = {
      {"point masses on a line", {{{0.f, 0.f, 0.f}, 1.f, {inf, inf, inf}}, {{2.f, 0.f, 0.f}, 1.f, {inf, inf, inf}}}},
      {"NaN position", {{{NAN, 0.f, 0.f}}, {{1.f, 0.f, 0.f}}}},
      {"NaN orientation", {{{0.f, 0.f, 0.f}, 1.f, {1.f, 2.f, 3.f}, {NAN, 0.f, 0.f, 1.f}}}},
  };
  for (const Case& c : cases) {
    MlScene s(static_cast<int>(c.bodies.size()));
    // Filled with 7 first, so the zeros checked below must have been written by the call.
    for (int k = 0; k < 6; ++k) s.p.mlInvIG(0, k) = 7.f;
    EXPECT_EQ(geometryOf(s, c.bodies), 1) << c.what;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(s.p.mlInvIG(0, k), 0.f) << c.what << ", entry " << k;
  }
}

TEST(LevelGeometry, CentreOfFarBodiesKeepsItsPrecision) {
  // Two bodies 1e-3 apart, 1e4 from the origin: one float could not hold the
  // centre to better than 1e-3, origin plus offset holds it to 1e-6.
  MlScene s(2);
  // The gap is 2^-10, exactly one float step at 1e4, so the two bodies sit on neighbouring floats
  // and their centre falls between them.
  const Body a{{1.0e4f, 0.f, 0.f}, 1.f}, b{{1.0e4f + 0.0009765625f, 0.f, 0.f}, 1.f / 3.f};
  EXPECT_EQ(geometryOf(s, {a, b}), 0);
  // The masses are 1 and 3, which puts the centre three quarters of the way to the second body.
  const double want = 1.0e4 + 0.0009765625 * 0.75;
  EXPECT_NEAR(com(s, 0)[0], want, 1e-6);
}
