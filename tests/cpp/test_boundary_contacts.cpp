// Plane and wall contacts: sphere probes against closed-form distances, shell
// probes against distances computed here, unnormalised plane normals, grid
// walls (sign ignored, degenerate gradients), wall surface velocity, the wall
// material rules, ghosts, empty plane sets and a full buffer.
#include "dem/collision/BoundaryContacts.hpp"
#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Materials.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using Vec3 = std::array<double, 3>;
using Quat = std::array<float, 4>;

// A plane record as the kernels read it; addPlane would normalise the normal.
void storePlane(Simulation& sim, const std::array<float, 3>& point, const std::array<float, 3>& normal) {
  Particles& p = sim.particles;
  // The slot number taken here is the plane index k that contacts report as bodyB = ~k, so the
  // first plane stored after numPlanes is set to 0 comes back as ~0.
  PlaneP& plane = p.planes(p.numPlanes++);
  std::copy(point.begin(), point.end(), plane.point);
  std::copy(normal.begin(), normal.end(), plane.normal);
}

// Position, orientation as (x, y, z, w) and scale of one body. The defaults are the identity
// rotation and scale 1, so a test can give the position alone.
struct Pose {
  std::array<float, 3> pos{0, 0, 0};
  Quat q{0, 0, 0, 1};
  float scale = 1.f;
};

// The axis need not be unit, since its length is divided out of the sine, but it must not be zero.
// Axis (0, 1, 0) with angle 0.6 gives y = sin 0.3, about 0.2955, and w = cos 0.3, about 0.9553.
Quat axisAngle(double ax, double ay, double az, double angle) {
  const double l = std::sqrt(ax * ax + ay * ay + az * az), s = std::sin(angle / 2) / l;
  return {static_cast<float>(ax * s), static_cast<float>(ay * s), static_cast<float>(az * s),
          static_cast<float>(std::cos(angle / 2))};
}

// Rotation matrix of a unit quaternion, applied in double.
Vec3 rotate(const Quat& q, const Vec3& v) {
  // Reads the components in the order axisAngle writes them, with w last. A quaternion that is not
  // unit would also scale the result, because the matrix does not normalise it.
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// The two overloads widen single-precision triples to double, so the references are not rounded
// again on the way to a comparison.
Vec3 vec(const float* f) { return {f[0], f[1], f[2]}; }
Vec3 vec(const std::array<float, 3>& f) { return {f[0], f[1], f[2]}; }
double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

using gralon::test::expectNear3;

// Gives body i slot i. The predicted pose is written as well because both detection stages are
// handed posPred, quatPred and scale, not the positions passed to setPositions. Tests with a ghost
// lower numParticles after this call.
void place(Simulation& sim, const std::vector<Pose>& bodies) {
  std::vector<float> xyz;
  for (const Pose& b : bodies) xyz.insert(xyz.end(), b.pos.begin(), b.pos.end());
  setPositions(sim, xyz);
  Particles& p = sim.particles;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    for (int d = 0; d < 3; ++d) p.posPred(i, d) = bodies[i].pos[d];
    for (int d = 0; d < 4; ++d) p.quatPred(i, d) = bodies[i].q[d];
    p.scale(i) = bodies[i].scale;
  }
}

// Plane stage alone over the first nOwned particles; counters are the caller's.
int detectPlanes(Particles& p, float margin, int nOwned, ContactView contacts) {
  // New contacts are counted on top of whatever contactCount holds, so a test that wants this
  // stage's count alone zeroes both counters first.
  detectBoundaryKokkos(nOwned, p.numPlanes, p.posPred, p.quatPred, p.scale, p.shapeId, p.shapes, p.shell, p.planes,
                       p.globalScale, margin, contacts, p.contactCount, p.maxOverlap);
  return p.contactCount();
}

// Wall stage alone, counters zeroed first; numPlanes only offsets the wall index.
int detectWalls(Particles& p, float margin, int nOwned, int numPlanes, ContactView contacts) {
  p.contactCount() = 0;
  p.maxOverlap() = 0.f;
  detectWallSdfKokkos(nOwned, p.numWalls, p.posPred, p.quatPred, p.scale, p.shapeId, p.shapes, p.shell, p.walls,
                      p.wallGrid, p.globalScale, margin, contacts, p.contactCount, p.maxOverlap, p.materialId,
                      p.pairMaterials, numPlanes, p.wallNodes);
  return p.contactCount();
}
// Runs the wall stage over all numParticles owned bodies into the scene's own buffer. With
// numPlanes left at 0, wall w is reported as ~w.
int detectWalls(Particles& p, float margin, int numPlanes = 0) {
  return detectWalls(p, margin, p.numParticles, numPlanes, p.contacts);
}

std::vector<ContactC> stored(const ContactView& contacts, int count) {
  // A full buffer leaves the count above the number of rows, so the copy is clamped to the rows
  // that exist.
  const int n = std::min<int>(count, static_cast<int>(contacts.extent(0)));
  return std::vector<ContactC>(contacts.data(), contacts.data() + n);
}

// Analytic wall of one sphere leaf of radius r at c, in the flat encoding.
int addSphereWall(Simulation& sim, float r, std::array<float, 3> c, bool invert, float e = 0.f, float mu = 0.f) {
  // In the reals, the radius goes in entry 0 and the centre in entries 8 to 10.
  const std::vector<int> ints = {1, -1, -1};
  const std::vector<float> reals = {r, 0, 0, 0, 0, 0, 0, 0, c[0], c[1], c[2], 0, 0, 0, 1, 1};
  return addAnalyticWall(sim, ints, reals, 0, invert, e, mu);
}

// Grid wall sampling f on 9^3 nodes of spacing 0.5 from (-2, -2, -2).
template <class F>
int addGridWall(Simulation& sim, F f) {
  // The nodes run from -2 to -2 + 0.5 * 8 = 2 on each axis. The x loop is innermost, so x varies
  // fastest in the sample list.
  std::vector<float> samples;
  for (int z = 0; z < 9; ++z)
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) samples.push_back(f(-2.0 + 0.5 * x, -2.0 + 0.5 * y, -2.0 + 0.5 * z));
  return addSdfWall(sim, samples, 9, 9, 9, {-2.f, -2.f, -2.f}, {0.5f, 0.5f, 0.5f}, 0.f, 0.f);
}

// One shell probe computed here: its arm, gap and the boundary point.
struct RefProbe {
  // The complement ~k of the boundary index, as the contact stores it, so the two compare
  // directly.
  int bodyB;
  // From the body centre to the probe, already rotated and scaled, in world axes.
  Vec3 arm;
  // Signed distance to the boundary, negative when the probe has gone through it.
  double gap;
};

// Matches every contact to a probe by (boundary, arm A) and checks its gap.
void matchProbes(const std::vector<ContactC>& contacts, const std::vector<RefProbe>& ref) {
  // Equal sizes together with the one-use flags make the matching one to one: no probe is missed
  // and none is reported twice. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(contacts.size(), ref.size());
  std::vector<bool> used(ref.size(), false);
  for (const ContactC& c : contacts) {
    // Takes the first unused probe on the same boundary whose arm lies within 1e-5, so the order
    // in which the kernel stored the contacts does not matter. Reaching the end of ref means
    // nothing matched.
    std::size_t k = 0;
    while (k < ref.size() &&
           (used[k] || ref[k].bodyB != c.bodyB || norm({c.armA[0] - ref[k].arm[0], c.armA[1] - ref[k].arm[1],
                                                         c.armA[2] - ref[k].arm[2]}) > 1e-5))
      ++k;
    ASSERT_LT(k, ref.size()) << "contact without a probe";
    used[k] = true;
    EXPECT_NEAR(c.gap, ref[k].gap, 2e-5);
    EXPECT_EQ(c.bodyA, 0);
    EXPECT_EQ(c.reverseProbe, 0.f);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Planes
// ---------------------------------------------------------------------------

TEST(PlaneContacts, SphereAgainstOnePlane) {
  struct Case {
    const char* name;
    float radius, scale, globalScale;
    std::array<float, 3> pos, point, normal;
    float margin;
    bool contact;
    double gap;
  };
  // The expected gap is (pos - point) . normal - r. With the doubled normal this is (1.02 - 0.5) *
  // 2 - 1 = 0.04. With a zero first dimension the radius counts as 1, so r = 1 * 2 * 1.5 = 3 and
  // the gap is 3.05 - 3 = 0.05. A gap equal to the margin gives no contact, as the comparison is
  // strict.
  const std::vector<Case> cases = {
      {"resting within the margin", 1, 1, 1, {0, 0, 1.05f}, {0, 0, 0}, {0, 0, 1}, 0.1f, true, 0.05},
      {"penetrating", 1, 1, 1, {0, 0, 0.9f}, {0, 0, 0}, {0, 0, 1}, 0.1f, true, -0.1},
      {"far on the wrong side", 1, 1, 1, {0.3f, -0.2f, -5.f}, {0, 0, 0}, {0, 0, 1}, 0.1f, true, -6.0},
      {"gap equal to a zero margin", 1, 1, 1, {0, 0, 1.f}, {0, 0, 0}, {0, 0, 1}, 0.f, false, 0.0},
      {"normal used as stored", 1, 1, 1, {1, 1, 1.02f}, {3, -2, 0.5f}, {0, 0, 2}, 0.1f, true, 0.04},
      {"zero first dimension", 0, 2, 1.5f, {0, 3.05f, 0}, {0, 0, 0}, {0, 1, 0}, 0.1f, true, 0.05},
  };
  Simulation sim(1);
  Particles& p = sim.particles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    initializeShape(sim, ShapeSphere, c.radius, 0.f, 0.f);
    p.globalScale = c.globalScale;
    // Each case overwrites plane slot 0, otherwise the planes of earlier cases would add contacts
    // of their own.
    p.numPlanes = 0;
    storePlane(sim, c.point, c.normal);
    // The rotation is arbitrary and enters no expected value: a sphere's contact must not depend
    // on its orientation.
    place(sim, {{c.pos, axisAngle(1, 2, 3, 0.8), c.scale}});
    p.contactCount() = 0;
    p.maxOverlap() = 0.f;
    const int n = detectPlanes(p, c.margin, 1, p.contacts);
    ASSERT_EQ(n, c.contact ? 1 : 0);
    if (!c.contact) {
      EXPECT_EQ(p.maxOverlap(), 0.f);
      continue;
    }
    const ContactC k = p.contacts(0);
    const double r = (c.radius == 0.f ? 1.0 : c.radius) * c.scale * c.globalScale;
    EXPECT_NEAR(k.gap, c.gap, 2e-6);
    // The overlap is the depth of penetration, so a contact with a positive gap inside the margin
    // leaves it at 0.
    EXPECT_NEAR(p.maxOverlap(), std::max(0.0, -c.gap), 2e-6);
    EXPECT_EQ(k.bodyA, 0);
    EXPECT_EQ(k.bodyB, ~0);
    expectNear3(k.normal, vec(c.normal), 0, "normal");
    // The arm follows the stored normal without normalising it: for the normal (0, 0, 2) and r = 1
    // it is (0, 0, -2), twice the radius.
    expectNear3(k.armA, {-r * c.normal[0], -r * c.normal[1], -r * c.normal[2]}, 1e-6, "armA");
    expectNear3(k.armB, vec(c.point), 0, "armB: the plane's point");
    EXPECT_EQ(k.reverseProbe, 0.f);
    EXPECT_EQ(k.normalImpulse, 0.f);
    expectNear3(k.wallVelocity, {0, 0, 0}, 0, "wallVelocity");
    // The plane stage is given no material data, and -1 is what its contacts are expected to carry
    // for both coefficients.
    EXPECT_EQ(k.restitution, -1.f);
    EXPECT_EQ(k.friction, -1.f);
  }
}

TEST(PlaneContacts, ShelledParticleGivesOneContactPerNearShellPoint) {
  Simulation sim(1);
  initializeShape(sim, ShapeBox, 0.5f, 0.f, 0.f);
  Particles& p = sim.particles;
  p.globalScale = 0.9f;
  const Pose body{{0.2f, 0.47f, -0.1f}, axisAngle(1, 0, 1, 0.15), 1.1f};
  place(sim, {body});
  const std::array<std::array<float, 3>, 2> points = {{{0, 0, 0}, {-0.3f, 0, 0}}};
  const std::array<std::array<float, 3>, 2> normals = {{{0, 1, 0}, {1.f, 0.2f, 0.f}}};  // the second not unit
  for (int k = 0; k < 2; ++k) storePlane(sim, points[k], normals[k]);
  const double margin = 0.05;

  // The shape's probes are the shellCount entries of hostShell that start at shellOffset. The
  // reference reads the same points as the body under test and redoes only the geometry.
  const ShapeDesc& s = sim.hostShapes[0];
  const double scale = static_cast<double>(body.scale) * p.globalScale;
  std::vector<RefProbe> ref;
  double closest = 1e9;
  int perPlane[2] = {0, 0};
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < s.shellCount; ++j) {
      const auto& o = sim.hostShell[s.shellOffset + j];
      const Vec3 arm = rotate(body.q, {scale * o[0], scale * o[1], scale * o[2]});
      const Vec3 x = {body.pos[0] + arm[0] - points[k][0], body.pos[1] + arm[1] - points[k][1],
                      body.pos[2] + arm[2] - points[k][2]};
      // A shell point has no radius of its own, so nothing is subtracted. The second normal has
      // length sqrt(1.04), about 1.02, and stretches the gap by that factor.
      const double gap = dot(x, vec(normals[k]));
      // Tracks how near any probe comes to the cutoff. Within rounding of it, the single-precision
      // kernel and this double-precision reference could disagree on whether there is a contact,
      // and the counts would differ for no real reason.
      closest = std::min(closest, std::abs(gap - margin));
      if (gap < margin) {
        ref.push_back({~k, arm, gap});
        ++perPlane[k];
      }
    }
  ASSERT_GT(closest, 1e-4) << "a probe sits on the margin; move the fixture";
  // More than one probe per plane is needed, or the test could not tell one contact per point from
  // one contact per body.
  ASSERT_GT(perPlane[0], 1);
  ASSERT_GT(perPlane[1], 1);
  std::printf("shell probes within the margin: %d on plane 0, %d on plane 1\n", perPlane[0], perPlane[1]);

  p.contactCount() = 0;
  p.maxOverlap() = 0.f;
  const int n = detectPlanes(p, static_cast<float>(margin), 1, p.contacts);
  const std::vector<ContactC> contacts = stored(p.contacts, n);
  matchProbes(contacts, ref);
  // Complementing bodyB gives back the plane index, which picks the normal and point this contact
  // must carry.
  for (const ContactC& c : contacts) {
    expectNear3(c.normal, vec(normals[~c.bodyB]), 0, "normal");
    expectNear3(c.armB, vec(points[~c.bodyB]), 0, "armB");
  }
  double deepest = 0;
  for (const RefProbe& r : ref) deepest = std::max(deepest, -r.gap);
  EXPECT_NEAR(p.maxOverlap(), deepest, 2e-5);
}

TEST(PlaneContacts, NoPlanesGhostsAndAFullBuffer) {
  Simulation sim(6);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  Particles& p = sim.particles;
  // Five owned spheres sinking 0.1 .. 0.5 into the floor, then a ghost far below it.
  std::vector<Pose> bodies;
  // The centre height is 0.4 - 0.1 i and the radius 0.5, so body i has gap -0.1 (i + 1), from -0.1
  // for body 0 down to -0.5 for body 4.
  for (int i = 0; i < 5; ++i) bodies.push_back({{2.f * i, 0.4f - 0.1f * i, 0.f}});
  bodies.push_back({{0.f, -10.f, 0.f}});
  place(sim, bodies);
  p.numParticles = 5;

  // Without planes the stage adds nothing and leaves the counters as they were.
  p.contactCount() = 5;
  // Both counters start away from zero so that a stage that reset them would be noticed.
  p.maxOverlap() = 0.25f;
  EXPECT_EQ(detectPlanes(p, 0.1f, 5, p.contacts), 5);
  EXPECT_EQ(p.maxOverlap(), 0.25f);

  addPlane(sim, {0.f, 0.f, 0.f}, {0.f, 1.f, 0.f});
  ContactView small("contacts", 2);
  p.contactCount() = 0;
  p.maxOverlap() = 0.f;
  // All five contacts are counted though only two rows exist, and the overlap covers the ones that
  // were not stored. Had the ghost been tested, the overlap would be 10.5 and the count 6.
  EXPECT_EQ(detectPlanes(p, 0.1f, p.numParticles, small), 5);
  EXPECT_NEAR(p.maxOverlap(), 0.5f, 1e-6);  // the ghost at -10 is not tested
  // Which two of the five contacts get the rows is left open, so the expected gap is worked out
  // from the body each row names.
  for (int r = 0; r < 2; ++r) {
    const ContactC& c = small(r);
    ASSERT_GE(c.bodyA, 0);
    ASSERT_LT(c.bodyA, 5);
    EXPECT_NEAR(c.gap, -0.1f * (c.bodyA + 1), 1e-6);
  }
  EXPECT_NE(small(0).bodyA, small(1).bodyA);
}

// ---------------------------------------------------------------------------
// Walls
// ---------------------------------------------------------------------------

TEST(WallContacts, SphereInsideASphericalContainer) {
  struct Case {
    std::array<float, 3> pos;
    std::array<float, 3> linVel, angVel, center;
    float margin;
    bool contact;
    Vec3 normal, armA, armB, wallVelocity;
  };
  // Inside the container of radius 10 the gap is 10 - |pos| - 1, so 8.95 gives 0.05. The normal
  // points inwards and armB is the foot on the wall. The wall velocity is linVel + angVel x (foot
  // - center): in the second case (0, 0, 1) x (10, 0, 0) = (0, 10, 0).
  const std::vector<Case> cases = {
      {{8.95f, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.1f, true, {-1, 0, 0}, {1, 0, 0}, {10, 0, 0}, {0, 0, 0}},
      {{8.95f, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, 0.1f, true, {-1, 0, 0}, {1, 0, 0}, {10, 0, 0}, {0, 10, 0}},
      // y - center = (-1, -10, 0); (0, 0, 1) x that = (10, -1, 0), plus (1, 2, 3).
      {{0, -8.95f, 0}, {1, 2, 3}, {0, 0, 1}, {1, 0, 0}, 0.1f, true, {0, 1, 0}, {0, -1, 0}, {0, -10, 0}, {11, 1, 3}},
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 8.9f, false, {}, {}, {}, {}},  // gap 9 at the centre
  };
  Simulation sim(1);
  initializeShape(sim, ShapeSphere, 1.f, 0.f, 0.f);
  const int wall = addSphereWall(sim, 10.f, {0, 0, 0}, true, 0.3f, 0.4f);
  Particles& p = sim.particles;
  for (const Case& c : cases) {
    // Set anew for each case, so that the motion of the case before does not carry over.
    setWallVelocity(sim, wall, c.linVel, c.angVel, c.center);
    place(sim, {{c.pos, axisAngle(0, 1, 0, 0.6)}});
    // No plane is stored here. The 2 only shifts the index, so wall 0 is reported as ~2.
    const int n = detectWalls(p, c.margin, 2);
    ASSERT_EQ(n, c.contact ? 1 : 0);
    if (!c.contact) continue;
    const ContactC k = p.contacts(0);
    EXPECT_NEAR(k.gap, 0.05, 2e-6);
    EXPECT_EQ(k.bodyA, 0);
    EXPECT_EQ(k.bodyB, ~2);  // after two planes
    expectNear3(k.normal, c.normal, 1e-6, "normal");
    expectNear3(k.armA, c.armA, 1e-6, "armA");
    expectNear3(k.armB, c.armB, 2e-6, "armB");
    expectNear3(k.wallVelocity, c.wallVelocity, 1e-5, "wallVelocity");
    EXPECT_EQ(k.reverseProbe, 0.f);
    EXPECT_EQ(k.normalImpulse, 0.f);
    EXPECT_EQ(k.restitution, 0.3f);
    EXPECT_EQ(k.friction, 0.4f);
    EXPECT_EQ(p.maxOverlap(), 0.f);
  }
}

TEST(WallContacts, GridWallSamplesItsFieldAndIgnoresItsSign) {
  // With h = sqrt(0.5) the vector (h, 0, h) is unit, so the tilted field is a true distance.
  const double h = std::sqrt(0.5);
  struct Case {
    const char* name;
    double a[3], b;  // field a . x + b
    std::array<float, 3> pos;
    double gap;
    Vec3 normal;
  };
  // The gap is the field at the centre less the radius 1: 0.6 + 0.5 - 1 = 0.1 for the floor, and h
  // * 0.5 + h * 0.6 - 1, about -0.222, for the tilted wall. The flat field has no direction to
  // offer, and the normal is then expected to be +y.
  const std::vector<Case> cases = {
      {"floor", {0, 0, 1}, 0.5, {0.3f, -0.2f, 0.6f}, 0.1, {0, 0, 1}},
      {"tilted", {h, 0, h}, 0.0, {0.5f, 0.1f, 0.6f}, 1.1 * h - 1.0, {h, 0, h}},
      {"flat field: no gradient", {0, 0, 0}, 0.5, {0.2f, 0.3f, -0.4f}, -0.5, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim(1);
    initializeShape(sim, ShapeSphere, 1.f, 0.f, 0.f);
    addGridWall(sim, [&](double x, double y, double z) { return c.a[0] * x + c.a[1] * y + c.a[2] * z + c.b; });
    Particles& p = sim.particles;
    place(sim, {{c.pos}});
    // The same expectations are used for both signs, so a kernel that applied the sign would fail
    // on the second pass.
    for (float sign : {1.f, -1.f}) {
      sim.hostWalls[0].sign = sign;
      // The sign was changed in the host copy only, so it must be uploaded before the wall stage
      // runs.
      uploadWalls(sim);
      ASSERT_EQ(detectWalls(p, 0.2f), 1) << "sign " << sign;
      const ContactC k = p.contacts(0);
      EXPECT_NEAR(k.gap, c.gap, 2e-5);
      expectNear3(k.normal, c.normal, 2e-4, "normal");
      expectNear3(k.armA, {-c.normal[0], -c.normal[1], -c.normal[2]}, 2e-4, "armA");
      Vec3 foot;
      // Walks from the centre back along the normal by radius plus gap. For the floor this is 0.6
      // - 1.1 = -0.5, where the field z + 0.5 is zero.
      for (int d = 0; d < 3; ++d) foot[d] = c.pos[d] - (1.0 + c.gap) * c.normal[d];
      expectNear3(k.armB, foot, 2e-4, "armB");
      EXPECT_EQ(k.bodyB, ~0);
      EXPECT_NEAR(p.maxOverlap(), std::max(0.0, -c.gap), 2e-5);
    }
  }
}

TEST(WallContacts, MaterialFallbackRules) {
  Simulation sim(1);
  initializeShape(sim, ShapeSphere, 1.f, 0.f, 0.f);
  const int wall = addSphereWall(sim, 10.f, {0, 0, 0}, true, 0.4f, 0.6f);
  Particles& p = sim.particles;
  place(sim, {{{8.95f, 0.f, 0.f}}});
  setMaterialIds(p, {2});
  // Runs the detection again on each call, so every check below sees the material settings made
  // just before it.
  const auto material = [&] {
    EXPECT_EQ(detectWalls(p, 0.1f), 1);
    return std::make_pair(p.contacts(0).restitution, p.contacts(0).friction);
  };
  const auto own = std::make_pair(0.4f, 0.6f);

  EXPECT_EQ(material(), own) << "no table, no wall material";
  setWallMaterialId(sim, wall, 3);
  EXPECT_EQ(material(), own) << "no table, wall material 3";

  // Pair (2, 3) sits at 2 * (8 * 2 + 3) = 38 and its mirror at 2 * (8 * 3 + 2) = 52. The mirror is
  // overwritten below, so a lookup with the indices swapped would return 0.9 and 0.95.
  setPairMaterial(p, 2, 3, 0.15f, 0.35f);
  // Entry (particle, wall) at 2 (8 particle + wall): the mirror entry differs.
  p.pairMaterials(2 * (8 * 3 + 2)) = 0.9f;
  p.pairMaterials(2 * (8 * 3 + 2) + 1) = 0.95f;
  EXPECT_EQ(material(), std::make_pair(0.15f, 0.35f)) << "table and wall material";
  // The table has 8 ids per side, so 9 has no row and the wall's own values must be used.
  p.materialId(0) = 9;
  EXPECT_EQ(material(), own) << "particle material past the table";
  // The particle gets a valid id back first, so that the missing wall material is the only reason
  // left for the fallback.
  p.materialId(0) = 2;
  setWallMaterialId(sim, wall, -1);
  EXPECT_EQ(material(), own) << "table, no wall material";
}

TEST(WallContacts, ShelledParticleProbesEveryShellPoint) {
  Simulation sim(2);
  initializeShape(sim, ShapeBox, 0.5f, 0.f, 0.f);
  addSphereWall(sim, 2.f, {0, 0, 0}, false);  // a solid ball
  Particles& p = sim.particles;
  const Pose body{{0.1f, 2.45f, -0.05f}, axisAngle(1, 0.3, -0.5, 0.4), 1.f};
  place(sim, {body, {{0.f, 2.1f, 0.f}}});  // the second slot plays a ghost image
  // Only slot 0 is owned. Had the second body been probed, its contacts would carry bodyA = 1 and
  // match no reference probe.
  p.numParticles = 1;
  const double margin = 0.08;

  const ShapeDesc& s = sim.hostShapes[0];
  std::vector<RefProbe> ref;
  double closest = 1e9, deepest = 0;
  for (int j = 0; j < s.shellCount; ++j) {
    const auto& o = sim.hostShell[s.shellOffset + j];
    const Vec3 arm = rotate(body.q, {o[0], o[1], o[2]});
    const Vec3 x = {body.pos[0] + arm[0], body.pos[1] + arm[1], body.pos[2] + arm[2]};
    // The wall is a ball of radius 2 at the origin seen from outside, so the gap is the probe's
    // distance from the origin less 2.
    const double gap = norm(x) - 2.0;
    closest = std::min(closest, std::abs(gap - margin));
    if (gap < margin) {
      // The wall stage is called with one plane ahead of it, so wall 0 is expected as ~1.
      ref.push_back({~1, arm, gap});
      deepest = std::max(deepest, -gap);
    }
  }
  ASSERT_GT(closest, 1e-4) << "a probe sits on the margin; move the fixture";
  // At least two probes are also what makes the one-row buffer at the end overflow.
  ASSERT_GT(ref.size(), 1u);
  std::printf("%zu shell probes within the margin of the wall\n", ref.size());

  const int n = detectWalls(p, static_cast<float>(margin), 1);
  const std::vector<ContactC> contacts = stored(p.contacts, n);
  matchProbes(contacts, ref);
  for (const ContactC& c : contacts) {
    // The probe is rebuilt from the stored armA. On a ball at the origin the normal is x / |x| and
    // the foot is 2 x / |x|, whichever side of the surface the probe is on.
    const Vec3 x = {body.pos[0] + c.armA[0], body.pos[1] + c.armA[1], body.pos[2] + c.armA[2]};
    const double l = norm(x);
    expectNear3(c.normal, {x[0] / l, x[1] / l, x[2] / l}, 1e-5, "normal");
    expectNear3(c.armB, {2 * x[0] / l, 2 * x[1] / l, 2 * x[2] / l}, 2e-5, "armB: the foot on the wall");
  }
  EXPECT_NEAR(p.maxOverlap(), deepest, 2e-5);

  // A full buffer: every probe counted, the overlap still the deepest.
  ContactView small("contacts", 1);
  EXPECT_EQ(detectWalls(p, static_cast<float>(margin), 1, 1, small), n);
  EXPECT_NEAR(p.maxOverlap(), deepest, 2e-5);
}
