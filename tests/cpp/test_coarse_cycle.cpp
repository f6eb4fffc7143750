#include "dem/multilevel/CoarseBuckets.hpp"
#include "dem/multilevel/CoarseCycle.hpp"
#include "dem/velocity/PgsSweeps.hpp"

#include "tests/cpp/MultilevelFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::MlScene;

namespace {

constexpr float kFall = 9.81f * 1e-3f;  // g dt

// k unit bodies stacked one unit apart on a floor, all falling at g dt.
MlScene column(int k) {
  MlScene s(k);
  s.floor(0);
  for (int i = 0; i < k; ++i) {
    s.place(i, 0.f, float(i), 0.f);
    s.p.velPred(i, 1) = -kFall;
    if (i + 1 < k) s.stack(i, i + 1);
  }
  return s;
}

// Builds the hierarchy and, with buckets, the coarse buckets, then runs one
// coarse correction. realIndices defaults to the scene's.
ContactHierarchy correct(MlScene& s, bool buckets = true, View<const int*> realIndices = {}) {
  const ContactHierarchy h = s.build();
  MlScratch scratch = s.scratch();
  std::vector<std::vector<int>> offsets;
  if (buckets && h.numLevels > 0) {
    s.p.mlBucketPerm = Vi("mlBucketPerm", h.numLevels * s.nManifolds);
    buildCoarseBucketsKokkos(h, scratch, s.nManifolds, s.p.levelKey, s.p.mlBucketPerm, s.p.bucketCursor, offsets);
  }
  multilevelCoarseCycleKokkos(s.p.manifolds, s.nManifolds, realIndices.data() ? realIndices : s.p.realIndices,
                              s.p.invMass, s.p.velPred, s.p.lambdaAcc, s.p.maxApproachQS, s.nBodies, h, scratch,
                              s.bodies(), s.p.restRel, buckets ? &offsets : nullptr, s.p.mlBucketPerm, nullptr);
  return h;
}

// Mass-weighted mean of the vertical velocities.
double meanFall(const MlScene& s) {
  double p = 0.0, m = 0.0;
  for (int b = 0; b < s.nBodies; ++b) {
    const double mb = 1.0 / s.p.invMass(b);
    p += mb * s.p.velPred(b, 1);
    m += mb;
  }
  return p / m;
}

}  // namespace

TEST(CoarseCycle, TwoBodyColumnStopsAsOneBody) {
  // One aggregate on the floor: the floor row alone stops both bodies, with
  // the multiplier of their whole momentum (2 g dt over |n| = 1). The floor
  // manifold has no body B; a poisoned entry before the slot map shows that
  // its row never looks one up.
  MlScene s = column(2);
  Vi shifted("realIndices", s.nBodies + 1);
  shifted(0) = INT_MAX;
  for (int b = 0; b < s.nBodies; ++b) shifted(b + 1) = b;
  const ContactHierarchy h = correct(s, true, Kokkos::subview(shifted, Kokkos::make_pair(1, s.nBodies + 1)));
  ASSERT_EQ(h.numLevels, 1);
  ASSERT_EQ(h.levelNodeCount[0], 1);
  for (int b = 0; b < 2; ++b)
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(s.p.velPred(b, k), 0.f, 1e-7) << "body " << b << " axis " << k;
      EXPECT_NEAR(s.p.angVelPred(b, k), 0.f, 1e-7) << "body " << b << " axis " << k;
    }
  std::printf("two-body column: floor multiplier %.7g, expected %.7g\n", s.p.lambdaAcc(0), 2.0 * kFall);
  EXPECT_NEAR(s.p.lambdaAcc(0), 2.f * kFall, 1e-7);
  EXPECT_EQ(s.p.lambdaAcc(1), 0.f) << "the manifold inside the aggregate is not swept";
  EXPECT_NEAR(s.p.maxApproachQS(), kFall, 1e-7) << "|change| K / |n| with K = 1/2";
}

TEST(CoarseCycle, ShortColumnLosesMostOfItsFallInOneCorrection) {
  // Columns of up to 32 bodies get one level, whose two sweeps carry the
  // floor's push a few aggregates up: short columns lose most of their fall,
  // taller ones part of it. Either way only the floor adds momentum, nothing
  // is thrown upward and every multiplier stays non-negative.
  struct Case {
    int bodies;
    double keptAtMost;  // fraction of the fall left
  };
  for (const Case c : {Case{3, 0.5}, Case{4, 0.5}, Case{8, 0.9}}) {
    MlScene s = column(c.bodies);
    const double before = meanFall(s);
    const ContactHierarchy h = correct(s);
    ASSERT_EQ(h.numLevels, 1);
    const double after = meanFall(s);
    std::printf("column of %d: mean vertical velocity %.6g -> %.6g (%d aggregates)\n", c.bodies, before, after,
                h.levelNodeCount[0]);
    EXPECT_LT(std::fabs(after), c.keptAtMost * std::fabs(before)) << "column of " << c.bodies;
    EXPECT_NEAR((after - before) * c.bodies, s.p.lambdaAcc(0), 1e-6) << "column of " << c.bodies;
    for (int b = 0; b < c.bodies; ++b) {
      EXPECT_LE(s.p.velPred(b, 1), 1e-7f) << "column of " << c.bodies << ", body " << b;
      EXPECT_NEAR(s.p.velPred(b, 0), 0.f, 1e-7);
      EXPECT_NEAR(s.p.velPred(b, 2), 0.f, 1e-7);
    }
    for (int m = 0; m < s.nManifolds; ++m) EXPECT_GE(s.p.lambdaAcc(m), 0.f) << "manifold " << m;
  }
}

TEST(CoarseCycle, CorrectionsThatChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(MlScene&)> setUp;
  };
  const std::vector<Case> cases = {
      {"level without colours", [](MlScene& s) { s.p.manifolds(0).count = 0; }},
      {"released floor row", [](MlScene& s) { s.p.restRel(0) = 0.25f; }},
      {"separating column without floor load",
       [](MlScene& s) {
         for (int b = 0; b < 2; ++b) s.p.velPred(b, 1) = kFall;
       }},
  };
  for (const Case& c : cases) {
    MlScene s = column(2);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> any(-1.f, 1.f);
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < 3; ++k) {
        if (k != 1) s.p.velPred(b, k) = any(rng);
        s.p.angVelPred(b, k) = any(rng);
      }
    c.setUp(s);
    const std::vector<float> v(s.p.velPred.data(), s.p.velPred.data() + 6);
    const std::vector<float> w(s.p.angVelPred.data(), s.p.angVelPred.data() + 6);
    const ContactHierarchy h = correct(s);
    ASSERT_EQ(h.numLevels, 1) << c.what;
    EXPECT_EQ(std::vector<float>(s.p.velPred.data(), s.p.velPred.data() + 6), v) << c.what;
    EXPECT_EQ(std::vector<float>(s.p.angVelPred.data(), s.p.angVelPred.data() + 6), w) << c.what;
    EXPECT_EQ(s.p.lambdaAcc(0), 0.f) << c.what;
    EXPECT_EQ(s.p.maxApproachQS(), 0.f) << c.what;
  }
}

TEST(CoarseCycle, MultiplierIsClampedAtZero) {
  // A floor row holding 1e-3 under a column rising at g dt: releasing it all
  // pulls the pair (mass 2) down by 5e-4.
  MlScene s = column(2);
  for (int b = 0; b < 2; ++b) s.p.velPred(b, 1) = kFall;
  s.p.lambdaAcc(0) = 1e-3f;
  correct(s);
  EXPECT_EQ(s.p.lambdaAcc(0), 0.f);
  for (int b = 0; b < 2; ++b) EXPECT_NEAR(s.p.velPred(b, 1), kFall - 5e-4f, 1e-7) << "body " << b;
  EXPECT_NEAR(s.p.maxApproachQS(), 1e-3f * 0.5f, 1e-9);
}

TEST(CoarseCycle, AggregatesThatCannotRotateActThroughTheirCentres) {
  // A column of four whose aggregates are given zero inverse inertia: the
  // spins stay exactly, the fall is still removed through linear terms.
  MlScene s = column(4);
  for (int b = 0; b < 4; ++b) s.p.angVelPred(b, 2) = 0.1f * float(b + 1);
  const ContactHierarchy h = s.build();
  ASSERT_EQ(h.numLevels, 1);
  Kokkos::deep_copy(s.p.mlInvIG, 0.f);
  std::vector<std::vector<int>> offsets;
  MlScratch scratch = s.scratch();
  s.p.mlBucketPerm = Vi("mlBucketPerm", s.nManifolds);
  buildCoarseBucketsKokkos(h, scratch, s.nManifolds, s.p.levelKey, s.p.mlBucketPerm, s.p.bucketCursor, offsets);
  const double before = meanFall(s);
  multilevelCoarseCycleKokkos(s.p.manifolds, s.nManifolds, s.p.realIndices, s.p.invMass, s.p.velPred, s.p.lambdaAcc,
                              s.p.maxApproachQS, s.nBodies, h, scratch, s.bodies(), {}, &offsets, s.p.mlBucketPerm,
                              nullptr);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(s.p.angVelPred(b, 2), 0.1f * float(b + 1)) << "body " << b;
  EXPECT_LT(std::fabs(meanFall(s)), 0.5 * std::fabs(before));
}

TEST(CoarseCycle, BucketsAndColourFilterGiveTheSameCorrection) {
  // A 6 x 10 x 6 lattice pile with jittered velocities, corrected twice from
  // the same start: once through the buckets, once filtering every manifold.
  const int nx = 6, ny = 10, nz = 6, n = nx * ny * nz;
  auto id = [&](int x, int y, int z) { return (y * nz + z) * nx + x; };
  std::vector<MlScene> runs;
  for (int run = 0; run < 2; ++run) {
    MlScene s(n, 0, 4 * n);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
    for (int y = 0; y < ny; ++y)
      for (int z = 0; z < nz; ++z)
        for (int x = 0; x < nx; ++x) {
          const int b = id(x, y, z);
          s.place(b, float(x), float(y), float(z));
          s.p.velPred(b, 1) = -kFall * (1.f + jitter(rng));
          s.p.angVelPred(b, 0) = kFall * jitter(rng);
          if (y == 0) s.floor(b);
          if (x + 1 < nx) s.link(b, id(x + 1, y, z));
          if (y + 1 < ny) s.stack(b, id(x, y + 1, z));
          if (z + 1 < nz) s.link(b, id(x, y, z + 1));
        }
    correct(s, run == 0);
    runs.push_back(std::move(s));
  }
  for (int b = 0; b < n; ++b)
    for (int k = 0; k < 3; ++k) {
      ASSERT_NEAR(runs[0].p.velPred(b, k), runs[1].p.velPred(b, k), 1e-6) << "body " << b;
      ASSERT_NEAR(runs[0].p.angVelPred(b, k), runs[1].p.angVelPred(b, k), 1e-6) << "body " << b;
    }
  for (int m = 0; m < runs[0].nManifolds; ++m)
    ASSERT_NEAR(runs[0].p.lambdaAcc(m), runs[1].p.lambdaAcc(m), 1e-6) << "manifold " << m;
  EXPECT_GT(runs[0].p.maxApproachQS(), 0.f);
  EXPECT_NEAR(runs[0].p.maxApproachQS(), runs[1].p.maxApproachQS(), 1e-6);
}

namespace {

// One projected Gauss-Seidel sweep of the velocity solve over a column whose
// rows alternate between two colours (the floor row shares colour 0 with the
// rows away from body 0).
void fineSweep(MlScene& s) {
  Particles& p = s.p;
  solveVelocityPGSKokkos(p.manifolds, s.nManifolds, p.manifoldColor, 2, p.invMass, p.invInertia, p.quat, p.velPred,
                         p.angVelPred, p.realIndices, 0.f, 0.f, 2.f * kFall, p.maxApproach, p.lambdaAcc, p.vn0,
                         p.sideFlags, p.lambdaT, 0.f, p.vt0, 0.f, Vf(), p.maxApproachQS, Vf(), Vf(), Vf(), Vf(), Vf(),
                         p.velPerm, nullptr, nullptr, nullptr, SlotOverride{});
}

double fastestFall(const MlScene& s) {
  double v = 0.0;
  for (int b = 0; b < s.nBodies; ++b) v = std::max(v, std::fabs(double(s.p.velPred(b, 1))));
  return v;
}

}  // namespace

TEST(CoarseCycle, TallColumnComesToRestInAQuarterOfTheSweeps) {
  // A column of 50 falling at g dt with cold multipliers, brought to rest
  // (every body slower than a tenth of g dt) by plain sweeps, and by cycles of
  // one sweep and one coarse correction. At rest the floor row carries the
  // momentum of the whole column, 50 g dt.
  const int n = 50;
  std::vector<int> used;
  for (const bool coarse : {false, true}) {
    MlScene s = column(n);
    for (int m = 1; m < s.nManifolds; ++m) s.p.manifoldColor(m) = m % 2;
    const ContactHierarchy h = s.build();
    ASSERT_GE(h.numLevels, 1);
    MlScratch scratch = s.scratch();
    std::vector<std::vector<int>> offsets;
    s.p.mlBucketPerm = Vi("mlBucketPerm", h.numLevels * s.nManifolds);
    buildCoarseBucketsKokkos(h, scratch, s.nManifolds, s.p.levelKey, s.p.mlBucketPerm, s.p.bucketCursor, offsets);
    int cycles = 0;
    while (fastestFall(s) >= 0.1 * kFall && cycles < 20000) {
      fineSweep(s);
      if (coarse)
        multilevelCoarseCycleKokkos(s.p.manifolds, s.nManifolds, s.p.realIndices, s.p.invMass, s.p.velPred,
                                    s.p.lambdaAcc, s.p.maxApproachQS, s.nBodies, h, scratch, s.bodies(), {},
                                    &offsets, s.p.mlBucketPerm, nullptr);
      ++cycles;
    }
    std::printf("column of %d, %s: at rest after %d cycles, floor multiplier %.6g (column momentum %.6g)\n", n,
                coarse ? "coarse corrections" : "plain sweeps", cycles, s.p.lambdaAcc(0), n * kFall);
    EXPECT_NEAR(s.p.lambdaAcc(0), n * kFall, 0.1 * n * kFall);
    for (int m = 0; m < s.nManifolds; ++m) EXPECT_GE(s.p.lambdaAcc(m), 0.f) << "manifold " << m;
    used.push_back(cycles);
  }
  EXPECT_LT(used[0], 20000) << "plain sweeps settle too";
  EXPECT_LE(4 * used[1], used[0]) << "the coarse levels carry the floor's push up the column";
}
