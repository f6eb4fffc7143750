// Particle shape distance and outward direction for the five shape kinds and
// for unrecognised kinds, cross-checked against exact distances written here
// and against finite differences.
#include "dem/shapes/ShapeDistance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::core::geom::GridDesc;
using D3 = std::array<double, 3>;

namespace {

ShapeDesc analytic(int type, float d0, float d1 = 0.f, float d2 = 0.f) {
  ShapeDesc s;
  s.type = type;
  s.dims[0] = d0;
  s.dims[1] = d1;
  s.dims[2] = d2;
  return s;
}

float sdf(const ShapeDesc& s, D3 p, const float* samples = nullptr, const NodeF* nodes = nullptr) {
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  return shapeSdf(s, samples, nodes, q);
}
D3 normal(const ShapeDesc& s, D3 p, const float* samples = nullptr, const NodeF* nodes = nullptr) {
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  const F3 n = shapeNormal(s, samples, nodes, q);
  float out[3];
  shapeNormal(s, samples, nodes, q, out);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], n[i]);
  return {n[0], n[1], n[2]};
}
double len(D3 v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Componentwise closeness of two 3-vectors; extra context goes in msg.
void expectVecNear(D3 a, D3 b, double tol, const std::string& msg = {}) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << msg << " axis " << i;
}
#define EXPECT_VEC_NEAR(a, b, tol) expectVecNear((a), (b), (tol))

// Exact distance to a hollow cylinder (axis y, radii R - t..R, height H):
// a 2D rectangle in the (rho, y) half-plane.
double refHollowCylinder(double R, double H, double t, D3 p) {
  const double rho = std::hypot(p[0], p[2]);
  const double lo = R - t, hi = R, h = H / 2;
  const double ex = std::max({lo - rho, rho - hi, 0.0}), ey = std::max(std::fabs(p[1]) - h, 0.0);
  if (ex > 0 || ey > 0) return std::hypot(ex, ey);
  return -std::min({rho - lo, hi - rho, h - std::fabs(p[1])});
}
double refBox(D3 h, D3 p) {
  double o2 = 0, depth = 1e300;
  for (int i = 0; i < 3; ++i) {
    const double e = std::fabs(p[i]) - h[i];
    o2 += e > 0 ? e * e : 0;
    depth = std::min(depth, -e);
  }
  return o2 > 0 ? std::sqrt(o2) : -depth;
}

}  // namespace

TEST(ShapeDistance, SphereCentreAndGenericPoints) {
  const ShapeDesc s = analytic(ShapeSphere, 1.f);
  EXPECT_FLOAT_EQ(sdf(s, {0, 0, 0}), -1.f);
  EXPECT_VEC_NEAR(normal(s, {0, 0, 0}), D3({1, 0, 0}), 0);
  EXPECT_NEAR(sdf(s, {1, 2, -2}), 2.0, 1e-6);
  EXPECT_VEC_NEAR(normal(s, {1, 2, -2}), D3({1 / 3.0, 2 / 3.0, -2 / 3.0}), 1e-6);
}

TEST(ShapeDistance, HollowCylinderAndBoxAgainstExactDistances) {
  const ShapeDesc cyl = analytic(ShapeHollowCylinder, 2.f, 3.f, 0.5f);
  const ShapeDesc box = analytic(ShapeBox, 1.f, 0.5f, 2.f);
  const std::vector<D3> pts = {{0, 0, 0},     {1.8, 0.2, 0.1}, {0.3, 2.5, -0.4}, {-3, -2, 1},  {1.0, 0.9, 0.4},
                               {0.1, -0.2, 1.9}, {2.5, 0.1, 0.0}, {0.5, 0.45, -1.0}, {0, 0, -3.5}};
  for (const D3& p : pts) {
    EXPECT_NEAR(sdf(cyl, p), refHollowCylinder(2, 3, 0.5, p), 2e-6);
    EXPECT_NEAR(sdf(box, p), refBox({1, 0.5, 2}, p), 2e-6);
    // Unit directions that follow the exact field wherever it is smooth.
    for (const ShapeDesc* s : {&cyl, &box}) {
      auto ref = [&](D3 x) {
        return s == &cyl ? refHollowCylinder(2, 3, 0.5, x) : refBox({1, 0.5, 2}, x);
      };
      D3 fd{};
      for (int i = 0; i < 3; ++i) {
        D3 a = p, b = p;
        a[i] += 1e-6;
        b[i] -= 1e-6;
        fd[i] = (ref(a) - ref(b)) / 2e-6;
      }
      const D3 n = normal(*s, p);
      EXPECT_NEAR(len(n), 1.0, 1e-6);
      if (std::fabs(len(fd) - 1) < 1e-3) EXPECT_VEC_NEAR(n, fd, 1e-3);
    }
  }
  // Cylinder centre: radially inside the wall, level with its middle.
  EXPECT_VEC_NEAR(normal(cyl, {0, 0, 0}), D3({-1, 0, 0}), 0);
  // Inside a box: the least deep axis, ties x before y before z.
  EXPECT_VEC_NEAR(normal(analytic(ShapeBox, 1, 1, 1), {0, 0, 0}), D3({1, 0, 0}), 0);
  EXPECT_VEC_NEAR(normal(analytic(ShapeBox, 2, 1, 1), {0, -0.3, 0.3}), D3({0, -1, 0}), 0);
  EXPECT_VEC_NEAR(normal(box, {0.1, 0.1, -1.8}), D3({0, 0, -1}), 0);
}

TEST(ShapeDistance, ComposedShapeReadsItsTreeInTheSharedTable) {
  // Table: another shape's single node, then a union of two spheres (root 1)
  // with a scaled root; the shape sees the whole table from offset 0.
  std::vector<NodeF> table(4);
  table[0].params[0] = 5.f;
  table[1].type = 32;
  table[1].a = 2;
  table[1].b = 3;
  table[1].scale = 2.f;
  table[2].translation[0] = -1.f;
  table[3].translation[0] = 1.f;
  table[3].params[0] = 0.5f;
  ShapeDesc s;
  s.type = ShapeComposed;
  s.nodes = 0;
  s.nodeCount = 4;
  s.root = 1;
  // World = 2 x (union of unit sphere at x = -1 and r 0.5 sphere at x = +1) in half-scale coordinates.
  auto ref = [](D3 p) {
    const D3 h = {p[0] / 2, p[1] / 2, p[2] / 2};
    return 2 * std::min(std::hypot(h[0] + 1, h[1], h[2]) - 1, std::hypot(h[0] - 1, h[1], h[2]) - 0.5);
  };
  for (const D3& p : std::vector<D3>{{-2.5, 0.5, 0}, {3, 1, 0}, {0, 3, 1}, {-4, -1, 2}, {2, 0, 0.5}}) {
    EXPECT_NEAR(sdf(s, p, nullptr, table.data()), ref(p), 2e-6);
    D3 fd{};
    for (int i = 0; i < 3; ++i) {
      D3 a = p, b = p;
      a[i] += 1e-6;
      b[i] -= 1e-6;
      fd[i] = (ref(a) - ref(b)) / 2e-6;
    }
    EXPECT_VEC_NEAR(normal(s, p, nullptr, table.data()), fd, 1e-4);
  }
  // A root outside the table reads far outside with a zero direction.
  s.root = 4;
  EXPECT_EQ(sdf(s, {0, 0, 0}, nullptr, table.data()), 1e9f);
  EXPECT_VEC_NEAR(normal(s, {0, 0, 0}, nullptr, table.data()), D3({0, 0, 0}), 0);
}

TEST(ShapeDistance, GridShapeDirectionIsRawDifferences) {
  // Field 0.5 x - 0.25 y + z - 0.3 on a 4x4x4 unit grid from (-1.5, -1.5, -1.5),
  // behind another grid's samples.
  std::vector<float> samples(10, 99.f);
  for (int iz = 0; iz < 4; ++iz)
    for (int iy = 0; iy < 4; ++iy)
      for (int ix = 0; ix < 4; ++ix)
        samples.push_back(0.5f * (ix - 1.5f) - 0.25f * (iy - 1.5f) + (iz - 1.5f) - 0.3f);
  ShapeDesc s;
  s.type = ShapeGrid;
  s.grid.nx = s.grid.ny = s.grid.nz = 4;
  s.grid.sampleOffset = 10;
  for (int i = 0; i < 3; ++i) s.grid.origin[i] = -1.5f, s.grid.invSpacing[i] = 1.f;
  EXPECT_NEAR(sdf(s, {0.2, -0.4, 0.1}, samples.data()), 0.1 + 0.1 + 0.1 - 0.3, 1e-6);
  const D3 n = normal(s, {0.2, -0.4, 0.1}, samples.data());
  // Differences over 2h = 2e-4, not divided: about 2e-4 times the gradient.
  EXPECT_NEAR(len(n), 2e-4 * std::sqrt(0.25 + 0.0625 + 1.0), 2e-6);
  EXPECT_VEC_NEAR(D3({n[0] / len(n), n[1] / len(n), n[2] / len(n)}),
                  D3({0.5 / std::sqrt(1.3125), -0.25 / std::sqrt(1.3125), 1 / std::sqrt(1.3125)}), 1e-2);
  // Outside the box (mode 0) the field keeps growing: beyond +z by 2.
  EXPECT_NEAR(sdf(s, {0, 0, 3.5}, samples.data()), 1.5 - 0.3 + 2.0, 1e-5);
}

TEST(ShapeDistance, UnrecognisedShapeTypesAreFarOutsideWithNoDirection) {
  for (int type : {5, -1, 17}) {
    const ShapeDesc s = analytic(type, 1.f, 1.f, 1.f);
    EXPECT_EQ(sdf(s, {0.3, 0.1, 0}), 1e9f) << type;
    EXPECT_VEC_NEAR(normal(s, {0.3, 0.1, 0}), D3({0, 0, 0}), 0);
  }
}

// A unit box, a hollow cylinder (axis y, radii 1.5..2, height 3) and a unit sphere.
struct FacedShapes {
  ShapeDesc box = analytic(ShapeBox, 1.f, 1.f, 1.f);
  ShapeDesc cyl = analytic(ShapeHollowCylinder, 2.f, 3.f, 0.5f);
  ShapeDesc ball = analytic(ShapeSphere, 1.f);
};

TEST(ShapeDistance, SurfacePointNormalAveragesTheFacesMeetingAtAnEdge) {
  // Outward direction of a shape at its own surface point: on a face its
  // normal, on an edge or rim the normalised sum of the faces meeting there.
  const double r2 = 1 / std::sqrt(2.0), r3 = 1 / std::sqrt(3.0);
  const FacedShapes shapes;
  const ShapeDesc &box = shapes.box, &cyl = shapes.cyl, &ball = shapes.ball;
  struct Case {
    std::string name;
    const ShapeDesc* shape;
    D3 p, want;
  };
  const std::vector<Case> cases = {
      {"box face", &box, {0.2, 0.3, -1}, {0, 0, -1}},
      {"box edge", &box, {1, 0.3, -1}, {r2, 0, -r2}},
      {"box corner", &box, {1, 1, 1}, {r3, r3, r3}},
      {"cylinder outer wall", &cyl, {0, 0.5, 2}, {0, 0, 1}},
      {"cylinder outer rim", &cyl, {2, 1.5, 0}, {r2, r2, 0}},
      {"cylinder inner rim", &cyl, {0, -1.5, 1.5}, {0, -r2, -r2}},  // the inner wall faces the axis
      {"sphere", &ball, {0, 0.6, 0.8}, {0, 0.6, 0.8}},
  };
  for (const Case& k : cases) {
    const float q[3] = {float(k.p[0]), float(k.p[1]), float(k.p[2])};
    const F3 n = surfacePointNormal(*k.shape, nullptr, nullptr, q);
    expectVecNear({n[0], n[1], n[2]}, k.want, 1e-6, k.name);
  }
}

TEST(ShapeDistance, ProbeExitBreaksNearFaceTiesTowardTheProbingSurface) {
  // A probe point whose nearest faces lie within tol (0.1 here) of each other
  // leaves through the face the probing surface faces (toward = minus its
  // outward direction) at the depth below that face's plane; otherwise the
  // signed distance and its gradient stand.
  const double r2 = 1 / std::sqrt(2.0);
  const FacedShapes shapes;
  const ShapeDesc &box = shapes.box, &cyl = shapes.cyl, &ball = shapes.ball;
  struct Case {
    std::string name;
    const ShapeDesc* shape;
    D3 p, toward;
    float tol;
    double wantDistance;
    D3 wantNormal;
  };
  const std::vector<Case> cases = {
      // The bottom edge of an aligned box resting 0.01 deep: 1e-4 inside the
      // side face, but its own faces (down, +x) meet the top face squarely.
      {"resting edge", &box, {1 - 1e-4, 0.3, 0.99}, {-r2, 0, r2}, 0.1f, -0.01, {0, 0, 1}},
      // The same edge overhanging the side by 0.005 (< tol) still rests on the
      // top face, whose plane reaches tol past the edge; by 0.15 it is clear.
      {"overhanging edge", &box, {1.005, 0.3, 0.99}, {-r2, 0, r2}, 0.1f, -0.01, {0, 0, 1}},
      {"overhanging far", &box, {1.15, 0.3, 0.99}, {-r2, 0, r2}, 0.1f, 0.15, {1, 0, 0}},
      // A box beside this one, 0.01 into its side with the top faces level:
      // the signed distance sends its top edge up at depth 1e-4; the side pushes.
      {"side edge", &box, {0.99, 0.3, 1 - 1e-4}, {r2, 0, -r2}, 0.1f, -0.01, {1, 0, 0}},
      // Deep side contact (0.3 > tol): no tie, the nearest face stands.
      {"deep side", &box, {0.7, 0.3, 0}, {1, 0, 0}, 0.1f, -0.3, {1, 0, 0}},
      {"deep side edge", &box, {0.7, 0.3, 1 - 1e-4}, {r2, 0, -r2}, 0.1f, -1e-4, {0, 0, 1}},
      // Farther than tol outside: the signed distance sqrt(0.5^2) and gradient.
      {"outside", &box, {1.5, 0.3, 0.99}, {-r2, 0, r2}, 0.1f, 0.5, {1, 0, 0}},
      {"tol 0", &box, {1 - 1e-4, 0.3, 0.99}, {-r2, 0, r2}, 0.f, -1e-4, {1, 0, 0}},
      // Coaxial rings: the bottom rims of the upper ring 0.01 into the top cap.
      // The inner rim sits 1e-4 inside the inner wall (normal to the axis).
      {"ring inner rim", &cyl, {0, 1.49, 1.5 + 1e-4}, {0, r2, r2}, 0.1f, -0.01, {0, 1, 0}},
      {"ring outer rim", &cyl, {0, 1.49, 2 - 1e-4}, {0, r2, -r2}, 0.1f, -0.01, {0, 1, 0}},
      // Spheres have no faces: the signed distance and gradient.
      {"sphere", &ball, {0, 0.6, 0.79}, {0, 0, -1}, 0.1f, std::hypot(0.6, 0.79) - 1, {0, 0.6, 0.79}},
  };
  for (const Case& k : cases) {
    const float q[3] = {float(k.p[0]), float(k.p[1]), float(k.p[2])};
    int asked = 0;
    const auto toward = [&] {
      ++asked;
      return F3{float(k.toward[0]), float(k.toward[1]), float(k.toward[2])};
    };
    const ProbeExit e = probeExit(*k.shape, nullptr, nullptr, q, shapeSdf(*k.shape, nullptr, nullptr, q), k.tol, toward);
    EXPECT_NEAR(e.distance, k.wantDistance, 2e-6) << k.name;
    const double L = len(k.wantNormal);
    expectVecNear({e.normal[0], e.normal[1], e.normal[2]},
                  {k.wantNormal[0] / L, k.wantNormal[1] / L, k.wantNormal[2] / L}, 1e-6, k.name);
    EXPECT_LE(asked, 1) << k.name;
  }
}
