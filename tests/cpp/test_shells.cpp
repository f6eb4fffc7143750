// Surface point shells: the face lattices of boxes, the rings of hollow
// cylinders (counts and order), and the baker that projects a lattice onto the
// zero level of a tree or a sampled field.
#include "core/geom/SampledGrid.hpp"
#include "core/geom/ShapeTree.hpp"
#include "dem/shapes/Shells.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/cpp/TestSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::core::geom::GridDesc;
using NodeF = gralon::core::geom::ShapeNode<float>;

namespace {

float radiusXZ(const F3& p) { return std::sqrt(p[0] * p[0] + p[2] * p[2]); }

// Signed distance of a sphere of radius r at the origin, sampled on an n^3
using gralon::test::sphereField;
using gralon::test::SphereField;

NodeF sphereLeaf(float r, F3 at) {
  NodeF node{};
  node.type = 1;
  node.params[0] = r;
  for (int d = 0; d < 3; ++d) node.translation[d] = at[d];
  return node;
}

NodeF op(int type, int a, int b) {
  NodeF node{};
  node.type = type;
  node.a = a;
  node.b = b;
  return node;
}

std::vector<F3> unflatten(const std::vector<float>& flat) {
  std::vector<F3> out;
  for (std::size_t i = 0; i + 2 < flat.size(); i += 3) out.push_back({flat[i], flat[i + 1], flat[i + 2]});
  return out;
}

}  // namespace

// ------------------------------------------------------------------- boxes

TEST(ShellsBox, FaceLatticesInOrderWithSharedEdgesRepeated) {
  const std::vector<F3> pts = boxShell(1.f, 1.f, 1.f, 0.5f);
  ASSERT_EQ(pts.size(), 150u);  // n = 4 per axis: 2 * 3 * 25
  // +-x faces: y outer, z inner, +a before -a; then +-y (x outer, z inner); then +-z (x outer, y inner).
  const std::vector<std::pair<std::size_t, F3>> expected = {
      {0, {1, -1, -1}},   {1, {-1, -1, -1}},  {2, {1, -1, -0.5f}}, {10, {1, -0.5f, -1}},
      {49, {-1, 1, 1}},   {50, {-1, 1, -1}},  {51, {-1, -1, -1}},  {52, {-1, 1, -0.5f}},
      {100, {-1, -1, 1}}, {101, {-1, -1, -1}}, {102, {-1, -0.5f, 1}}, {149, {1, 1, -1}},
  };
  for (const auto& [i, p] : expected)
    for (int d = 0; d < 3; ++d) EXPECT_FLOAT_EQ(pts[i][d], p[d]) << "point " << i << " axis " << d;

  int corner = 0;
  for (const F3& p : pts)
    if (p[0] == 1.f && p[1] == 1.f && p[2] == 1.f) ++corner;
  EXPECT_EQ(corner, 3);  // once per face holding it
}

TEST(ShellsBox, CountsFollowEachAxisAndNeverDropBelowOneInterval) {
  struct Case {
    float a, b, c, s;
    long nx, ny, nz;
  };
  const Case cases[] = {
      {1.f, 1.f, 1.f, 0.5f, 4, 4, 4},
      {0.2f, 0.3f, 0.1f, 10.f, 1, 1, 1},    // spacing beyond every extent: two points per axis per face
      {1.f, 0.5f, 0.25f, 0.5f, 4, 2, 1},
      {0.f, 0.f, 0.f, 0.001f, 1, 1, 1},     // degenerate box: every point at the centre
  };
  for (const Case& c : cases) {
    const std::vector<F3> pts = boxShell(c.a, c.b, c.c, c.s);
    const long total = 2 * ((c.ny + 1) * (c.nz + 1) + (c.nx + 1) * (c.nz + 1) + (c.nx + 1) * (c.ny + 1));
    EXPECT_EQ(static_cast<long>(pts.size()), total) << c.a << " " << c.b << " " << c.c << " " << c.s;
    for (const F3& p : pts) {
      const bool onFace = std::fabs(p[0]) == c.a || std::fabs(p[1]) == c.b || std::fabs(p[2]) == c.c;
      EXPECT_TRUE(onFace && std::fabs(p[0]) <= c.a && std::fabs(p[1]) <= c.b && std::fabs(p[2]) <= c.c);
    }
  }
  EXPECT_EQ(boxShell(0.2f, 0.3f, 0.1f, 10.f).size(), 24u);
}

// -------------------------------------------------------- hollow cylinders

TEST(ShellsHollowCylinder, WallsThenCapsInTheStatedCountsAndOrder) {
  const std::vector<F3> pts = hollowCylinderShell(1.f, 2.f, 0.2f, 0.1f);
  ASSERT_EQ(pts.size(), 2736u);

  // Outer wall: 63 angles x 21 rings, rings innermost, y from -1 to +1.
  for (int i = 0; i < 63 * 21; ++i) ASSERT_NEAR(radiusXZ(pts[i]), 1.f, 1e-5f) << i;
  for (int j = 0; j <= 20; ++j) EXPECT_NEAR(pts[j][1], -1.f + 0.1f * j, 1e-5f);
  EXPECT_FLOAT_EQ(pts[0][0], 1.f);
  EXPECT_FLOAT_EQ(pts[0][2], 0.f);
  const double a1 = 6.283185307179586 / 63;  // second angle
  EXPECT_NEAR(pts[21][0], std::cos(a1), 1e-6);
  EXPECT_NEAR(pts[21][2], std::sin(a1), 1e-6);

  // Inner wall: 51 angles x 21 rings at radius 0.8.
  const int inner = 63 * 21;
  for (int i = inner; i < inner + 51 * 21; ++i) ASSERT_NEAR(radiusXZ(pts[i]), 0.8f, 1e-5f) << i;

  // Caps: rings at 0.8, 0.9, 1.0 with 51, 57, 63 angles, +H/2 then -H/2 per angle.
  std::size_t at = inner + 51 * 21;
  const std::pair<float, int> rings[] = {{0.8f, 51}, {0.9f, 57}, {1.0f, 63}};
  for (const auto& [r, n] : rings)
    for (int k = 0; k < n; ++k, at += 2) {
      ASSERT_NEAR(radiusXZ(pts[at]), r, 1e-5f) << at;
      EXPECT_EQ(pts[at][1], 1.f);
      EXPECT_EQ(pts[at + 1][1], -1.f);
      EXPECT_EQ(pts[at][0], pts[at + 1][0]);
      EXPECT_EQ(pts[at][2], pts[at + 1][2]);
    }
  EXPECT_EQ(at, pts.size());
}

TEST(ShellsHollowCylinder, EdgeDimensions) {
  // No wall thickness: the outer wall alone.
  const std::vector<F3> thin = hollowCylinderShell(1.f, 2.f, 0.f, 0.1f);
  EXPECT_EQ(thin.size(), 63u * 21u);
  for (const F3& p : thin) EXPECT_NEAR(radiusXZ(p), 1.f, 1e-5f);

  // Height 0 (the registry's default): one ring per wall at the mid-plane, no NaN.
  const std::vector<F3> flat = hollowCylinderShell(1.f, 0.f, 0.f, 0.3f);
  ASSERT_EQ(flat.size(), 21u);  // ceil(2 pi / 0.3)
  for (const F3& p : flat) {
    EXPECT_EQ(p[1], 0.f);
    EXPECT_NEAR(radiusXZ(p), 1.f, 1e-5f);
  }
  const std::vector<F3> flatThick = hollowCylinderShell(1.f, 0.f, 0.2f, 0.1f);
  EXPECT_EQ(flatThick.size(), 63u + 51u + 2u * (51u + 57u + 63u));
  for (const F3& p : flatThick)
    for (int d = 0; d < 3; ++d) ASSERT_TRUE(std::isfinite(p[d]));

  // A wall thicker than the radius: no inner wall, and cap rings of radius <= 0 give no point.
  const std::vector<F3> solid = hollowCylinderShell(1.f, 1.f, 1.5f, 0.1f);
  ASSERT_GE(solid.size(), 63u * 11u);
  for (std::size_t i = 0; i < 63u * 11u; ++i) EXPECT_NEAR(radiusXZ(solid[i]), 1.f, 1e-5f);
  for (std::size_t i = 63u * 11u; i < solid.size(); ++i) {
    EXPECT_GT(radiusXZ(solid[i]), 0.f);
    EXPECT_EQ(std::fabs(solid[i][1]), 0.5f);
  }
}

// The registry refuses oversized shells from this count before any point is made.
TEST(ShellsHollowCylinder, CountMatchesTheGeneratorAndStopsPastTheLimit) {
  struct Case {
    float R, H, t, s;
  };
  const Case cases[] = {{1.f, 2.f, 0.2f, 0.1f}, {1.f, 2.f, 0.f, 0.1f},  {1.f, 0.f, 0.f, 0.3f},
                        {1.f, 0.f, 0.2f, 0.1f}, {1.f, 1.f, 1.5f, 0.1f}, {-1.f, 1.f, 0.5f, 0.001f},
                        {30.f, 30.f, 0.5f, 0.25f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.R << " " << c.H << " " << c.t << " " << c.s);
    const auto n = static_cast<std::int64_t>(hollowCylinderShell(c.R, c.H, c.t, c.s).size());
    EXPECT_EQ(hollowCylinderShellCount(c.R, c.H, c.t, c.s, 1000000), n);
    if (n > 1) EXPECT_EQ(hollowCylinderShellCount(c.R, c.H, c.t, c.s, n - 1), n);
  }
  // Beyond the limit the count stops early: billions of points or cap rings,
  // counted in no time.
  EXPECT_GT(hollowCylinderShellCount(1e6f, 2.f, 1e-3f, 1e-3f, 1000000), 1000000);
  EXPECT_GT(hollowCylinderShellCount(1.f, 0.f, 1e9f, 0.3f, 1000000), 1000000);
  EXPECT_GT(hollowCylinderShellCount(1e18f, 1e18f, 1.f, 0.5f, 1000000), 1000000);
}

// ------------------------------------------------------------------ baking

// Tiny spheres centred on lattice points show which points the lattice visits
// and in which order: only a centre is close enough to its sphere to be
// projected; its axis neighbours lie beyond the band.
TEST(ShellsBake, LatticeRunsOneStepPastTheBoxZOutermost) {
  const float h = 1.f / 12.f;
  const F3 lo = {-1.05f, -1.05f, -1.05f}, hi = {1.05f, 1.05f, 1.05f};
  auto lattice = [&](int kx, int ky, int kz) -> F3 {
    return {lo[0] + static_cast<float>(kx) * h, lo[1] + static_cast<float>(ky) * h,
            lo[2] + static_cast<float>(kz) * h};
  };
  const float r = 0.005f;
  SceneBuilder scene;
  scene.nodes = {op(32, 1, 2),  op(32, 3, 4), op(32, 5, 6),
                 sphereLeaf(r, lattice(0, 0, 26)),   // last lattice index on z
                 sphereLeaf(r, lattice(26, 0, 0)),   // last lattice index on x, visited first
                 sphereLeaf(r, lattice(27, 0, 0)),   // one further: not visited
                 sphereLeaf(r, lattice(0, -1, 0))};  // below lo: not visited
  const std::vector<F3> pts = bakeSurfaceShell(scene, 0, h, lo, hi);
  ASSERT_EQ(pts.size(), 2u);
  const F3 first = lattice(26, 0, 0), second = lattice(0, 0, 26);
  for (int d = 0; d < 3; ++d) {
    EXPECT_NEAR(pts[0][d], first[d], 1.5f * r);
    EXPECT_NEAR(pts[1][d], second[d], 1.5f * r);
  }
  for (const F3& p : pts) {
    const float c[3] = {p[0], p[1], p[2]};
    EXPECT_LE(std::fabs(gralon::core::geom::evalShapeTree(scene.nodes.data(), 7, 0, nullptr, nullptr, c)),
              0.05f * h);
  }

  // A step that is not positive or a root outside the table gives nothing.
  EXPECT_TRUE(bakeSurfaceShell(scene, 0, 0.f, lo, hi).empty());
  EXPECT_TRUE(bakeSurfaceShell(scene, 0, -h, lo, hi).empty());
  EXPECT_TRUE(bakeSurfaceShell(scene, 0, std::nanf(""), lo, hi).empty());
  EXPECT_TRUE(bakeSurfaceShell(scene, -1, h, lo, hi).empty());
  EXPECT_TRUE(bakeSurfaceShell(scene, 7, h, lo, hi).empty());
  EXPECT_TRUE(bakeSurfaceShell(SceneBuilder{}, 0, h, lo, hi).empty());
}

TEST(ShellsBake, GridShellLiesOnTheSurfaceCoversItAndHasNoDuplicateKeys) {
  const SphereField f = sphereField(33, 1.2f, 0.8f);
  const float R = 1.f, h = 1.f / 12.f;
  const std::vector<float> flat = bakeGridShell(f.samples, f.n, f.n, f.n, f.origin, f.spacing, R);
  ASSERT_EQ(flat.size() % 3, 0u);
  const std::vector<F3> pts = unflatten(flat);
  ASSERT_GT(pts.size(), 500u);

  GridDesc grid{};
  grid.nx = grid.ny = grid.nz = f.n;
  for (int d = 0; d < 3; ++d) {
    grid.origin[d] = f.origin[d];
    grid.invSpacing[d] = 1.f / f.spacing[d];
  }
  std::set<std::array<long long, 3>> keys;
  for (const F3& p : pts) {
    const float c[3] = {p[0], p[1], p[2]};
    EXPECT_LE(std::fabs(gralon::core::geom::gridLeafSdf(grid, f.samples.data(), c)), 0.05f * h);
    EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 0.8f, 0.05f * h + 0.004f);
    const float cell = 0.5f * h;
    EXPECT_TRUE(keys.insert({std::llround(p[0] / cell), std::llround(p[1] / cell), std::llround(p[2] / cell)}).second)
        << "two points share a cell key";
  }

  // Every direction of the sphere has a point nearby (no missing region).
  const int dirs = 200;
  for (int i = 0; i < dirs; ++i) {
    const double z = 1.0 - 2.0 * (i + 0.5) / dirs, rho = std::sqrt(1.0 - z * z), phi = 2.399963229728653 * i;
    const double q[3] = {0.8 * rho * std::cos(phi), 0.8 * z, 0.8 * rho * std::sin(phi)};
    double best = 1e9;
    for (const F3& p : pts)
      best = std::min(best, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
    EXPECT_LT(best, h) << "direction " << i;
  }

  // Same field, same shell.
  EXPECT_EQ(bakeGridShell(f.samples, f.n, f.n, f.n, f.origin, f.spacing, R), flat);
}

// The grid bake is the tree bake of a one-grid-leaf scene with step
// max(1e-4, R/12) over the cube of half side 1.05 R around the body origin.
TEST(ShellsBake, GridShellStepAndBoxFollowTheBoundingRadius) {
  struct Case {
    float fieldHalf, sphere, R;
  };
  const Case cases[] = {{1.2f, 0.8f, 1.f}, {1.2f, 0.8f, 0.9f}, {0.001f, 0.0005f, 0.0006f}};
  for (const Case& c : cases) {
    const SphereField f = sphereField(17, c.fieldHalf, c.sphere);
    SceneBuilder scene;
    NodeF leaf{};
    leaf.type = 0;
    leaf.a = scene.addGrid(f.samples, f.n, f.n, f.n, f.origin, f.spacing);
    scene.nodes.push_back(leaf);
    const float h = std::max(1e-4f, c.R / 12.f);
    const F3 lo = {-1.05f * c.R, -1.05f * c.R, -1.05f * c.R}, hi = {1.05f * c.R, 1.05f * c.R, 1.05f * c.R};
    const std::vector<F3> expected = bakeSurfaceShell(scene, 0, h, lo, hi);
    EXPECT_FALSE(expected.empty()) << c.R;
    const std::vector<F3> got = unflatten(bakeGridShell(f.samples, f.n, f.n, f.n, f.origin, f.spacing, c.R));
    ASSERT_EQ(got.size(), expected.size()) << c.R;
    for (std::size_t i = 0; i < got.size(); ++i)
      for (int d = 0; d < 3; ++d) EXPECT_EQ(got[i][d], expected[i][d]);
  }

  // A field without a zero level inside the cube bakes to nothing.
  const SphereField none = sphereField(9, 1.f, -0.5f);  // positive everywhere
  EXPECT_TRUE(bakeGridShell(none.samples, 9, 9, 9, none.origin, none.spacing, 1.f).empty());
}

TEST(ShellsBake, GridChecksAndTheSceneGridTable) {
  const std::vector<float> eight(8, 0.f);
  const F3 o = {0, 0, 0}, s = {1, 1, 1};
  struct Case {
    int nx, ny, nz;
    std::size_t samples;
    std::string message;
  };
  const Case cases[] = {
      {1, 2, 2, 4, "SceneBuilder::addGrid: dims must be >= 2 on each axis"},
      {2, 2, 0, 0, "SceneBuilder::addGrid: dims must be >= 2 on each axis"},
      {2, 2, 2, 7, "SceneBuilder::addGrid: samples.size() must equal nx*ny*nz"},
      {2, 2, 3, 8, "SceneBuilder::addGrid: samples.size() must equal nx*ny*nz"},
  };
  for (const Case& c : cases) {
    const std::vector<float> samples(c.samples, 0.f);
    try {
      bakeGridShell(samples, c.nx, c.ny, c.nz, o, s, 1.f);
      ADD_FAILURE() << "accepted " << c.nx << "x" << c.ny << "x" << c.nz;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // Grids share the scene's sample array; a zero spacing gives that axis invSpacing 0.
  SceneBuilder scene;
  EXPECT_EQ(scene.addGrid(eight, 2, 2, 2, {1, 2, 3}, {0.5f, 0.f, 0.25f}), 0);
  EXPECT_EQ(scene.addGrid(eight, 2, 2, 2, o, s), 1);
  ASSERT_EQ(scene.grids.size(), 2u);
  EXPECT_EQ(scene.samples.size(), 16u);
  const GridDesc& g = scene.grids[0];
  EXPECT_EQ(g.sampleOffset, 0);
  EXPECT_EQ(scene.grids[1].sampleOffset, 8);
  EXPECT_EQ(g.origin[2], 3.f);
  EXPECT_EQ(g.invSpacing[0], 2.f);
  EXPECT_EQ(g.invSpacing[1], 0.f);
  EXPECT_EQ(g.invSpacing[2], 4.f);
  EXPECT_EQ(g.mode, 0);
}
