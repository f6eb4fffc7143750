// Coloured Gauss-Seidel position solve: over-relaxed pushes with known
// answers, the give-back of a separated contact, boundaries and fixed bodies,
// arms and normals turned with the bodies (a centre-probed body's point kept
// on the normal), hub-copy redirection, the early returns, and agreement of
// the bucket and filter forms.
#include "dem/coloring/ColorBuckets.hpp"
#include "dem/step/PositionSolveGS.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::makeView;

// Contact between spheres a (at xa, radius ra) and b (at xb, radius rb), normal from b towards a.
ContactC spherePair(int a, int b, const std::array<float, 3>& xa, const std::array<float, 3>& xb, float ra,
                    float rb) {
  const float d[3] = {xa[0] - xb[0], xa[1] - xb[1], xa[2] - xb[2]};
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  ContactC c = gralon::test::contact(a, b);
  for (int k = 0; k < 3; ++k) {
    c.normal[k] = d[k] / len;
    c.armA[k] = -ra * c.normal[k];
    c.armB[k] = rb * c.normal[k];
  }
  c.gap = len - ra - rb;
  return c;
}

// Contact of sphere a (at xa, radius r) with the floor plane z = 0.
ContactC sphereFloor(int a, const std::array<float, 3>& xa, float r) {
  ContactC c = gralon::test::contact(a, ~0);
  c.normal[2] = 1.f;
  c.armA[2] = -r;
  c.armB[0] = xa[0];
  c.armB[1] = xa[1];
  c.gap = xa[2] - r;
  return c;
}

// Bodies, contacts and the solve's views; orientations start at the identity.
struct Scene {
  std::vector<ContactC> contacts;
  V3 posPred;
  V4 quatPred, quat;
  Vf invMass, multipliers;
  View<float> maxOverlap{"maxOverlap"}, residual{"posResidual"};

  explicit Scene(int slots, int contactRows = 64)
      : posPred("posPred", slots),
        quatPred("quatPred", slots),
        quat("quat", slots),
        invMass("invMass", slots),
        multipliers("posLambdaContact", contactRows) {
    for (int i = 0; i < slots; ++i) {
      quatPred(i, 3) = 1.f;
      quat(i, 3) = 1.f;
      invMass(i) = 1.f;
    }
  }

  void place(int slot, const std::array<float, 3>& x) {
    for (int d = 0; d < 3; ++d) posPred(slot, d) = x[d];
  }
  std::array<float, 3> at(int slot) const { return {posPred(slot, 0), posPred(slot, 1), posPred(slot, 2)}; }

  // One sweep; colours per unit (units = contacts unless given). Buckets are
  // built by the colour-bucket builder when asked for.
  bool sweep(const std::vector<int>& colours, int nColors, bool buckets, const PosUnits& units = {},
             SlotOverride redirect = {}, const FusedLoopSpec* fused = nullptr, ContactPointRule rule = {}) {
    Kokkos::deep_copy(maxOverlap, 0.f);
    Kokkos::deep_copy(residual, 0.f);
    const int nUnits = static_cast<int>(colours.size());
    const auto colourView = makeView(colours, "unitColor");
    Vi perm("posPerm", nUnits > 0 ? nUnits : 1), cursor("bucketCursor", 64);
    std::vector<int> offsets;
    if (buckets) buildColorBucketsKokkos(colourView, nUnits, nColors, perm, cursor, offsets);
    return solvePositionColoredGSKokkos(makeView(contacts, "contacts"), units, nUnits, colourView, nColors, invMass,
                                        posPred, quatPred, quat, View<const float* [3]>(), maxOverlap, multipliers,
                                        perm, buckets ? &offsets : nullptr, nullptr, fused, redirect, residual,
                                        1.5f, rule);
  }
};

void setQuat(V4 q, int slot, const std::array<float, 4>& v) {
  for (int d = 0; d < 4; ++d) q(slot, d) = v[d];
}

const float kHalf = std::sqrt(0.5f);

}  // namespace

TEST(PositionSolveGS, EqualSpheresOverRelaxedThenTouching) {
  // Radius 0.5, centres 1 - d apart along x: overlap d.
  for (const bool buckets : {false, true}) {
    const float d = 0.1f;
    Scene s(2);
    s.place(0, {1.f - d, 0.f, 0.f});
    s.contacts = {spherePair(0, 1, {1.f - d, 0.f, 0.f}, {0.f, 0.f, 0.f}, 0.5f, 0.5f)};
    ASSERT_TRUE(s.sweep({0}, 1, buckets));
    std::printf("one sweep: A at %.7f (want %.7f), B at %.7f (want %.7f)\n", s.at(0)[0], 1.f - d + 0.75f * d,
                s.at(1)[0], -0.75f * d);
    EXPECT_NEAR(s.at(0)[0], 1.f - d + 0.75f * d, 1e-6);
    EXPECT_NEAR(s.at(1)[0], -0.75f * d, 1e-6);
    EXPECT_NEAR(s.multipliers(0), 0.75f * d, 1e-6);  // 1.5 d / (wA + wB)
    EXPECT_NEAR(s.maxOverlap(), d, 1e-6);
    EXPECT_NEAR(s.residual(), 1.5f * d, 1e-6);

    // Separated by d/2 now: the second sweep takes back part of the multiplier
    // and meets no overlap.
    ASSERT_TRUE(s.sweep({0}, 1, buckets));
    EXPECT_NEAR(s.at(0)[0] - s.at(1)[0], 1.f - 0.25f * d, 1e-6);
    EXPECT_NEAR(s.multipliers(0), 0.375f * d, 1e-6);
    EXPECT_EQ(s.maxOverlap(), 0.f);

    for (int i = 0; i < 30; ++i) {
      s.sweep({0}, 1, buckets);
      ASSERT_GE(s.multipliers(0), 0.f);
    }
    std::printf("30 more sweeps: distance %.7f (want 1), multiplier %.7f (want %.7f)\n", s.at(0)[0] - s.at(1)[0],
                s.multipliers(0), 0.5f * d);
    EXPECT_NEAR(s.at(0)[0] - s.at(1)[0], 1.f, 1e-6);
    EXPECT_NEAR(s.multipliers(0), 0.5f * d, 1e-6);
    EXPECT_NEAR(s.at(0)[0] + s.at(1)[0], 1.f - d, 1e-6);  // equal masses: the centre stays
  }
}

TEST(PositionSolveGS, GivesBackOnlyWhatItPushed) {
  // A separated contact with a small multiplier is pulled back until the
  // multiplier is 0, never below; one with multiplier 0 is left alone.
  Scene s(4);
  s.place(0, {1.5f, 0.f, 0.f});  // 0.5 apart from body 1
  s.place(2, {1.5f, 5.f, 0.f});
  s.place(3, {0.f, 5.f, 0.f});
  s.contacts = {spherePair(0, 1, s.at(0), s.at(1), 0.5f, 0.5f), spherePair(2, 3, s.at(2), s.at(3), 0.5f, 0.5f)};
  s.multipliers(0) = 0.01f;
  ASSERT_TRUE(s.sweep({0, 0}, 1, false));
  EXPECT_EQ(s.multipliers(0), 0.f);
  EXPECT_NEAR(s.at(0)[0], 1.5f - 0.01f, 1e-6);
  EXPECT_NEAR(s.at(1)[0], 0.01f, 1e-6);
  EXPECT_NEAR(s.residual(), 0.02f, 1e-6);
  EXPECT_EQ(s.at(2), (std::array<float, 3>{1.5f, 5.f, 0.f}));
  EXPECT_EQ(s.at(3), (std::array<float, 3>{0.f, 5.f, 0.f}));
  EXPECT_EQ(s.multipliers(1), 0.f);
  EXPECT_EQ(s.maxOverlap(), 0.f);
}

TEST(PositionSolveGS, BoundariesAndFixedBodies) {
  const float d = 0.05f;
  Scene s(3);
  // 0: free sphere sunk d into the floor; 1: fixed sphere sunk into the floor;
  // 2: bystander that no contact names.
  s.place(0, {0.f, 0.f, 0.5f - d});
  s.place(1, {3.f, 0.f, 0.5f - 2.f * d});
  s.place(2, {7.f, 7.f, 7.f});
  s.invMass(1) = 0.f;
  s.contacts = {sphereFloor(0, s.at(0), 0.5f), sphereFloor(1, s.at(1), 0.5f)};
  const ContactC before = s.contacts[0];
  ASSERT_TRUE(s.sweep({0, 0}, 1, true));
  std::printf("sphere on floor: z %.7f (want %.7f)\n", s.at(0)[2], 0.5f - d + 1.5f * d);
  EXPECT_NEAR(s.at(0)[2], 0.5f - d + 1.5f * d, 1e-6);
  EXPECT_EQ(s.at(0)[0], 0.f);
  EXPECT_EQ(s.at(1), (std::array<float, 3>{3.f, 0.f, 0.5f - 2.f * d}));
  EXPECT_EQ(s.multipliers(1), 0.f);
  EXPECT_EQ(s.at(2), (std::array<float, 3>{7.f, 7.f, 7.f}));
  EXPECT_NEAR(s.maxOverlap(), d, 1e-6);  // the fixed body's deeper sink is not counted
  EXPECT_EQ(std::memcmp(&before, &s.contacts[0], sizeof(ContactC)), 0);

  // Only the fixed body sinks deeper: nothing moves and no overlap is reported.
  Scene f(1);
  f.invMass(0) = 0.f;
  f.place(0, {0.f, 0.f, 0.2f});
  f.contacts = {sphereFloor(0, f.at(0), 0.5f)};
  ASSERT_TRUE(f.sweep({0}, 1, false));
  EXPECT_EQ(f.at(0), (std::array<float, 3>{0.f, 0.f, 0.2f}));
  EXPECT_EQ(f.maxOverlap(), 0.f);
  EXPECT_EQ(f.residual(), 0.f);
}

TEST(PositionSolveGS, PairsFarFromTheOriginReadTheirOwnGap) {
  // Balls of radius 5 mm just apart (0.02 to 0.1 um, reckoned in double from
  // the stored centres) along random normals, far from the origin, where a
  // coordinate's ulp is 1 um. A gap summed from points in world coordinates
  // carries that rounding and reads many of them as overlapping; each
  // push then moves a ball by an ulp, and resting beds creep. None may move.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<double> apart(2e-8, 1e-7);
  const float r = 0.005f;
  for (const float far : {0.07f, 10.f}) {
    const int pairs = 200;
    Scene s(2 * pairs, pairs);
    std::vector<int> colours(pairs, 0);
    for (int k = 0; k < pairs; ++k) {
      std::array<float, 3> n{normal(rng), normal(rng), normal(rng)};
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      const std::array<float, 3> a{far + 0.01f * k, far, far};
      std::array<float, 3> b;
      const double want = 2.0 * r + apart(rng);
      for (int d = 0; d < 3; ++d) b[d] = static_cast<float>(a[d] - want * n[d] / len);
      s.place(2 * k, a);
      s.place(2 * k + 1, b);
      s.contacts.push_back(spherePair(2 * k, 2 * k + 1, a, b, r, r));
    }
    ASSERT_TRUE(s.sweep(colours, 1, false));
    int pushed = 0;
    for (int k = 0; k < pairs; ++k) {
      const auto a = s.at(2 * k), b = s.at(2 * k + 1);
      double dist = 0.0;
      for (int d = 0; d < 3; ++d) dist += (static_cast<double>(a[d]) - b[d]) * (static_cast<double>(a[d]) - b[d]);
      if (std::sqrt(dist) - 2.0 * r < 1e-8) continue;  // rounding of the stored centres closed it: skip
      pushed += s.multipliers(k) > 0.f ? 1 : 0;
    }
    std::printf("%g m from the origin: %d of %d pairs apart were pushed\n", far, pushed, pairs);
    EXPECT_EQ(pushed, 0);
  }
}

TEST(PositionSolveGS, ArmsAndNormalsTurnWithTheBodies) {
  // Boundary: the body turned 90 degrees about y since detection, so its stored
  // arm (1, 0, 0) now points down to z = -0.5; the floor's normal does not turn.
  {
    Scene s(1);
    s.place(0, {0.f, 0.f, 0.5f});
    ContactC c = gralon::test::contact(0, ~0);
    c.normal[2] = 1.f;
    c.armA[0] = 1.f;
    s.contacts = {c};
    setQuat(s.quatPred, 0, {0.f, kHalf, 0.f, kHalf});
    ASSERT_TRUE(s.sweep({0}, 1, false));
    EXPECT_NEAR(s.at(0)[2], 0.5f + 0.75f, 1e-5);
    EXPECT_NEAR(s.at(0)[0], 0.f, 1e-6);
  }
  // Pair: A turned 90 degrees about z, B did not. A's arm (-0.5, 0, 0) is now
  // (0, -0.5, 0). With the normal from B's surface (flag 0) the pair stays
  // 0.5 apart; from A's surface (flag non-zero or NaN) it turns to (0, 1, 0)
  // and the pair overlaps by 0.5.
  struct Case {
    float flag;
    float moveA;  // along y; B moves the opposite way
  };
  for (const Case& k : {Case{0.f, 0.f}, Case{1.f, 0.375f}, Case{std::numeric_limits<float>::quiet_NaN(), 0.375f}}) {
    Scene s(2);
    s.place(0, {1.f, 0.f, 0.f});
    ContactC c = spherePair(0, 1, {1.f, 0.f, 0.f}, {0.f, 0.f, 0.f}, 0.5f, 0.5f);
    c.reverseProbe = k.flag;
    s.contacts = {c};
    setQuat(s.quatPred, 0, {0.f, 0.f, kHalf, kHalf});
    ASSERT_TRUE(s.sweep({0}, 1, false));
    EXPECT_NEAR(s.at(0)[1], k.moveA, 1e-6) << "flag " << k.flag;
    EXPECT_NEAR(s.at(1)[1], -k.moveA, 1e-6) << "flag " << k.flag;
    EXPECT_NEAR(s.at(0)[0], 1.f, 1e-6) << "flag " << k.flag;
  }
  // A body whose predicted orientation equals its committed one uses its arm
  // as stored, however it is oriented.
  {
    Scene s(1);
    s.place(0, {0.f, 0.f, 0.4f});
    s.contacts = {sphereFloor(0, s.at(0), 0.5f)};
    const std::array<float, 4> q{0.2f, -0.4f, 0.1f, std::sqrt(1.f - 0.21f)};
    setQuat(s.quat, 0, q);
    setQuat(s.quatPred, 0, q);
    ASSERT_TRUE(s.sweep({0}, 1, false));
    EXPECT_EQ(s.at(0)[0], 0.f);
    EXPECT_EQ(s.at(0)[1], 0.f);
    EXPECT_NEAR(s.at(0)[2], 0.4f + 0.15f, 1e-6);
  }
}

TEST(PositionSolveGS, CentreProbedBodiesTouchOnTheNormal) {
  // Shape 0 a sphere probed by its centre, shape 1 a shelled box. Each case
  // turns one body 90 degrees since detection: a sphere's point stays on the
  // normal through its centre (and a normal it defines stays), a shelled
  // body's point turns with it, and a sphere's arm turns with a normal that a
  // shelled body's turn carries. One over-relaxed sweep (factor 1.5) of unit
  // masses moves each end by 0.75 of the gap (1.5 of it against the floor).
  ShapeDesc sphere, box;
  sphere.type = ShapeSphere;
  box.type = ShapeBox;
  box.shellCount = 8;
  const View<const ShapeDesc*> shapes = makeView<ShapeDesc>({sphere, box}, "shapes");
  const std::array<float, 4> aboutY{0.f, kHalf, 0.f, kHalf}, aboutZ{0.f, 0.f, kHalf, kHalf};
  struct Case {
    const char* name;
    std::vector<int> shapeIds;  // per body; one body: against the floor
    int turned;                 // the body turned since detection
    std::array<float, 4> turn;
    float flag;                                  // reverse-probe flag
    std::array<float, 3> wantA, wantB;           // positions after the sweep
    float gapAfter;                              // half the depth, reversed, once pushed
  };
  const std::vector<Case> cases = {
      // Stored arm (0, 0, -0.5) at z = 0.4: 0.1 deep whichever way the sphere turned.
      {"rolled sphere on the floor", {0}, 0, aboutY, 0.f, {0.f, 0.f, 0.55f}, {}, 0.05f},
      // The same arm of a shelled body turns to (-0.5, 0, 0): 0.4 above the floor, left alone.
      {"turned box on the floor", {1}, 0, aboutY, 0.f, {0.f, 0.f, 0.4f}, {}, 0.4f},
      // Centres 0.9 apart along x, radii 0.5: 0.1 deep, B's spin turns nothing.
      {"spinning sphere under a sphere", {0, 0}, 1, aboutZ, 0.f, {0.975f, 0.f, 0.f}, {-0.075f, 0.f, 0.f}, 0.05f},
      // B's turned surface carries the normal to (0, 1, 0) and A's arm with it:
      // A's point (0.9, -0.5, 0) against B's (0, 0.5, 0), 1 deep along y.
      {"sphere on a turned box", {0, 1}, 1, aboutZ, 0.f, {0.9f, 0.75f, 0.f}, {0.f, -0.75f, 0.f}, 0.5f},
      // The normal is A's (reverse probe of sphere B into box A); A's turn
      // carries it and B's arm to (0, 1, 0): 1 deep along y.
      {"box turned on a sphere, reverse", {1, 0}, 0, aboutZ, 1.f, {0.9f, 0.75f, 0.f}, {0.f, -0.75f, 0.f}, 0.5f},
  };
  for (const Case& k : cases) {
    const int n = static_cast<int>(k.shapeIds.size());
    Scene s(n);
    ContactC c;
    if (n == 1) {
      s.place(0, {0.f, 0.f, 0.4f});
      c = sphereFloor(0, s.at(0), 0.5f);
    } else {
      s.place(0, {0.9f, 0.f, 0.f});
      c = spherePair(0, 1, {0.9f, 0.f, 0.f}, {0.f, 0.f, 0.f}, 0.5f, 0.5f);
      c.reverseProbe = k.flag;
    }
    s.contacts = {c};
    setQuat(s.quatPred, k.turned, k.turn);
    const ContactPointRule rule{makeView<int>(k.shapeIds, "shapeId"), shapes};
    ASSERT_TRUE(s.sweep({0}, 1, false, {}, {}, nullptr, rule));
    const std::array<float, 3> a = s.at(0);
    const ContactGap g = contactGapAtPrediction(c, 0, n == 1 ? -1 : 1, s.posPred, s.quatPred, s.quat, rule);
    std::printf("%s: A at (%.4f, %.4f, %.4f), gap after %.6f\n", k.name, a[0], a[1], a[2], g.gap);
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(a[d], k.wantA[d], 1e-6) << k.name << " axis " << d;
      if (n == 2) EXPECT_NEAR(s.at(1)[d], k.wantB[d], 1e-6) << k.name << " axis " << d;
    }
    // The gap measure turns as the solve does.
    EXPECT_NEAR(g.gap, k.gapAfter, 1e-6) << k.name;
  }
}

TEST(PositionSolveGS, HubCopySlotsTakeTheCorrection) {
  // Slot 2 is a copy of body 0 and slot 3 a copy of body 1, placed where the
  // bodies are. One unit of two contacts listed (0, 1) and (1, 0): the unit's
  // first A end is body 0, so body 0 goes to slotA and body 1 to slotB on
  // either contact.
  const float d = 0.1f;
  Scene s(4);
  for (const int slot : {0, 2}) s.place(slot, {1.f - d, 0.f, 0.f});
  s.contacts = {spherePair(0, 1, {1.f - d, 0.f, 0.f}, {0.f, 0.f, 0.f}, 0.5f, 0.5f),
                spherePair(1, 0, {0.f, 0.f, 0.f}, {1.f - d, 0.f, 0.f}, 0.5f, 0.5f)};
  const PosUnits grouped{makeView<int>({0, 2}, "unitStart"), makeView<int>({0, 1}, "unitContacts")};
  const auto slotA = makeView<int>({2}), slotB = makeView<int>({3});
  ASSERT_TRUE(s.sweep({0}, 1, true, grouped, SlotOverride{slotA, slotB, {}, 1.f}));
  EXPECT_EQ(s.at(0)[0], 1.f - d);
  EXPECT_EQ(s.at(1)[0], 0.f);
  EXPECT_GT(s.at(2)[0], 1.f - d);
  EXPECT_LT(s.at(3)[0], 0.f);
  // The second contact reads the copies, which the first pushed 0.5 d apart.
  EXPECT_NEAR(s.at(2)[0] - s.at(3)[0], 1.f + 0.5f * d, 1e-6);
  EXPECT_EQ(s.multipliers(1), 0.f);

  // Entries of -1 keep the plain bodies.
  Scene t(4);
  t.place(0, {1.f - d, 0.f, 0.f});
  t.contacts = {spherePair(0, 1, {1.f - d, 0.f, 0.f}, {0.f, 0.f, 0.f}, 0.5f, 0.5f)};
  const auto none = makeView<int>({-1});
  ASSERT_TRUE(t.sweep({0}, 1, false, {}, SlotOverride{none, none, {}, 1.f}));
  EXPECT_NEAR(t.at(0)[0], 1.f - d + 0.75f * d, 1e-6);
  EXPECT_NEAR(t.at(1)[0], -0.75f * d, 1e-6);
  EXPECT_EQ(t.at(2)[0], 0.f);
  EXPECT_EQ(t.at(3)[0], 0.f);
}

TEST(PositionSolveGS, EarlyReturnsAndEmptyBuckets) {
  Scene s(2);
  s.place(0, {0.9f, 0.f, 0.f});
  s.contacts = {spherePair(0, 1, s.at(0), s.at(1), 0.5f, 0.5f)};
  Kokkos::deep_copy(s.maxOverlap, -3.f);

  // A fused loop is not run here: false, nothing touched.
  const auto* fused = reinterpret_cast<const FusedLoopSpec*>(&s);
  Vi perm("posPerm", 1);
  EXPECT_FALSE(solvePositionColoredGSKokkos(makeView(s.contacts), {}, 1, makeView<int>({0}), 1, s.invMass, s.posPred,
                                            s.quatPred, s.quat, {}, s.maxOverlap, s.multipliers, perm, nullptr,
                                            nullptr, fused, {}, s.residual, 1.5f));
  EXPECT_EQ(s.maxOverlap(), -3.f);
  // No colour: true, nothing touched.
  EXPECT_TRUE(solvePositionColoredGSKokkos(makeView(s.contacts), {}, 1, makeView<int>({0}), 0, s.invMass, s.posPred,
                                           s.quatPred, s.quat, {}, s.maxOverlap, s.multipliers, perm, nullptr,
                                           nullptr, nullptr, {}, s.residual, 1.5f));
  EXPECT_EQ(s.maxOverlap(), -3.f);
  EXPECT_EQ(s.at(0)[0], 0.9f);
  EXPECT_EQ(s.multipliers(0), 0.f);

  // Colour 0's bucket is empty; colour 1 still runs.
  std::vector<int> offsets{0, 0, 1};
  perm(0) = 0;
  EXPECT_TRUE(solvePositionColoredGSKokkos(makeView(s.contacts), {}, 1, makeView<int>({1}), 2, s.invMass, s.posPred,
                                           s.quatPred, s.quat, {}, s.maxOverlap, s.multipliers, perm, &offsets,
                                           nullptr, nullptr, {}, s.residual, 1.5f));
  EXPECT_NEAR(s.at(0)[0], 0.975f, 1e-6);

  // Units but nowhere to keep their multipliers.
  EXPECT_THROW(solvePositionColoredGSKokkos(makeView(s.contacts), {}, 1, makeView<int>({0}), 1, s.invMass,
                                            s.posPred, s.quatPred, s.quat, {}, s.maxOverlap, Vf(), perm, nullptr,
                                            nullptr, nullptr, {}, s.residual, 1.5f),
               std::invalid_argument);
}

TEST(PositionSolveGS, BucketAndFilterFormsAgree) {
  // A jittered row of spheres on the floor, each overlapping its neighbours
  // and the floor; pair contacts alternate colours 0 and 1, floor contacts
  // take colour 2, and the colours run in a shuffled unit order.
  const int n = 400;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-0.03f, 0.03f);
  std::vector<std::array<float, 3>> x(n);
  for (int i = 0; i < n; ++i) x[i] = {0.95f * i + jitter(rng), jitter(rng), 0.48f + jitter(rng)};
  std::vector<ContactC> contacts;
  std::vector<int> colours;
  for (int i = 0; i + 1 < n; ++i) {
    contacts.push_back(spherePair(i + 1, i, x[i + 1], x[i], 0.5f, 0.5f));
    colours.push_back(i % 2);
  }
  for (int i = 0; i < n; ++i) {
    contacts.push_back(sphereFloor(i, x[i], 0.5f));
    colours.push_back(2);
  }
  std::vector<int> order(contacts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<ContactC> shuffled;
  std::vector<int> shuffledColours;
  for (const int i : order) {
    shuffled.push_back(contacts[i]);
    shuffledColours.push_back(colours[i]);
  }

  auto run = [&](bool buckets) {
    Scene s(n, static_cast<int>(shuffled.size()));
    for (int i = 0; i < n; ++i) s.place(i, x[i]);
    s.invMass(3) = 0.f;  // one fixed body in the row
    s.contacts = shuffled;
    for (int it = 0; it < 5; ++it) s.sweep(shuffledColours, 3, buckets);
    return s;
  };
  const Scene filter = run(false), bucket = run(true);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) ASSERT_EQ(filter.posPred(i, d), bucket.posPred(i, d)) << "body " << i;
  for (std::size_t c = 0; c < shuffled.size(); ++c) ASSERT_EQ(filter.multipliers(c), bucket.multipliers(c));
  EXPECT_EQ(filter.maxOverlap(), bucket.maxOverlap());
  EXPECT_EQ(filter.residual(), bucket.residual());
  EXPECT_EQ(filter.posPred(3, 0), x[3][0]);
}
