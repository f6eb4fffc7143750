// Pair list of the Hertz engine and its particle-pair forces: the list's reach,
// springs carried across rebuilds by pair key (kept, reset for new pairs, dropped for vanished
// ones), history kept when the per-pair views grow and across an invalidation,
// owned-only lists, row order by global id; the sphere law at a known overlap,
// spring growth and the Coulomb cap over steps; the shape law for a box resting
// on a box and a sphere probe, its stiffness-weighted damping, its agreement
// with the sphere law for two spheres; the shape-id guard of both kernels.
#include "dem/hertz/PairForces.hpp"
#include "dem/hertz/PairList.hpp"
#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/state/Growth.hpp"
#include "dem/state/Materials.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using Vec3 = std::array<double, 3>;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double relErr(double got, double want) { return std::abs(got - want) / std::max(std::abs(want), 1e-30); }
double dampingOf(double e) {
  if (e <= 0) return 2 * std::sqrt(5.0 / 6.0);
  if (e >= 1) return 0;
  const double l = std::log(e);
  return -2 * std::sqrt(5.0 / 6.0) * l / std::sqrt(l * l + std::numbers::pi * std::numbers::pi);
}

void expectNear3(const V3& v, int row, const Vec3& want, double tol, const char* what) {
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(v(row, d), want[d], tol) << what << " row " << row << " component " << d;
}

// Unit spheres of the given radius at the given positions, radii filled.
void placeSpheres(Simulation& sim, const std::vector<Vec3>& xyz, float radius) {
  initializeShape(sim, ShapeSphere, radius, 0.f, 0.f);
  std::vector<float> flat;
  for (const Vec3& p : xyz)
    for (double c : p) flat.push_back(static_cast<float>(c));
  setPositions(sim, flat);
  Particles& p = sim;
  fillWorldRadiiKokkos(p.scale, p.rad, p.globalScale, p.baseRadius, p.numParticles);
}

void moveTo(Particles& p, int i, const Vec3& x) {
  for (int d = 0; d < 3; ++d) p.pos(i, d) = static_cast<float>(x[d]);
}

std::uint64_t keyOf(int ga, int gb) {
  const std::uint64_t lo = static_cast<std::uint32_t>(std::min(ga, gb));
  const std::uint64_t hi = static_cast<std::uint32_t>(std::max(ga, gb));
  return (lo << 32) | hi;
}

// Listed pairs by key, with their rows; checks the row order and the stored key.
std::map<std::uint64_t, int> listByKey(const Particles& p) {
  std::map<std::uint64_t, int> rows;
  for (int k = 0; k < p.hertzPairCount; ++k) {
    const int i = p.pairs(k, 0), j = p.pairs(k, 1);
    EXPECT_LE(p.gid(i), p.gid(j)) << "row " << k;
    const std::uint64_t key = keyOf(p.gid(i), p.gid(j));
    EXPECT_EQ(p.hertzKeys(k), key) << "row " << k;
    EXPECT_TRUE(rows.emplace(key, k).second) << "pair listed twice";
  }
  return rows;
}

// A distinct, exactly representable spring per key.
std::array<float, 3> springFor(std::uint64_t key) {
  const float a = static_cast<float>(key >> 32), b = static_cast<float>(key & 0xffffffffu);
  return {0.25f * a + 1.f, -0.5f * b, 0.125f * (a + b)};
}

void setSprings(Particles& p) {
  for (const auto& [key, k] : listByKey(p)) {
    const auto s = springFor(key);
    for (int d = 0; d < 3; ++d) p.hertzXi(k, d) = s[d];
  }
}

// The rebuild sequence of the step driver.
void rebuild(Particles& p, float skin) {
  hertzCommitHistory(p);
  hertzRebuildPairs(p, skin);
}

}  // namespace

TEST(HertzPairList, SpringsFollowTheirPairsAcrossRebuilds) {
  Simulation sim(8);
  placeSpheres(sim, {{0, 0, 0}, {0.9, 0, 0}, {1.8, 0, 0}, {2.7, 0, 0}, {3.6, 0, 0}, {4.5, 0, 0}}, 0.5f);
  Particles& p = sim;
  // Global ids out of slot order, so that some broad-phase rows come swapped.
  const int gids[6] = {3, 0, 5, 1, 4, 2};
  for (int i = 0; i < 6; ++i) p.gid(i) = gids[i];
  p.verletState = 12;
  const float skin = 0.1f;

  rebuild(p, skin);
  EXPECT_EQ(p.verletState, -1) << "the impulse engine's cached rows were overwritten";
  ASSERT_EQ(p.hertzPairCount, 5);
  auto rows = listByKey(p);
  for (int i = 0; i + 1 < 6; ++i) EXPECT_TRUE(rows.count(keyOf(gids[i], gids[i + 1]))) << i;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(p.hertzXi(k, 0), 0.f) << "first list: every spring starts at zero";
  for (int i = 0; i < 6; ++i)
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(p.hertzRefPos(i, d), p.pos(i, d));
      EXPECT_EQ(p.posPred(i, d), p.pos(i, d));
    }
  setSprings(p);
  for (int k = 0; k < 5; ++k) p.hertzSnPair(k) = 7.f;

  // No movement: every pair finds its own spring, bit for bit.
  rebuild(p, skin);
  EXPECT_EQ(p.hertzPrevPairCount, 5);
  rows = listByKey(p);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& [key, k] : rows) {
    const auto s = springFor(key);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXi(k, d), s[d]);
    EXPECT_EQ(p.hertzSnPair(k), 0.f) << "stiffness history restarts at every rebuild";
  }

  // Particle 5 leaves its neighbour 4 and joins particle 0: (4, 5) is dropped,
  // (0, 5) is new and starts from zero, the rest keep their springs.
  moveTo(p, 5, {-0.9, 0, 0});
  rebuild(p, skin);
  rows = listByKey(p);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(rows.count(keyOf(gids[4], gids[5])));
  ASSERT_TRUE(rows.count(keyOf(gids[0], gids[5])));
  for (const auto& [key, k] : rows) {
    const auto s = key == keyOf(gids[0], gids[5]) ? std::array<float, 3>{0, 0, 0} : springFor(key);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXi(k, d), s[d]) << std::hex << key;
  }

  // Back again: a pair that missed one list starts from zero.
  setSprings(p);
  moveTo(p, 5, {4.5, 0, 0});
  rebuild(p, skin);
  rows = listByKey(p);
  ASSERT_TRUE(rows.count(keyOf(gids[4], gids[5])));
  const int back = rows.at(keyOf(gids[4], gids[5]));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXi(back, d), 0.f);
}

TEST(HertzPairList, CommitWithoutOrWithEmptyList) {
  Simulation sim(4);
  placeSpheres(sim, {{0, 0, 0}, {5, 0, 0}}, 0.5f);
  Particles& p = sim;
  p.hertzPrevPairCount = 3;
  hertzCommitHistory(p);  // no list: nothing changes
  EXPECT_EQ(p.hertzPrevPairCount, 3);
  p.hertzPrevPairCount = 0;
  hertzRebuildPairs(p, 0.1f);
  EXPECT_EQ(p.hertzPairCount, 0);
  p.hertzPrevPairCount = 4;
  hertzCommitHistory(p);
  EXPECT_EQ(p.hertzPrevPairCount, 0);

  // No owned particle at all: an empty list.
  Simulation empty(4);
  placeSpheres(empty, {}, 0.5f);
  hertzRebuildPairs(empty, 0.1f);
  EXPECT_EQ(static_cast<Particles&>(empty).hertzPairCount, 0);
}

TEST(HertzPairList, ListReachesTwoSkinsBeyondContact) {
  // Radius 0.5, skin 0.1: each of two spheres may travel a skin before the
  // list is checked, so centres up to 0.5 + 0.5 + 2 * 0.1 = 1.2 apart are kept.
  // Sphere 0 at the origin; 1 and 4 lie 1.95 and 1.5 skins beyond contact
  // (1.195 and 1.15 apart): listed; 2 lies 2.05 skins beyond (1.205): not
  // listed; 3 sits on a diagonal, 0.9 < 1.2 per axis (the broad-phase cubes
  // overlap) but 0.9 * sqrt(2) = 1.27 > 1.2 away: not listed.
  Simulation sim(8);
  placeSpheres(sim, {{0, 0, 0}, {1.195, 0, 0}, {-1.205, 0, 0}, {0, 0.9, 0.9}, {0, -1.15, 0}}, 0.5f);
  Particles& p = sim;
  rebuild(p, 0.1f);
  const auto rows = listByKey(p);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.count(keyOf(0, 1)));
  EXPECT_TRUE(rows.count(keyOf(0, 4)));
}

TEST(HertzPairList, HistoryKeptWhenPerPairViewsGrow) {
  // Five spheres in a line keep their four pairs; twenty more start spread
  // out and either stay so or collapse into one cluster of 190 pairs.
  enum class Growth { ByOtherEngine, InOwnBroadPhase };
  for (const Growth growth : {Growth::ByOtherEngine, Growth::InOwnBroadPhase}) {
    SCOPED_TRACE(growth == Growth::ByOtherEngine ? "pairs grown by another engine" : "pairs grown in the rebuild");
    Simulation sim(32);
    std::vector<Vec3> xyz;
    for (int i = 0; i < 5; ++i) xyz.push_back({0.9 * i, 0, 0});
    for (int i = 0; i < 20; ++i) xyz.push_back({10.0 + 3.0 * i, 0, 0});
    placeSpheres(sim, xyz, 0.5f);
    Particles& p = sim;
    Kokkos::realloc(p.pairs, 1);  // the first broad phase must grow it
    rebuild(p, 0.1f);
    ASSERT_EQ(p.hertzPairCount, 4);
    const std::size_t firstRows = p.hertzXi.extent(0);
    ASSERT_EQ(firstRows, p.pairs.extent(0));
    setSprings(p);

    if (growth == Growth::ByOtherEngine) {
      hertzCommitHistory(p);
      Kokkos::resize(p.pairs, 4 * firstRows);
      hertzRebuildPairs(p, 0.1f);
    } else {
      for (int i = 5; i < 25; ++i) moveTo(p, i, {20.0 + 0.01 * i, 0.02 * (i % 3), 0});
      rebuild(p, 0.1f);
      EXPECT_EQ(p.hertzPairCount, 4 + 190);
    }
    ASSERT_GT(p.hertzXi.extent(0), firstRows) << "the per-pair views must have grown";
    EXPECT_EQ(p.hertzXi.extent(0), p.pairs.extent(0));
    EXPECT_EQ(p.hertzPrevKeys.extent(0), p.pairs.extent(0));
    EXPECT_EQ(std::string(p.hertzPrevXi.label()), "hertzPrevXi");
    const auto rows = listByKey(p);
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t key = keyOf(i, i + 1);
      ASSERT_TRUE(rows.count(key));
      const auto s = springFor(key);
      for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXi(rows.at(key), d), s[d]) << "pair " << i;
    }
    for (const auto& [key, k] : rows) {
      if ((key >> 32) >= 5) {
        EXPECT_EQ(p.hertzXi(k, 0), 0.f);
      }
    }
  }
}

TEST(HertzPairList, InvalidationKeepsHistory) {
  Simulation sim(8);
  placeSpheres(sim, {{0, 0, 0}, {0.9, 0, 0}, {1.8, 0, 0}, {0, 0.95, 0}}, 0.5f);
  Particles& p = sim;
  invalidateHertzPairList(p);  // no list yet: nothing to keep
  EXPECT_EQ(p.hertzPairCount, -1);
  EXPECT_EQ(p.hertzPrevPairCount, 0);

  rebuild(p, 0.1f);
  const int count = p.hertzPairCount;
  // 1-3 share candidate cubes but are 1.31 apart, beyond 0.5 + 0.5 + skin.
  ASSERT_EQ(count, 3);  // 0-1, 1-2 and 0-3
  setSprings(p);
  const auto before = listByKey(p);

  // Another engine rewrites the shared rows, then asks for a rebuild (twice).
  for (int k = 0; k < count; ++k) p.pairs(k, 0) = 2, p.pairs(k, 1) = 3;
  invalidateHertzPairList(p);
  invalidateHertzPairList(p);
  EXPECT_EQ(p.hertzPairCount, -1);
  EXPECT_EQ(p.hertzPrevPairCount, count);

  rebuild(p, 0.1f);  // the driver's commit finds no list and keeps the saved one
  const auto after = listByKey(p);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, k] : after) {
    const auto s = springFor(key);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXi(k, d), s[d]);
  }
}

TEST(HertzPairList, OwnedParticlesOnly) {
  Simulation sim(8);
  placeSpheres(sim, {{0, 0, 0}, {0.9, 0, 0}, {5, 0, 0}}, 0.5f);
  Particles& p = sim;
  // Two stale ghost slots on top of owned particles, left by an earlier periodic step.
  p.numTotal = 5;
  moveTo(p, 3, {0.1, 0, 0});
  moveTo(p, 4, {5.1, 0, 0});
  p.rad(3) = p.rad(4) = 0.5f;
  p.gid(3) = 0;
  p.gid(4) = 2;
  rebuild(p, 0.1f);
  EXPECT_EQ(p.numTotal, 5) << "the slot count is restored";
  ASSERT_EQ(p.hertzPairCount, 1);
  EXPECT_EQ(p.pairs(0, 0), 0);
  EXPECT_EQ(p.pairs(0, 1), 1);
}

namespace {

// Two spheres of radius R (shape 0), i = slot 0 at the origin side.
struct SpherePair {
  Simulation sim{4};
  Particles& p = sim;
  SpherePair(const Vec3& xi, const Vec3& xj, float R) {
    placeSpheres(sim, {xi, xj}, R);
    rebuild(p, 0.1f * R);
  }
  void run(float dt) {
    packHertzBodies(p);
    hertzPairForcesKokkos(p.pairs, p.hertzPairCount, p.hertzBodies, p.pairMaterials, p.restitutionNormal, p.friction,
                          p.hertzE, p.hertzNu, dt, p.hertzXi, p.hertzRowLoads);
    gatherHertzPairLoadsKokkos(p.numParticles, p.hertzLoadIndex, p.hertzRowLoads, p.deltaVel, p.deltaAngVel);
  }
  void clearLoads() {
    Kokkos::deep_copy(p.deltaVel, 0.f);
    Kokkos::deep_copy(p.deltaAngVel, 0.f);
  }
};

}  // namespace

TEST(HertzSpherePairs, HeadOnPairAtKnownOverlap) {
  for (const bool table : {false, true}) {
    SCOPED_TRACE(table ? "pair table" : "global restitution and friction");
    SpherePair s({0, 0, 0}, {0.9, 0, 0}, 0.5f);
    Particles& p = s.p;
    ASSERT_EQ(p.hertzPairCount, 1);
    setMaterialIds(p, {0, 1});
    setHertzMaterial(p, 0, 1e6f, 0.3f);
    setHertzMaterial(p, 1, 4e6f, 0.2f);
    p.restitutionNormal = 0.5f;
    p.friction = 0.3f;
    if (table) setPairMaterial(p, 0, 1, 0.2f, 0.6f);
    p.invMass(0) = 1.f;
    p.invMass(1) = 0.5f;
    p.vel(0, 0) = 0.5f;  // approaching head-on
    p.vel(1, 0) = -0.5f;
    s.run(1e-4f);

    const double Ri = 0.5, Rj = 0.5, delta = 0.1, e = table ? 0.2 : 0.5;
    const double Estar = 1.0 / ((1 - 0.09) / 1e6 + (1 - 0.04) / 4e6), m = 1.0 / 1.5;
    const double a = std::sqrt(Ri * Rj / (Ri + Rj) * delta);
    const double vn = -1.0;  // n = -x (from j to i), vrel = +x
    const double Fn = 4.0 / 3 * Estar * a * delta - dampingOf(e) * std::sqrt(2 * Estar * a * m) * vn;
    std::printf("head-on Fn = %.6g (want %.6g)\n", -p.deltaVel(0, 0), Fn);
    EXPECT_LT(relErr(-p.deltaVel(0, 0), Fn), 2e-6);
    expectNear3(p.deltaVel, 0, {-Fn, 0, 0}, 1e-6 * Fn, "force on i");
    expectNear3(p.deltaVel, 1, {Fn, 0, 0}, 1e-6 * Fn, "force on j");
    expectNear3(p.deltaAngVel, 0, {0, 0, 0}, 1e-9, "torque on i");
    expectNear3(p.deltaAngVel, 1, {0, 0, 0}, 1e-9, "torque on j");
    expectNear3(p.hertzXi, 0, {0, 0, 0}, 0, "spring");
  }
}

TEST(HertzSpherePairs, NoContactForgetsTheSpring) {
  struct Case {
    const char* name;
    Vec3 xj;
  };
  for (const Case c : {Case{"touching exactly", {1.0, 0, 0}}, Case{"apart", {1.05, 0, 0}},
                       Case{"coincident centres", {0, 0, 0}}}) {
    SCOPED_TRACE(c.name);
    SpherePair s({0, 0, 0}, {0.9, 0, 0}, 0.5f);
    Particles& p = s.p;
    moveTo(p, 1, c.xj);
    p.hertzXi(0, 0) = 1.f;
    p.hertzXi(0, 2) = -2.f;
    p.vel(0, 1) = 1.f;
    s.run(1e-3f);
    expectNear3(p.hertzXi, 0, {0, 0, 0}, 0, "spring");
    for (int b = 0; b < 2; ++b) {
      expectNear3(p.deltaVel, b, {0, 0, 0}, 0, "force");
      expectNear3(p.deltaAngVel, b, {0, 0, 0}, 0, "torque");
    }
  }
}

TEST(HertzSpherePairs, SpringGrowsUntilTheCoulombCap) {
  // i slides over a fixed j and spins; the law is run step after step (without
  // moving anything) and compared with the same law evaluated in double.
  SpherePair s({0.99, 0, 0}, {0, 0, 0}, 0.5f);
  Particles& p = s.p;
  ASSERT_EQ(p.hertzPairCount, 1);
  ASSERT_EQ(p.pairs(0, 0), 0);
  setHertzMaterial(p, 0, 1e5f, 0.25f);
  p.restitutionNormal = 0.7f;
  p.friction = 0.4f;
  p.invMass(0) = 2.f;
  p.invMass(1) = 0.f;
  // Inputs exactly representable, so the reference sees the kernel's values.
  const Vec3 vi{0.015625, 0.203125, -0.09375}, wi{0, 0, 3}, wj{1, 0, 0};
  for (int d = 0; d < 3; ++d) {
    p.vel(0, d) = static_cast<float>(vi[d]);
    p.angVel(0, d) = static_cast<float>(wi[d]);
    p.angVel(1, d) = static_cast<float>(wj[d]);
  }
  const double dt = 1.0 / 1024, R = 0.5, delta = 1.0 - double(p.pos(0, 0)), m = 0.5;
  const double Estar = 1e5 / (2 * (1 - 0.0625)), Gstar = 1e5 / (4 * 1.75 * 1.25);
  const double a = std::sqrt(R / 2 * delta), Sn = 2 * Estar * a, St = 8 * Gstar * a, kn = 4.0 / 3 * Estar * a;
  const double c = dampingOf(0.7), L = 0.4 * kn * delta;
  const Vec3 n{1, 0, 0}, ri{-(R - delta / 2), 0, 0}, rj{R - delta / 2, 0, 0};
  const Vec3 wri = cross(wi, ri), wrj = cross(wj, rj);
  const Vec3 v{vi[0] + wri[0] - wrj[0], vi[1] + wri[1] - wrj[1], vi[2] + wri[2] - wrj[2]};
  const double vn = dot(v, n);
  const Vec3 vt{v[0] - vn, v[1], v[2]};
  Vec3 xi{0, 0, 0};
  bool capped = false;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    Vec3 fd, ft;
    for (int d = 0; d < 3; ++d) xi[d] += dt * vt[d];
    xi[0] = 0;  // projection on the tangent plane (n = x)
    for (int d = 0; d < 3; ++d) fd[d] = -c * std::sqrt(St * m) * vt[d], ft[d] = -St * xi[d] + fd[d];
    const double len = std::sqrt(dot(ft, ft));
    if (len > L) {
      capped = true;
      for (int d = 0; d < 3; ++d) ft[d] *= L / len, xi[d] = -ft[d] / St;
    }
    const double Fn = kn * delta - c * std::sqrt(Sn * m) * vn;
    const Vec3 F{Fn + ft[0], ft[1], ft[2]};
    const Vec3 Ti = cross(ri, F), Tj = cross(rj, {-F[0], -F[1], -F[2]});

    s.clearLoads();
    s.run(static_cast<float>(dt));
    const double tol = 2e-5 * std::sqrt(dot(F, F));
    expectNear3(p.deltaVel, 0, F, tol, "force on i");
    expectNear3(p.deltaVel, 1, {-F[0], -F[1], -F[2]}, tol, "force on j");
    expectNear3(p.deltaAngVel, 0, Ti, tol, "torque on i");
    expectNear3(p.deltaAngVel, 1, Tj, tol, "torque on j");
    // After a cap the spring is a quotient of forces: a looser bound.
    expectNear3(p.hertzXi, 0, xi, 5e-5 * std::sqrt(dot(xi, xi)), "spring");
  }
  EXPECT_TRUE(capped) << "the scene must reach the Coulomb limit";
  const double ftLen = std::hypot(p.deltaVel(0, 1), p.deltaVel(0, 2));
  std::printf("capped |Ft| = %.6g, limit %.6g\n", ftLen, L);
  EXPECT_NEAR(ftLen, L, 2e-5 * L);
}

namespace {

// The sphere law of one listed row in double precision, from the row's own
// state: force on the first body, the two torques, the new spring.
struct RowLoads {
  Vec3 F, Ti, Tj, xi;
  bool touching;
};
RowLoads sphereRowReference(const Particles& p, int k, double dt, double E, double nu, double e, double mu) {
  const int i = p.pairs(k, 0), j = p.pairs(k, 1);
  const double R = p.rad(i);  // one sphere shape of the base radius, unit scales
  RowLoads out{};
  const Vec3 d{p.pos(i, 0) - double(p.pos(j, 0)), p.pos(i, 1) - double(p.pos(j, 1)), p.pos(i, 2) - double(p.pos(j, 2))};
  const double dist = std::sqrt(dot(d, d)), delta = 2 * R - dist;
  if (delta <= 0) return out;
  out.touching = true;
  const Vec3 n{d[0] / dist, d[1] / dist, d[2] / dist};
  const double arm = R - delta / 2;
  const Vec3 ri{-arm * n[0], -arm * n[1], -arm * n[2]}, rj{arm * n[0], arm * n[1], arm * n[2]};
  const Vec3 wi{p.angVel(i, 0), p.angVel(i, 1), p.angVel(i, 2)}, wj{p.angVel(j, 0), p.angVel(j, 1), p.angVel(j, 2)};
  const Vec3 a1 = cross(wi, ri), a2 = cross(wj, rj);
  Vec3 v;
  for (int c = 0; c < 3; ++c) v[c] = p.vel(i, c) + a1[c] - p.vel(j, c) - a2[c];
  const double vn = dot(v, n);
  const Vec3 vt{v[0] - vn * n[0], v[1] - vn * n[1], v[2] - vn * n[2]};
  const double Estar = E / (2 * (1 - nu * nu)), Gstar = E / (4 * (2 - nu) * (1 + nu));
  const double m = 1.0 / (double(p.invMass(i)) + p.invMass(j)), c = dampingOf(e);
  const double a = std::sqrt(R / 2 * delta), Sn = 2 * Estar * a, St = 8 * Gstar * a, kn = 4.0 / 3 * Estar * a;
  for (int q = 0; q < 3; ++q) out.xi[q] = p.hertzXi(k, q) + dt * vt[q];
  const double xn = dot(out.xi, n);
  Vec3 fd, ft;
  for (int q = 0; q < 3; ++q) {
    out.xi[q] -= xn * n[q];
    fd[q] = -c * std::sqrt(St * m) * vt[q];
    ft[q] = -St * out.xi[q] + fd[q];
  }
  const double len = std::sqrt(dot(ft, ft)), L = mu * kn * delta;
  if (len > L)
    for (int q = 0; q < 3; ++q) ft[q] *= L / len, out.xi[q] = -ft[q] / St;
  const double Fn = kn * delta - c * std::sqrt(Sn * m) * vn;
  for (int q = 0; q < 3; ++q) out.F[q] = Fn * n[q] + ft[q];
  out.Ti = cross(ri, out.F);
  out.Tj = cross(rj, {-out.F[0], -out.F[1], -out.F[2]});
  return out;
}

}  // namespace

TEST(HertzSpherePairs, EveryRowReachesBothBodiesOnce) {
  // A jittered 6 x 6 x 6 lattice of overlapping spheres in motion, with global
  // ids shuffled (rows get swapped, so runs of one first body are broken up):
  // the summed loads of every particle against a row-by-row sum in double.
  const int side = 6, n = side * side * side;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.01, 0.01), speed(-1.0, 1.0);
  std::vector<Vec3> xyz;
  for (int a = 0; a < side; ++a)
    for (int b = 0; b < side; ++b)
      for (int c = 0; c < side; ++c)
        xyz.push_back({0.97 * a + jitter(rng), 0.97 * b + jitter(rng), 0.97 * c + jitter(rng)});
  Simulation sim(n);
  placeSpheres(sim, xyz, 0.5f);
  Particles& p = sim;
  std::vector<int> gids(n);
  for (int i = 0; i < n; ++i) gids[i] = i;
  std::shuffle(gids.begin(), gids.end(), rng);
  for (int i = 0; i < n; ++i) {
    p.gid(i) = gids[i];
    p.invMass(i) = static_cast<float>(0.5 + 0.5 * (i % 3));
    for (int c = 0; c < 3; ++c) {
      p.vel(i, c) = static_cast<float>(speed(rng));
      p.angVel(i, c) = static_cast<float>(speed(rng));
    }
  }
  p.invMass(5) = 0.f;
  setHertzMaterial(p, 0, 2e4f, 0.3f);
  p.restitutionNormal = 0.6f;
  p.friction = 0.3f;
  rebuild(p, 0.05f);
  // Lattice neighbours only: the diagonals (1.37 apart) are beyond 1 + skin.
  ASSERT_EQ(p.hertzPairCount, 3 * side * side * (side - 1));
  for (int k = 0; k < p.hertzPairCount; ++k)
    for (int c = 0; c < 3; ++c) p.hertzXi(k, c) = static_cast<float>(1e-3 * speed(rng));

  const double dt = 1e-3;
  std::vector<Vec3> F(n, Vec3{0, 0, 0}), T(n, Vec3{0, 0, 0});
  std::vector<RowLoads> rows;
  int touching = 0;
  for (int k = 0; k < p.hertzPairCount; ++k) {
    const RowLoads r = sphereRowReference(p, k, dt, 2e4, 0.3, 0.6, 0.3);
    rows.push_back(r);
    touching += r.touching;
    const int i = p.pairs(k, 0), j = p.pairs(k, 1);
    for (int c = 0; c < 3; ++c) F[i][c] += r.F[c], F[j][c] -= r.F[c], T[i][c] += r.Ti[c], T[j][c] += r.Tj[c];
  }
  ASSERT_GT(touching, 2 * n);
  packHertzBodies(p);
  hertzPairForcesKokkos(p.pairs, p.hertzPairCount, p.hertzBodies, p.pairMaterials, p.restitutionNormal, p.friction,
                        p.hertzE, p.hertzNu, static_cast<float>(dt), p.hertzXi, p.hertzRowLoads);
  gatherHertzPairLoadsKokkos(n, p.hertzLoadIndex, p.hertzRowLoads, p.deltaVel, p.deltaAngVel);
  double scale = 0;
  for (const Vec3& f : F) scale = std::max(scale, std::sqrt(dot(f, f)));
  for (int i = 0; i < n; ++i) {
    expectNear3(p.deltaVel, i, F[i], 1e-4 * scale, "force");
    expectNear3(p.deltaAngVel, i, T[i], 1e-4 * scale, "torque");
  }
  for (int k = 0; k < p.hertzPairCount; ++k)
    expectNear3(p.hertzXi, k, rows[k].touching ? rows[k].xi : Vec3{0, 0, 0}, 1e-6, "spring");
}

TEST(HertzPairLoads, IndexListsEveryRowOfEachBodyInRowOrder) {
  // Random rows over 50 bodies (some untouched, some in many rows); the body
  // index must hold each row once per body, first-body rows as 2k, second-body
  // rows as 2k + 1, ascending within each body.
  const int bodies = 50, count = 400;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 39);
  View<int* [2]> pairs("pairs", count);
  std::vector<std::vector<int>> expected(bodies);
  for (int k = 0; k < count; ++k) {
    const int i = pick(rng), j = (i + 1 + pick(rng) % 9) % 40;
    pairs(k, 0) = i;
    pairs(k, 1) = j;
    expected[i].push_back(2 * k);
    expected[j].push_back(2 * k + 1);
  }
  HertzLoadIndex index;
  buildHertzLoadIndexKokkos(pairs, count, bodies, index);
  ASSERT_EQ(index.bodies, bodies);
  for (int b = 0; b < bodies; ++b) {
    const std::vector<int> got(index.entries.data() + index.start(b), index.entries.data() + index.start(b + 1));
    EXPECT_EQ(got, expected[b]) << "body " << b;
  }

  // Loads of row k: force (k, 0, 0) on i, torques (0, k, 0) on i and (0, 0, k) on j.
  HertzPairLoads loads;
  ensurePairLoadRows(loads, count);
  for (int k = 0; k < count; ++k)
    for (int d = 0; d < 3; ++d) {
      loads.force(k, d) = d == 0 ? static_cast<float>(k) : 0.f;
      loads.torqueI(k, d) = d == 1 ? static_cast<float>(k) : 0.f;
      loads.torqueJ(k, d) = d == 2 ? static_cast<float>(k) : 0.f;
    }
  V3 force("force", bodies), torque("torque", bodies);
  Kokkos::deep_copy(force, 1.f);  // the gather adds to what is there
  gatherHertzPairLoadsKokkos(bodies, index, loads, force, torque);
  for (int b = 0; b < bodies; ++b) {
    float fx = 1.f, ti = 0.f, tj = 0.f;
    for (const int code : expected[b]) {
      const float k = static_cast<float>(code >> 1);
      if (code & 1) {
        fx -= k;
        tj += k;
      } else {
        fx += k;
        ti += k;
      }
    }
    EXPECT_EQ(force(b, 0), fx) << "body " << b;
    EXPECT_EQ(force(b, 1), 1.f);
    EXPECT_EQ(torque(b, 1), ti) << "body " << b;
    EXPECT_EQ(torque(b, 2), tj) << "body " << b;
  }
}

TEST(HertzSpherePairs, ShapeIdOutsideTheTableGivesNoForce) {
  for (const int bad : {-1, 1, 100}) {
    SCOPED_TRACE(bad);
    SpherePair s({0, 0, 0}, {0.9, 0, 0}, 0.5f);
    Particles& p = s.p;
    p.shapeId(1) = bad;
    p.hertzXi(0, 1) = 0.25f;
    p.vel(0, 1) = 1.f;
    s.run(1e-3f);
    for (int b = 0; b < 2; ++b) expectNear3(p.deltaVel, b, {0, 0, 0}, 0, "force");
    EXPECT_EQ(p.hertzXi(0, 1), 0.25f) << "the spring is left alone";
  }
}

namespace {

// Hand-built tables for the shape kernel: up to four shapes, two bodies i = 0
// and j = 1 (pair row {0, 1}).
struct ShapeScene {
  View<ShapeDesc*> shapes{"shapes", 4};
  V3 shell{"shell", 0};
  Vf sdfGrid{"sdfGrid", 1};
  View<NodeF*> shapeNodes{"shapeNodes", 1};
  View<int* [2]> pairs{"pairs", 1};
  V3 pos{"pos", 2}, vel{"vel", 2}, angVel{"angVel", 2}, xi{"hertzXi", 1}, force{"force", 2}, torque{"torque", 2};
  // Zero: the dashpots see the bodies' masses alone.
  V3 invInertia{"invInertia", 2};
  V4 quat{"quat", 2};
  Vf invMass{"invMass", 2}, scale{"scale", 2}, snPair{"hertzSnPair", 1}, E{"hertzE", 8}, nu{"hertzNu", 8};
  Vi shapeId{"shapeId", 2};
  MatIdView materialId{"materialId", 2};
  PairTableView pairMaterials;
  HertzPairLoads loads;
  HertzLoadIndex index;
  float globalScale = 1.f, restitution = 0.5f, friction = 0.5f;

  ShapeScene() {
    pairs(0, 0) = 0;
    pairs(0, 1) = 1;
    ensurePairLoadRows(loads, 1);
    buildHertzLoadIndexKokkos(pairs, 1, 2, index);
    for (int b = 0; b < 2; ++b) {
      quat(b, 3) = 1.f;
      invMass(b) = 1.f;
      scale(b) = 1.f;
    }
    Kokkos::deep_copy(E, 1e6f);
    Kokkos::deep_copy(nu, 0.25f);
  }
  void setShell(int shape, const std::vector<Vec3>& points) {
    const int offset = static_cast<int>(shell.extent(0));
    Kokkos::resize(shell, offset + points.size());
    for (std::size_t m = 0; m < points.size(); ++m)
      for (int d = 0; d < 3; ++d) shell(offset + m, d) = static_cast<float>(points[m][d]);
    shapes(shape).shellOffset = offset;
    shapes(shape).shellCount = static_cast<int>(points.size());
  }
  void run(float dt) {
    Kokkos::deep_copy(force, 0.f);
    Kokkos::deep_copy(torque, 0.f);
    hertzShapePairForcesKokkos(pairs, 1, pos, quat, vel, angVel, invMass, invInertia, shapeId, shapes, shell, sdfGrid,
                               shapeNodes, globalScale, 0.5f, scale, materialId, pairMaterials, restitution, friction, E,
                               nu, dt, xi, snPair, loads);
    gatherHertzPairLoadsKokkos(2, index, loads, force, torque);
  }
};

void setShape(ShapeScene& s, int k, ShapeType type, float dim) {
  s.shapes(k).type = type;
  s.shapes(k).dims[0] = s.shapes(k).dims[1] = s.shapes(k).dims[2] = dim;
}

}  // namespace

TEST(HertzShapePairs, BoxRestingFaceDownOnBox) {
  // A box of half size 0.25 (3 x 3 points per face on its top and bottom
  // faces) rests on a box of half size 0.5, sunk by delta, shifted sideways and
  // turned about the vertical. Only its bottom points penetrate.
  // Sizes and overlap are exact in float, so delta is the kernel's overlap.
  const double h = 0.25, H = 0.5, delta = 1.0 / 512;
  const Vec3 ci{0.125, 0.0625, H + h - delta};
  std::vector<Vec3> points;
  for (const double z : {-h, h})
    for (const double x : {-h, 0.0, h})
      for (const double y : {-h, 0.0, h}) points.push_back({x, y, z});
  for (const double angle : {0.0, 0.3}) {
    SCOPED_TRACE(angle);
    ShapeScene s;
    setShape(s, 0, ShapeBox, static_cast<float>(h));
    setShape(s, 1, ShapeBox, static_cast<float>(H));
    s.setShell(0, points);
    s.shapeId(0) = 0;
    s.shapeId(1) = 1;
    for (int d = 0; d < 3; ++d) s.pos(0, d) = static_cast<float>(ci[d]);
    s.quat(0, 2) = static_cast<float>(std::sin(angle / 2));
    s.quat(0, 3) = static_cast<float>(std::cos(angle / 2));
    s.run(1e-4f);

    const double Estar = 1e6 / (2 * (1 - 0.0625));
    const double Rstar = (0.5 * h) * (0.5 * H) / (0.5 * h + 0.5 * H);  // half sizes of both boxes
    const double a = std::sqrt(Rstar * delta), fe = 4.0 / 3 * Estar * a * delta, Sn = 2 * Estar * a;
    Vec3 Ti{0, 0, 0}, Tj{0, 0, 0};
    for (const Vec3& q : points) {
      if (q[2] > 0) continue;
      const Vec3 arm{q[0] * std::cos(angle) - q[1] * std::sin(angle), q[0] * std::sin(angle) + q[1] * std::cos(angle),
                     q[2]};
      const Vec3 onJ{ci[0] + arm[0], ci[1] + arm[1], ci[2] + arm[2] + delta};
      const Vec3 ti = cross(arm, {0, 0, fe}), tj = cross(onJ, {0, 0, -fe});
      for (int d = 0; d < 3; ++d) Ti[d] += ti[d], Tj[d] += tj[d];
    }
    std::printf("box on box: Fz = %.6g (want %.6g)\n", s.force(0, 2), 9 * fe);
    const double tol = 1e-5 * 9 * fe;
    expectNear3(s.force, 0, {0, 0, 9 * fe}, tol, "force on the upper box");
    expectNear3(s.force, 1, {0, 0, -9 * fe}, tol, "force on the lower box");
    expectNear3(s.torque, 0, Ti, tol, "torque on the upper box");
    expectNear3(s.torque, 1, Tj, tol, "torque on the lower box");
    EXPECT_LT(relErr(s.snPair(0), 9 * Sn), 1e-5);
    expectNear3(s.xi, 0, {0, 0, 0}, 0, "spring");
  }
}

TEST(HertzShapePairs, DampingIsWeightedByStiffnessShare) {
  // The same box sinking at speed w: from the first evaluation on (no stored
  // stiffness), the nine points share the damping of one contact of their
  // total stiffness (damped each with its own, as if it stood alone, they
  // summed to three times that); so they do again after a stored total far
  // above the present one (a face leaving).
  const double h = 0.25, H = 0.5, delta = 1.0 / 512, w = 0.01, e = 0.5;
  ShapeScene s;
  setShape(s, 0, ShapeBox, static_cast<float>(h));
  setShape(s, 1, ShapeBox, static_cast<float>(H));
  std::vector<Vec3> bottom;
  for (const double x : {-h, 0.0, h})
    for (const double y : {-h, 0.0, h}) bottom.push_back({x, y, -h});
  s.setShell(0, bottom);
  s.shapeId(1) = 1;
  s.pos(0, 2) = static_cast<float>(H + h - delta);
  s.vel(0, 2) = static_cast<float>(-w);
  s.invMass(1) = 0.f;  // m* = 1
  s.restitution = static_cast<float>(e);

  const double Estar = 1e6 / (2 * (1 - 0.0625)), Rstar = (0.5 * h) * (0.5 * H) / (0.5 * h + 0.5 * H);
  const double a = std::sqrt(Rstar * delta), fe = 4.0 / 3 * Estar * a * delta, Sn = 2 * Estar * a;
  const double c = dampingOf(e);
  for (int evaluation = 0; evaluation < 3; ++evaluation) {
    if (evaluation == 2) s.snPair(0) = static_cast<float>(100 * Sn);
    s.run(1e-4f);
    EXPECT_LT(relErr(s.force(0, 2), 9 * fe + c * std::sqrt(9 * Sn) * w), 1e-5) << evaluation;
  }

  // Lifted clear: no force, spring and stored stiffness reset.
  s.xi(0, 0) = 1.f;
  s.pos(0, 2) = static_cast<float>(H + h + 0.01);
  s.run(1e-4f);
  EXPECT_EQ(s.force(0, 2), 0.f);
  EXPECT_EQ(s.snPair(0), 0.f);
  EXPECT_EQ(s.xi(0, 0), 0.f);
}

TEST(HertzShapePairs, SphereProbeOnBox) {
  // A sphere without surface points above a box: its centre is probed against
  // the box's distance minus its radius.
  const double r = 0.2, H = 0.5, delta = 0.003;
  ShapeScene s;
  setShape(s, 0, ShapeSphere, static_cast<float>(r));
  setShape(s, 1, ShapeBox, static_cast<float>(H));
  s.shapeId(1) = 1;
  s.pos(0, 0) = 0.1f;
  s.pos(0, 2) = static_cast<float>(H + r - delta);
  s.run(1e-4f);
  const double Estar = 1e6 / (2 * (1 - 0.0625)), Rstar = r * (0.5 * H) / (r + 0.5 * H);
  const double fe = 4.0 / 3 * Estar * std::sqrt(Rstar * delta) * delta;
  const double tol = 1e-3 * fe;  // delta is a difference of two floats near 0.7
  expectNear3(s.force, 0, {0, 0, fe}, tol, "force on the sphere");
  expectNear3(s.torque, 0, {0, 0, 0}, tol, "torque on the sphere");
  expectNear3(s.torque, 1, {0, 0.1 * fe, 0}, tol, "torque on the box");  // arm (0.1, 0, H)
}

TEST(HertzShapePairs, TwoSpheresMatchTheSphereLaw) {
  // Approaching and sliding spheres: the shape kernel's sphere probe gives the
  // sphere law's force (arms differ, forces do not).
  SpherePair ref({0, 0, 0}, {0.9, 0.1, 0}, 0.5f);
  Particles& p = ref.p;
  p.restitutionNormal = 0.3f;
  p.friction = 0.5f;
  const float v0[3] = {0.3f, 0.05f, -0.02f}, v1[3] = {-0.1f, 0.f, 0.04f};
  for (int d = 0; d < 3; ++d) p.vel(0, d) = v0[d], p.vel(1, d) = v1[d];
  ShapeScene s;
  setShape(s, 0, ShapeSphere, 0.5f);
  s.restitution = 0.3f;
  s.friction = 0.5f;
  for (int b = 0; b < 2; ++b)
    for (int d = 0; d < 3; ++d) s.pos(b, d) = p.pos(b, d), s.vel(b, d) = p.vel(b, d);
  Kokkos::deep_copy(s.E, p.hertzE);
  Kokkos::deep_copy(s.nu, p.hertzNu);
  for (int step = 0; step < 3; ++step) {
    ref.clearLoads();
    ref.run(1e-3f);
    s.run(1e-3f);
    for (int b = 0; b < 2; ++b)
      for (int d = 0; d < 3; ++d) EXPECT_NEAR(s.force(b, d), p.deltaVel(b, d), 1e-5 * std::abs(p.deltaVel(0, 0)));
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(s.xi(0, d), p.hertzXi(0, d), 1e-9);
  }
  EXPECT_NE(p.hertzXi(0, 1), 0.f) << "the scene must load the spring";
}

TEST(HertzShapePairs, ShapeIdOutsideTheTableGivesNoForce) {
  ShapeScene s;
  setShape(s, 0, ShapeSphere, 0.5f);
  s.pos(0, 0) = 0.9f;  // overlapping if both were spheres
  s.xi(0, 2) = 0.5f;
  s.snPair(0) = 3.f;
  for (const int bad : {-1, 4, 1000}) {
    SCOPED_TRACE(bad);
    s.shapeId(1) = bad;
    s.run(1e-3f);
    for (int b = 0; b < 2; ++b) expectNear3(s.force, b, {0, 0, 0}, 0, "force");
    EXPECT_EQ(s.xi(0, 2), 0.5f);
    EXPECT_EQ(s.snPair(0), 3.f);
  }
}
