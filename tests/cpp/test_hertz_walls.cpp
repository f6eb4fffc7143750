// Wall stage of the explicit soft-particle engine: the candidate list (margin,
// codes, growth on overflow), the single-point law against flat analytic and
// sampled walls, damping, drag by moving wall surfaces, spring history per
// (particle, wall) slot, the material rules, the multi-point law of shelled
// particles and the shape-id guard. Expected forces are computed here from the
// Hertz-Mindlin formulas in double precision.
#include "dem/hertz/WallForces.hpp"
#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Growth.hpp"
#include "dem/state/Materials.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

using Vec3 = std::array<double, 3>;

constexpr double kPi = 3.14159265358979323846;

// ------------------------------------------------------------ independent law

double effModulus(double E1, double nu1, double E2, double nu2) {
  return 1.0 / ((1 - nu1 * nu1) / E1 + (1 - nu2 * nu2) / E2);
}
double effShear(double E1, double nu1, double E2, double nu2) {
  return 1.0 / (2 * (2 - nu1) * (1 + nu1) / E1 + 2 * (2 - nu2) * (1 + nu2) / E2);
}
double dampingOf(double e) {
  if (e <= 0) return 2 * std::sqrt(5.0 / 6.0);
  if (e >= 1) return 0;
  const double l = std::log(e);
  return -2 * std::sqrt(5.0 / 6.0) * l / std::sqrt(l * l + kPi * kPi);
}
// Elastic Hertz force 4/3 E* sqrt(R delta) delta and stiffnesses.
double elasticForce(double Estar, double R, double delta) { return 4.0 / 3.0 * Estar * std::sqrt(R * delta) * delta; }
double normalStiff(double Estar, double R, double delta) { return 2 * Estar * std::sqrt(R * delta); }
double tangStiff(double Gstar, double R, double delta) { return 8 * Gstar * std::sqrt(R * delta); }

Vec3 crossD(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
Vec3 unit(const Vec3& a) {
  const double l = norm(a);
  return {a[0] / l, a[1] / l, a[2] / l};
}

// ------------------------------------------------------------------- walls

// One analytic wall: a thick box whose +y face, rotated to face `n`, passes
// through the origin. Away from its edges its distance is n . x.
int addAnalyticPlane(Simulation& sim, const Vec3& nIn, float restitution, float friction) {
  const Vec3 n = unit(nIn);
  const double half = 1.0;
  // Rotation taking +y to n: axis y x n, angle acos(n_y).
  const Vec3 axis = crossD({0, 1, 0}, n);
  const double s = norm(axis);
  std::array<float, 4> q{0, 0, 0, 1};
  if (s > 1e-12) {
    const double angle = std::atan2(s, n[1]);
    const double k = std::sin(angle / 2) / s;
    q = {float(axis[0] * k), float(axis[1] * k), float(axis[2] * k), float(std::cos(angle / 2))};
  }
  std::vector<int> ints{3, -1, -1};
  std::vector<float> reals{40.f, float(half), 40.f, 0, 0, 0, 0, 0};
  for (int d = 0; d < 3; ++d) reals.push_back(float(-half * n[d]));
  reals.insert(reals.end(), q.begin(), q.end());
  reals.push_back(1.f);
  return addAnalyticWall(sim, ints, reals, 0, false, restitution, friction);
}

// A sampled wall of the field n . x + offset (n as given) on a 17^3 lattice of
// spacing 0.5 from (-4, -4, -4). Trilinear sampling reproduces it exactly.
int addGridPlane(Simulation& sim, const Vec3& n, double offset, float restitution, float friction) {
  const int m = 17;
  const double h = 0.5, o = -4.0;
  std::vector<float> samples;
  for (int z = 0; z < m; ++z)
    for (int y = 0; y < m; ++y)
      for (int x = 0; x < m; ++x)
        samples.push_back(float(n[0] * (o + x * h) + n[1] * (o + y * h) + n[2] * (o + z * h) + offset));
  return addSdfWall(sim, samples, m, m, m, {float(o), float(o), float(o)}, {float(h), float(h), float(h)},
                    restitution, friction);
}

// ------------------------------------------------------------------ scene

Simulation& withPositions(Simulation& sim, const std::vector<Vec3>& xyz) {
  std::vector<float> flat;
  for (const Vec3& p : xyz) flat.insert(flat.end(), {float(p[0]), float(p[1]), float(p[2])});
  setPositions(sim, flat);
  Particles& p = sim.particles;
  fillWorldRadiiKokkos(p.scale, p.rad, p.globalScale, p.baseRadius, p.numParticles);
  Kokkos::fence();
  return sim;
}

void setPos(Particles& p, int i, const Vec3& x) {
  for (int d = 0; d < 3; ++d) p.pos(i, d) = float(x[d]);
}
void setVel(Particles& p, int i, const Vec3& v) {
  for (int d = 0; d < 3; ++d) p.vel(i, d) = float(v[d]);
}

Vec3 forceOf(const Particles& p, int i) { return {p.deltaVel(i, 0), p.deltaVel(i, 1), p.deltaVel(i, 2)}; }
Vec3 torqueOf(const Particles& p, int i) { return {p.deltaAngVel(i, 0), p.deltaAngVel(i, 1), p.deltaAngVel(i, 2)}; }
Vec3 springOf(const Particles& p, int slot) {
  return {p.hertzXiWall(slot, 0), p.hertzXiWall(slot, 1), p.hertzXiWall(slot, 2)};
}

// One wall stage from clean accumulators (no integration in between).
void wallStep(Particles& p, bool anyShell, float dt) {
  Kokkos::deep_copy(p.deltaVel, 0.f);
  Kokkos::deep_copy(p.deltaAngVel, 0.f);
  packHertzBodies(p);
  hertzWallStage(p, anyShell, dt);
}

std::multiset<int> codesOf(const Particles& p, int count) {
  return std::multiset<int>(p.hertzWallCand.data(), p.hertzWallCand.data() + count);
}

#define EXPECT_REL(actual, expected, rel) EXPECT_NEAR((actual), (expected), (rel) * std::fabs(expected) + 1e-12)

constexpr float kE = 1e7f, kNu = 0.3f;

// Particle material 0 against a wall without material: the particle's
// constants on both sides.
double estarSelf() { return effModulus(kE, kNu, kE, kNu); }
double gstarSelf() { return effShear(kE, kNu, kE, kNu); }

}  // namespace

// ---------------------------------------------------------------- candidates

TEST(HertzWalls, CandidateMarginIsStrictAndCodesPackParticleAndWall) {
  Simulation sim(8);
  // Wall 0: the floor y = 0. Wall 1: solid beyond x = 2.
  addGridPlane(sim, {0, 1, 0}, 0, 0.5f, 0.5f);
  addGridPlane(sim, {-1, 0, 0}, 2, 0.5f, 0.5f);
  withPositions(sim, {{0, 1.5, 0}, {-0.5, 1.5, 0}, {0, 3.5, 0}, {1.5, 0.5, 0}, {-1, 3, 0}});
  Particles& p = sim.particles;
  for (int i = 0; i < 5; ++i) p.rad(i) = 1.f;
  // Distance 1.5 against rad + margin = 1 + 0.5: not listed; one ulp more radius: listed.
  p.rad(1) = std::nextafter(1.f, 2.f);
  const float margin = 0.5f;

  const int n = hertzBuildWallCandidatesKokkos(p.numParticles, p.numWalls, p.walls, p.wallGrid, p.wallNodes, p.pos,
                                               p.rad, margin, p.hertzWallCand, p.hertzWallCandCount);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(p.hertzWallCandCount(), 3);
  EXPECT_EQ(codesOf(p, n), (std::multiset<int>{1 * 8 + 0, 3 * 8 + 0, 3 * 8 + 1}));

  EXPECT_EQ(hertzBuildWallCandidates(p, margin), 3);
  EXPECT_EQ(p.hertzNumWallCand, 3);
  EXPECT_EQ(codesOf(p, 3), (std::multiset<int>{8, 24, 25}));

  // Margin 2 (reach 3): particle 4 sits exactly at distance 3 from both walls
  // and stays out; particle 2 reaches wall 1 only.
  EXPECT_EQ(hertzBuildWallCandidates(p, 2.f), 7);
  EXPECT_EQ(codesOf(p, 7), (std::multiset<int>{0, 1, 8, 9, 17, 24, 25}));
}

TEST(HertzWalls, CandidateOverflowRegrowsAndLosesNoContact) {
  const int N = 10;
  Simulation sim(N);
  addGridPlane(sim, {0, 1, 0}, 0, 0.5f, 0.5f);  // floor y = 0
  addGridPlane(sim, {1, 0, 0}, 0, 0.5f, 0.5f);  // solid below x = 0
  addGridPlane(sim, {0, 0, 1}, 0, 0.5f, 0.5f);  // solid below z = 0
  std::vector<Vec3> xyz;
  for (int i = 0; i < N; ++i) xyz.push_back({0.6 + 0.01 * i, 0.7 + 0.01 * i, 0.8 - 0.01 * i});
  withPositions(sim, xyz);
  Particles& p = sim.particles;
  setHertzMaterial(p, 0, kE, kNu);
  ASSERT_EQ(p.hertzWallCand.extent(0), static_cast<std::size_t>(2 * N));

  // The launcher alone keeps what fits but counts everything.
  EXPECT_EQ(hertzBuildWallCandidatesKokkos(N, 3, p.walls, p.wallGrid, p.wallNodes, p.pos, p.rad, 0.1f,
                                           p.hertzWallCand, p.hertzWallCandCount),
            2 * N);
  EXPECT_EQ(p.hertzWallCandCount(), 3 * N);

  EXPECT_EQ(hertzBuildWallCandidates(p, 0.1f), 3 * N);
  EXPECT_EQ(p.hertzNumWallCand, 3 * N);
  EXPECT_EQ(p.hertzWallCand.extent(0), static_cast<std::size_t>(3 * N + 3 * N / 2 + 64));
  EXPECT_EQ(p.hertzWallCand.label(), "hertzWallCand");
  std::multiset<int> expected;
  for (int i = 0; i < N; ++i)
    for (int w = 0; w < 3; ++w) expected.insert(i * 8 + w);
  EXPECT_EQ(codesOf(p, 3 * N), expected);

  // Every particle is pushed away from all three walls.
  wallStep(p, false, 1e-5f);
  for (int i = 0; i < N; ++i) {
    const Vec3 f = forceOf(p, i);
    const double expectX = elasticForce(estarSelf(), 1.0, 1.0 - xyz[i][0]);
    const double expectY = elasticForce(estarSelf(), 1.0, 1.0 - xyz[i][1]);
    const double expectZ = elasticForce(estarSelf(), 1.0, 1.0 - xyz[i][2]);
    EXPECT_REL(f[0], expectX, 1e-4) << i;
    EXPECT_REL(f[1], expectY, 1e-4) << i;
    EXPECT_REL(f[2], expectZ, 1e-4) << i;
  }

  // A second build that fits does not reallocate.
  const int* before = p.hertzWallCand.data();
  EXPECT_EQ(hertzBuildWallCandidates(p, 0.1f), 3 * N);
  EXPECT_EQ(p.hertzWallCand.data(), before);
}

// ------------------------------------------------------------ single point

TEST(HertzWalls, RestingSphereGetsTheHertzForceOnAnalyticAndSampledWalls) {
  const double R = 1.0, delta = 0.01;
  const double expected = elasticForce(estarSelf(), R, delta);
  for (const Vec3& nIn : {Vec3{0, 1, 0}, Vec3{0.3, 1, 0.2}}) {
    const Vec3 n = unit(nIn);
    std::vector<Vec3> forces;
    for (bool sampled : {false, true}) {
      SCOPED_TRACE(std::string(sampled ? "sampled" : "analytic") + " wall, normal y = " + std::to_string(n[1]));
      Simulation sim(2);
      if (sampled)
        addGridPlane(sim, n, 0, 0.5f, 0.5f);
      else
        addAnalyticPlane(sim, n, 0.5f, 0.5f);
      withPositions(sim, {{n[0] * (R - delta), n[1] * (R - delta), n[2] * (R - delta)}});
      Particles& p = sim.particles;
      setHertzMaterial(p, 0, kE, kNu);
      ASSERT_EQ(hertzBuildWallCandidates(p, 0.1f), 1);
      wallStep(p, false, 1e-5f);
      const Vec3 f = forceOf(p, 0), t = torqueOf(p, 0);
      EXPECT_REL(norm(f), expected, 5e-4);
      // An analytic wall's normal comes from differences over 1e-4 in single
      // precision, good to a few 1e-3 off the axes; a sampled plane is exact.
      const double dirTol = sampled ? 1e-4 : 5e-3;
      for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(f[d], expected * n[d], dirTol * expected);
        EXPECT_NEAR(t[d], 0.0, 1e-4 * expected * R);
      }
      forces.push_back(f);
    }
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(forces[0][d], forces[1][d], 5e-3 * expected);
  }
}

// In a corner a particle touches two walls at once; a second particle touches
// the floor only, a third nothing. Each gets exactly its walls' forces.
TEST(HertzWalls, CornerParticleGetsTheForceOfEachWallItTouches) {
  const double R = 1.0, delta = 0.01;
  const double expected = elasticForce(estarSelf(), R, delta);
  Simulation sim(4);
  addGridPlane(sim, {0, 1, 0}, 0, 0.5f, 0.5f);  // floor y = 0
  addGridPlane(sim, {1, 0, 0}, 0, 0.5f, 0.5f);  // side x = 0
  const double c = R - delta;
  withPositions(sim, {{c, c, 0}, {2.5, c, 0}, {2.5, 2.5, 0}});
  Particles& p = sim.particles;
  setHertzMaterial(p, 0, kE, kNu);
  ASSERT_EQ(hertzBuildWallCandidates(p, 0.1f), 3);
  EXPECT_EQ(p.hertzWallMask(0), 3);
  EXPECT_EQ(p.hertzWallMask(1), 1);
  EXPECT_EQ(p.hertzWallMask(2), 0);
  setVel(p, 0, {0, 0, 0.2});  // slides along both walls: both springs load
  wallStep(p, false, 1e-5f);
  const Vec3 f0 = forceOf(p, 0), f1 = forceOf(p, 1), f2 = forceOf(p, 2);
  EXPECT_REL(f0[0], expected, 5e-4);
  EXPECT_REL(f0[1], expected, 5e-4);
  EXPECT_REL(f1[1], expected, 5e-4);
  EXPECT_NEAR(f1[0], 0.0, 1e-4 * expected);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(f2[d], 0.f);
  // One spring per (particle, wall) slot, each in its own wall's tangent plane.
  const Vec3 floorSpring = springOf(p, wallHistorySlot(0, 0, kWallHistorySlots));
  const Vec3 sideSpring = springOf(p, wallHistorySlot(0, 1, kWallHistorySlots));
  // Each slot holds the step's tangential displacement v_t dt.
  EXPECT_NEAR(floorSpring[2], 0.2 * 1e-5, 1e-10);
  EXPECT_EQ(floorSpring[1], 0.f);
  EXPECT_NEAR(sideSpring[2], 0.2 * 1e-5, 1e-10);
  EXPECT_EQ(sideSpring[0], 0.f);
}

TEST(HertzWalls, NormalDampingFollowsRestitutionAndApproachSign) {
  const double R = 1.0, delta = 0.01, E = estarSelf();
  const double elastic = elasticForce(E, R, delta), Sn = normalStiff(E, R, delta);
  struct Case {
    float restitution, invMass, vy;
  };
  for (const Case c : {Case{0.5f, 2.f, -5.f}, Case{0.5f, 2.f, 5.f}, Case{0.f, 1.f, -5.f}, Case{1.f, 1.f, -5.f},
                       Case{0.5f, 0.f, -5.f}}) {
    SCOPED_TRACE("e = " + std::to_string(c.restitution) + ", invMass = " + std::to_string(c.invMass) +
                 ", vy = " + std::to_string(c.vy));
    Simulation sim(1);
    addAnalyticPlane(sim, {0, 1, 0}, c.restitution, 0.5f);
    withPositions(sim, {{0, R - delta, 0}});
    Particles& p = sim.particles;
    setHertzMaterial(p, 0, kE, kNu);
    p.invMass(0) = c.invMass;
    setVel(p, 0, {0, c.vy, 0});
    hertzBuildWallCandidates(p, 0.1f);
    wallStep(p, false, 1e-5f);
    const double mStar = c.invMass > 0 ? 1.0 / c.invMass : 0.0;
    const double expected = elastic - dampingOf(c.restitution) * std::sqrt(Sn * mStar) * c.vy;
    const Vec3 f = forceOf(p, 0);
    EXPECT_REL(f[1], expected, 2e-4);
    if (c.restitution < 1.f && c.invMass > 0.f) {
      // Approach stiffens the contact, separation softens it.
      if (c.vy < 0)
        EXPECT_GT(f[1], elastic * 1.01);
      else
        EXPECT_LT(f[1], elastic * 0.99);
    } else {
      EXPECT_REL(f[1], elastic, 2e-4);
    }
    EXPECT_NEAR(f[0], 0.0, 1e-3 * elastic);
    EXPECT_NEAR(f[2], 0.0, 1e-3 * elastic);
  }
}

TEST(HertzWalls, MovingWallSurfaceDragsTheParticleUpToCoulomb) {
  const double R = 1.0, delta = 0.01, mu = 0.4, e = 0.5, dt = 1e-5;
  const double E = estarSelf(), G = gstarSelf();
  const double elastic = elasticForce(E, R, delta), St = tangStiff(G, R, delta), c = dampingOf(e);
  const double arm = R - delta / 2;
  const double x0 = 0.7;  // off the spin axis
  struct Case {
    const char* name;
    Vec3 linVel, angVel;
    Vec3 surface;  // surface velocity at the contact point, worked out by hand
  };
  // Spin about y through the origin: at (x0, -delta/2, 0) the surface moves at w x r = (0, 0, -w x0).
  for (const Case& k : {Case{"sliding", {1, 0, 0}, {0, 0, 0}, {1, 0, 0}},
                        Case{"spinning", {0, 0, 0}, {0, 2, 0}, {0, 0, -2 * x0}},
                        Case{"fast (capped)", {3000, 0, 0}, {0, 0, 0}, {3000, 0, 0}}}) {
    SCOPED_TRACE(k.name);
    Simulation sim(1);
    const int w = addAnalyticPlane(sim, {0, 1, 0}, float(e), float(mu));
    setWallVelocity(sim, w, {float(k.linVel[0]), float(k.linVel[1]), float(k.linVel[2])},
                    {float(k.angVel[0]), float(k.angVel[1]), float(k.angVel[2])}, {0, 0, 0});
    withPositions(sim, {{x0, R - delta, 0}});
    Particles& p = sim.particles;
    setHertzMaterial(p, 0, kE, kNu);
    hertzBuildWallCandidates(p, 0.1f);
    wallStep(p, false, float(dt));

    // The particle rests, so the relative tangential velocity is -surface.
    const double speed = norm(k.surface);
    const Vec3 dir = unit(k.surface);
    double ft = (St * dt + c * std::sqrt(St * 1.0)) * speed;
    const bool capped = ft > mu * elastic;
    if (capped) ft = mu * elastic;
    const Vec3 f = forceOf(p, 0), t = torqueOf(p, 0);
    for (int d = 0; d < 3; ++d) {
      const double expectF = ft * dir[d] + (d == 1 ? elastic : 0.0);
      EXPECT_NEAR(f[d], expectF, 2e-4 * std::max(ft, elastic)) << d;
    }
    EXPECT_LE(std::hypot(f[0], f[2]), mu * elastic * (1 + 1e-4));
    // Torque of the tangential force at the arm -(R - delta/2) y.
    const Vec3 expectT = crossD({0, -arm, 0}, {ft * dir[0], 0, ft * dir[2]});
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(t[d], expectT[d], 2e-4 * ft * R + 1e-9) << d;

    // The spring: dt x (relative tangential velocity), or, when capped, the
    // value whose spring force alone is the capped force.
    const Vec3 xi = springOf(p, 0);
    for (int d = 0; d < 3; ++d) {
      const double vt = -k.surface[d];
      double expectXi = dt * vt;
      if (capped) expectXi = -ft * dir[d] / St;
      EXPECT_NEAR(xi[d], expectXi, 1e-4 * std::fabs(expectXi) + 1e-12) << d;
    }
    EXPECT_EQ(capped, std::string(k.name) == "fast (capped)");
  }
}

TEST(HertzWalls, SpringsPersistPerParticleAndWallSlotAndResetOnSeparation) {
  const double R = 1.0, delta = 0.01, dt = 1e-4, u = 0.5;
  Simulation sim(3);
  const int floor = addAnalyticPlane(sim, {0, 1, 0}, 0.5f, 0.5f);
  const int side = addGridPlane(sim, {1, 0, 0}, 3, 0.5f, 0.5f);  // solid below x = -3
  setWallVelocity(sim, floor, {float(u), 0, 0}, {0, 0, 0}, {0, 0, 0});
  setWallVelocity(sim, side, {0, 0, float(u)}, {0, 0, 0}, {0, 0, 0});
  withPositions(sim, {{0, R - delta, 0}, {-3 + R - delta, 2, 0}});
  Particles& p = sim.particles;
  setHertzMaterial(p, 0, kE, kNu);
  // Slots no contact owns must never be written.
  const float sentinel = 7.f;
  Kokkos::deep_copy(p.hertzXiWall, sentinel);
  for (int slot : {0 * 4 + floor, 1 * 4 + side})
    for (int d = 0; d < 3; ++d) p.hertzXiWall(slot, d) = 0.f;

  auto expectSprings = [&](double floorSteps, double sideSteps) {
    const Vec3 a = springOf(p, 0 * 4 + floor), b = springOf(p, 1 * 4 + side);
    EXPECT_NEAR(a[0], -u * dt * floorSteps, 1e-6 * u * dt * (floorSteps + 1));
    EXPECT_NEAR(a[1], 0.0, 1e-12);
    EXPECT_NEAR(a[2], 0.0, 1e-12);
    EXPECT_NEAR(b[0], 0.0, 1e-12);
    EXPECT_NEAR(b[1], 0.0, 1e-12);
    EXPECT_NEAR(b[2], -u * dt * sideSteps, 1e-6 * u * dt * (sideSteps + 1));
    for (int slot = 0; slot < 12; ++slot) {
      if (slot == 0 * 4 + floor || slot == 1 * 4 + side) continue;
      for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXiWall(slot, d), sentinel) << slot;
    }
  };

  ASSERT_EQ(hertzBuildWallCandidates(p, 0.1f), 2);
  for (int s = 0; s < 3; ++s) wallStep(p, false, float(dt));
  expectSprings(3, 3);

  // Springs belong to the slot, not to the list position: a rebuild keeps them.
  ASSERT_EQ(hertzBuildWallCandidates(p, 0.1f), 2);
  wallStep(p, false, float(dt));
  expectSprings(4, 4);

  // Particle 0 lifts off while still listed: its floor spring is forgotten.
  setPos(p, 0, {0, R + 0.05, 0});
  wallStep(p, false, float(dt));
  expectSprings(0, 5);
  EXPECT_EQ(forceOf(p, 0), (Vec3{0, 0, 0}));

  // Landing again starts from an unloaded spring.
  setPos(p, 0, {0, R - delta, 0});
  wallStep(p, false, float(dt));
  expectSprings(1, 6);
}

// ----------------------------------------------------------------- materials

TEST(HertzWalls, WallMaterialRules) {
  const double R = 1.0, delta = 0.01, vy = -2.0;
  const float E3 = 2e7f, nu3 = 0.2f, E2 = 5e7f, nu2 = 0.35f, E7 = 8e6f, nu7 = 0.45f;
  const float wallE = 0.5f, wallMu = 0.4f, tableE = 0.2f, tableMu = 0.7f;
  struct Case {
    const char* name;
    int wallMaterial;
    bool table;
    int particleMaterial;  // written unchecked into the view
    double Ewall, nuWall, Epart, nuPart, e, mu;
  };
  const Case cases[] = {
      {"no wall material", -1, false, 3, E3, nu3, E3, nu3, wallE, wallMu},
      {"no wall material, table present", -1, true, 3, E3, nu3, E3, nu3, wallE, wallMu},
      {"wall material 2", 2, false, 3, E2, nu2, E3, nu3, wallE, wallMu},
      {"wall material 2, table present", 2, true, 3, E2, nu2, E3, nu3, tableE, tableMu},
      {"particle id above the table reads the last row", -1, false, 200, E7, nu7, E7, nu7, wallE, wallMu},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Simulation sim(1);
    const int w = addAnalyticPlane(sim, {0, 1, 0}, wallE, wallMu);
    setWallVelocity(sim, w, {5000, 0, 0}, {0, 0, 0}, {0, 0, 0});  // saturates the friction
    withPositions(sim, {{0, R - delta, 0}});
    Particles& p = sim.particles;
    // The global values must never reach a wall contact.
    p.restitutionNormal = 0.95f;
    p.friction = 0.05f;
    setHertzMaterial(p, 3, E3, nu3);
    setHertzMaterial(p, 2, E2, nu2);
    setHertzMaterial(p, 7, E7, nu7);
    p.materialId(0) = static_cast<std::uint8_t>(k.particleMaterial);
    if (k.wallMaterial >= 0) setWallMaterialId(sim, w, k.wallMaterial);
    if (k.table) {
      setPairMaterial(p, 3, 2, tableE, tableMu);
      // Make the mirrored entry differ: the lookup is (particle, wall), at (wall + 8 particle) x 2.
      p.pairMaterials(2 * (3 + 8 * 2)) = 0.9f;
      p.pairMaterials(2 * (3 + 8 * 2) + 1) = 0.1f;
    }
    setVel(p, 0, {0, vy, 0});
    hertzBuildWallCandidates(p, 0.1f);
    wallStep(p, false, 1e-5f);

    const double Estar = effModulus(k.Epart, k.nuPart, k.Ewall, k.nuWall);
    const double elastic = elasticForce(Estar, R, delta);
    const double fn = elastic - dampingOf(k.e) * std::sqrt(normalStiff(Estar, R, delta) * 1.0) * vy;
    const Vec3 f = forceOf(p, 0);
    EXPECT_REL(f[1], fn, 2e-4);
    EXPECT_REL(f[0], k.mu * elastic, 2e-4);
    EXPECT_NEAR(f[2], 0.0, 1e-3 * elastic);
  }
}

// --------------------------------------------------------------- multi point

namespace {

struct ShellPoint {
  Vec3 world, arm;
};

// The box particle's shell points in the world, from the registry's host
// shell (particle scale 1, global scale 1), rotated about z by `angle`.
std::vector<ShellPoint> boxShellPoints(const Simulation& sim, int shape, const Vec3& centre, double angle) {
  const ShapeDesc& desc = sim.hostShapes[shape];
  const double c = std::cos(angle), s = std::sin(angle);
  std::vector<ShellPoint> pts;
  for (int k = desc.shellOffset; k < desc.shellOffset + desc.shellCount; ++k) {
    const auto& b = sim.hostShell[k];
    const Vec3 arm{c * b[0] - s * b[1], s * b[0] + c * b[1], b[2]};
    pts.push_back({{centre[0] + arm[0], centre[1] + arm[1], centre[2] + arm[2]}, arm});
  }
  return pts;
}

}  // namespace

TEST(HertzWalls, ShelledBoxOnAWallSumsOnePointForcePerPenetratingPoint) {
  const double half = 0.5, delta = 0.01, E = estarSelf(), G = gstarSelf(), c = dampingOf(0.5);
  const double Reff = half * 0.5;  // half extent x shell radius factor
  for (const double angle : {0.0, 0.08}) {
    SCOPED_TRACE("tilt " + std::to_string(angle));
    Simulation sim(2);
    const int box = addShape(sim, ShapeBox, float(half), 0.f, 0.f);
    addAnalyticPlane(sim, {0, 1, 0}, 0.5f, 0.5f);
    // Lowest shell point delta below the floor.
    const double lowest = half * (std::cos(angle) + std::sin(angle));
    const Vec3 centre{0, lowest - delta, 0};
    withPositions(sim, {centre, {3, 1.0 - delta, 0}});
    Particles& p = sim.particles;
    setHertzMaterial(p, 0, kE, kNu);
    setShapeIds(sim, {box, 0});
    const float q[4] = {0, 0, float(std::sin(angle / 2)), float(std::cos(angle / 2))};
    for (int d = 0; d < 4; ++d) p.quat(0, d) = q[d];
    ASSERT_EQ(hertzBuildWallCandidates(p, 0.1f), 2);

    Vec3 expectF{0, 0, 0}, expectT{0, 0, 0};
    double expectSn = 0;
    int touching = 0;
    for (const ShellPoint& s : boxShellPoints(sim, box, centre, angle)) {
      if (s.world[1] >= 0) continue;
      const double fe = elasticForce(E, Reff, -s.world[1]);
      expectF[1] += fe;
      const Vec3 t = crossD(s.arm, {0, fe, 0});
      for (int d = 0; d < 3; ++d) expectT[d] += t[d];
      expectSn += normalStiff(E, Reff, -s.world[1]);
      ++touching;
    }
    ASSERT_GT(touching, 0);
    if (angle == 0.0) EXPECT_EQ(touching, 45);  // bottom face plus the side faces' bottom edges

    wallStep(p, true, 1e-5f);
    const Vec3 f = forceOf(p, 0), t = torqueOf(p, 0);
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(f[d], expectF[d], 2e-4 * expectF[1]) << d;
      EXPECT_NEAR(t[d], expectT[d], 2e-4 * expectF[1] * half) << d;
    }
    if (angle > 0) EXPECT_GT(std::fabs(t[2]), 1e-3 * expectF[1] * half);
    EXPECT_REL(p.hertzSnWall(0 * 4 + 0), expectSn, 1e-4);
    // The sphere beside it has no shell and takes the single-point law.
    EXPECT_REL(forceOf(p, 1)[1], elasticForce(E, 1.0, delta), 2e-4);
    EXPECT_EQ(p.hertzSnWall(1 * 4 + 0), 0.f);
  }

  // Flat box pressed down: from the first evaluation on, the points share the
  // damping of their total stiffness (damped each with its own, as if it stood
  // alone, they summed to sqrt(k) times the body's dashpot).
  {
    Simulation sim(1);
    const int box = addShape(sim, ShapeBox, float(half), 0.f, 0.f);
    addAnalyticPlane(sim, {0, 1, 0}, 0.5f, 0.5f);
    withPositions(sim, {{0, half - delta, 0}});
    Particles& p = sim.particles;
    setHertzMaterial(p, 0, kE, kNu);
    setShapeIds(sim, {box});
    const double vy = -3.0;
    setVel(p, 0, {0, vy, 0});
    hertzBuildWallCandidates(p, 0.1f);
    int k = 0;
    for (const ShellPoint& s : boxShellPoints(sim, box, {0, half - delta, 0}, 0.0)) k += s.world[1] < 0 ? 1 : 0;
    ASSERT_GT(k, 1);
    const double sn = normalStiff(E, Reff, delta), fe = elasticForce(E, Reff, delta);
    for (int evaluation = 0; evaluation < 2; ++evaluation) {
      wallStep(p, true, 1e-5f);
      EXPECT_REL(forceOf(p, 0)[1], k * fe - c * std::sqrt(k * sn) * vy, 2e-4) << evaluation;
    }

    // A sliding floor: one spring at the force-weighted centre (0, -delta, 0),
    // with the stiffness of the deepest point.
    setVel(p, 0, {0, 0, 0});
    Kokkos::deep_copy(p.hertzSnWall, 0.f);
    const double u = 0.2, dt = 1e-5;
    setWallVelocity(sim, 0, {float(u), 0, 0}, {0, 0, 0}, {0, 0, 0});
    wallStep(p, true, float(dt));
    const double St = tangStiff(G, Reff, delta);
    const double ft = (St * dt + c * std::sqrt(St)) * u;
    const Vec3 f = forceOf(p, 0), t = torqueOf(p, 0);
    EXPECT_REL(f[0], ft, 2e-4);
    EXPECT_REL(f[1], k * fe, 2e-4);
    EXPECT_REL(t[2], half * ft, 2e-3);  // arm (0, -half, 0)
    EXPECT_REL(springOf(p, 0)[0], -u * dt, 1e-5);

    // Lifted clear of the floor while listed: spring and stiffness forgotten.
    setPos(p, 0, {0, half + 0.05, 0});
    wallStep(p, true, float(dt));
    EXPECT_EQ(springOf(p, 0), (Vec3{0, 0, 0}));
    EXPECT_EQ(p.hertzSnWall(0), 0.f);
    EXPECT_EQ(forceOf(p, 0), (Vec3{0, 0, 0}));
  }
}

// ------------------------------------------------------------------- guards

TEST(HertzWalls, ShapeIdsOutsideTheTableGetNoForceAndKeepTheirHistory) {
  const double R = 1.0, delta = 0.01;
  for (bool anyShell : {false, true}) {
    SCOPED_TRACE(anyShell ? "anyShell" : "no shell");
    Simulation sim(3);
    addAnalyticPlane(sim, {0, 1, 0}, 0.5f, 0.5f);
    withPositions(sim, {{-3, R - delta, 0}, {0, R - delta, 0}, {3, R - delta, 0}});
    Particles& p = sim.particles;
    setHertzMaterial(p, 0, kE, kNu);
    ASSERT_EQ(hertzBuildWallCandidates(p, 0.1f), 3);
    p.shapeId(0) = -1;
    p.shapeId(2) = 1000;
    Kokkos::deep_copy(p.hertzXiWall, 3.f);
    Kokkos::deep_copy(p.hertzSnWall, 4.f);
    wallStep(p, anyShell, 1e-5f);
    for (int i : {0, 2}) {
      EXPECT_EQ(forceOf(p, i), (Vec3{0, 0, 0})) << i;
      EXPECT_EQ(torqueOf(p, i), (Vec3{0, 0, 0})) << i;
      EXPECT_EQ(springOf(p, i * 4), (Vec3{3, 3, 3})) << i;
      EXPECT_EQ(p.hertzSnWall(i * 4), 4.f) << i;
    }
    EXPECT_REL(forceOf(p, 1)[1], elasticForce(estarSelf(), R, delta), 2e-4);
  }
}
