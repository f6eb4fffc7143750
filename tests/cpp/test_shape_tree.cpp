// Shape-tree signed distances: every leaf kind against exact distances worked
// out independently here, leaf gradients against finite differences and
// surface normals, node placement and scale, the operator rules (values,
// gradient choice and ties), and the trees that must read as far outside.
#include "core/geom/Quat.hpp"
#include "core/geom/ShapeTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

using gralon::core::geom::evalLeaf;
using gralon::core::geom::evalShapeTree;
using gralon::core::geom::evalShapeTreeGradient;
using gralon::core::geom::GridDesc;
using gralon::core::geom::leafGradient;
using gralon::core::geom::quatRotate;
using gralon::core::geom::quatRotateConj;
using gralon::core::geom::toNodeFrame;
using Node = gralon::core::geom::ShapeNode<float>;
using D3 = std::array<double, 3>;

namespace {

constexpr float kFar = 1e9f;

Node leaf(int type, std::vector<float> params, D3 t = {0, 0, 0}, std::array<float, 4> q = {0, 0, 0, 1},
          float scale = 1.f) {
  Node n;
  n.type = type;
  for (int i = 0; i < 8; ++i) n.params[i] = i < static_cast<int>(params.size()) ? params[i] : 0.f;
  for (int i = 0; i < 3; ++i) n.translation[i] = static_cast<float>(t[i]);
  for (int i = 0; i < 4; ++i) n.quat[i] = q[i];
  n.scale = scale;
  return n;
}

Node op(int type, int a, int b, D3 t = {0, 0, 0}, std::array<float, 4> q = {0, 0, 0, 1}, float scale = 1.f) {
  Node n = leaf(type, {}, t, q, scale);
  n.a = a;
  n.b = b;
  return n;
}

// Quaternion for a rotation by angle about a unit axis.
std::array<float, 4> axisAngle(D3 axis, double angle) {
  const double s = std::sin(angle / 2);
  return {float(axis[0] * s), float(axis[1] * s), float(axis[2] * s), float(std::cos(angle / 2))};
}

// Rotation matrix of a unit quaternion, written out in full.
std::array<D3, 3> matrixOf(const std::array<float, 4>& qf) {
  const double x = qf[0], y = qf[1], z = qf[2], w = qf[3];
  return {D3{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
          D3{2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
          D3{2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
}

D3 mul(const std::array<D3, 3>& m, D3 v) {
  D3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}
D3 mulT(const std::array<D3, 3>& m, D3 v) {
  D3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m[0][i] * v[0] + m[1][i] * v[1] + m[2][i] * v[2];
  return r;
}

double len(D3 v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Distance from a 2D point to a segment.
double segDist(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double l2 = dx * dx + dy * dy;
  double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

// Exact signed distance to a solid of revolution about y whose half-section
// (rho >= 0) is the convex polygon poly (listed around its boundary); edges on
// the axis are not surface.
double revolvedPolygonSdf(const std::vector<std::array<double, 2>>& poly, double rho, double y) {
  double best = 1e300;
  bool inside = true;
  const int n = static_cast<int>(poly.size());
  for (int i = 0; i < n; ++i) {
    const auto& a = poly[i];
    const auto& b = poly[(i + 1) % n];
    const double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (rho - a[0]);
    if (cross < 0) inside = false;
    if (a[0] == 0 && b[0] == 0) continue;
    best = std::min(best, segDist(rho, y, a[0], a[1], b[0], b[1]));
  }
  return inside ? -best : best;
}

// Independent exact distances in each leaf's own frame.
double refSphere(double r, D3 p) { return len(p) - r; }
double refBox(D3 h, D3 p) {
  double out2 = 0, depth = 1e300;
  bool inside = true;
  for (int i = 0; i < 3; ++i) {
    const double e = std::fabs(p[i]) - h[i];
    if (e > 0) inside = false, out2 += e * e;
    depth = std::min(depth, h[i] - std::fabs(p[i]));
  }
  return inside ? -depth : std::sqrt(out2);
}
double refHollowCylinder(double R, double H, double t, D3 p) {
  return revolvedPolygonSdf({{R - t, -H / 2}, {R, -H / 2}, {R, H / 2}, {R - t, H / 2}}, std::hypot(p[0], p[2]), p[1]);
}
double refCapsule(double r, double hl, D3 p) {
  return segDist(std::hypot(p[0], p[2]), p[1], 0, -hl, 0, hl) - r;
}
double refTorus(double R, double r, D3 p) {
  const double rho = std::hypot(p[0], p[2]);
  const D3 c = rho > 0 ? D3{R * p[0] / rho, 0, R * p[2] / rho} : D3{R, 0, 0};
  return len({p[0] - c[0], p[1] - c[1], p[2] - c[2]}) - r;
}
double refCone(double r1, double r2, double h, D3 p) {
  return revolvedPolygonSdf({{0, -h}, {r1, -h}, {r2, h}, {0, h}}, std::hypot(p[0], p[2]), p[1]);
}

float evalAt(const Node& n, D3 p) {
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  return evalLeaf(n, nullptr, nullptr, q);
}
D3 gradAt(const Node& n, D3 p) {
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  const auto g = leafGradient(n, nullptr, nullptr, q);
  return {g[0], g[1], g[2]};
}

float tree(const std::vector<Node>& nodes, int root, D3 p) {
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  return evalShapeTree(nodes.data(), static_cast<int>(nodes.size()), root, nullptr, nullptr, q);
}
D3 treeGrad(const std::vector<Node>& nodes, int root, D3 p) {
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  float out[3] = {7.f, 7.f, 7.f};
  evalShapeTreeGradient(nodes.data(), static_cast<int>(nodes.size()), root, nullptr, nullptr, out, q);
  return {out[0], out[1], out[2]};
}

template <class F>
D3 centralDiff(F&& f, D3 p, double h) {
  D3 g{};
  for (int i = 0; i < 3; ++i) {
    D3 a = p, b = p;
    a[i] += h;
    b[i] -= h;
    g[i] = (f(a) - f(b)) / (2 * h);
  }
  return g;
}

// Componentwise closeness of two 3-vectors; extra context goes in msg.
void expectVecNear(D3 a, D3 b, double tol, const std::string& msg = {}) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << msg << " axis " << i;
}
#define EXPECT_VEC_NEAR(a, b, tol) expectVecNear((a), (b), (tol))

struct LeafCase {
  std::string name;
  Node node;
  double (*ref)(const Node&, D3);
};

std::vector<LeafCase> leafCases() {
  return {
      {"sphere", leaf(1, {1.5f}), [](const Node& n, D3 p) { return refSphere(n.params[0], p); }},
      {"hollow cylinder", leaf(2, {2.f, 3.f, 0.5f}),
       [](const Node& n, D3 p) { return refHollowCylinder(n.params[0], n.params[1], n.params[2], p); }},
      {"box", leaf(3, {1.f, 2.f, 0.5f}),
       [](const Node& n, D3 p) { return refBox({n.params[0], n.params[1], n.params[2]}, p); }},
      {"capsule", leaf(5, {0.5f, 1.f}), [](const Node& n, D3 p) { return refCapsule(n.params[0], n.params[1], p); }},
      {"torus", leaf(6, {2.f, 0.5f}), [](const Node& n, D3 p) { return refTorus(n.params[0], n.params[1], p); }},
      {"capped cone", leaf(7, {1.f, 0.4f, 1.5f}),
       [](const Node& n, D3 p) { return refCone(n.params[0], n.params[1], n.params[2], p); }},
  };
}

const std::vector<D3> kProbePoints = {
    {0.3, 0.2, -0.1}, {2.5, 0.4, 0.3}, {-0.4, 2.7, 0.2}, {1.1, -1.8, 0.9},  {0.05, -0.6, 0.02},
    {3.0, 3.0, -2.0}, {-1.9, 0.1, 0.2}, {0.7, 1.2, -1.6}, {0.0, -2.2, 0.0}, {1.75, 0.3, 0.1},
};

}  // namespace

TEST(ShapeTreeLeaves, ExactLeavesMatchIndependentDistances) {
  for (const auto& c : leafCases())
    for (const D3& p : kProbePoints)
      EXPECT_NEAR(evalAt(c.node, p), c.ref(c.node, p), 2e-5) << c.name << " at " << p[0] << "," << p[1] << "," << p[2];
}

TEST(ShapeTreeLeaves, AnalyticGradientsMatchFiniteDifferences) {
  // Points off the medial surfaces, where the exact distances are smooth.
  const std::vector<D3> pts = {{2.5, 0.4, 0.3}, {-0.4, 2.7, 0.2}, {3.0, 3.0, -2.0}, {0.3, 0.2, -0.1},
                               {1.1, -1.8, 0.9}, {0.9, -0.4, 0.15}};
  for (const auto& c : leafCases()) {
    for (const D3& p : pts) {
      const D3 fd = centralDiff([&](D3 x) { return c.ref(c.node, x); }, p, 1e-6);
      if (std::fabs(len(fd) - 1) > 1e-3) continue;  // on a ridge of the exact field
      expectVecNear(gradAt(c.node, p), fd, 5e-3,
                    c.name + " at " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]));
    }
  }
}

TEST(ShapeTreeLeaves, AnnularTubeOnItsExactRegions) {
  const Node tube = leaf(4, {2.f, 1.f, 2.f});  // radii 1..2 around z, height 2
  struct Case {
    D3 p;
    double d;
    D3 g;
  };
  const std::vector<Case> cases = {
      {{1.5, 0, 3.0}, 2.0, {0, 0, 1}},      // above the wall
      {{0, -1.5, -1.5}, 0.5, {0, 0, -1}},   // below the wall
      {{3.0, 0, 0.2}, 1.0, {1, 0, 0}},      // outside the outer radius
      {{0, 0.25, 0.2}, 0.75, {0, -1, 0}},   // in the bore
      {{1.8, 0, 0.0}, -0.2, {1, 0, 0}},     // in the wall, nearest the outer face
      {{0, 1.2, 0.5}, -0.2, {0, -1, 0}},    // in the wall, nearest the bore
      {{0, 0, 0}, 1.0, {-1, 0, 0}},         // on the axis: radial unit (1, 0), bore side
      {{0, 0, 5.0}, 4.0, {0, 0, 1}},
      {{0, 0.5, 1.5}, 0.5, {0, -1, 0}},     // bore and top tie: the bore wins
      {{2.5, 0, 1.5}, 0.5, {1, 0, 0}},      // outer face and top tie: the outer face wins
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(evalAt(tube, c.p), c.d, 1e-6);
    EXPECT_VEC_NEAR(gradAt(tube, c.p), c.g, 1e-6);
  }
  // Outer face with the axis unit at rho = 0 taken as (1, 0): outer radius below inner.
  EXPECT_VEC_NEAR(gradAt(leaf(4, {-1.f, -3.f, 10.f}), D3({0, 0, 0})), D3({1, 0, 0}), 0);
}

TEST(ShapeTreeLeaves, ConeEllipsoidSuperellipsoidGradientsAreSurfaceNormals) {
  // Capped cone: the slanted side has normal (2h, r1 - r2) in the (rho, y) plane.
  const Node cone = leaf(7, {1.f, 0.4f, 1.5f});
  {
    const double r1 = 1, r2 = 0.4, h = 1.5, phi = 0.7;
    const double rho = 0.5 * (r1 + r2) + 0.2, n0 = 2 * h, n1 = r1 - r2, nl = std::hypot(n0, n1);
    const D3 p = {rho * std::cos(phi), 0.0, rho * std::sin(phi)};
    EXPECT_VEC_NEAR(gradAt(cone, p), D3({n0 / nl * std::cos(phi), n1 / nl, n0 / nl * std::sin(phi)}), 5e-3);
    EXPECT_NEAR(evalAt(cone, {0, 3.0, 0}), 1.5, 1e-6);
    EXPECT_VEC_NEAR(gradAt(cone, D3({0.1, 2.5, 0})), D3({0, 1, 0}), 5e-3);
  }
  // Ellipsoid and superellipsoid: 0 on the surface, gradient the unit normal
  // there, exact distance along the axes.
  const double a = 2, b = 1, c = 0.5;
  const Node ell = leaf(8, {float(a), float(b), float(c)});
  for (double th : {0.3, 1.1, 2.0}) {
    const double ph = 0.4 * th;
    const D3 s = {a * std::sin(th) * std::cos(ph), b * std::sin(th) * std::sin(ph), c * std::cos(th)};
    D3 n = {s[0] / (a * a), s[1] / (b * b), s[2] / (c * c)};
    const double nl = len(n);
    for (double& v : n) v /= nl;
    EXPECT_NEAR(evalAt(ell, s), 0.0, 1e-5);
    EXPECT_VEC_NEAR(gradAt(ell, s), n, 5e-3);
  }
  EXPECT_NEAR(evalAt(ell, {4, 0, 0}), 2.0, 1e-5);
  EXPECT_NEAR(evalAt(ell, {0, 0, -1.5}), 1.0, 1e-5);

  for (double nexp : {2.0, 4.0, 8.0}) {
    const Node se = leaf(9, {float(a), float(b), float(c), float(nexp)});
    // A surface point: equal shares 1/3 of |x_i / r_i|^n.
    const double u = std::pow(1.0 / 3.0, 1.0 / nexp);
    const D3 s = {a * u, -b * u, c * u};
    D3 n = {std::pow(u, nexp - 1) / a, -std::pow(u, nexp - 1) / b, std::pow(u, nexp - 1) / c};
    const double nl = len(n);
    for (double& v : n) v /= nl;
    EXPECT_NEAR(evalAt(se, s), 0.0, 1e-5) << nexp;
    EXPECT_VEC_NEAR(gradAt(se, s), n, 5e-3);
    // On the x axis at 2a: (F - 1) / G with F = 2^n, G = n 2^(n-1) / a.
    EXPECT_NEAR(evalAt(se, {2 * a, 0, 0}), (std::pow(2, nexp) - 1) / (nexp * std::pow(2, nexp - 1) / a), 1e-4);
  }
  // n = 2 with equal semi-axes: (|p|^2 - r^2) / (2 |p|).
  EXPECT_NEAR(evalAt(leaf(9, {1.f, 1.f, 1.f, 2.f}), {0, 3, 0}), (9.0 - 1.0) / 6.0, 1e-5);
}

TEST(ShapeTreeLeaves, DegeneratePoints) {
  // Centre of a sphere, capsule core, torus axis and tube circle, hollow-cylinder axis.
  EXPECT_FLOAT_EQ(evalAt(leaf(1, {1.f}), {0, 0, 0}), -1.f);
  EXPECT_VEC_NEAR(gradAt(leaf(1, {1.f}), D3({0, 0, 0})), D3({1, 0, 0}), 0);
  EXPECT_FLOAT_EQ(evalAt(leaf(5, {0.5f, 1.f}), {0, 0.7, 0}), -0.5f);
  EXPECT_VEC_NEAR(gradAt(leaf(5, {0.5f, 1.f}), D3({0, 0.7, 0})), D3({1, 0, 0}), 0);
  EXPECT_VEC_NEAR(gradAt(leaf(5, {0.5f, 1.f}), D3({0, 1.3, 0})), D3({0, 1, 0}), 0);
  EXPECT_VEC_NEAR(gradAt(leaf(6, {2.f, 0.5f}), D3({0, 1, 0})), D3({-2 / std::sqrt(5.0), 1 / std::sqrt(5.0), 0}),
                  1e-6);
  EXPECT_VEC_NEAR(gradAt(leaf(6, {2.f, 0.5f}), D3({0, 0, 2})), D3({1, 0, 0}), 0);  // on the ring circle
  EXPECT_FLOAT_EQ(evalAt(leaf(6, {2.f, 0.5f}), {0, 0, 2}), -0.5f);
  // Hollow cylinder axis, level with the middle: radially inside the wall.
  EXPECT_VEC_NEAR(gradAt(leaf(2, {2.f, 3.f, 0.5f}), D3({0, 0, 0})), D3({-1, 0, 0}), 0);
  EXPECT_FLOAT_EQ(evalAt(leaf(2, {2.f, 3.f, 0.5f}), {0, 0, 0}), 1.5f);
  // Ellipsoid and superellipsoid centres read -min(semi-axes).
  EXPECT_FLOAT_EQ(evalAt(leaf(8, {2.f, 0.7f, 1.f}), {0, 0, 0}), -0.7f);
  EXPECT_FLOAT_EQ(evalAt(leaf(9, {2.f, 1.f, 0.6f, 3.f}), {0, 0, 0}), -0.6f);
  EXPECT_FLOAT_EQ(evalAt(leaf(9, {2.f, 1.f, 0.6f, 2.f}), {0, 0, 0}), -0.6f);
  // Deep inside a superellipsoid the estimate is floored at -min(semi-axes).
  EXPECT_GE(evalAt(leaf(9, {2.f, 1.f, 0.6f, 8.f}), {0.01, 0.0, 0.0}), -0.6f);
}

TEST(ShapeTreeLeaves, BoxGradientFaceRuleAndTies) {
  struct Case {
    D3 h, p, g;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1}, {0, 0, 0}, {1, 0, 0}},          // three-way tie: x
      {{1, 1, 1}, {0, -0.5, -0.5}, {0, -1, 0}},   // y/z tie: y
      {{2, 1, 1}, {0, 0, 0}, {0, 1, 0}},          // y/z tie with x deeper: y
      {{2, 1, 1}, {0, 0, -0.2}, {0, 0, -1}},
      {{1, 1, 1}, {-0.9, 0.2, 0.1}, {-1, 0, 0}},
      {{1, 1, 1}, {2, -2, 0}, {1 / std::sqrt(2.0), -1 / std::sqrt(2.0), 0}},  // edge region
      {{1, 1, 1}, {-3, 0.5, 0.5}, {-1, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_VEC_NEAR(gradAt(leaf(3, {float(c.h[0]), float(c.h[1]), float(c.h[2])}), c.p), c.g, 1e-6);
}

TEST(ShapeTreeLeaves, UnknownLeafKindsAreFarOutsideWithZeroGradient) {
  for (int type : {-1, 10, 17, 31}) {
    EXPECT_EQ(evalAt(leaf(type, {1.f}), {0, 0, 0}), kFar) << type;
    EXPECT_VEC_NEAR(gradAt(leaf(type, {1.f}), D3({0.3, 0, 0})), D3({0, 0, 0}), 0);
    // Scaled on the way up like any leaf value.
    std::vector<Node> t = {leaf(type, {1.f}, {0, 0, 0}, {0, 0, 0, 1}, 2.f)};
    EXPECT_EQ(tree(t, 0, {0, 0, 0}), 2 * kFar);
  }
  // A grid leaf without a grid table cannot be read.
  Node g = leaf(0, {});
  g.a = 0;
  EXPECT_EQ(evalAt(g, {0, 0, 0}), kFar);
  EXPECT_VEC_NEAR(gradAt(g, D3({0, 0, 0})), D3({0, 0, 0}), 0);
}

TEST(ShapeTreePlacement, QuatRotateMatchesRotationMatrix) {
  const auto q = axisAngle({0.48, 0.6, 0.64}, 1.1);
  const auto m = matrixOf(q);
  const float v[3] = {0.3f, -1.2f, 2.f};
  const auto r = quatRotate(q.data(), v);
  const auto rc = quatRotateConj(q.data(), v);
  EXPECT_VEC_NEAR(D3({r[0], r[1], r[2]}), mul(m, {v[0], v[1], v[2]}), 1e-5);
  EXPECT_VEC_NEAR(D3({rc[0], rc[1], rc[2]}), mulT(m, {v[0], v[1], v[2]}), 1e-5);
  // Used as stored, not normalised: (0, 0, 1, 1) takes x to (-1, 2, 0), not to y.
  const float q2[4] = {0, 0, 1, 1}, ex[3] = {1, 0, 0};
  const auto r2 = quatRotate(q2, ex);
  EXPECT_VEC_NEAR(D3({r2[0], r2[1], r2[2]}), D3({-1, 2, 0}), 0);
}

TEST(ShapeTreePlacement, SingleLeafScaleTranslationAndRotation) {
  // Unit sphere scaled by 2: 1 at distance 3. A default node is a unit sphere.
  EXPECT_FLOAT_EQ(tree({leaf(1, {1.f}, {0, 0, 0}, {0, 0, 0, 1}, 2.f)}, 0, {3, 0, 0}), 1.f);
  EXPECT_FLOAT_EQ(tree({Node{}}, 0, {0, 0, 2}), 1.f);

  // A placed box: world distance = scale x box distance of the point carried
  // into the box frame by the inverse placement.
  const D3 t = {0.5, -1.0, 2.0};
  const auto q = axisAngle({0, 0.6, 0.8}, 0.9);
  const auto m = matrixOf(q);
  const double s = 1.5;
  const D3 h = {1.0, 0.5, 0.25};
  const std::vector<Node> nodes = {leaf(3, {1.f, 0.5f, 0.25f}, t, q, float(s))};
  auto ref = [&](D3 p) {
    const D3 b = mulT(m, {p[0] - t[0], p[1] - t[1], p[2] - t[2]});
    return s * refBox(h, {b[0] / s, b[1] / s, b[2] / s});
  };
  for (const D3& p : kProbePoints) {
    EXPECT_NEAR(tree(nodes, 0, p), ref(p), 3e-5);
    const D3 fd = centralDiff(ref, p, 1e-6);
    if (std::fabs(len(fd) - 1) < 1e-3) EXPECT_VEC_NEAR(treeGrad(nodes, 0, p), fd, 1e-3);
  }
  const auto local = toNodeFrame(nodes[0], std::array<float, 3>{0.5f, -1.f, 2.f}.data());
  EXPECT_VEC_NEAR(D3({local[0], local[1], local[2]}), D3({0, 0, 0}), 1e-7);
}

TEST(ShapeTreeOperators, ValuesAndGradientsOfComposedPlacedTrees) {
  // (sphere A) op (box B), under a rotated, scaled, translated operator.
  const auto qA = axisAngle({1, 0, 0}, 0.4);
  const auto qB = axisAngle({0, 0, 1}, 0.6);
  const auto qOp = axisAngle({0, 1, 0}, -0.8);
  const D3 tA = {-0.4, 0.1, 0}, tB = {0.5, 0, 0.2}, tOp = {1.0, 2.0, -0.5};
  const double sA = 1.2, sB = 0.8, sOp = 1.5;
  auto local = [](D3 p, D3 t, const std::array<float, 4>& q, double s) {
    const D3 b = mulT(matrixOf(q), {p[0] - t[0], p[1] - t[1], p[2] - t[2]});
    return D3{b[0] / s, b[1] / s, b[2] / s};
  };
  auto refA = [&](D3 p) { return sA * refSphere(1.0, local(p, tA, qA, sA)); };
  auto refB = [&](D3 p) { return sB * refBox({1.0, 0.5, 0.75}, local(p, tB, qB, sB)); };
  for (int type : {32, 33, 34, 40, 64}) {
    const std::vector<Node> nodes = {
        leaf(1, {1.f}, tA, qA, float(sA)),
        op(type, 0, 2, tOp, qOp, float(sOp)),
        leaf(3, {1.f, 0.5f, 0.75f}, tB, qB, float(sB)),
    };
    auto ref = [&](D3 p) {
      const D3 l = local(p, tOp, qOp, sOp);
      const double a = refA(l), b = refB(l);
      const double v = type == 32 ? std::min(a, b) : type == 33 ? std::max(a, b) : std::max(a, -b);
      return sOp * v;
    };
    for (const D3& p : std::vector<D3>{{1, 2, -0.5}, {0.2, 1.8, 0.1}, {2.5, 2.6, -1.2}, {1.4, 1.2, 0.7},
                                       {-1, 3, -2}, {1.9, 2.0, -0.2}}) {
      EXPECT_NEAR(tree(nodes, 1, p), ref(p), 5e-5) << "type " << type;
      const D3 fd = centralDiff(ref, p, 1e-6);
      if (std::fabs(len(fd) - 1) < 1e-3) expectVecNear(treeGrad(nodes, 1, p), fd, 2e-3, "type " + std::to_string(type));
    }
  }
}

TEST(ShapeTreeOperators, GradientChoiceAndTies) {
  // Two unit spheres at x = -1 and x = +1; at (0, 1, 0) their values tie.
  const std::vector<Node> apart = {op(32, 1, 2), leaf(1, {1.f}, {-1, 0, 0}), leaf(1, {1.f}, {1, 0, 0})};
  const double r2 = 1 / std::sqrt(2.0);
  const D3 gA = {r2, r2, 0};
  for (int type : {32, 33}) {
    auto nodes = apart;
    nodes[0].type = type;
    expectVecNear(treeGrad(nodes, 0, {0, 1, 0}), gA, 1e-6, std::to_string(type));
  }
  // Strict inequalities pick the second operand.
  EXPECT_VEC_NEAR(treeGrad(apart, 0, {0.5, 0, 0}), D3({-1, 0, 0}), 1e-6);  // union: B closer
  auto inter = apart;
  inter[0].type = 33;
  EXPECT_VEC_NEAR(treeGrad(inter, 0, {-0.5, 0, 0}), D3({-1, 0, 0}), 1e-6);  // intersection: B larger

  // Difference of coincident spheres on the surface: s1 = -v ties to the first.
  const std::vector<Node> same = {op(34, 1, 2), leaf(1, {1.f}), leaf(1, {1.f})};
  EXPECT_VEC_NEAR(treeGrad(same, 0, {0, 0, 1}), D3({0, 0, 1}), 1e-6);

  // A minus B inside both with -dB > dA: the negated gradient of B.
  const std::vector<Node> bite = {op(35, 1, 2), leaf(1, {3.f}), leaf(1, {1.f}, {1, 0, 0})};
  EXPECT_FLOAT_EQ(tree(bite, 0, {1.5, 0, 0}), 0.5f);
  EXPECT_VEC_NEAR(treeGrad(bite, 0, {1.5, 0, 0}), D3({-1, 0, 0}), 1e-6);
  // Deep in A and outside B: A's gradient.
  EXPECT_VEC_NEAR(treeGrad(bite, 0, {-2.5, 0, 0}), D3({-1, 0, 0}), 1e-6);
  EXPECT_FLOAT_EQ(tree(bite, 0, {-2.5, 0, 0}), -0.5f);

  // The chosen gradient is rotated by the operator's own quat, not scaled.
  auto turned = bite;
  turned[0].quat[2] = float(std::sin(M_PI / 4));
  turned[0].quat[3] = float(std::cos(M_PI / 4));
  turned[0].scale = 3.f;
  EXPECT_VEC_NEAR(treeGrad(turned, 0, {0, 4.5, 0}), D3({0, -1, 0}), 1e-6);
  EXPECT_NEAR(tree(turned, 0, {0, 4.5, 0}), 1.5, 1e-5);
}

TEST(ShapeTreeWalk, BadTreesReadFarOutsideWithZeroGradient) {
  const Node s = leaf(1, {1.f});
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    int root;
  };
  const std::vector<Case> cases = {
      {"root -1", {s}, -1},
      {"root = count", {s}, 1},
      {"b = -1", {op(32, 1, -1), s}, 0},
      {"a = -1", {op(33, -1, 1), s}, 0},
      {"a = count", {op(32, 2, 1), s}, 0},
      {"b = count", {op(34, 1, 2), s}, 0},
      {"nested bad operand", {op(32, 1, 2), s, op(32, 1, 5)}, 0},
      {"self loop", {op(32, 0, 1), s}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree(c.nodes, c.root, {0.2, 0.1, 0}), kFar) << c.name;
    EXPECT_VEC_NEAR(treeGrad(c.nodes, c.root, {0.2, 0.1, 0}), D3({0, 0, 0}), 0);
  }
  EXPECT_EQ(evalShapeTree(nullptr, 0, 0, nullptr, nullptr, std::array<float, 3>{}.data()), kFar);
}

TEST(ShapeTreeWalk, DepthLimitIsFifteenLevelsBelowTheRoot) {
  // Unions 0..L-1 chained through a; node L (unit sphere) lies L levels deep;
  // every union's b is a small sphere far away, at index L + 1.
  auto chain = [](int levels) {
    std::vector<Node> nodes;
    for (int i = 0; i < levels; ++i) nodes.push_back(op(32, i + 1, levels + 1));
    nodes.push_back(leaf(1, {1.f}));
    nodes.push_back(leaf(1, {0.5f}, {100, 0, 0}));
    return nodes;
  };
  const auto ok = chain(15);
  EXPECT_FLOAT_EQ(tree(ok, 0, {0, 2, 0}), 1.f);
  EXPECT_FLOAT_EQ(tree(ok, 0, {100, 1, 0}), 0.5f);
  EXPECT_VEC_NEAR(treeGrad(ok, 0, {0, 2, 0}), D3({0, 1, 0}), 1e-6);
  const auto deep = chain(16);
  EXPECT_EQ(tree(deep, 0, {0, 2, 0}), kFar);
  EXPECT_VEC_NEAR(treeGrad(deep, 0, {0, 2, 0}), D3({0, 0, 0}), 0);
  // Scales multiply back up the chain: each union scaled by 2 halves the point.
  auto scaled = chain(4);
  for (int i = 0; i < 4; ++i) scaled[i].scale = 2.f;
  EXPECT_FLOAT_EQ(tree(scaled, 0, {32, 0, 0}), 16.f);  // unit sphere at scale 16
}

TEST(ShapeTreeWalk, GridLeafReadsItsTableEntry) {
  // A 3x3x3 grid of the plane field x - 0.5 (spacing 0.5 from origin -0.5),
  // behind a leading unused descriptor and sample.
  std::vector<float> samples(1 + 27);
  samples[0] = 1e6f;
  for (int iz = 0; iz < 3; ++iz)
    for (int iy = 0; iy < 3; ++iy)
      for (int ix = 0; ix < 3; ++ix) samples[1 + ix + 3 * (iy + 3 * iz)] = -0.5f + 0.5f * ix - 0.5f;
  GridDesc table[2];
  table[1].nx = table[1].ny = table[1].nz = 3;
  table[1].sampleOffset = 1;
  for (int i = 0; i < 3; ++i) table[1].origin[i] = -0.5f, table[1].invSpacing[i] = 2.f;
  table[1].mode = 0;
  Node g = leaf(0, {}, {0, 0, 0}, {0, 0, 0, 1}, 2.f);
  g.a = 1;
  const std::vector<Node> nodes = {g};
  const float p[3] = {0.4f, 0.1f, -0.2f};  // node frame (0.2, 0.05, -0.1)
  EXPECT_NEAR(evalShapeTree(nodes.data(), 1, 0, table, samples.data(), p), 2 * (0.2 - 0.5), 1e-6);
  float out[3];
  evalShapeTreeGradient(nodes.data(), 1, 0, table, samples.data(), out, p);
  EXPECT_VEC_NEAR(D3({out[0], out[1], out[2]}), D3({1, 0, 0}), 1e-5);
  EXPECT_EQ(evalShapeTree(nodes.data(), 1, 0, nullptr, nullptr, p), 2 * kFar);

  // The difference step is half a cell: along x the samples 0, 0, 1 (unit
  // spacing) have slope 0 then 1, so at x = 0.75 the step reaches the kink.
  std::vector<float> kink(2 * 2 * 3);
  for (int i = 0; i < 12; ++i) kink[i] = (i % 3 == 2) ? 1.f : 0.f;
  GridDesc k;
  k.nx = 3;
  k.ny = k.nz = 2;
  for (int i = 0; i < 3; ++i) k.invSpacing[i] = 1.f;
  Node kl = leaf(0, {});
  kl.a = 0;
  const float q[3] = {0.75f, 0.5f, 0.5f};
  const auto kg = leafGradient(kl, &k, kink.data(), q);
  EXPECT_VEC_NEAR(D3({kg[0], kg[1], kg[2]}), D3({0.25, 0, 0}), 1e-6);
  // An axis with zero inverse spacing has no slope.
  k.invSpacing[1] = 0.f;
  EXPECT_EQ(leafGradient(kl, &k, kink.data(), q)[1], 0.f);
}
