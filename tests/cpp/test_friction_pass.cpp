// Separate friction pass: the plane load, the normal-impulse accumulation
// (mid-surface arms, growth, periodic duplicates, no second count of the
// plane load), the loads a patch's rows took handed to its points and the
// friction they already spent taken off its bound, the friction-contact
// counts, the Coulomb-capped Jacobi friction impulse and its application, and
// an oblique impact on a plane run through the pass around the plain
// Gauss-Seidel sweep.
#include "dem/collision/Manifolds.hpp"
#include "dem/velocity/ColoredGaussSeidel.hpp"
#include "dem/velocity/FrictionPass.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"
#include "tests/cpp/VelocitySupport.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace gralon::dem;
using gralon::test::Bodies;
using gralon::test::ContactSet;
using gralon::test::D3;
using gralon::test::makeContact;
using gralon::test::reduceToManifolds;

namespace {

// A unit sphere touching the floor plane z = 0 from above.
ContactC floorContact(int a, float friction = -1.f, D3 wallVel = {0.f, 0.f, 0.f}) {
  return makeContact(a, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -1.f}, {0.f, 0.f, 0.f}, -0.01f, -1.f, friction, wallVel);
}

// Body a left of body b along x, 0.02 in overlap.
ContactC sideContact(int a, int b, float friction = -1.f) {
  return makeContact(a, b, {-1.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, {-1.f, 0.f, 0.f}, -0.02f, -1.f, friction);
}

View<ContactC*> contactView(const std::vector<ContactC>& list) { return gralon::test::makeView(list, "contacts"); }

FrManifoldCounts countsFor(int n) { return FrManifoldCounts("planeFriction", n); }

void planeLoad(const Bodies& b, View<ContactC*> c, FrManifoldCounts counts) {
  computePlaneLoadKokkos(c, static_cast<int>(c.extent(0)), b.invMass, b.invInertia, b.vel, b.angVel, counts);
}

void accumulate(const Bodies& b, View<ContactC*> c, float growthRate = 0.f) {
  accumulateNormalImpulseKokkos(c, static_cast<int>(c.extent(0)), b.invMass, b.invInertia, b.vel, b.angVel, b.map,
                                growthRate, true);
}

// Count, solve and apply, as the pipeline runs them after the velocity stage.
void frictionStep(Bodies& b, View<ContactC*> c, FrManifoldCounts counts, float friction) {
  const int n = static_cast<int>(c.extent(0));
  countFrictionContactsKokkos(c, n, b.map, counts);
  V3 dv("deltaVel", b.n), dw("deltaAngVel", b.n);
  solveContactFrictionKokkos(c, n, b.invMass, b.invInertia, b.quat, b.vel, b.angVel, b.map, counts, friction, dv, dw);
  applyVelocityDeltasKokkos(b.n, b.vel, b.angVel, dv, dw);
  for (int i = 0; i < b.n; ++i)
    for (int d = 0; d < 3; ++d) ASSERT_TRUE(dv(i, d) == 0.f && dw(i, d) == 0.f) << "changes cleared after applying";
}

TEST(FrictionPass, PlaneLoadSeedsApproachingBoundaryContactsOfFreeBodies) {
  struct Case {
    const char* what;
    float invMass;
    D3 vel;
    D3 armA;
    float prior;
    float want;
  };
  const std::vector<Case> cases = {
      {"approaching at 2, inverse mass 0.5", 0.5f, {0.3f, 0.f, -2.f}, {0.f, 0.f, -1.f}, 0.f, 4.f},
      // (armA x n) = (0, -0.5, 0) weighs the principal y entry 2, unrotated.
      {"off-centre arm", 1.f, {0.f, 0.f, -1.5f}, {0.5f, 0.f, -1.f}, 0.f, 1.f},
      {"separating", 1.f, {0.f, 0.f, 1.f}, {0.f, 0.f, -1.f}, 0.f, 0.f},
      {"fixed body", 0.f, {0.f, 0.f, -1.f}, {0.f, 0.f, -1.f}, 0.f, 0.f},
      {"K below 1e-6 stores 0", 1e-7f, {0.f, 0.f, -1.f}, {0.f, 0.f, -1.f}, 3.f, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bodies b(2);
    b.invMass(0) = c.invMass;
    const float invI[3] = {1.f, 2.f, 3.f};
    for (int d = 0; d < 3; ++d) b.invInertia(0, d) = invI[d];
    // Turned a quarter about z: the plane load ignores the orientation.
    b.quat(0, 2) = std::sqrt(0.5f);
    b.quat(0, 3) = std::sqrt(0.5f);
    b.setVel(0, c.vel);
    b.setVel(1, {5.f, 0.f, 0.f});
    ContactC plane = makeContact(0, ~1, {0.f, 0.f, 1.f}, c.armA, {0.f, 0.f, 0.f}, -0.01f);
    plane.normalImpulse = c.prior;
    ContactC pair = sideContact(0, 1);
    pair.normalImpulse = 0.7f;
    View<ContactC*> contacts = contactView({plane, pair});
    FrManifoldCounts counts = countsFor(3);
    Kokkos::deep_copy(counts, 9.f);
    planeLoad(b, contacts, counts);
    EXPECT_FLOAT_EQ(contacts(0).normalImpulse, c.want);
    EXPECT_EQ(contacts(1).normalImpulse, 0.7f) << "pair contacts get no plane load";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(counts(i, 0) + counts(i, 1), 0.f) << "counters cleared";
  }
}

TEST(FrictionPass, AccumulationAddsTheImpulseThatStopsTheRemainingApproach) {
  Bodies b(5);
  b.map(3) = 0;  // slot 3 is a periodic image of body 0
  b.setVel(0, {1.f, 0.f, 0.f});
  b.setVel(1, {-1.f, 0.f, 0.f});
  View<ContactC*> contacts = contactView({sideContact(0, 1), sideContact(2, 3), sideContact(2, 4)});
  accumulate(b, contacts);
  EXPECT_FLOAT_EQ(contacts(0).normalImpulse, 1.f) << "approach 2 against K = 2";
  EXPECT_EQ(contacts(1).normalImpulse, 0.f) << "the periodic duplicate (map[B] < map[A]) never accumulates";
  EXPECT_EQ(contacts(2).normalImpulse, 0.f) << "bodies at rest do not approach";

  // Growth closes the mid-surface gap: the arms' difference 1.98 along the
  // normal at growth rate 0.5, still against K = 2; a second pass adds again.
  accumulate(b, contacts, 0.5f);
  EXPECT_NEAR(contacts(0).normalImpulse, 1.f + 0.5f * (2.f + 0.99f), 1e-6f);
  EXPECT_EQ(contacts(1).normalImpulse, 0.f);
  EXPECT_NEAR(contacts(2).normalImpulse, 0.495f, 1e-6f);
}

// The plane load seeds a boundary contact from the velocities the first sweep
// starts from; the accumulation before that sweep must not count them again,
// or plane and wall contacts would get twice the friction bound of pairs.
TEST(FrictionPass, PlaneLoadIsNotCountedTwiceByTheAccumulation) {
  Bodies b(1);
  b.setVel(0, {2.f, 0.f, -1.f});
  View<ContactC*> contacts = contactView({floorContact(0)});
  FrManifoldCounts counts = countsFor(1);
  planeLoad(b, contacts, counts);
  ASSERT_FLOAT_EQ(contacts(0).normalImpulse, 1.f);
  accumulate(b, contacts);
  accumulate(b, contacts);
  EXPECT_FLOAT_EQ(contacts(0).normalImpulse, 1.f) << "same velocities, same approach";
  // A sweep that only halves the approach leaves 0.5 of it to stop.
  b.vel(0, 2) = -0.5f;
  accumulate(b, contacts);
  EXPECT_FLOAT_EQ(contacts(0).normalImpulse, 1.5f);
}

// One sliding pair contact, no rotation (zero inverse inertia): K_t = 2 and a
// sliding speed of 1 give the stopping impulse 0.5.
TEST(FrictionPass, ImpulseIsTheSmallerOfTheCoulombLimitAndTheStop) {
  struct Case {
    const char* what;
    float lambdaN;
    float contactFriction;
    float defaultFriction;
    float slide;      // relative tangential speed along y
    float wantDelta;  // impulse magnitude on each body
  };
  const std::vector<Case> cases = {
      {"Coulomb limit 0.2", 1.f, 0.2f, 0.9f, 1.f, 0.2f},
      {"limit 2 stops the sliding", 1.f, 2.f, 0.9f, 1.f, 0.5f},
      {"default coefficient", 0.5f, -1.f, 0.4f, 1.f, 0.2f},
      {"zero coefficient", 1.f, 0.f, 0.9f, 1.f, 0.f},
      {"negative default never pushes", 1.f, -1.f, -0.5f, 1.f, 0.f},
      {"sliding below 1e-7", 1.f, 0.5f, 0.9f, 5e-8f, 0.f},
      {"no normal impulse", 0.f, 0.5f, 0.9f, 1.f, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bodies b(2);
    for (int i = 0; i < 2; ++i)
      for (int d = 0; d < 3; ++d) b.invInertia(i, d) = 0.f;
    b.setVel(0, {0.f, c.slide, 0.f});
    ContactC pair = sideContact(0, 1, c.contactFriction);
    pair.normalImpulse = c.lambdaN;
    View<ContactC*> contacts = contactView({pair});
    frictionStep(b, contacts, countsFor(2), c.defaultFriction);
    EXPECT_NEAR(b.vel(0, 1), c.slide - c.wantDelta, 1e-7f);
    EXPECT_NEAR(b.vel(1, 1), c.wantDelta, 1e-7f);
    EXPECT_EQ(b.vel(0, 0), 0.f);
  }
}

// The stopping impulse of rotated bodies with anisotropic inertia brings the
// contact point's sliding along its direction to rest, spin included.
TEST(FrictionPass, StopImpulseOfRotatedBodiesEndsTheSliding) {
  Bodies b(2);
  const float q[2][4] = {{0.2f, 0.4f, 0.4f, 0.8f}, {0.f, 0.6f, 0.f, 0.8f}};
  const float invI[2][3] = {{1.f, 4.f, 0.5f}, {2.f, 0.25f, 3.f}};
  for (int i = 0; i < 2; ++i)
    for (int d = 0; d < 4; ++d) {
      b.quat(i, d) = q[i][d];
      if (d < 3) b.invInertia(i, d) = invI[i][d];
    }
  b.setVel(0, {0.f, 0.3f, -0.2f});
  b.setAngVel(0, {0.1f, 0.f, 0.4f});
  b.setAngVel(1, {0.f, -0.2f, 0.1f});
  ContactC pair = makeContact(0, 1, {-1.f, 0.f, 0.f}, {0.9f, 0.3f, 0.2f}, {-1.1f, 0.3f, 0.2f}, -0.02f, -1.f, 10.f);
  pair.normalImpulse = 1.f;
  View<ContactC*> contacts = contactView({pair});
  // Tangential (y, z) velocity of A's point against B's at the mid-surface arms.
  auto slip = [&] {
    const double rA[3] = {0.89, 0.3, 0.2}, rB[3] = {-1.09, 0.3, 0.2};
    std::array<double, 3> v;
    for (int d = 0; d < 3; ++d) {
      const int e = (d + 1) % 3, f = (d + 2) % 3;
      v[d] = b.vel(0, d) + b.angVel(0, e) * rA[f] - b.angVel(0, f) * rA[e] -
             (b.vel(1, d) + b.angVel(1, e) * rB[f] - b.angVel(1, f) * rB[e]);
    }
    return std::array<double, 2>{v[1], v[2]};
  };
  const std::array<double, 2> before = slip();
  const double speed = std::hypot(before[0], before[1]);
  frictionStep(b, contacts, countsFor(2), 0.f);
  const std::array<double, 2> after = slip();
  const double along = (after[0] * before[0] + after[1] * before[1]) / speed;
  std::printf("sliding speed along its direction %.6f -> %.2e\n", speed, along);
  EXPECT_GT(speed, 0.3);
  EXPECT_NEAR(along, 0.0, 1e-5);
}

// Body 0 has three loaded contacts and body 1 one: their shared contact
// takes a third of the impulse that stops the sliding (3 / K_t = 1.5), but
// its Coulomb bound is its own load's, not shared; an unloaded contact counts
// for nobody. A fixed body 1 takes no share of the stop, however many loaded
// contacts it has.
TEST(FrictionPass, StopIsSharedOverTheBusierMovingBodysContacts) {
  struct Case {
    const char* what;
    float mu;
    bool fixedB;
    float want;  // impulse on body 0 along -y
  };
  const std::vector<Case> cases = {
      {"Coulomb bound of its own load", 0.3f, false, 0.3f},
      {"a third of the stop", 2.f, false, 0.5f},
      {"fixed body's contacts take no share", 2.f, true, 0.5f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bodies b(3);
    for (int i = 0; i < 3; ++i)
      for (int d = 0; d < 3; ++d) b.invInertia(i, d) = 0.f;
    b.setVel(0, {0.f, 3.f, 0.f});
    // A fixed body 1 makes K_t half as large (so body 0 slides at half the
    // speed for the same stop); it is kept busy by six more contacts
    // (without friction) with a third body.
    if (k.fixedB) b.invMass(1) = 0.f;
    std::vector<ContactC> list = {sideContact(0, 1, k.mu), floorContact(0, 0.f), floorContact(0, 0.f),
                                  floorContact(1, 0.f)};
    if (k.fixedB) {
      b.setVel(0, {0.f, 1.5f, 0.f});
      for (int j = 0; j < 6; ++j) list.push_back(sideContact(1, 2, 0.f));
    }
    for (ContactC& c : list) c.normalImpulse = 1.f;
    list[3].normalImpulse = 0.f;
    View<ContactC*> contacts = contactView(list);
    FrManifoldCounts counts = countsFor(3);
    const float v0 = b.vel(0, 1);
    frictionStep(b, contacts, counts, 0.f);
    EXPECT_EQ(counts(0, 1), 3.f);
    EXPECT_EQ(counts(1, 1), k.fixedB ? 7.f : 1.f);
    EXPECT_NEAR(b.vel(0, 1), v0 - k.want, 1e-6f);
    EXPECT_NEAR(b.vel(1, 1), k.fixedB ? 0.f : k.want, 1e-6f);
  }
}

// A box sliding at 5 along x on the floor, its face touching at a 3 x 3 grid
// of points, once as listed once each and once with the edge points twice and
// the corners three times (as a shell lists them once per face), and one more
// point of the face held apart (not counted in its manifold). The patch took
// the load 2: its counted points share it evenly, the apart one carries
// nothing, and the friction takes mu x 2 of momentum whatever the points.
TEST(FrictionPass, PatchFrictionIsMuTimesItsLoadWhateverItsPoints) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "repeated points" : "points once each");
    std::vector<ContactC> list;
    for (const float x : {-1.f, 0.f, 1.f})
      for (const float y : {-1.f, 0.f, 1.f}) {
        const int times = repeated ? 1 + (x != 0.f) + (y != 0.f) : 1;
        for (int k = 0; k < times; ++k)
          list.push_back(makeContact(0, ~0, {0.f, 0.f, 1.f}, {x, y, -1.f}, {x, y, 0.f}, -0.01f));
      }
    list.push_back(makeContact(0, ~0, {0.f, 0.f, 1.f}, {0.5f, 0.5f, -1.f}, {0.5f, 0.5f, 0.f}, 0.05f));
    const int n = static_cast<int>(list.size());
    View<ContactC*> contacts = contactView(list);
    View<ManifoldC*> manifolds("manifolds", n);
    View<int> manifoldCount("manifoldCount");
    Vi slot("contactSlot", n);
    reduceContactsToManifoldsKokkos(contacts, n, manifolds, manifoldCount, slot);
    ASSERT_EQ(manifoldCount(), 1);
    Vu8 counted("counted", n);
    Kokkos::deep_copy(counted, std::uint8_t(1));
    counted(n - 1) = 0;
    Vf load("load", 1);
    const ManifoldC& m = manifolds(0);
    load(0) = 2.f / std::sqrt(m.normalSum[0] * m.normalSum[0] + m.normalSum[1] * m.normalSum[1] +
                              m.normalSum[2] * m.normalSum[2]);
    for (ContactC& c : list) c.normalImpulse = 9.f;  // whatever the accumulation left
    Kokkos::deep_copy(contacts, contactView(list));

    takeManifoldLoadKokkos(contacts, n, slot, counted, manifolds, load);
    for (int i = 0; i + 1 < n; ++i) EXPECT_NEAR(contacts(i).normalImpulse, 2.f / static_cast<float>(n - 1), 1e-6f);
    EXPECT_EQ(contacts(n - 1).normalImpulse, 0.f);

    Bodies b(1);
    b.invMass(0) = 0.5f;
    b.setVel(0, {5.f, 0.f, 0.f});
    FrManifoldCounts counts = countsFor(1);
    frictionStep(b, contacts, counts, 0.3f);
    EXPECT_EQ(counts(0, 1), static_cast<float>(n - 1));
    EXPECT_NEAR(b.vel(0, 0), 5.f - 0.3f * 2.f * 0.5f, 1e-5f);

    // Friction the patch's rows already took (across the slip, so that only
    // its size tells) comes off the same bound: the row's friction is mu x 2
    // in all.
    for (const float spent : {0.f, 0.4f, 0.6f, 1.f}) {
      SCOPED_TRACE(spent);
      Bodies c(1);
      c.invMass(0) = 0.5f;
      c.setVel(0, {5.f, 0.f, 0.f});
      V3 taken("frictionTaken", 1);
      taken(0, 1) = spent;
      FrManifoldCounts pointCounts = countsFor(1);
      countFrictionContactsKokkos(contacts, n, c.map, pointCounts);
      V3 dv("deltaVel", 1), dw("deltaAngVel", 1);
      solveContactFrictionKokkos(contacts, n, c.invMass, c.invInertia, c.quat, c.vel, c.angVel, c.map, pointCounts,
                                 0.3f, dv, dw, slot, counted, manifolds, false, taken, load);
      applyVelocityDeltasKokkos(1, c.vel, c.angVel, dv, dw);
      EXPECT_NEAR(c.vel(0, 0), 5.f - std::fmax(0.3f * 2.f - spent, 0.f) * 0.5f, 1e-5f);
      EXPECT_NEAR(c.vel(0, 1), 0.f, 1e-6f);
    }
  }
}

// A sphere resting on a belt that moves at 1 along x is dragged along it.
TEST(FrictionPass, MovingWallDragsTheBody) {
  Bodies b(1);
  for (int d = 0; d < 3; ++d) b.invInertia(0, d) = 0.f;
  ContactC belt = floorContact(0, 0.5f, {1.f, 0.f, 0.f});
  belt.normalImpulse = 1.f;
  frictionStep(b, contactView({belt}), countsFor(1), 0.f);
  EXPECT_NEAR(b.vel(0, 0), 0.5f, 1e-6f);
}

TEST(FrictionPass, ApplicationAddsAndClearsTheChangesOfTheFirstNSlots) {
  Bodies b(3);
  V3 dv("deltaVel", 3), dw("deltaAngVel", 3);
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d) {
      dv(i, d) = 1.f + d;
      dw(i, d) = -1.f - d;
    }
  applyVelocityDeltasKokkos(2, b.vel, b.angVel, dv, dw);
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(b.vel(i, d), i < 2 ? 1.f + d : 0.f);
      EXPECT_EQ(b.angVel(i, d), i < 2 ? -1.f - d : 0.f);
      EXPECT_EQ(dv(i, d), i < 2 ? 0.f : 1.f + d);
    }
}

// A unit sphere thrown at the floor at 1 down and 2 sideways, through the
// pass as a zero-gravity substep runs it: plane load, then per velocity
// iteration the accumulation and a plain Gauss-Seidel sweep, then the
// friction count, solve and application. The tangential impulse never
// exceeds mu times the normal impulse the sweep gave.
TEST(FrictionPass, ObliqueImpactOnAPlaneLosesAtMostMuTimesTheNormalImpulse) {
  for (float e : {0.f, 0.5f})
    for (float mu : {0.f, 0.1f, 0.3f, 1.f})
      for (int iterations : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "e " << e << " mu " << mu << " iterations " << iterations);
        Bodies b(1);
        b.setVel(0, {2.f, 0.f, -1.f});
        const ContactSet s = reduceToManifolds({floorContact(0)});
        FrManifoldCounts counts = countsFor(1);
        View<float> residual("maxApproach");
        Vi colours("manifoldColor", 1);
        planeLoad(b, s.contacts, counts);
        for (int it = 0; it < iterations; ++it) {
          accumulate(b, s.contacts);
          solveVelocityColoredGSKokkos(s.manifolds, s.nManifolds, colours, 1, b.invMass, b.invInertia, b.quat, b.vel,
                                       b.angVel, b.map, 0.f, e, 0.f, residual, {}, {}, F3{0.f, 0.f, 0.f}, {}, {}, {});
        }
        const D3 afterSweep = b.v(0);
        frictionStep(b, s.contacts, counts, mu);
        const float normalImpulse = afterSweep[2] + 1.f;  // unit mass
        const float tangentialImpulse = afterSweep[0] - b.vel(0, 0);
        std::printf("e %.1f mu %.1f it %d: normal %.4f tangential %.4f (bound %.4f)\n", e, mu, iterations,
                    normalImpulse, tangentialImpulse, mu * normalImpulse);
        EXPECT_NEAR(normalImpulse, 1.f + e, 1e-6f);
        EXPECT_GE(tangentialImpulse, 0.f);
        EXPECT_LE(tangentialImpulse, mu * normalImpulse + 1e-6f);
        EXPECT_EQ(b.vel(0, 1), 0.f);
        if (mu == 0.f) EXPECT_EQ(b.vel(0, 0), 2.f);
      }
}

}  // namespace
