// The projected Gauss-Seidel row of one manifold: restitution targets, side
// holds, split scaling, Coulomb friction and the Poisson release, on a ball
// against a fixed plane or a pair of balls with known post-impulse velocities.
#include "dem/velocity/PgsMath.hpp"
#include "dem/velocity/PgsRow.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/PgsScene.hpp"

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace gralon::dem;
using gralon::test::manifoldOf;
using gralon::test::PgsScene;
using gralon::test::touching;
using gralon::test::Vec3;

namespace {

constexpr float kRadius = 0.5f;

// Ball 0 (at the origin) touching the plane z = -kRadius at `points` contact
// points spread along x; every contact carries the given material values
// (-1 defers to the defaults).
ManifoldC ballOnPlane(int points, float restitution = -1.f, float friction = -1.f) {
  std::vector<ContactC> cs;
  for (int i = 0; i < points; ++i) {
    const float x = 0.1f * (i - 0.5f * (points - 1));
    ContactC c = touching(0, ~0, {0.f, 0.f, 1.f}, {x, 0.f, -kRadius}, {x, 0.f, -kRadius});
    c.restitution = restitution;
    c.friction = friction;
    cs.push_back(c);
  }
  return manifoldOf(cs);
}

// Ball 0 at the origin below ball 1 at (0, 0, 1), touching at (0, 0, 0.5).
ManifoldC stackedPair() {
  return manifoldOf({touching(0, 1, {0.f, 0.f, -1.f}, {0.f, 0.f, kRadius}, {0.f, 0.f, -kRadius})});
}

// x velocity of ball s's contact point at (0, 0, -kRadius).
float contactPointVx(const PgsScene& sc, int s) { return sc.vel(s, 0) - kRadius * sc.angVel(s, 1); }

}  // namespace

TEST(AngularEffectiveMass, MatchesRotatedInertia) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  for (int trial = 0; trial < 50; ++trial) {
    float q[4] = {u(rng), u(rng), u(rng), u(rng)};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (float& c : q) c /= len;
    const F3 w{u(rng), u(rng), u(rng)};
    const F3 inv{1.f + u(rng), 2.f + u(rng), 3.f + u(rng)};
    // Rotation matrix of q (body to world) in double.
    const double x = q[0], y = q[1], z = q[2], s = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - s * z), 2 * (x * z + s * y)},
                            {2 * (x * y + s * z), 1 - 2 * (x * x + z * z), 2 * (y * z - s * x)},
                            {2 * (x * z - s * y), 2 * (y * z + s * x), 1 - 2 * (x * x + y * y)}};
    double want = 0.0;
    for (int k = 0; k < 3; ++k) {
      double body = 0.0;  // (R^T w)_k
      for (int i = 0; i < 3; ++i) body += r[i][k] * w[i];
      want += inv[k] * body * body;
    }
    EXPECT_NEAR(angularEffectiveMass(w, inv, {q[0], q[1], q[2], q[3]}), want, 1e-5 * (1 + want));
  }
  // An isotropic body ignores its orientation, even a zero quaternion.
  EXPECT_FLOAT_EQ(angularEffectiveMass({1.f, 2.f, 2.f}, {0.5f, 0.5f, 0.5f}, {0.f, 0.f, 0.f, 0.f}), 4.5f);
}

// A ball of mass 2 hits the plane: with |vn0| at or above the resting limit it
// leaves at e times its impact speed (Newton, and Poisson while approaching);
// below the limit it just stops. Several contact points must not change the
// outcome: multipliers are per unit of the summed normal.
TEST(PgsRow, BallOnPlaneRestitution) {
  struct Case {
    std::string what;
    float eDefault;
    float eMaterial;  // -1: contacts carry no value
    int points;
    float speed;
    bool poisson;
    float expected;  // upward velocity after the row
  };
  const std::vector<Case> cases = {
      {"e = 0", 0.f, -1.f, 1, 1.f, false, 0.f},
      {"e = 0.5", 0.5f, -1.f, 1, 1.f, false, 0.5f},
      {"e = 0.5 over three points", 0.5f, -1.f, 3, 1.f, false, 0.5f},
      {"material e overrides the default", 0.9f, 0.5f, 2, 1.f, false, 0.5f},
      {"below the resting limit", 0.5f, -1.f, 1, 0.005f, false, 0.f},
      {"Poisson, approaching", 0.5f, -1.f, 2, 1.f, true, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PgsScene sc(1, 1);
    sc.ball(0, 2.f, kRadius, {0.f, 0.f, -c.speed});
    sc.manifolds(0) = ballOnPlane(c.points, c.eMaterial);
    sc.restitution = c.eDefault;
    sc.restThreshold = 0.01f;
    if (c.poisson) sc.enablePoisson();
    sc.presolve();
    sc.row(0);
    EXPECT_NEAR(sc.vel(0, 2), c.expected, 1e-6);
    EXPECT_EQ(sc.vel(0, 0), 0.f);
    EXPECT_EQ(sc.angVel(0, 1), 0.f);
    // lambda |n| is the physical impulse; the residual the velocity change.
    EXPECT_NEAR(sc.lambdaAcc(0) * c.points, 2.f * (c.speed + c.expected), 1e-5);
    EXPECT_NEAR(sc.residual(), c.speed + c.expected, 1e-6);
  }
}

// Without any effective mass the row ends before writing: multipliers keep
// their warm-started values and no velocity or residual moves.
TEST(PgsRow, NoEffectiveMassWritesNothing) {
  PgsScene sc(3, 2);
  sc.invMass(0) = sc.invMass(1) = 0.f;  // immovable, but moving
  sc.vel(0, 0) = 1.f;
  sc.vel(1, 0) = -1.f;
  sc.manifolds(0) = manifoldOf({touching(0, 1, {-1.f, 0.f, 0.f}, {0.5f, 0.f, 0.f}, {-0.5f, 0.f, 0.f})});
  // A ball on a plane whose only free side is held.
  sc.ball(2, 1.f, kRadius, {0.f, 0.f, -1.f});
  std::vector<ContactC> plane = {touching(2, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -kRadius}, {0.f, 0.f, -kRadius})};
  sc.manifolds(1) = manifoldOf(plane);
  sc.sideFlags(1) = 2;
  sc.friction = 0.5f;
  sc.restitution = 0.5f;
  sc.presolve();
  for (int m = 0; m < 2; ++m) {
    sc.lambdaAcc(m) = 0.3f;
    sc.lambdaT(m, 1) = 0.1f;
  }
  for (int m = 0; m < 2; ++m) sc.row(m);
  for (int m = 0; m < 2; ++m) {
    EXPECT_EQ(sc.lambdaAcc(m), 0.3f);
    EXPECT_EQ(sc.lt(m), (Vec3{0.f, 0.1f, 0.f}));
  }
  EXPECT_EQ(sc.v(0), (Vec3{1.f, 0.f, 0.f}));
  EXPECT_EQ(sc.v(1), (Vec3{-1.f, 0.f, 0.f}));
  EXPECT_EQ(sc.v(2), (Vec3{0.f, 0.f, -1.f}));
  EXPECT_EQ(sc.residual(), 0.f);
}

// With no friction a carried friction impulse is taken back: lambdaT becomes
// zero and the opposite impulse acts at the contact point.
TEST(PgsRow, ZeroFrictionClearsCarriedImpulse) {
  PgsScene sc(1, 1);
  sc.ball(0, 2.f, kRadius, {0.f, 0.f, 0.f});
  sc.manifolds(0) = ballOnPlane(1);
  sc.restThreshold = 0.01f;
  sc.presolve();
  sc.lambdaT(0, 0) = 0.2f;
  sc.row(0);
  EXPECT_EQ(sc.lt(0), (Vec3{0.f, 0.f, 0.f}));
  EXPECT_NEAR(sc.vel(0, 0), -0.1f, 1e-7);   // -0.2 / mass
  EXPECT_NEAR(sc.angVel(0, 1), 0.5f, 1e-6);  // (r x -0.2 x) / I, I = 0.4 m r^2
  EXPECT_EQ(sc.lambdaAcc(0), 0.f);
  EXPECT_NEAR(sc.residual(), 0.1f, 1e-7);  // |change| x (mA + mB)
}

// Ball 1 falls at 1 onto ball 0 at rest (equal masses, e = 0.5). A held side
// keeps its velocity, restitution drops to 0, and the free side alone takes
// the impulse that stops the approach.
TEST(PgsRow, SideFlagsHoldOneSide) {
  struct Case {
    std::uint8_t flag;
    float v0, v1;  // vertical velocities after the row
  };
  for (const Case& c : {Case{0, -0.75f, -0.25f}, Case{1, -1.f, -1.f}, Case{2, 0.f, 0.f}}) {
    SCOPED_TRACE(int(c.flag));
    PgsScene sc(2, 1);
    sc.ball(0, 1.f, kRadius, {0.f, 0.f, 0.f});
    sc.ball(1, 1.f, kRadius, {0.f, 0.f, -1.f});
    sc.manifolds(0) = stackedPair();
    sc.restitution = 0.5f;
    sc.restThreshold = 0.01f;
    sc.presolve();
    sc.sideFlags(0) = c.flag;
    sc.row(0);
    EXPECT_NEAR(sc.vel(0, 2), c.v0, 1e-6);
    EXPECT_NEAR(sc.vel(1, 2), c.v1, 1e-6);
    if (c.flag == 1) EXPECT_EQ(sc.v(1), (Vec3{0.f, 0.f, -1.f}));
    if (c.flag == 2) EXPECT_EQ(sc.v(0), (Vec3{0.f, 0.f, 0.f}));
  }
}

// The normal step is scaled when either end's slot is flagged as split; the
// override also moves an end onto its copy slot.
TEST(PgsRow, SplitScalingAndRedirection) {
  struct Case {
    std::uint8_t flag0, flag1;
    float scale;
    float fraction;  // of the unscaled impulse
  };
  for (const Case& c : {Case{0, 0, 0.5f, 1.f}, Case{0, 1, 0.5f, 0.5f}, Case{1, 0, 0.5f, 0.5f}, Case{1, 1, 1.f, 1.f}}) {
    SCOPED_TRACE(std::to_string(c.flag0) + std::to_string(c.flag1));
    PgsScene sc(2, 1);
    sc.ball(0, 1.f, kRadius, {0.f, 0.f, 0.f});
    sc.ball(1, 1.f, kRadius, {0.f, 0.f, -1.f});
    sc.manifolds(0) = stackedPair();
    sc.restThreshold = 0.01f;
    sc.presolve();
    sc.slots.splitFlag = gralon::test::makeView<std::uint8_t>({c.flag0, c.flag1});
    sc.slots.splitScale = c.scale;
    sc.row(0);
    // Unscaled, e = 0: both end at -0.5.
    EXPECT_NEAR(sc.vel(0, 2), -0.5f * c.fraction, 1e-6);
    EXPECT_NEAR(sc.vel(1, 2), -1.f + 0.5f * c.fraction, 1e-6);
  }

  // Slot 2 is a copy of body 0 carrying its state: the row works on it.
  PgsScene sc(3, 1);
  sc.ball(0, 1.f, kRadius, {0.f, 0.f, 0.f});
  sc.ball(1, 1.f, kRadius, {0.f, 0.f, -1.f});
  sc.ball(2, 1.f, kRadius, {0.f, 0.f, 0.f});
  sc.manifolds(0) = stackedPair();
  sc.restThreshold = 0.01f;
  sc.presolve();
  sc.slots.slotA = gralon::test::makeView<int>({2});
  sc.slots.slotB = gralon::test::makeView<int>({-1});
  sc.row(0);
  EXPECT_EQ(sc.v(0), (Vec3{0.f, 0.f, 0.f}));
  EXPECT_NEAR(sc.vel(2, 2), -0.5f, 1e-6);
  EXPECT_NEAR(sc.vel(1, 2), -0.5f, 1e-6);
}

// A ball of mass 2 sliding on a plane (mu = 0.5, e = 0). Its tangential
// effective mass at the contact point is m / 3.5. Sticking rows end with the
// contact point at the belt speed (or reversed by the tangential
// restitution); sliding rows carry exactly mu times the normal load.
TEST(PgsRow, CoulombFriction) {
  struct Case {
    std::string what;
    float vx, vz;
    float beltVx;
    float restitutionTangent;
    float posLoad;  // < 0: no position-load view
    bool sticks;
    float expected;  // sticking: contact-point vx; sliding: |lambdaT|
  };
  const std::vector<Case> cases = {
      {"sticks", 0.5f, -1.f, 0.f, 0.f, -1.f, true, 0.f},
      {"slides at mu times the normal impulse", 4.f, -1.f, 0.f, 0.f, -1.f, false, 1.f},
      {"a moving belt drags the ball", 0.f, -1.f, 0.3f, 0.f, -1.f, true, 0.3f},
      {"tangential restitution reverses the contact point", 0.5f, -1.f, 0.f, 0.5f, -1.f, true, -0.25f},
      {"a resting row is bounded by the position load", 4.f, 0.f, 0.f, 0.f, 2.f, false, 1.f},
      {"an impacting row ignores the position load", 4.f, -1.f, 0.f, 0.f, 2.f, false, 1.f},
      {"a resting row without load cannot hold", 4.f, 0.f, 0.f, 0.f, -1.f, false, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PgsScene sc(1, 1);
    sc.ball(0, 2.f, kRadius, {c.vx, 0.f, c.vz});
    ManifoldC m = ballOnPlane(1);
    m.wallVelSum[0] = c.beltVx;
    sc.manifolds(0) = m;
    sc.friction = 0.5f;
    sc.restitutionTangent = c.restitutionTangent;
    sc.restThreshold = 0.01f;
    if (c.posLoad >= 0.f) sc.posImpulse = gralon::test::makeView<float>({c.posLoad});
    sc.presolve();
    sc.row(0);
    EXPECT_NEAR(sc.vel(0, 2), 0.f, 1e-6);
    const Vec3 lt = sc.lt(0);
    const float ltLen = std::hypot(lt[0], lt[1], lt[2]);
    EXPECT_EQ(lt[1], 0.f);
    EXPECT_EQ(lt[2], 0.f);
    if (c.sticks) {
      EXPECT_NEAR(contactPointVx(sc, 0), c.expected, 1e-6);
      EXPECT_LE(ltLen, 1.f);
    } else {
      EXPECT_NEAR(ltLen, c.expected, 1e-6);
      // Every bit of friction impulse comes off the linear velocity.
      EXPECT_NEAR(sc.vel(0, 0), c.vx - 0.5f * ltLen, 1e-6);
    }
  }
}

// A ball of mass 2 leaves the plane at 0.1 with a bank owed (restitution 0.5,
// peak approach 1): the release pushes it towards 0.5 = e x peak, never past
// what the bank (topped up from the ball's orphan budget) holds.
TEST(PgsRow, PoissonRelease) {
  struct Case {
    std::string what;
    float vz;
    float bank, peak;
    float budget, budgetPeak;
    std::uint8_t flag;
    bool bankView;
    float released, bankAfter, budgetAfter;
  };
  const std::vector<Case> cases = {
      {"the bank covers the release", 0.1f, 1.f, 1.f, 0.f, 0.f, 0, true, 0.8f, 1.f, 0.f},
      {"the bank limits the release", 0.1f, 0.6f, 1.f, 0.f, 0.f, 0, true, 0.6f, 0.6f, 0.f},
      {"the budget tops the bank up to empty", 0.1f, 0.6f, 1.f, 0.1f, 0.f, 0, true, 0.7f, 0.7f, 0.f},
      {"a budget alone brings its peak", 0.1f, 0.f, 0.f, 1.f, 1.f, 0, true, 0.8f, 0.8f, 0.2f},
      {"no release below the resting limit", 0.005f, 1.f, 1.f, 0.f, 0.f, 0, true, 0.f, 1.f, 0.f},
      {"no release on a held row", 0.1f, 1.f, 1.f, 0.f, 0.f, 1, true, 0.f, 1.f, 0.f},
      {"no release without a bank view", 0.1f, 1.f, 1.f, 0.5f, 1.f, 0, false, 0.f, 0.f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PgsScene sc(1, 1);
    sc.ball(0, 2.f, kRadius, {0.f, 0.f, c.vz});
    sc.manifolds(0) = ballOnPlane(1);
    sc.restitution = 0.5f;
    sc.restThreshold = 0.01f;
    sc.enablePoisson();
    sc.restBank(0) = c.bank;
    sc.restVPeak(0) = c.peak;
    sc.bodyOrphan(0) = c.budget;
    sc.bodyOrphanVPeak(0) = c.budgetPeak;
    if (!c.bankView) sc.restBank = Vf();
    sc.sideFlags(0) = c.flag;
    sc.presolve();
    sc.row(0);
    EXPECT_NEAR(sc.restRel(0), c.released, 1e-6);
    EXPECT_EQ(sc.lambdaAcc(0), 0.f);
    EXPECT_NEAR(sc.vel(0, 2), c.vz + 0.5f * c.released, 1e-6);
    if (c.bankView) EXPECT_NEAR(sc.restBank(0), c.bankAfter, 1e-6);
    EXPECT_NEAR(sc.bodyOrphan(0), c.budgetAfter, 1e-6);
  }
  // Drawn to exactly nothing, not to a rounding remainder.
  PgsScene sc(1, 1);
  sc.ball(0, 2.f, kRadius, {0.f, 0.f, 0.1f});
  sc.manifolds(0) = ballOnPlane(1);
  sc.restitution = 0.5f;
  sc.restThreshold = 0.01f;
  sc.enablePoisson();
  sc.restBank(0) = 0.6f;
  sc.restVPeak(0) = 1.f;
  sc.bodyOrphan(0) = 0.1f;
  sc.presolve();
  sc.row(0);
  EXPECT_EQ(sc.bodyOrphan(0), 0.f);
}

// Two balls of mass 2 separating at 0.1: a short bank draws A's budget first,
// then B's, and the pair leaves at e x peak.
TEST(PgsRow, PoissonReleaseDrawsBothBudgets) {
  PgsScene sc(2, 1);
  sc.ball(0, 2.f, kRadius, {0.f, 0.f, 0.f});
  sc.ball(1, 2.f, kRadius, {0.f, 0.f, 0.1f});
  sc.manifolds(0) = stackedPair();
  sc.restitution = 0.5f;
  sc.restThreshold = 0.01f;
  sc.enablePoisson();
  sc.restBank(0) = 0.1f;
  sc.restVPeak(0) = 1.f;
  sc.bodyOrphan(0) = 0.1f;
  sc.bodyOrphan(1) = 0.5f;
  sc.presolve();
  sc.row(0);
  EXPECT_EQ(sc.bodyOrphan(0), 0.f);
  EXPECT_NEAR(sc.bodyOrphan(1), 0.3f, 1e-6);
  EXPECT_NEAR(sc.restBank(0), 0.4f, 1e-6);
  EXPECT_NEAR(sc.restRel(0), 0.4f, 1e-6);
  EXPECT_NEAR(sc.vel(1, 2) - sc.vel(0, 2), 0.5f, 1e-6);
  EXPECT_NEAR(sc.vel(1, 2) + sc.vel(0, 2), 0.1f, 1e-6);
}

// The centre of pressure of a square face (half-edge 0.05, normal z, so the
// octagon's frame is x, y) asked to move past its edge goes to the nearest
// point of the face: onto the edge it passed, at the same y, or into the
// corner. A point far past one edge must not land on another.
TEST(PatchNearest, PointsPastASquareFaceGoToItsNearestPoint) {
  ManifoldC square;
  square.count = 4;
  for (int k = 0; k < 8; ++k) square.reach[k] = k % 2 == 0 ? 0.05f : 0.05f * std::sqrt(2.f);
  const F3 up{0.f, 0.f, 1.f};
  const struct {
    F3 asked, expected;
  } cases[] = {
      {{0.01f, -0.02f, 0.f}, {0.01f, -0.02f, 0.f}},  // inside: unchanged
      {{0.4f, 0.02f, 0.f}, {0.05f, 0.02f, 0.f}},
      {{-0.4f, 0.02f, 0.f}, {-0.05f, 0.02f, 0.f}},
      {{-0.02f, -3.f, 0.f}, {-0.02f, -0.05f, 0.f}},
      {{0.3f, 0.2f, 0.f}, {0.05f, 0.05f, 0.f}},
      {{-0.3f, -0.06f, 0.f}, {-0.05f, -0.05f, 0.f}},
  };
  for (const auto& c : cases) {
    const F3 got = pgs::patchNearest(square, up, c.asked);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(got[d], c.expected[d], 1e-6f) << c.asked[0] << ", " << c.asked[1];
  }
}

// A ball sliding at 1 m/s along x while pressed into the plane at 1 m/s (mu = 1,
// e = 0), touching it at three points 0.1 apart along x, with the inertia of a
// unit-mass ball whatever its mass. Its flat patch holds a turn about y by
// moving its centre of pressure, up to its outer point 0.1 away, a couple of
// 0.1 of the load; friction at the radius turns it with 0.5 of the friction
// impulse. A light ball's patch holds that turn, and the row stops its contact
// point at once; a heavy one's cannot, and friction must then meet its turn: no
// row of the sweeps may give the ball energy (a friction impulse that stops its
// whole momentum through its mass alone spun a ball of mass 100 from 100 J to
// 8,000 J in the first sweep).
TEST(PgsRow, FrictionUnderAHeldPatchNeverGivesEnergy) {
  for (const float mass : {1.f, 1e2f, 1e4f}) {
    SCOPED_TRACE("mass " + std::to_string(mass));
    PgsScene sc(1, 1);
    sc.ball(0, mass, kRadius, {1.f, 0.f, -1.f});
    for (int d = 0; d < 3; ++d) sc.invInertia(0, d) = 1.f / (0.4f * kRadius * kRadius);
    sc.manifolds(0) = ballOnPlane(3);
    sc.friction = 1.f;
    sc.presolve();
    const auto energy = [&] {
      double e = 0.0;
      for (int d = 0; d < 3; ++d)
        e += 0.5 * (sc.vel(0, d) * sc.vel(0, d) * mass + sc.angVel(0, d) * sc.angVel(0, d) / sc.invInertia(0, d));
      return e;
    };
    double before = energy();
    for (int sweep = 0; sweep < 20; ++sweep) {
      sc.row(0);
      const double after = energy();
      EXPECT_LE(after, before * (1.0 + 1e-5)) << "sweep " << sweep;
      before = after;
    }
    if (mass == 1.f) EXPECT_NEAR(contactPointVx(sc, 0), 0.f, 1e-5);
  }
}

// A patch's hold is carried into the next substep and handed out by the warm
// start. Where the ends then part, the patch carries no load and can hold no
// couple: the row must take the carried hold back. Kept, it stayed on the
// grain uncancelled; under a heavy grain, where a light one's carried couples
// with the heavy grain and with the floor were large and opposite, it threw
// the light one off at a hundred metres a second.
TEST(PgsRow, APatchThatCarriesNoLoadHandsBackItsHold) {
  // A flat patch (three points on a plane) carrying a twist, and a patch
  // that is not flat (a ball in the corner of a floor and a wall) carrying a
  // couple; the ball leaves both at 1 m/s.
  ManifoldC flat = ballOnPlane(3);
  flat.twist = 0.3f;
  ManifoldC corner = manifoldOf({touching(0, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -kRadius}, {0.f, 0.f, -kRadius}),
                                 touching(0, ~0, {1.f, 0.f, 0.f}, {-kRadius, 0.f, 0.f}, {-kRadius, 0.f, 0.f})});
  corner.couple[0] = 0.1f;
  corner.couple[1] = -0.2f;
  corner.couple[2] = 0.3f;
  for (const auto& [name, patch, leave] :
       {std::tuple{"flat", flat, Vec3{0.f, 0.f, 1.f}}, std::tuple{"corner", corner, Vec3{1.f, 0.f, 1.f}}}) {
    SCOPED_TRACE(name);
    PgsScene sc(1, 1);
    sc.ball(0, 1.f, kRadius, leave);
    sc.manifolds(0) = patch;
    sc.friction = 0.5f;
    sc.presolve();
    warmStartApplyKokkos(sc.manifolds, 1, sc.lambdaAcc, sc.lambdaT, sc.quat, sc.vel, sc.angVel, sc.slotMap,
                         sc.invMass, sc.invInertia, true);
    Kokkos::fence();
    ASSERT_GT(std::hypot(sc.angVel(0, 0), sc.angVel(0, 1), sc.angVel(0, 2)), 0.1f);  // the hold was handed out
    for (int sweep = 0; sweep < 3; ++sweep) sc.row(0);
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(sc.angVel(0, d), 0.f, 1e-5f) << d;
      EXPECT_NEAR(sc.manifolds(0).couple[d], 0.f, 1e-6f) << d;
      EXPECT_NEAR(sc.vel(0, d), leave[d], 1e-6f) << d;
    }
    EXPECT_EQ(sc.lambdaAcc(0), 0.f);
    EXPECT_NEAR(sc.manifolds(0).twist, 0.f, 1e-6f);
  }
}
