// Jacobi velocity iterations: count, solve, apply. An isolated pair must get
// the exact Newton impulse of rigid-body collision theory (checked against a
// double-precision reference with rotation matrices, independent of the
// kernel's quaternion path); bodies in several manifolds see their mass split
// by their manifold count.
#include "dem/velocity/VelocityJacobi.hpp"

#include "dem/collision/Manifolds.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::makeView;

namespace {

using D3 = std::array<double, 3>;

D3 add(D3 a, D3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
D3 mul(double s, D3 a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(D3 a, D3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(D3 a, D3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

// R diag(invI) R^T x with R the rotation matrix of the unit quaternion (x, y, z, w).
D3 worldInvInertia(const std::array<double, 4>& q, D3 invI, D3 x) {
  const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
  const double R[3][3] = {{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
                          {2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)},
                          {2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)}};
  D3 body{}, out{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) body[i] += R[k][i] * x[k];
  for (int i = 0; i < 3; ++i) body[i] *= invI[i];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[i] += R[i][k] * body[k];
  return out;
}

std::array<double, 4> unitQuat(double x, double y, double z, double w) {
  const double l = std::sqrt(x * x + y * y + z * z + w * w);
  return {x / l, y / l, z / l, w / l};
}

// Per-slot views of an iteration; slots start at rest with identity orientations.
struct Bodies {
  int n;
  Vf invMass;
  V3 invInertia, vel, angVel, deltaVel, deltaAngVel;
  V4 quat;
  Vi counts, map;

  explicit Bodies(int count)
      : n(count), invMass("invMass", count), invInertia("invInertia", count), vel("vel", count),
        angVel("angVel", count), deltaVel("deltaVel", count), deltaAngVel("deltaAngVel", count),
        quat("quat", count), counts("counts", count), map("map", count) {
    for (int i = 0; i < count; ++i) {
      quat(i, 3) = 1.f;
      map(i) = i;
    }
  }

  void set(const V3& v, int i, D3 x) {
    for (int d = 0; d < 3; ++d) v(i, d) = static_cast<float>(x[d]);
  }
  D3 get(const V3& v, int i) const { return {v(i, 0), v(i, 1), v(i, 2)}; }

  void count(View<const ManifoldC*> ms, bool dedupe = true) {
    countVelocityJacobiKokkos(ms, static_cast<int>(ms.extent(0)), map, counts, dedupe);
  }
  void solve(View<ManifoldC*> ms, float e0, float tau, bool dedupe = true) {
    solveVelocityKokkos(ms, static_cast<int>(ms.extent(0)), invMass, invInertia, quat, vel, angVel, map, 0.f, e0,
                        tau, deltaVel, deltaAngVel, counts, dedupe);
  }
  void apply() { applyVelocityDeltasAveragedKokkos(n, vel, angVel, deltaVel, deltaAngVel, counts); }
  void iterate(View<ManifoldC*> ms, float e0, float tau = 0.f, bool dedupe = true) {
    count(ms, dedupe);
    solve(ms, e0, tau, dedupe);
    apply();
  }
};

// Manifolds of the given contacts, built by the engine's own reduction.
View<ManifoldC*> reduce(const std::vector<ContactC>& cs) {
  const int n = static_cast<int>(cs.size());
  View<ManifoldC*> manifolds("manifolds", n);
  View<int> count("count");
  Vi slot("slot", n);
  reduceContactsToManifoldsKokkos(makeView<ContactC>(cs), n, manifolds, count, slot);
  View<ManifoldC*> out("reduced", count());
  for (int m = 0; m < count(); ++m) out(m) = manifolds(m);
  return out;
}

// A manifold of one central contact: unit normal n from A towards B, arms along it.
ManifoldC centralManifold(int a, int b, D3 n, float restitution) {
  ManifoldC m = gralon::test::manifold(a, b);
  for (int d = 0; d < 3; ++d) {
    m.normalSum[d] = static_cast<float>(n[d]);
    m.armASum[d] = static_cast<float>(n[d]);
    m.armBSum[d] = static_cast<float>(-n[d]);
  }
  m.restitutionSum = restitution;
  return m;
}

}  // namespace

// Two spinning, non-spherical bodies hit off-centre. One iteration must match
// the exact Newton impulse j = -(1 + e) u_n / k, k the full effective mass,
// and leave the normal approach rate at -e times its value (0 below the
// resting threshold).
TEST(VelocityJacobi, IsolatedPairGetsTheExactNewtonImpulse) {
  const D3 n = mul(1.0 / std::sqrt(1.0 + 0.09 + 0.04), {1.0, 0.3, -0.2});  // from A towards B
  const D3 rA = add(mul(0.9, n), {0.0, 0.25, 0.3});
  const D3 rB = add(mul(-0.8, n), {0.1, -0.2, 0.0});
  const std::array<double, 4> qA = unitQuat(0.2, -0.4, 0.1, 0.9), qB = unitQuat(-0.3, 0.1, 0.5, 0.7);
  const D3 iA{2.5, 1.5, 4.0}, iB{1.0, 3.0, 2.0};
  const double wA = 1.0, wB = 0.5;
  const D3 vA{1.0, 0.2, -0.1}, vB{-0.5, 0.1, 0.3}, oA{0.3, -0.2, 0.5}, oB{0.1, 0.4, -0.2};

  struct Case {
    const char* what;
    float contactRestitution, e0, tau;
    double e;
  };
  for (const Case& c : {Case{"e 0", 0.f, 0.9f, 0.f, 0.0}, Case{"e 0.5", 0.5f, 0.9f, 0.f, 0.5},
                        Case{"e 1", 1.f, 0.9f, 0.f, 1.0}, Case{"default e", -1.f, 0.7f, 0.f, 0.7},
                        Case{"below the resting threshold", 0.5f, 0.9f, 100.f, 0.0}}) {
    SCOPED_TRACE(c.what);
    ContactC ct = gralon::test::contact(0, 1);
    for (int d = 0; d < 3; ++d) {
      ct.normal[d] = static_cast<float>(-n[d]);  // detectors store it from B towards A
      ct.armA[d] = static_cast<float>(rA[d]);
      ct.armB[d] = static_cast<float>(rB[d]);
    }
    ct.restitution = c.contactRestitution;
    auto ms = reduce({ct});
    ASSERT_EQ(ms.extent(0), 1u);

    Bodies b(2);
    b.invMass(0) = static_cast<float>(wA);
    b.invMass(1) = static_cast<float>(wB);
    b.set(b.invInertia, 0, iA);
    b.set(b.invInertia, 1, iB);
    for (int d = 0; d < 4; ++d) {
      b.quat(0, d) = static_cast<float>(qA[d]);
      b.quat(1, d) = static_cast<float>(qB[d]);
    }
    b.set(b.vel, 0, vA);
    b.set(b.vel, 1, vB);
    b.set(b.angVel, 0, oA);
    b.set(b.angVel, 1, oB);
    b.iterate(ms, c.e0, c.tau);

    auto normalRate = [&](D3 va, D3 wa, D3 vb, D3 wb) {
      return dot(add(add(va, cross(wa, rA)), mul(-1.0, add(vb, cross(wb, rB)))), n);
    };
    const double u = normalRate(vA, oA, vB, oB);
    ASSERT_GT(u, 0.0) << "the fixture must approach";
    const D3 jA = cross(rA, n), jB = cross(rB, n);
    const double k = wA + wB + dot(jA, worldInvInertia(qA, iA, jA)) + dot(jB, worldInvInertia(qB, iB, jB));
    const double j = -(1.0 + c.e) * u / k;
    const D3 wantVA = add(vA, mul(wA * j, n)), wantVB = add(vB, mul(-wB * j, n));
    const D3 wantOA = add(oA, worldInvInertia(qA, iA, mul(j, jA)));
    const D3 wantOB = add(oB, worldInvInertia(qB, iB, mul(-j, jB)));
    std::printf("%s: u_n %.6f, impulse %.6f (reference), v_A.x %.6f vs %.6f\n", c.what, u, j, b.vel(0, 0), wantVA[0]);
    gralon::test::expectNear3(&b.vel(0, 0), wantVA, 2e-5, "vel A");
    gralon::test::expectNear3(&b.vel(1, 0), wantVB, 2e-5, "vel B");
    gralon::test::expectNear3(&b.angVel(0, 0), wantOA, 2e-5, "angVel A");
    gralon::test::expectNear3(&b.angVel(1, 0), wantOB, 2e-5, "angVel B");
    EXPECT_NEAR(normalRate(b.get(b.vel, 0), b.get(b.angVel, 0), b.get(b.vel, 1), b.get(b.angVel, 1)), -c.e * u, 2e-5);
  }
}

// A sphere alone on a rising floor has count 1 and gets the full impulse
// against the floor's mean surface velocity; the floor is never written.
TEST(VelocityJacobi, BoundaryManifoldUsesTheMeanWallVelocity) {
  std::vector<ContactC> cs;
  for (const float x : {-0.1f, 0.1f}) {
    ContactC ct = gralon::test::contact(0, ~0);
    ct.normal[1] = 1.f;
    ct.armA[0] = x;
    ct.armA[1] = -1.f;
    ct.armB[0] = x;
    ct.wallVelocity[1] = 0.2f;
    ct.wallVelocity[0] = 3.f;
    cs.push_back(ct);
  }
  auto ms = reduce(cs);
  ASSERT_EQ(ms.extent(0), 1u);
  Bodies b(1);
  b.invMass(0) = 0.5f;
  Kokkos::deep_copy(b.invInertia, 2.5f);
  b.vel(0, 1) = -2.f;
  b.iterate(ms, 0.5f);
  // Approach 2.2 against the floor's 0.2 upward; it leaves at 0.5 x 2.2 relative.
  EXPECT_NEAR(b.vel(0, 1), 0.2 + 0.5 * 2.2, 1e-5);
  EXPECT_NEAR(b.vel(0, 0), 0.0, 1e-6);
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(b.angVel(0, d), 0.0, 1e-6);
}

namespace {

// Body 0 against body 1 (approaching at 2), against the floor (approached at
// 2) and against body 2, which flies off: that row counts but does not act.
View<ManifoldC*> threeRows() {
  return makeView<ManifoldC>({
      centralManifold(0, 1, {1, 0, 0}, 0.5f),
      centralManifold(0, -1, {0, -1, 0}, 0.5f),
      centralManifold(0, 2, {0, 0, 1}, 0.5f),
  });
}

void startThreeRows(Bodies& b) {
  Kokkos::deep_copy(b.invMass, 1.f);
  Kokkos::deep_copy(b.invInertia, 2.5f);
  b.set(b.vel, 0, {1, -2, 0});
  b.set(b.vel, 1, {-1, 0, 0});
  b.set(b.vel, 2, {0, 0, 5});
}

}  // namespace

// Body 0 sits in three manifolds (one separating): each acting manifold sees
// it with three times its inverse effective mass, and its changes add up.
// Slot 3 takes part in nothing and keeps a leftover change.
TEST(VelocityJacobi, MassIsSplitByManifoldCount) {
  auto ms = threeRows();
  Bodies b(4);
  startThreeRows(b);
  b.deltaVel(3, 0) = 0.125f;

  b.count(ms);
  EXPECT_EQ(b.counts(0), 3);
  EXPECT_EQ(b.counts(1), 1);
  EXPECT_EQ(b.counts(2), 1);
  EXPECT_EQ(b.counts(3), 0);
  b.solve(ms, 0.f, 0.f);
  b.apply();
  // Pair: K = 3 x 1 + 1 x 1, delta = -1.5 x 2 / 4. Floor: K = 3 x 1, delta = -1.5 x 2 / 3.
  gralon::test::expectNear3(&b.vel(0, 0), {0.25, -1.0, 0.0}, 1e-6, "body 0");
  gralon::test::expectNear3(&b.vel(1, 0), {-0.25, 0.0, 0.0}, 1e-6, "body 1");
  gralon::test::expectNear3(&b.vel(2, 0), {0.0, 0.0, 5.0}, 0.0, "body 2");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.counts(i), 0);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(b.deltaVel(i, d), 0.f);
  }
  EXPECT_EQ(b.deltaVel(3, 0), 0.125f);
  EXPECT_EQ(b.vel(3, 0), 0.f);
}

// The pair (0, 1) seen across a periodic face through images 2 (of 1) and 3
// (of 0). With dedupe only the manifold whose first body has the smaller real
// index counts and acts; the second copy has a different restitution to show
// which one did.
TEST(VelocityJacobi, DedupeKeepsOnePeriodicCopy) {
  auto ms = makeView<ManifoldC>({
      centralManifold(0, 2, {1, 0, 0}, 0.f),
      centralManifold(1, 3, {-1, 0, 0}, 1.f),
  });
  struct Case {
    bool dedupe;
    int count;
    double v0;
  };
  // Without dedupe both act with K = 2 + 2: -0.5 (e 0) and -1 (e 1).
  for (const Case& c : {Case{true, 1, 0.0}, Case{false, 2, -0.5}}) {
    SCOPED_TRACE(c.dedupe ? "dedupe" : "no dedupe");
    Bodies b(4);
    b.map(2) = 1;
    b.map(3) = 0;
    Kokkos::deep_copy(b.invMass, 1.f);
    b.vel(0, 0) = 1.f;
    b.vel(1, 0) = -1.f;
    b.count(ms, c.dedupe);
    EXPECT_EQ(b.counts(0), c.count);
    EXPECT_EQ(b.counts(1), c.count);
    b.solve(ms, 0.f, 0.f, c.dedupe);
    b.apply();
    EXPECT_NEAR(b.vel(0, 0), c.v0, 1e-6);
    EXPECT_NEAR(b.vel(1, 0), -c.v0, 1e-6);
  }
}

// The rows record the normal impulse they push the ends apart with, in units
// of the manifold's normal sum: the separate friction pass bounds friction by
// it. Three single-point rows (a pair, the floor, a separating pair), then a
// spinning box falling flat onto a floor patch of four points, whose record
// must be the momentum it took along the normal.
TEST(VelocityJacobi, RowsRecordTheNormalImpulseTheyApply) {
  {
    auto ms = threeRows();
    Bodies b(3);
    startThreeRows(b);
    Vf load("load", 3);
    Kokkos::deep_copy(load, 0.25f);  // the rows add to what is there
    b.count(ms);
    solveVelocityKokkos(ms, 3, b.invMass, b.invInertia, b.quat, b.vel, b.angVel, b.map, 0.f, 0.f, 0.f, b.deltaVel,
                        b.deltaAngVel, b.counts, true, 0.f, load);
    b.apply();
    // As in MassIsSplitByManifoldCount: the pair takes 0.75, the floor 1.
    EXPECT_NEAR(load(0), 0.25 + 0.75, 1e-6);
    EXPECT_NEAR(load(1), 0.25 + 1.0, 1e-6);
    EXPECT_EQ(load(2), 0.25f);
  }
  std::vector<ContactC> cs;
  for (const float x : {-1.f, 1.f})
    for (const float z : {-1.f, 1.f}) {
      ContactC ct = gralon::test::contact(0, ~0);
      ct.normal[1] = 1.f;
      ct.armA[0] = x;
      ct.armA[1] = -1.f;
      ct.armA[2] = z;
      ct.armB[0] = x;
      ct.armB[2] = z;
      cs.push_back(ct);
    }
  auto ms = reduce(cs);
  ASSERT_EQ(ms.extent(0), 1u);
  Bodies b(1);
  b.invMass(0) = 0.5f;
  b.invInertia(0, 0) = 1.5f;
  b.invInertia(0, 1) = 0.75f;
  b.invInertia(0, 2) = 3.f;
  b.set(b.vel, 0, {0.5, -2, 0});
  b.set(b.angVel, 0, {0.8, 0.3, -0.4});
  Vf load("load", 1);
  b.count(ms);
  solveVelocityKokkos(ms, 1, b.invMass, b.invInertia, b.quat, b.vel, b.angVel, b.map, 0.f, 0.f, 0.f, b.deltaVel,
                      b.deltaAngVel, b.counts, true, 0.f, load);
  b.apply();
  // A pushes off along +y; the patch's normal sum is 4 long.
  EXPECT_GT(load(0), 0.f);
  EXPECT_NEAR(load(0) * 4.0, (b.vel(0, 1) + 2.0) / 0.5, 1e-5);
}
