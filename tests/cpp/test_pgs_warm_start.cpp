// Pre-solve normal and tangential rates of the manifolds, and the warm start
// that applies last substep's multipliers to the predicted velocities.
#include "dem/velocity/PgsWarmStart.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/PgsScene.hpp"

#include <array>
#include <cmath>
#include <random>
#include <vector>

using namespace gralon::dem;
using gralon::test::expectNear3;
using gralon::test::manifoldOf;
using gralon::test::PgsScene;
using gralon::test::touching;
using gralon::test::Vec3;

namespace {

using D3 = std::array<double, 3>;

D3 d3(const Vec3& v) { return {v[0], v[1], v[2]}; }
D3 add(const D3& a, const D3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
D3 sub(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D3 mul(const D3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dotd(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 crossd(const D3& a, const D3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 randomUnit(std::mt19937& rng) {
  std::normal_distribution<float> g;
  Vec3 v{g(rng), g(rng), g(rng)};
  const float len = std::hypot(v[0], v[1], v[2]);
  for (float& c : v) c /= len;
  return v;
}

Vec3 randomVec(std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  return {u(rng), u(rng), u(rng)};
}

// Turned, anisotropic bodies with random velocities.
void randomBodies(PgsScene& sc, std::mt19937& rng) {
  std::uniform_real_distribution<float> pos(0.5f, 2.f);
  for (int s = 0; s < sc.nSlots; ++s) {
    sc.invMass(s) = pos(rng);
    std::normal_distribution<float> g;
    float q[4] = {g(rng), g(rng), g(rng), g(rng)};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int d = 0; d < 4; ++d) sc.quat(s, d) = q[d] / len;
    const Vec3 v = randomVec(rng, 1.f), w = randomVec(rng, 1.f);
    for (int d = 0; d < 3; ++d) {
      sc.invInertia(s, d) = pos(rng);
      sc.vel(s, d) = v[d];
      sc.angVel(s, d) = w[d];
    }
  }
}

// Carries the hold that the rows of `solved` (swept from `base`) left in its
// records: the moment of each manifold's rows is committed in key order and
// gathered into fresh records of the same patches, which must hold the same
// centre of pressure, twist and couple; applied as a warm start to base's
// velocities, the multipliers and that hold must land on solved's velocities,
// as the rows' impulses did.
void carryHold(const PgsScene& base, const PgsScene& solved) {
  const int n = base.nManifolds;
  Vu64 keys("keys", n);
  Vi identity("identity", n);
  for (int m = 0; m < n; ++m) {
    keys(m) = 10u + static_cast<std::uint64_t>(m);
    identity(m) = m;
  }
  V3 moment("moment", n);
  Vf noPosition("posImpulse", n);
  V3 normalLen("normalSum", n);
  commitMomentKokkos(solved.manifolds, identity, n, solved.lambdaAcc, solved.lambdaT, moment, normalLen);
  PgsScene warm = base.detached();
  Kokkos::deep_copy(warm.lambdaAcc, solved.lambdaAcc);
  Kokkos::deep_copy(warm.lambdaT, solved.lambdaT);
  gatherWarmMomentKokkos(warm.manifolds, n, keys, keys, moment, normalLen, n, warm.lambdaAcc, warm.lambdaT, noPosition,
                         base.friction);
  for (int m = 0; m < n; ++m) {
    SCOPED_TRACE(m);
    const ManifoldC& was = solved.manifolds(m);
    const ManifoldC& now = warm.manifolds(m);
    expectNear3(now.pressureShift, {was.pressureShift[0], was.pressureShift[1], was.pressureShift[2]}, 1e-5,
                "pressureShift");
    expectNear3(now.couple, {was.couple[0], was.couple[1], was.couple[2]}, 1e-5, "couple");
    EXPECT_NEAR(now.twist, was.twist, 1e-5);
  }
  warmStartApplyKokkos(warm.manifolds, n, warm.lambdaAcc, warm.lambdaT, warm.quat, warm.vel, warm.angVel,
                       warm.slotMap, warm.invMass, warm.invInertia, true);
  for (int s = 0; s < warm.nSlots; ++s) {
    SCOPED_TRACE(s);
    expectNear3(&warm.vel(s, 0), d3(solved.v(s)), 1e-5, "vel");
    expectNear3(&warm.angVel(s, 0), d3(solved.w(s)), 1e-5, "angVel");
  }
  for (int m = 0; m < n; ++m) expectNear3(&warm.lambdaT(m, 0), d3(solved.lt(m)), 1e-6, "lambdaT");
}

}  // namespace

// vn0 is the summed relative normal velocity of the contact points (plus the
// growth term) and vt0 the tangential relative velocity at the mean point, for
// a pair and for a moving boundary; a manifold without points and the second
// copy of a periodic pair keep what they held, unless dedupe is off.
TEST(PgsWarmStart, PresolveRates) {
  std::mt19937 rng(5);
  PgsScene sc(4, 4);
  randomBodies(sc, rng);
  sc.slotMap(3) = 0;  // slot 3 is a periodic image of body 0
  sc.growthRate = 0.3f;

  std::vector<std::vector<ContactC>> contacts(2);
  for (int k = 0; k < 3; ++k)
    contacts[0].push_back(touching(0, 1, randomUnit(rng), randomVec(rng, 0.5f), randomVec(rng, 0.5f)));
  for (int k = 0; k < 2; ++k) {
    ContactC c = touching(2, ~k, randomUnit(rng), randomVec(rng, 0.5f), randomVec(rng, 3.f));
    const Vec3 wall = randomVec(rng, 1.f);
    for (int d = 0; d < 3; ++d) c.wallVelocity[d] = wall[d];
    contacts[1].push_back(c);
  }
  sc.manifolds(0) = manifoldOf(contacts[0]);
  sc.manifolds(1) = manifoldOf(contacts[1]);
  sc.manifolds(2) = gralon::test::manifold(0, 1, 0);
  sc.manifolds(3) = manifoldOf({touching(1, 3, {0.f, 0.f, 1.f}, {0.f, 0.f, -0.5f}, {0.f, 0.f, 0.5f})});
  for (int m = 0; m < 4; ++m) {
    sc.vn0(m) = 42.f;
    for (int d = 0; d < 3; ++d) sc.vt0(m, d) = 42.f;
  }
  sc.presolve();

  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    const ManifoldC& mf = sc.manifolds(m);
    const int a = mf.bodyA;
    const D3 vA = d3(sc.v(a)), wA = d3(sc.w(a));
    D3 vB{0, 0, 0}, wB{0, 0, 0}, wallMean{0, 0, 0};
    if (mf.bodyB >= 0) {
      vB = d3(sc.v(mf.bodyB));
      wB = d3(sc.w(mf.bodyB));
    }
    // A boundary moves at the mean wall velocity at every contact point.
    const double inv = 1.0 / double(contacts[m].size());
    for (const ContactC& c : contacts[m])
      wallMean = add(wallMean, mul(D3{c.wallVelocity[0], c.wallVelocity[1], c.wallVelocity[2]}, inv));
    double rate = 0.0;
    D3 nSum{0, 0, 0}, armA{0, 0, 0}, armB{0, 0, 0};
    for (const ContactC& c : contacts[m]) {
      const D3 n = {-c.normal[0], -c.normal[1], -c.normal[2]};  // A towards B
      const D3 rA = {c.armA[0], c.armA[1], c.armA[2]}, rB = {c.armB[0], c.armB[1], c.armB[2]};
      const D3 pointB = mf.bodyB >= 0 ? add(vB, crossd(wB, rB)) : wallMean;
      rate += dotd(n, sub(add(vA, crossd(wA, rA)), pointB));
      nSum = add(nSum, n);
      armA = add(armA, mul(rA, inv));
      armB = add(armB, mul(rB, inv));
    }
    const D3 lever = mf.bodyB >= 0 ? sub(armA, armB) : armA;
    rate += 0.3 * dotd(lever, nSum);
    EXPECT_NEAR(sc.vn0(m), rate, 2e-5);

    const D3 rel = sub(add(vA, crossd(wA, armA)), mf.bodyB >= 0 ? add(vB, crossd(wB, armB)) : wallMean);
    const D3 nHat = mul(nSum, 1.0 / std::sqrt(dotd(nSum, nSum)));
    const D3 tangential = sub(rel, mul(nHat, dotd(rel, nHat)));
    expectNear3(&sc.vt0(m, 0), tangential, 2e-5, "vt0");
  }
  for (const int m : {2, 3}) {
    EXPECT_EQ(sc.vn0(m), 42.f) << m;
    expectNear3(&sc.vt0(m, 0), {42, 42, 42}, 0, "untouched");
  }
  computeVn0Kokkos(sc.manifolds, 4, sc.vel, sc.angVel, sc.slotMap, 0.f, sc.vn0, sc.vt0, false);
  // Without dedupe the image's manifold is measured, through body 0.
  EXPECT_NEAR(sc.vn0(3), sc.vel(0, 2) - sc.vel(1, 2), 1e-6);
  EXPECT_EQ(sc.vn0(2), 42.f);
}

// A flat normal: vt0 is zero, whatever the relative velocity.
TEST(PgsWarmStart, DegenerateNormalHasNoTangentialRate) {
  PgsScene sc(2, 1);
  sc.ball(0, 1.f, 0.5f, {1.f, 2.f, 3.f});
  sc.manifolds(0) = gralon::test::manifold(0, 1, 1);  // count 1, all sums zero
  sc.presolve();
  EXPECT_EQ(sc.vn0(0), 0.f);
  expectNear3(&sc.vt0(0, 0), {0, 0, 0}, 0, "vt0");
}

// Rows run once from zero multipliers apply exactly their final multipliers
// and leave each patch's hold in its record; carried to a fresh record of the
// same patch (as the next substep builds it) through the moment of its rows,
// and applied as a warm start from the same velocities, those must land on
// the same velocities: the warm start acts as the row's impulses do.
TEST(PgsWarmStart, ReproducesRowImpulses) {
  std::mt19937 rng(9);
  PgsScene base(3, 3);
  randomBodies(base, rng);
  std::vector<ContactC> pair, plane, pair2;
  for (int k = 0; k < 3; ++k) pair.push_back(touching(0, 1, randomUnit(rng), randomVec(rng, 0.5f), randomVec(rng, 0.5f)));
  for (int k = 0; k < 2; ++k) plane.push_back(touching(1, ~k, {0.f, 0.f, 1.f}, randomVec(rng, 0.5f), randomVec(rng, 2.f)));
  pair2.push_back(touching(1, 2, {0.f, 0.6f, 0.8f}, {0.f, -0.3f, -0.4f}, {0.f, 0.3f, 0.4f}));
  base.manifolds(0) = manifoldOf(pair);
  base.manifolds(1) = manifoldOf(plane);
  base.manifolds(2) = manifoldOf(pair2);
  base.friction = 0.8f;
  base.restitution = 0.3f;
  base.restThreshold = 0.01f;
  base.presolve();

  PgsScene solved = base.detached();
  for (int m = 0; m < 3; ++m) solved.row(m);
  int loaded = 0;
  for (int m = 0; m < 3; ++m) loaded += solved.lambdaAcc(m) > 0.f && (solved.lt(m) != Vec3{0.f, 0.f, 0.f});
  ASSERT_GE(loaded, 2);  // normal and friction impulses both at work

  carryHold(base, solved);
}

// A cube's face pressed onto a plane while it tips and twists: the face
// holds both turns (its centre of pressure moves off the mean point, its
// friction twists), and both are carried.
TEST(PgsWarmStart, CarriesTheHoldOfAFace) {
  PgsScene base(1, 1);
  base.ball(0, 2.f, 0.5f, {0.f, 0.f, -1.f});
  base.angVel(0, 0) = 2.f;
  base.angVel(0, 2) = 3.f;
  std::vector<ContactC> face;
  for (int k = 0; k < 4; ++k) {
    const Vec3 at{k & 1 ? 0.5f : -0.5f, k & 2 ? 0.5f : -0.5f, -0.5f};
    face.push_back(touching(0, ~0, {0.f, 0.f, 1.f}, at, at));
  }
  base.manifolds(0) = manifoldOf(face);
  base.friction = 0.5f;
  base.presolve();
  PgsScene solved = base.detached();
  for (int sweep = 0; sweep < 4; ++sweep) solved.row(0);
  const ManifoldC& held = solved.manifolds(0);
  ASSERT_GT(solved.lambdaAcc(0), 0.f);
  EXPECT_NE(held.pressureShift[1], 0.f);
  EXPECT_NE(held.twist, 0.f);
  carryHold(base, solved);
}

// One body per case, each with its own manifold, all in one launch.
TEST(PgsWarmStart, AppliedImpulses) {
  // Slots: 0 a ball on a plane; 1 a ball on a plane with friction only; 2 a
  // ball in a manifold with a zero normal; 3 and 4 a pair with zero lever; 5
  // immovable on a plane; 6 against slot 7, an image of body 4 (the second
  // copy of a periodic pair: its body A has the larger real index).
  PgsScene sc(8, 6);
  for (int s = 0; s < 8; ++s) sc.ball(s, 2.f, 0.5f, {0.f, 0.f, 0.f});
  sc.invMass(5) = 0.f;
  for (int d = 0; d < 3; ++d) sc.invInertia(5, d) = 0.f;
  sc.slotMap(7) = 4;
  auto onPlane = [](int s) {
    return manifoldOf({touching(s, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -0.5f}, {0.f, 0.f, -0.5f})});
  };
  sc.manifolds(0) = onPlane(0);
  sc.manifolds(1) = onPlane(1);
  sc.manifolds(2) = gralon::test::manifold(2, -1, 1);
  sc.manifolds(3) = manifoldOf({touching(3, 4, {0.f, 0.f, -1.f}, {0.1f, 0.f, 0.f}, {0.1f, 0.f, 0.f})});
  sc.manifolds(4) = onPlane(5);
  sc.manifolds(5) = manifoldOf({touching(6, 7, {0.f, 0.f, -1.f}, {0.f, 0.f, 0.5f}, {0.f, 0.f, -0.5f})});
  const float lambdas[6] = {2.f, 0.f, 1.f, 1.f, 1.f, 1.f};
  const Vec3 frictions[6] = {{0.3f, 0.f, 0.4f}, {0.3f, 0.f, 0.4f}, {0.3f, 0.f, 0.4f},
                             {0.f, 0.f, 0.f},   {0.3f, 0.f, 0.f},   {0.3f, 0.f, 0.f}};
  for (int m = 0; m < 6; ++m) {
    sc.lambdaAcc(m) = lambdas[m];
    for (int d = 0; d < 3; ++d) sc.lambdaT(m, d) = frictions[m][d];
  }
  warmStartApplyKokkos(sc.manifolds, 6, sc.lambdaAcc, sc.lambdaT, sc.quat, sc.vel, sc.angVel, sc.slotMap,
                       sc.invMass, sc.invInertia, true);

  // Ball 0: s = +1, so -2 along n = (0, 0, -1), 1 upwards for mass 2; the
  // friction impulse loses its normal part, is stored, and acts at the
  // contact point.
  expectNear3(&sc.vel(0, 0), {0.15, 0, 1}, 1e-6, "ball 0 vel");
  expectNear3(&sc.angVel(0, 0), {0, -0.75, 0}, 1e-6, "ball 0 angVel");
  EXPECT_EQ(sc.lt(0), (Vec3{0.3f, 0.f, 0.f}));
  // Ball 1: the friction impulse alone.
  expectNear3(&sc.vel(1, 0), {0.15, 0, 0}, 1e-6, "ball 1 vel");
  // Ball 2: no normal to project on; the friction impulse is kept whole.
  expectNear3(&sc.vel(2, 0), {0.15, 0, 0.2}, 1e-6, "ball 2 vel");
  EXPECT_EQ(sc.lt(2), (Vec3{0.3f, 0.f, 0.4f}));
  // Balls 3 and 4: the pair is pushed apart along n = (0, 0, 1), from A to
  // B, though its lever (d . n = 0) says nothing of which way that is.
  expectNear3(&sc.vel(3, 0), {0, 0, -0.5}, 1e-6, "ball 3 vel");
  expectNear3(&sc.vel(4, 0), {0, 0, 0.5}, 1e-6, "ball 4 vel");
  // An immovable body takes zero increments.
  expectNear3(&sc.vel(5, 0), {0, 0, 0}, 0, "immovable vel");
  expectNear3(&sc.angVel(5, 0), {0, 0, 0}, 0, "immovable angVel");
  // The skipped copy moves nothing and keeps its friction impulse.
  expectNear3(&sc.vel(6, 0), {0, 0, 0}, 0, "duplicate");
  EXPECT_EQ(sc.lt(5), (Vec3{0.3f, 0.f, 0.f}));

  // With dedupe off it acts, on body 4 through the image's slot map.
  Kokkos::deep_copy(sc.vel, 0.f);
  for (int m = 0; m < 5; ++m) sc.lambdaAcc(m) = 0.f;
  for (int m = 0; m < 5; ++m)
    for (int d = 0; d < 3; ++d) sc.lambdaT(m, d) = 0.f;
  sc.lambdaT(5, 0) = 0.f;
  warmStartApplyKokkos(sc.manifolds, 6, sc.lambdaAcc, sc.lambdaT, sc.quat, sc.vel, sc.angVel, sc.slotMap,
                       sc.invMass, sc.invInertia, false);
  expectNear3(&sc.vel(6, 0), {0, 0, -0.5}, 1e-6, "copy A");
  expectNear3(&sc.vel(4, 0), {0, 0, 0.5}, 1e-6, "copy B on its real body");
  expectNear3(&sc.vel(7, 0), {0, 0, 0}, 0, "image slot");

  // A sleeping manifold is skipped whole and keeps its multipliers; the others act.
  Kokkos::deep_copy(sc.vel, 0.f);
  Kokkos::deep_copy(sc.angVel, 0.f);
  sc.lambdaAcc(0) = 2.f;
  sc.lambdaAcc(3) = 1.f;
  View<std::uint8_t*> asleep("asleep", 6);
  asleep(0) = 1;
  warmStartApplyKokkos(sc.manifolds, 6, sc.lambdaAcc, sc.lambdaT, sc.quat, sc.vel, sc.angVel, sc.slotMap,
                       sc.invMass, sc.invInertia, true, asleep);
  expectNear3(&sc.vel(0, 0), {0, 0, 0}, 0, "sleeping ball 0");
  EXPECT_EQ(sc.lambdaAcc(0), 2.f);
  expectNear3(&sc.vel(3, 0), {0, 0, -0.5}, 1e-6, "awake pair");
}

// Many manifolds pushing on one body in one launch: every impulse arrives.
TEST(PgsWarmStart, SharedBodyReceivesEveryImpulse) {
  const int n = 20000;
  PgsScene sc(n + 1, n);
  for (int s = 0; s <= n; ++s) sc.ball(s, 1.f, 0.5f, {0.f, 0.f, 0.f});
  for (int j = 1; j <= n; ++j) {
    sc.manifolds(j - 1) = manifoldOf({touching(0, j, {-1.f, 0.f, 0.f}, {0.5f, 0.f, 0.f}, {-0.5f, 0.f, 0.f})});
    sc.lambdaAcc(j - 1) = 1e-3f;
  }
  warmStartApplyKokkos(sc.manifolds, n, sc.lambdaAcc, sc.lambdaT, sc.quat, sc.vel, sc.angVel, sc.slotMap,
                       sc.invMass, sc.invInertia, true);
  EXPECT_NEAR(sc.vel(0, 0), -20.0, 1e-3);
  double momentum = sc.vel(0, 0);
  for (int j = 1; j <= n; ++j) momentum += sc.vel(j, 0);
  EXPECT_NEAR(momentum, 0.0, 1e-3);
}

// The scene one substep on: held's multipliers and the moment of its patch
// committed, gathered onto the manifold `next` of the same pair (with the
// bodies' masses and inertias when `withBodies`), and both scenes
// warm-started (held's as it stood).
namespace {
PgsScene warmAcross(PgsScene& held, const ManifoldC& next, bool withBodies = false) {
  Vu64 keys("keys", 1);
  keys(0) = 7u;
  Vi identity("identity", 1);
  V3 moment("moment", 1), normalSum("normalSum", 1);
  Vf noPosition("posImpulse", 1);
  commitMomentKokkos(held.manifolds, identity, 1, held.lambdaAcc, held.lambdaT, moment, normalSum);
  PgsScene warm = held.detached();
  warm.manifolds(0) = next;
  if (withBodies)
    gatherWarmMomentKokkos(warm.manifolds, 1, keys, keys, moment, normalSum, 1, warm.lambdaAcc, warm.lambdaT,
                           noPosition, 0.5f, warm.slotMap, warm.invMass, warm.invInertia, warm.quat);
  else
    gatherWarmMomentKokkos(warm.manifolds, 1, keys, keys, moment, normalSum, 1, warm.lambdaAcc, warm.lambdaT,
                           noPosition, 0.5f);
  for (PgsScene* sc : {&held, &warm})
    warmStartApplyKokkos(sc->manifolds, 1, sc->lambdaAcc, sc->lambdaT, sc->quat, sc->vel, sc->angVel, sc->slotMap,
                         sc->invMass, sc->invInertia, true);
  return warm;
}
}  // namespace

// A face whose corner point leaves the patch between substeps (it crossed the
// touch gap): the next substep's record sums three normals instead of four,
// and the warm start must still re-apply the load and moment the four held,
// not three quarters of the load at a shifted mean point.
TEST(PgsWarmStart, PatchLosingAPointCarriesItsLoadAndMoment) {
  auto face = [](int corners) {
    std::vector<ContactC> contacts;
    const float xs[4] = {-0.5f, 0.5f, -0.5f, 0.5f}, ys[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
    for (int k = 0; k < corners; ++k)
      contacts.push_back(touching(0, 1, {0.f, 0.f, 1.f}, {xs[k], ys[k], -0.5f}, {xs[k], ys[k], 0.5f}));
    return manifoldOf(contacts);
  };
  PgsScene held(2, 1);
  held.ball(0, 1.f, 0.5f, {0.f, 0.f, 0.f});
  held.ball(1, 2.f, 0.5f, {0.f, 0.f, 0.f});
  held.manifolds(0) = face(4);
  held.manifolds(0).pressureShift[0] = -0.1f;
  held.manifolds(0).pressureShift[1] = -0.05f;
  held.lambdaAcc(0) = 0.7f;
  held.lambdaT(0, 0) = 0.1f;
  held.lambdaT(0, 1) = 0.2f;

  PgsScene warm = warmAcross(held, face(3));
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    expectNear3(&warm.vel(s, 0), d3(held.v(s)), 1e-5, "vel");
    expectNear3(&warm.angVel(s, 0), d3(held.w(s)), 1e-5, "angVel");
  }
}

// A patch on a curved face (a ring's side: normals a few degrees apart, so not
// flat) that gains points between substeps: the same multiplier would scale a
// normal sum of five points instead of three and push the grains apart with
// five thirds of the load that held them. The warm start re-applies the load
// the pair carried.
TEST(PgsWarmStart, CurvedPatchGainingPointsCarriesItsLoad) {
  auto side = [](int points) {
    std::vector<ContactC> contacts;
    for (int k = 0; k < points; ++k) {
      const float a = 0.05f * static_cast<float>(k - points / 2);  // radians along the curve
      const float x = 0.5f * static_cast<float>(k - points / 2);
      contacts.push_back(touching(0, 1, {std::sin(a), 0.f, std::cos(a)}, {x, 0.f, -0.5f}, {x, 0.f, 0.5f}));
    }
    return manifoldOf(contacts);
  };
  PgsScene held(2, 1);
  held.ball(0, 1.f, 0.5f, {0.f, 0.f, 0.f});
  held.ball(1, 2.f, 0.5f, {0.f, 0.f, 0.f});
  held.manifolds(0) = side(3);
  held.lambdaAcc(0) = 0.7f;

  PgsScene warm = warmAcross(held, side(5));
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    expectNear3(&warm.vel(s, 0), d3(held.v(s)), 1e-3, "vel");
  }
}

// A face that gains a point facing another way (an edge point of the grain
// above, with its side's normal): that point carries nothing yet, so the
// face's load is re-applied as it was and the new point adds none against it.
TEST(PgsWarmStart, FaceGainingAPointFacingAnotherWayKeepsItsLoad) {
  auto face = [](bool edge) {
    std::vector<ContactC> contacts{touching(0, 1, {0.f, 0.f, 1.f}, {-0.5f, 0.f, -0.5f}, {-0.5f, 0.f, 0.5f}),
                                   touching(0, 1, {0.f, 0.f, 1.f}, {0.5f, 0.f, -0.5f}, {0.5f, 0.f, 0.5f})};
    if (edge) contacts.push_back(touching(0, 1, {1.f, 0.f, 0.f}, {0.5f, 0.f, 0.f}, {-0.5f, 0.f, 0.f}));
    return manifoldOf(contacts);
  };
  PgsScene held(2, 1);
  held.ball(0, 1.f, 0.5f, {0.f, 0.f, 0.f});
  held.ball(1, 2.f, 0.5f, {0.f, 0.f, 0.f});
  held.manifolds(0) = face(false);
  held.lambdaAcc(0) = 0.7f;

  PgsScene warm = warmAcross(held, face(true));
  EXPECT_FLOAT_EQ(warm.lambdaAcc(0), held.lambdaAcc(0));
  for (int s = 0; s < 2; ++s) EXPECT_NEAR(warm.vel(s, 2), held.v(s)[2], 1e-5) << s;
}

// A face of ten points holding its load off its middle (as a grain in a bed
// carries its neighbours' weight) whose edge point turns to read the other
// grain's side between substeps, no point coming or going: the warm start
// re-applies on A the moment the face carried. Held within the spread of its
// points, as a patch facing several ways, the hold would not fit and the part
// left over would spin the grain (B's turn also takes the summed normal's
// tilt through its own arms, which no hold of the face can cancel).
TEST(PgsWarmStart, FaceWithAnEdgePointTurningKeepsItsMoment) {
  auto face = [](bool turned) {
    std::vector<ContactC> contacts;
    for (int k = 0; k < 10; ++k) {
      const float x = 0.2f * static_cast<float>(k % 5 - 2), y = k < 5 ? -0.4f : 0.4f;
      const bool edge = turned && k == 9;
      contacts.push_back(touching(0, 1, edge ? Vec3{1.f, 0.f, 0.f} : Vec3{0.f, 0.f, 1.f}, {x, y, -0.5f}, {x, y, 0.5f}));
    }
    return manifoldOf(contacts);
  };
  PgsScene held(2, 1);
  held.ball(0, 1.f, 0.5f, {0.f, 0.f, 0.f});
  held.ball(1, 2.f, 0.5f, {0.f, 0.f, 0.f});
  held.manifolds(0) = face(false);
  held.manifolds(0).pressureShift[0] = -0.3f;
  held.manifolds(0).pressureShift[1] = 0.1f;
  held.lambdaAcc(0) = 0.7f;

  PgsScene warm = warmAcross(held, face(true));
  const D3 spin = d3(held.w(0));
  expectNear3(&warm.angVel(0, 0), spin, 0.02 * std::sqrt(dotd(spin, spin)), "angVel");
}

// A curved patch (normals 11 degrees apart, so its hold is a couple) that
// carried its load through the middle of five points keeps only the two at
// one end: the couple those two can hold falls short of the carried moment.
// Between grains whose inertia goes with their mass the warm start carries
// the load with the couple bounded; beside a heavy grain with the inertia of
// a light one the part left over would spin it, and the pair starts cold.
TEST(PgsWarmStart, PatchThatCannotHoldItsMomentStartsColdBesideALightInertia) {
  auto side = [](std::initializer_list<int> ks) {
    std::vector<ContactC> contacts;
    for (int k : ks) {
      const float a = 0.2f * static_cast<float>(k - 2), x = 0.5f * static_cast<float>(k - 2);
      contacts.push_back(touching(0, 1, {std::sin(a), 0.f, std::cos(a)}, {x, 0.f, -0.5f}, {x, 0.f, 0.5f}));
    }
    return manifoldOf(contacts);
  };
  for (const float heavyMass : {1.f, 1e4f}) {
    SCOPED_TRACE(heavyMass);
    PgsScene held(2, 1);
    held.ball(0, 1.f, 0.5f, {0.f, 0.f, 0.f});
    held.ball(1, 1.f, 0.5f, {0.f, 0.f, 0.f});
    held.invMass(0) = 1.f / heavyMass;  // its inertia stays a unit-mass ball's
    held.manifolds(0) = side({0, 1, 2, 3, 4});
    held.lambdaAcc(0) = 0.7f;

    PgsScene warm = warmAcross(held, side({3, 4}), true);
    if (heavyMass == 1.f) {
      EXPECT_GT(warm.lambdaAcc(0), 0.f);
      EXPECT_GT(std::fabs(warm.vel(1, 2)), 0.1f);
    } else {
      EXPECT_EQ(warm.lambdaAcc(0), 0.f);
      for (int s = 0; s < 2; ++s) {
        expectNear3(&warm.vel(s, 0), {0, 0, 0}, 0, "vel");
        expectNear3(&warm.angVel(s, 0), {0, 0, 0}, 0, "angVel");
      }
    }
  }
}
