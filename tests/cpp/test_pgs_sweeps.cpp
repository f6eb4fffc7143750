// Colour and bucket sweeps of the projected Gauss-Seidel velocity solve: both
// forms of the colour sweep against a serial colour-by-colour reference on a
// random scene, the order of bucket ranges, negative colours and the slow-row
// residual.
#include "dem/coloring/ColorBuckets.hpp"
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/velocity/PgsSweeps.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/PgsScene.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

using namespace gralon::dem;
using gralon::test::manifoldOf;
using gralon::test::PgsScene;
using gralon::test::touching;
using gralon::test::Vec3;

namespace {

bool colourSweep(const PgsScene& s, View<const int*> colour, int nColors, View<const int*> perm,
                 const std::vector<int>* offsets, const FusedLoopSpec* fused = nullptr) {
  return solveVelocityPGSKokkos(s.manifolds, s.nManifolds, colour, nColors, s.invMass, s.invInertia, s.quat, s.vel,
                                s.angVel, s.slotMap, s.growthRate, s.restitution, s.restThreshold, s.residual,
                                s.lambdaAcc, s.vn0, s.sideFlags, s.lambdaT, s.friction, s.vt0, s.restitutionTangent,
                                s.posImpulse, s.slowResidual, s.restBank, s.restRel, s.restVPeak, s.bodyOrphan,
                                s.bodyOrphanVPeak, perm, offsets, nullptr, fused, s.slots);
}

template <class V>
bool sameBits(const V& a, const V& b) {
  if (a.span() != b.span()) return false;
  return a.span() == 0 || std::memcmp(a.data(), b.data(), a.span() * sizeof(typename V::value_type)) == 0;
}

// Everything a sweep writes, bit for bit.
void expectSameState(const PgsScene& a, const PgsScene& b) {
  EXPECT_TRUE(sameBits(a.vel, b.vel));
  EXPECT_TRUE(sameBits(a.angVel, b.angVel));
  EXPECT_TRUE(sameBits(a.lambdaAcc, b.lambdaAcc));
  EXPECT_TRUE(sameBits(a.lambdaT, b.lambdaT));
  EXPECT_TRUE(sameBits(a.restBank, b.restBank));
  EXPECT_TRUE(sameBits(a.restRel, b.restRel));
  EXPECT_TRUE(sameBits(a.bodyOrphan, b.bodyOrphan));
  EXPECT_EQ(a.residual(), b.residual());
}

// Random rigid bodies (some immovable, anisotropic and turned), random pair
// and boundary manifolds of one to three contacts, warm multipliers, side
// flags and Poisson state: every branch of the row is exercised somewhere.
PgsScene randomScene(int nBodies, int nManifolds, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::uniform_real_distribution<float> pos(0.f, 1.f);
  PgsScene sc(nBodies, nManifolds);
  for (int s = 0; s < nBodies; ++s) {
    const bool fixed = rng() % 10 == 0;
    sc.invMass(s) = fixed ? 0.f : 0.5f + pos(rng);
    float q[4] = {u(rng), u(rng), u(rng), u(rng)};
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int d = 0; d < 4; ++d) sc.quat(s, d) = q[d] / len;
    for (int d = 0; d < 3; ++d) {
      sc.invInertia(s, d) = fixed ? 0.f : 1.f + pos(rng);
      sc.vel(s, d) = u(rng);
      sc.angVel(s, d) = u(rng);
    }
  }
  sc.enablePoisson();
  sc.posImpulse = Vf("posImpulse", nManifolds);
  for (int m = 0; m < nManifolds; ++m) {
    const int a = static_cast<int>(rng() % (nBodies - 1));
    const bool boundary = rng() % 4 == 0;
    const int b = boundary ? ~0 : a + 1 + static_cast<int>(rng() % std::min(8, nBodies - 1 - a));
    std::vector<ContactC> cs;
    const Vec3 base{u(rng), u(rng), 1.f};
    for (int k = 0, nc = 1 + static_cast<int>(rng() % 3); k < nc; ++k) {
      Vec3 n{base[0] + 0.2f * u(rng), base[1] + 0.2f * u(rng), base[2]};
      const float len = std::hypot(n[0], n[1], n[2]);
      for (float& c : n) c /= len;
      ContactC c = touching(a, b, n, {-0.5f * n[0] + 0.1f * u(rng), -0.5f * n[1], -0.5f * n[2]},
                            {0.5f * n[0], 0.5f * n[1] + 0.1f * u(rng), 0.5f * n[2]});
      c.restitution = rng() % 2 ? -1.f : 0.5f * pos(rng);
      c.friction = rng() % 2 ? -1.f : pos(rng);
      c.wallVelocity[0] = boundary ? 0.2f * u(rng) : 0.f;
      cs.push_back(c);
    }
    sc.manifolds(m) = manifoldOf(cs);
    sc.lambdaAcc(m) = rng() % 2 ? 0.f : pos(rng);
    for (int d = 0; d < 3; ++d) sc.lambdaT(m, d) = rng() % 3 ? 0.f : 0.1f * u(rng);
    const unsigned f = rng() % 8;
    sc.sideFlags(m) = f < 6 ? 0 : static_cast<std::uint8_t>(f - 5);
    sc.posImpulse(m) = pos(rng);
    sc.restBank(m) = rng() % 2 ? 0.f : pos(rng);
    sc.restVPeak(m) = pos(rng);
  }
  for (int s = 0; s < nBodies; ++s) {
    sc.bodyOrphan(s) = rng() % 3 ? 0.f : 0.2f * pos(rng);
    sc.bodyOrphanVPeak(s) = pos(rng);
  }
  sc.growthRate = 0.01f;
  sc.restitution = 0.3f;
  sc.restThreshold = 0.3f;
  sc.friction = 0.4f;
  sc.restitutionTangent = 0.2f;
  sc.presolve();
  return sc;
}

// The rows of each colour one after another on the host.
void serialSweep(const PgsScene& sc, const Vi& colour, int nColors) {
  const PGSManifoldSweep rec = sc.sweep();
  for (int c = 0; c < nColors; ++c)
    for (int m = 0; m < sc.nManifolds; ++m)
      if (colour(m) == c) pgsManifoldRow(rec, m);
}

}  // namespace

// Offset and filter forms give the serial colour-by-colour result bit for bit;
// manifolds with a negative colour keep their multipliers, and bodies only
// they touch keep their velocities.
TEST(PgsSweeps, ColourFormsMatchSerialReference) {
  for (const bool poisson : {true, false}) {
    SCOPED_TRACE(poisson ? "Poisson" : "Newton");
    const int nBodies = 3000, nManifolds = 9000;
    PgsScene base = randomScene(nBodies, nManifolds, poisson ? 11u : 12u);
    if (!poisson) base.restRel = base.restBank = base.restVPeak = base.bodyOrphan = base.bodyOrphanVPeak = Vf();
    base.manifolds(5).count = 0;  // excluded by the colouring
    // The last two bodies meet only in manifold 0, which will stay uncoloured.
    base.manifolds(0) = manifoldOf({touching(nBodies - 2, nBodies - 1, {0.f, 0.f, -1.f}, {0.f, 0.f, 0.5f},
                                             {0.f, 0.f, -0.5f})});
    base.vel(nBodies - 1, 2) = -1.f;
    for (int m = 1; m < nManifolds; ++m) {
      auto& mf = base.manifolds(m);
      if (mf.bodyA >= nBodies - 2 || mf.bodyB >= nBodies - 2) mf.count = 0;
    }
    base.presolve();

    Vi colour("manifoldColor", nManifolds);
    Vi64 winners("bodyWinner", nBodies);
    Vu64 masks("bodyColorMask", nBodies);
    int leftover = 0;
    const int nColors = colorManifoldsKokkos(base.manifolds, nManifolds, base.slotMap, nBodies, colour, winners,
                                             masks, leftover, {}, {}, true, 0);
    ASSERT_GT(nColors, 3);
    ASSERT_EQ(colour(5), -2);
    colour(0) = -1;
    colour(7) = -3;
    Vi perm("velPerm", nManifolds), cursor("bucketCursor", 64);
    std::vector<int> offsets;
    buildColorBucketsKokkos(colour, nManifolds, nColors, perm, cursor, offsets);

    PgsScene ref = base.detached(), byOffsets = base.detached(), byFilter = base.detached();
    serialSweep(ref, colour, nColors);
    EXPECT_TRUE(colourSweep(byOffsets, colour, nColors, perm, &offsets));
    EXPECT_TRUE(colourSweep(byFilter, colour, nColors, perm, nullptr));
    expectSameState(byOffsets, ref);
    expectSameState(byFilter, ref);
    EXPECT_GT(ref.residual(), 0.f);
    EXPECT_FALSE(sameBits(ref.vel, base.vel));

    for (const PgsScene* s : {&byOffsets, &byFilter})
      for (const int m : {0, 5, 7}) {
        EXPECT_EQ(s->lambdaAcc(m), base.lambdaAcc(m)) << m;
        EXPECT_EQ(s->lt(m), base.lt(m)) << m;
      }
    EXPECT_EQ(byOffsets.v(nBodies - 1), (Vec3{base.vel(nBodies - 1, 0), base.vel(nBodies - 1, 1), -1.f}));
    EXPECT_EQ(byFilter.v(nBodies - 2), base.v(nBodies - 2));
  }
}

// No colours, or a fused loop description, leave everything as it was; only
// the fused loop is declined.
TEST(PgsSweeps, NothingToSweep) {
  const PgsScene base = randomScene(50, 120, 3);
  Vi colour("manifoldColor", 120);
  Vi perm("velPerm", 120);
  std::vector<int> offsets{0, 120};
  const FusedLoopSpec loop;
  for (int m = 0; m < 120; ++m) perm(m) = m;

  PgsScene s = base.detached();
  s.residual() = -5.f;
  EXPECT_TRUE(colourSweep(s, colour, 0, perm, nullptr));
  EXPECT_TRUE(colourSweep(s, colour, -1, perm, &offsets));
  EXPECT_FALSE(colourSweep(s, colour, 1, perm, &offsets, &loop));
  EXPECT_FALSE(colourSweep(s, colour, 1, perm, nullptr, &loop));
  EXPECT_EQ(s.residual(), -5.f);
  s.residual() = base.residual();
  expectSameState(s, base);
}

// A chain of four balls, ball 0 moving into the others (e = 0), one manifold
// per range: ascending ranges pass the push along the chain within the sweep,
// descending ones (r2, r1, r0) meet resting pairs first. Empty ranges are
// harmless in either direction.
TEST(PgsSweeps, BucketRangesInOrder) {
  PgsScene base(4, 3);
  for (int i = 0; i < 4; ++i) base.ball(i, 1.f, 0.5f, {i == 0 ? 1.f : 0.f, 0.f, 0.f});
  for (int i = 0; i < 3; ++i)
    base.manifolds(i) = manifoldOf({touching(i, i + 1, {-1.f, 0.f, 0.f}, {0.5f, 0.f, 0.f}, {-0.5f, 0.f, 0.f})});
  base.restThreshold = 0.01f;
  base.presolve();
  const Vi perm = gralon::test::makeView<int>({2, 0, 1});
  const std::vector<std::pair<int, int>> ranges = {{1, 2}, {2, 3}, {3, 3}, {0, 1}};  // manifolds 0, 1, -, 2

  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}};
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    PgsScene swept = base.detached();
    solveVelocityPGSBucketsKokkos(swept.sweep(), perm, ranges, descending);
    PgsScene ref = base.detached();
    for (const int m : orders[descending]) ref.row(m);
    expectSameState(swept, ref);
    const float last = descending ? 0.f : 0.125f;
    EXPECT_NEAR(swept.vel(3, 0), last, 1e-7);
    EXPECT_NEAR(swept.vel(0, 0), 0.5f, 1e-7);
  }
  // No ranges: nothing runs.
  PgsScene none = base.detached();
  solveVelocityPGSBucketsKokkos(none.sweep(), perm, {}, true);
  expectSameState(none, base);
}

// Balls 0 and 1 hit planes in one colour, ball 0 slowly (|vn0| within four
// resting limits), ball 1 fast. A separate slow view takes only the slow
// row's change; every change raises the residual; without the view the
// residual alone is raised, to the same value.
TEST(PgsSweeps, SlowRowResidual) {
  auto scene = [](float slowSpeed) {
    PgsScene sc(2, 2);
    sc.ball(0, 1.f, 0.5f, {0.f, 0.f, -slowSpeed});
    sc.ball(1, 1.f, 0.5f, {0.f, 0.f, -1.f});
    for (int b = 0; b < 2; ++b)
      sc.manifolds(b) = manifoldOf({touching(b, ~0, {0.f, 0.f, 1.f}, {0.f, 0.f, -0.5f}, {0.f, 0.f, -0.5f})});
    sc.restitution = 0.5f;
    sc.restThreshold = 0.01f;
    sc.presolve();
    return sc;
  };
  const Vi colour = gralon::test::makeView<int>({0, 0});
  const Vi perm = gralon::test::makeView<int>({0, 1});
  const std::vector<int> offsets{0, 2};

  PgsScene withSlow = scene(0.03f);
  withSlow.slowResidual = View<float>("maxApproachQS");
  EXPECT_TRUE(colourSweep(withSlow, colour, 1, perm, &offsets));
  EXPECT_NEAR(withSlow.slowResidual(), 0.045f, 1e-6);  // 0.03 x (1 + e)
  EXPECT_NEAR(withSlow.residual(), 1.5f, 1e-6);

  PgsScene shared = scene(0.03f);
  EXPECT_TRUE(colourSweep(shared, colour, 1, perm, &offsets));
  expectSameState(shared, withSlow);

  PgsScene slowAtRest = scene(0.f);
  slowAtRest.slowResidual = View<float>("maxApproachQS");
  EXPECT_TRUE(colourSweep(slowAtRest, colour, 1, perm, nullptr));
  EXPECT_EQ(slowAtRest.slowResidual(), 0.f);
  EXPECT_NEAR(slowAtRest.residual(), 1.5f, 1e-6);
}
