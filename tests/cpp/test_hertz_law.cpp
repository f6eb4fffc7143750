// Hertz-Mindlin law quantities against hand computations in double precision:
// effective modulus, shear modulus, mass and radius, the stiffnesses, the
// damping from restitution, the Coulomb limit, the Mindlin spring step (growth,
// projection, cap), contact radii and the material lookups.
#include "dem/hertz/HertzLaw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

using namespace gralon::dem;

namespace {

double relErr(double got, double want) { return std::abs(got - want) / std::max(std::abs(want), 1e-30); }

}  // namespace

TEST(HertzLaw, EffectiveModuliMassAndRadius) {
  struct Case {
    double Ei, nui, Ej, nuj;
  };
  for (const Case c : std::vector<Case>{{1e9, 0.25, 1e9, 0.25}, {5e6, 0.3, 2e11, 0.28}, {7e7, 0.0, 3e7, 0.49}}) {
    const double Estar = 1.0 / ((1 - c.nui * c.nui) / c.Ei + (1 - c.nuj * c.nuj) / c.Ej);
    const double Gstar = 1.0 / (2 * (2 - c.nui) * (1 + c.nui) / c.Ei + 2 * (2 - c.nuj) * (1 + c.nuj) / c.Ej);
    const float fE = static_cast<float>(c.Ei), fnu = static_cast<float>(c.nui);
    const float gE = static_cast<float>(c.Ej), gnu = static_cast<float>(c.nuj);
    std::printf("E*=%.6g (want %.6g)  G*=%.6g (want %.6g)\n", effectiveModulus(fE, fnu, gE, gnu), Estar,
                effectiveShearModulus(fE, fnu, gE, gnu), Gstar);
    EXPECT_LT(relErr(effectiveModulus(fE, fnu, gE, gnu), Estar), 1e-6);
    EXPECT_LT(relErr(effectiveShearModulus(fE, fnu, gE, gnu), Gstar), 1e-6);
  }
  // Equal materials: E* = E / (2 (1 - nu^2)), G* = E / (4 (2 - nu)(1 + nu)).
  EXPECT_FLOAT_EQ(effectiveModulus(1e9f, 0.25f, 1e9f, 0.25f), 1e9f / (2.f * 0.9375f));
  EXPECT_FLOAT_EQ(effectiveShearModulus(1e9f, 0.25f, 1e9f, 0.25f), 1e9f / (4.f * 1.75f * 1.25f));

  EXPECT_FLOAT_EQ(effectiveMass(0.5f, 0.25f), 1.f / 0.75f);
  EXPECT_FLOAT_EQ(effectiveMass(2.f, 0.f), 0.5f);  // against a fixed body: the mobile mass
  EXPECT_EQ(effectiveMass(0.f, 0.f), 0.f);         // both fixed: no damping
  EXPECT_EQ(effectiveMass(-1.f, 0.5f), 0.f);

  EXPECT_FLOAT_EQ(effectiveRadius(0.5f, 0.5f), 0.25f);
  EXPECT_FLOAT_EQ(effectiveRadius(1.f, 3.f), 0.75f);
}

TEST(HertzLaw, StiffnessesFromOverlap) {
  // Two spheres R = 2.5 mm, E = 5 MPa, nu = 0.3, delta = 1e-5 m.
  const double E = 5e6, nu = 0.3, R = 2.5e-3, delta = 1e-5;
  const double Estar = E / (2 * (1 - nu * nu)), Gstar = E / (4 * (2 - nu) * (1 + nu));
  const double Rstar = R / 2, a = std::sqrt(Rstar * delta);
  const float fEstar = effectiveModulus(5e6f, 0.3f, 5e6f, 0.3f);
  const float fGstar = effectiveShearModulus(5e6f, 0.3f, 5e6f, 0.3f);
  const float fa = contactPatchRadius(effectiveRadius(2.5e-3f, 2.5e-3f), 1e-5f);
  EXPECT_LT(relErr(fa, a), 1e-6);
  EXPECT_LT(relErr(normalStiffness(fEstar, fa), 2 * Estar * a), 1e-6);
  EXPECT_LT(relErr(tangentialStiffness(fGstar, fa), 8 * Gstar * a), 1e-6);
  EXPECT_LT(relErr(hertzSecantStiffness(fEstar, fa), 4.0 / 3.0 * Estar * a), 1e-6);
  // kn delta is the Hertz force 4/3 E* sqrt(R*) delta^1.5.
  const double hertzForce = 4.0 / 3.0 * Estar * std::sqrt(Rstar) * std::pow(delta, 1.5);
  EXPECT_LT(relErr(hertzSecantStiffness(fEstar, fa) * 1e-5f, hertzForce), 1e-6);
}

TEST(HertzLaw, RestitutionDampingAndCoulombLimit) {
  const double cMax = 2 * std::sqrt(5.0 / 6.0);
  const auto want = [&](double e) {
    const double l = std::log(e);
    return -cMax * l / std::sqrt(l * l + std::numbers::pi * std::numbers::pi);
  };
  EXPECT_EQ(restitutionDamping(0.f), 1.82574177f);
  EXPECT_EQ(restitutionDamping(-0.5f), 1.82574177f);
  EXPECT_EQ(restitutionDamping(1.f), 0.f);
  EXPECT_EQ(restitutionDamping(1.5f), 0.f);
  for (const float e : {1e-6f, 0.1f, 0.5f, 0.9f, 0.999f}) {
    std::printf("e=%g: c=%.7f (want %.7f)\n", e, restitutionDamping(e), want(e));
    EXPECT_LT(relErr(restitutionDamping(e), want(e)), 4e-6);
  }
  EXPECT_NEAR(restitutionDamping(0.5f), 0.393, 5e-4);
  // Continuous at e -> 0 towards the e <= 0 value.
  EXPECT_NEAR(restitutionDamping(1e-30f), 1.82574177f, 0.03f);

  EXPECT_FLOAT_EQ(coulombLimit(0.5f, 10.f), 5.f);
  EXPECT_FLOAT_EQ(coulombLimit(0.5f, -10.f), 5.f);
  EXPECT_EQ(coulombLimit(0.f, 10.f), 0.f);
}

// One spring step written out in double: add dt vt, project, force, cap.
struct SpringRef {
  double xi[3], ft[3];
};
SpringRef springReference(const double xi0[3], const double n[3], const double vt[3], double dt, double St, double c,
                          double m, double limit) {
  SpringRef r{};
  for (int d = 0; d < 3; ++d) r.xi[d] = xi0[d] + dt * vt[d];
  const double xn = r.xi[0] * n[0] + r.xi[1] * n[1] + r.xi[2] * n[2];
  for (int d = 0; d < 3; ++d) r.xi[d] -= xn * n[d];
  double fd[3];
  for (int d = 0; d < 3; ++d) {
    fd[d] = -c * std::sqrt(St * m) * vt[d];
    r.ft[d] = -St * r.xi[d] + fd[d];
  }
  const double len = std::sqrt(r.ft[0] * r.ft[0] + r.ft[1] * r.ft[1] + r.ft[2] * r.ft[2]);
  if (len > limit) {
    const double s = len > 1e-20 ? limit / len : 0.0;
    for (int d = 0; d < 3; ++d) r.ft[d] *= s;
    if (St > 1e-20)
      for (int d = 0; d < 3; ++d) r.xi[d] = -r.ft[d] / St;
  }
  return r;
}

TEST(HertzLaw, TangentialSpringStep) {
  struct Case {
    const char* name;
    double xi0[3], vt[3], St, c, m, limit;
  };
  const double n[3] = {0, 0, 1};
  const std::vector<Case> cases = {
      {"elastic growth", {1e-4, 0, 0}, {0.2, 0.1, 0}, 1e4, 0.0, 1.0, 1e9},
      {"damped growth", {1e-4, -2e-5, 0}, {0.2, 0.1, 0}, 1e4, 0.4, 0.3, 1e9},
      {"normal part projected out", {1e-4, 0, 3e-4}, {0.2, 0, 0}, 1e4, 0.4, 0.3, 1e9},
      {"capped", {2e-3, 0, 0}, {0.5, 0.5, 0}, 1e4, 0.4, 0.3, 3.0},
      {"capped, no damping", {2e-3, 1e-3, 0}, {0.5, 0.0, 0}, 1e4, 0.0, 0.3, 3.0},
      {"frictionless", {2e-3, 0, 0}, {0.5, 0.5, 0}, 1e4, 0.4, 0.3, 0.0},
      {"no stiffness keeps the spring", {2e-3, 0, 0}, {0.5, 0.5, 0}, 0.0, 0.4, 0.3, 0.0},
  };
  const float fn[3] = {0.f, 0.f, 1.f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double dt = 1e-3;
    const SpringRef want = springReference(c.xi0, n, c.vt, dt, c.St, c.c, c.m, c.limit);
    float xi[3] = {static_cast<float>(c.xi0[0]), static_cast<float>(c.xi0[1]), static_cast<float>(c.xi0[2])};
    const float vt[3] = {static_cast<float>(c.vt[0]), static_cast<float>(c.vt[1]), static_cast<float>(c.vt[2])};
    const F3 ft = tangentialSpring(xi, fn, vt, static_cast<float>(dt), static_cast<float>(c.St),
                                   static_cast<float>(c.c), static_cast<float>(c.m), static_cast<float>(c.limit));
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(xi[d], want.xi[d], 1e-6 * (1e-4 + std::abs(want.xi[d])));
      EXPECT_NEAR(ft[d], want.ft[d], 1e-5 * (1e-3 + std::abs(want.ft[d])));
    }
    EXPECT_EQ(xi[2], 0.f);  // always in the tangent plane
    const double ftLen = std::sqrt(double(ft[0]) * ft[0] + double(ft[1]) * ft[1] + double(ft[2]) * ft[2]);
    EXPECT_LE(ftLen, c.limit * (1 + 1e-6) + 1e-9);
  }
}

TEST(HertzLaw, CappedSpringHoldsOnlyTheLimitedForce) {
  // After a cap the spring alone carries the limited force, -St xi = Ft, never
  // the dashpot's share too: at 0.5 m/s the dashpot force c sqrt(St m) |vt| =
  // 0.5 sqrt(4e3) 0.5 = 15.8 is twice the limit of 7.
  const float n[3] = {0.f, 1.f, 0.f}, vt[3] = {0.3f, 0.f, -0.4f};
  float xi[3] = {0.01f, 0.f, 0.f};
  const float St = 2e4f, c = 0.5f, m = 0.2f, limit = 7.f;
  const F3 ft = tangentialSpring(xi, n, vt, 1e-3f, St, c, m, limit);
  EXPECT_NEAR(std::sqrt(ft[0] * ft[0] + ft[1] * ft[1] + ft[2] * ft[2]), limit, 1e-5);
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(-St * xi[d], ft[d], 1e-4);

  // The same sliding velocity one short step later at a stiffer contact (St x 4,
  // as when a deeper point of a multi-point contact takes over): the friction
  // still opposes vt. A spring that had stored the dashpot force would now hold
  // 4 (7 + 15.8) against a dashpot of 2 x 15.8 and push forwards.
  const F3 again = tangentialSpring(xi, n, vt, 1e-5f, 4 * St, c, m, limit);
  EXPECT_LT(again[0] * vt[0] + again[1] * vt[1] + again[2] * vt[2], 0.f);
}

TEST(HertzLaw, SinglePointForce) {
  // Head-on approach along n with tangential slip: the full law in double.
  const double E = 1e7, nu = 0.3, R = 0.01, delta = 2e-4, m = 0.004, e = 0.5, mu = 0.4, dt = 1e-5;
  const double Estar = E / (2 * (1 - nu * nu)), Gstar = E / (4 * (2 - nu) * (1 + nu)), Rstar = R / 2;
  const double a = std::sqrt(Rstar * delta), Sn = 2 * Estar * a, St = 8 * Gstar * a, kn = 4.0 / 3 * Estar * a;
  const double l = std::log(e), pi2 = std::numbers::pi * std::numbers::pi;
  const double c = -2 * std::sqrt(5.0 / 6) * l / std::sqrt(l * l + pi2);
  const double vn = -0.3, vs = 0.05;  // approaching, sliding along x
  const double n[3] = {0, 0, 1}, vt[3] = {vs, 0, 0}, xi0[3] = {0, 0, 0};
  const SpringRef sp = springReference(xi0, n, vt, dt, St, c, m, mu * kn * delta);
  const double Fn = kn * delta - c * std::sqrt(Sn * m) * vn;

  const float fn[3] = {0, 0, 1}, vrel[3] = {static_cast<float>(vs), 0.f, static_cast<float>(vn)};
  float xi[3] = {0, 0, 0};
  const float fEstar = effectiveModulus(1e7f, 0.3f, 1e7f, 0.3f), fGstar = effectiveShearModulus(1e7f, 0.3f, 1e7f, 0.3f);
  const F3 F = hertzMindlinForce(fn, 2e-4f, effectiveRadius(0.01f, 0.01f), fEstar, fGstar, 0.004f,
                                 restitutionDamping(0.5f), 0.4f, vrel, 1e-5f, xi);
  std::printf("Fn=%.6g (want %.6g)  Ft=%.6g (want %.6g)\n", F[2], Fn, F[0], sp.ft[0]);
  EXPECT_LT(relErr(F[2], Fn), 1e-5);
  EXPECT_LT(relErr(F[0], sp.ft[0]), 1e-5);
  EXPECT_EQ(F[1], 0.f);
  EXPECT_LT(relErr(xi[0], sp.xi[0]), 1e-5);

  // A fast separation pulls: the normal force is not clamped.
  float xi2[3] = {0, 0, 0};
  const float away[3] = {0.f, 0.f, 50.f};
  const F3 pull = hertzMindlinForce(fn, 2e-4f, effectiveRadius(0.01f, 0.01f), fEstar, fGstar, 0.004f,
                                    restitutionDamping(0.5f), 0.4f, away, 1e-5f, xi2);
  EXPECT_LT(pull[2], 0.f);
}

TEST(HertzLaw, ContactRadiusAndMaterialLookups) {
  View<ShapeDesc*> shapes("shapes", 4);
  shapes(0).type = ShapeSphere;
  shapes(0).dims[0] = 0.5f;
  shapes(1).type = ShapeBox;
  shapes(1).dims[0] = 0.5f;
  shapes(2).type = ShapeSphere;
  shapes(2).dims[0] = 0.f;  // degenerate sphere
  shapes(3).type = ShapeSphere;
  shapes(3).dims[0] = 2.f;
  Vi shapeId("shapeId", 5);
  Vf scale("scale", 5), rad("rad", 5);
  const int ids[5] = {0, 1, 2, 3, 7};
  for (int b = 0; b < 5; ++b) {
    shapeId(b) = ids[b];
    scale(b) = 1.5f;
    rad(b) = 10.f + b;
  }
  const float gs = 2.f;
  EXPECT_FLOAT_EQ(contactRadius(shapes, shapeId, scale, rad, gs, 0), 2.f * 1.5f * 0.5f);
  EXPECT_EQ(contactRadius(shapes, shapeId, scale, rad, gs, 1), 11.f);  // box: world radius
  EXPECT_EQ(contactRadius(shapes, shapeId, scale, rad, gs, 2), 12.f);  // radius <= 0
  EXPECT_FLOAT_EQ(contactRadius(shapes, shapeId, scale, rad, gs, 3), 2.f * 1.5f * 2.f);
  EXPECT_EQ(contactRadius(shapes, shapeId, scale, rad, gs, 4), 14.f);  // id outside the table
  EXPECT_EQ(contactRadius(View<ShapeDesc*>(), shapeId, scale, rad, gs, 0), 10.f);
  EXPECT_EQ(contactRadius(shapes, shapeId, Vf(), rad, gs, 0), 10.f);

  // Pair table: entry (a, b) at 2 (8a + b); absent table: global values;
  // ids past the table read its last row.
  Vf table("pairMaterials", kHertzPairTableFloats);
  for (int k = 0; k < kHertzPairTableFloats; ++k) table(k) = static_cast<float>(k);
  float e = 0, mu = 0;
  pairRestitutionFriction(table, 2, 5, 0.1f, 0.2f, e, mu);
  EXPECT_EQ(e, 2.f * (8 * 2 + 5));
  EXPECT_EQ(mu, 2.f * (8 * 2 + 5) + 1);
  pairRestitutionFriction(table, 200, 9, 0.1f, 0.2f, e, mu);
  EXPECT_EQ(e, 2.f * (8 * 7 + 7));
  pairRestitutionFriction(Vf(), 2, 5, 0.1f, 0.2f, e, mu);
  EXPECT_EQ(e, 0.1f);
  EXPECT_EQ(mu, 0.2f);
  EXPECT_EQ(hertzMaterialIndex(3), 3);
  EXPECT_EQ(hertzMaterialIndex(255), 7);
  EXPECT_EQ(hertzMaterialIndex(-1), 0);
}
