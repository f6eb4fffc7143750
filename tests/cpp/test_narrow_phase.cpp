// Particle-pair contacts and the narrow-phase driver: probe geometry against
// distances computed here in double precision, one-way and two-way probing,
// pair materials, the counting rule at capacity, the shape-id guard, the
// driver's stage order, launches and fences, the overflow protocol, and
// independence of the thread count.
#include "dem/collision/BoundaryContacts.hpp"
#include "dem/collision/NarrowPhase.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/shapes/ShapeDistance.hpp"
#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Materials.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using Vec3 = std::array<double, 3>;
using Quat = std::array<float, 4>;
// Fed into a predicted position below to check that a probe with an undefined gap is kept instead
// of vanishing.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Tests fill this by position, so the member order (position, quaternion, scale, shape id) is part
// of its use. Quaternions are stored x, y, z, w, and the default is the identity. The scale
// multiplies the simulation's global scale rather than replacing it.
struct Pose {
  std::array<float, 3> pos{0, 0, 0};
  Quat q{0, 0, 0, 1};
  float scale = 1.f;
  int shape = 0;
};

// The axis may have any nonzero length, since the sine is divided by it; a zero axis would give
// NaN. Axis (0, 0, 1) with pi/2 gives about (0, 0, 0.707, 0.707).
Quat axisAngle(double ax, double ay, double az, double angle) {
  const double l = std::sqrt(ax * ax + ay * ay + az * az), s = std::sin(angle / 2) / l;
  return {static_cast<float>(ax * s), static_cast<float>(ay * s), static_cast<float>(az * s),
          static_cast<float>(std::cos(angle / 2))};
}

// Rotation matrix of a unit quaternion, applied in double.
Vec3 rotate(const Quat& q, const Vec3& v, bool transpose = false) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  // The transpose of a rotation matrix is its inverse, so transpose = true takes a world vector
  // into the body's frame, while the default takes a body vector into the world.
  Vec3 r{0, 0, 0};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) r[i] += (transpose ? m[k][i] : m[i][k]) * v[k];
  return r;
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
Vec3 vec(const float* f) { return {f[0], f[1], f[2]}; }
Vec3 vec(const std::array<float, 3>& f) { return {f[0], f[1], f[2]}; }

// Exact signed distance to a cube of half size h. Outside, only the positive excesses count: h =
// 0.5 and p = (0.8, 0.9, 0) give excesses 0.3 and 0.4, so 0.5. Inside, the face nearest to p
// decides: p = (0.4, 0, 0) gives -0.1.
double boxSdf(const Vec3& p, double h) {
  double out = 0, inside = -1e300;
  for (int d = 0; d < 3; ++d) {
    const double q = std::abs(p[d]) - h;
    out += std::max(q, 0.0) * std::max(q, 0.0);
    inside = std::max(inside, q);
  }
  return std::sqrt(out) + std::min(inside, 0.0);
}

// Outward unit normal of the box, or nothing near an edge where the choice of
// face is a matter of rounding.
std::optional<Vec3> boxNormal(const Vec3& p, double h) {
  std::array<double, 3> q;
  for (int d = 0; d < 3; ++d) q[d] = std::abs(p[d]) - h;
  std::array<double, 3> sorted = q;
  std::sort(sorted.begin(), sorted.end());
  // The two largest excesses must differ clearly, or float and double could pick different faces.
  // Callers then skip the normal check and still compare the gap.
  if (sorted[2] - sorted[1] < 1e-3) return std::nullopt;
  Vec3 n{0, 0, 0};
  // Outside, the normal runs from the closest surface point to p, so axes within the slab
  // contribute zero. Inside there is no such offset, and the single nearest face gives the normal.
  if (sorted[2] > 0) {
    for (int d = 0; d < 3; ++d) n[d] = std::copysign(std::max(q[d], 0.0), p[d]);
    const double l = norm(n);
    for (double& c : n) c /= l;
  } else {
    const int axis = static_cast<int>(std::max_element(q.begin(), q.end()) - q.begin());
    n[axis] = std::copysign(1.0, p[axis]);
  }
  return n;
}

using gralon::test::expectNear3;

// Owned particles at the given poses; predicted pose = committed pose.
void place(Simulation& sim, const std::vector<Pose>& bodies) {
  // Positions go in as one flat x, y, z list in body order, so the index of a pose in the list is
  // its particle slot in the rest of the test.
  std::vector<float> xyz;
  for (const Pose& b : bodies) xyz.insert(xyz.end(), b.pos.begin(), b.pos.end());
  setPositions(sim, xyz);
  Particles& p = sim.particles;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Detection is handed the predicted poses, so leaving them at old values would test the
    // geometry of an earlier placement.
    for (int d = 0; d < 3; ++d) p.posPred(i, d) = bodies[i].pos[d];
    for (int d = 0; d < 4; ++d) p.quatPred(i, d) = p.quat(i, d) = bodies[i].q[d];
    p.scale(i) = bodies[i].scale;
    p.shapeId(i) = bodies[i].shape;
  }
}

// Writes only the rows; the number of them is passed separately to each detection call, and rows
// past it keep their old content. A failed size assertion leaves this helper but not the test that
// called it.
void setPairs(Particles& p, const std::vector<std::pair<int, int>>& rows) {
  ASSERT_LE(rows.size(), p.pairs.extent(0));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    p.pairs(k, 0) = rows[k].first;
    p.pairs(k, 1) = rows[k].second;
  }
}

// Particle-pair stage alone into `contacts`, counters zeroed first.
int detectPairs(Particles& p, int nPairs, float margin, ContactView contacts) {
  // The kernel is called without the driver here, so the counter and the running maximum have to
  // be cleared by hand; values from an earlier call would otherwise carry over into this one.
  p.contactCount() = 0;
  p.maxOverlap() = 0.f;
  // The buffer is a separate argument so that a test can pass one smaller than the simulation's
  // own. Two-way probing is switched on only when shellDetection equals 1.
  detectContactsKokkos(p.pairs, nPairs, p.posPred, p.quatPred, p.scale, p.shapeId, p.shapes, p.shell, p.globalScale,
                       margin, contacts, p.contactCount, p.maxOverlap, p.sdfGrid, p.materialId, p.pairMaterials,
                       p.shellDetection == 1, p.shapeNodes);
  return p.contactCount();
}
int detectPairs(Particles& p, int nPairs, float margin) { return detectPairs(p, nPairs, margin, p.contacts); }

// The count may exceed the buffer, because contacts are counted even when they no longer fit.
// Clamping to the extent keeps the copy inside the view, and the copy survives later detection
// calls.
std::vector<ContactC> stored(const ContactView& contacts, int count) {
  const int n = std::min<int>(count, static_cast<int>(contacts.extent(0)));
  return std::vector<ContactC>(contacts.data(), contacts.data() + n);
}

// Byte order of whole records: a total order on contacts without NaN.
std::vector<ContactC> sortedRecords(std::vector<ContactC> c) {
  // Padding bytes have no defined value, so with padding two equal contacts could compare as
  // different. Twenty four-byte fields make 80 bytes; a new field has to keep the record free of
  // gaps.
  static_assert(sizeof(ContactC) == 20 * 4, "ContactC is expected to have no padding");
  std::sort(c.begin(), c.end(),
            [](const ContactC& a, const ContactC& b) { return std::memcmp(&a, &b, sizeof(ContactC)) < 0; });
  return c;
}

// Compares bits, not values: +0 and -0 differ here, and two NaNs with the same bits agree. Both
// lists need the same order, hence the sorting beforehand. The size test comes first so that
// memcmp stays within both arrays.
bool sameRecords(const std::vector<ContactC>& a, const std::vector<ContactC>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ContactC)) == 0;
}

// One probe of a body's shell point against the other body, computed here.
struct RefProbe {
  // One expected contact. The normal stays empty where rounding alone would decide the face, and
  // such a probe is checked by gap and arms only.
  bool reverse;
  Vec3 arm;  // prober's arm: armA forward, armB reverse
  double gap;
  std::optional<Vec3> normal;
};

// Probes of every shell point of `shape` on `from` against a box of half size
// h (canonical) on `into`, kept when closer than the margin. closestToMargin
// also takes how near a probe lies to deciding a face tie.
std::vector<RefProbe> shellAgainstBox(const Simulation& sim, const Pose& from, const Pose& into, double h,
                                      float globalScale, double margin, bool reverse, double* closestToMargin) {
  const ShapeDesc& s = sim.hostShapes[from.shape];
  // Both sizes combine the body's own scale with the global one. The prober's factor stretches its
  // shell offsets, the target's turns world lengths into canonical ones and back.
  const double sf = static_cast<double>(from.scale) * globalScale, si = static_cast<double>(into.scale) * globalScale;
  std::vector<RefProbe> out;
  for (int k = 0; k < s.shellCount; ++k) {
    const auto& o = sim.hostShell[s.shellOffset + k];
    const Vec3 arm = rotate(from.q, {sf * o[0], sf * o[1], sf * o[2]});
    const Vec3 w = {from.pos[0] + arm[0], from.pos[1] + arm[1], from.pos[2] + arm[2]};
    // The target is an unscaled cube at the origin, so the point is shifted, turned back and
    // divided by the scale. The distance found there is multiplied by the same scale to be a world
    // length again.
    Vec3 p = rotate(into.q, sub(w, vec(into.pos)), true);
    for (double& c : p) c /= si;
    double gap = boxSdf(p, h) * si;
    *closestToMargin = std::min(*closestToMargin, std::abs(gap - margin));
    // A probe exactly at the margin is dropped, as in the kernel. Its nearness to the margin has
    // been noted before this, so a rejected probe can still reveal a fixture that sits too close
    // to the decision.
    if (gap >= margin) continue;
    std::optional<Vec3> n = boxNormal(p, h);
    if (boxSdf(p, h) <= kFaceTieFraction * h) {
      // Inside or a hair outside, faces within a tie of the nearest: the one
      // the probing box's surface (the mean of its faces through the point)
      // faces most squarely, at the depth below that face's plane.
      Vec3 q, own{0, 0, 0};
      // Adds up the outward normals of the prober's faces that hold this shell point: a face point
      // yields one axis, an edge point two and a corner three, such as (1, 1, -1). The result
      // gives a direction only; its length is divided out later.
      for (int d = 0; d < 3; ++d) {
        q[d] = std::abs(p[d]) - h;
        if (std::abs(std::abs(o[d]) - s.dims[d]) < 1e-6) own[d] = std::copysign(1.0, o[d]);
      }
      // Faces whose excess is at least the tie value compete with the nearest one. The tolerance
      // is a fraction of the half size, so it scales with the box.
      const double top = *std::max_element(q.begin(), q.end()), tie = top - kFaceTieFraction * h;
      // The direction goes from the prober's frame to the world and then into the target's frame,
      // where the target's face normals are the coordinate axes.
      Vec3 toward = rotate(into.q, rotate(from.q, own), true);
      const double L = norm(toward);
      int best = -1, tied = 0;
      double bestDot = 0, nextDot = -1e300;
      for (int d = 0; d < 3; ++d) {
        // How far each other face is from the tie limit counts towards the same closeness figure,
        // converted to world length. The caller can then reject a pose where float and double
        // might disagree on which faces are tied.
        if (q[d] != top) *closestToMargin = std::min(*closestToMargin, std::abs(q[d] - tie) * si);
        if (q[d] < tie) continue;
        ++tied;
        // The outward normal of face d is the axis signed like p[d]. The minus sign makes two
        // surfaces that meet head-on score 1 and surfaces facing the same way score -1, so the
        // largest value wins.
        const double dot = -std::copysign(1.0, p[d]) * toward[d] / L;
        if (best < 0 || dot > bestDot) {
          // The beaten face becomes the runner-up. Without this step the gap between best and
          // second best, which decides whether the normal can be checked, would be measured
          // against an older face.
          nextDot = best < 0 ? nextDot : bestDot;
          best = d;
          bestDot = dot;
        } else {
          nextDot = std::max(nextDot, dot);
        }
      }
      if (tied > 1) {
        // With several tied faces the gap is the depth below the chosen face's plane, which may be
        // slightly deeper than the nearest face's. A single candidate keeps the plain signed
        // distance and normal.
        gap = q[best] * si;
        n = Vec3{0, 0, 0};
        (*n)[best] = std::copysign(1.0, p[best]);
        if (bestDot - nextDot < 1e-3) n.reset();  // facing two faces alike: a matter of rounding
      }
    }
    if (n) {
      *n = rotate(into.q, *n);
      // Contact normals run from body B to body A. In a reverse probe the box hit is A, whose
      // outward normal runs the other way, so it is negated.
      if (reverse)
        for (double& c : *n) c = -c;
    }
    out.push_back({reverse, arm, gap, n});
  }
  return out;
}

// Pairs every contact with its probe (by the prober's arm) and checks gap,
// normal and the other arm.
void matchProbes(const std::vector<ContactC>& contacts, const std::vector<RefProbe>& ref, const Pose& A,
                 const Pose& B) {
  // Equal sizes, together with each contact claiming a probe that is still unused, make the match
  // one to one: nothing is missing and nothing is counted twice. The order of the contacts is
  // free.
  ASSERT_EQ(contacts.size(), ref.size());
  std::vector<bool> used(ref.size(), false);
  for (const ContactC& c : contacts) {
    EXPECT_EQ(c.bodyA, 0);
    EXPECT_EQ(c.bodyB, 1);
    const bool reverse = c.reverseProbe == 1.f;
    // The prober's arm identifies the probe, because it is the rotated shell point itself. The
    // other arm depends on the gap and normal under test, so it would be a poor key.
    const Vec3 arm = vec(reverse ? c.armB : c.armA);
    std::size_t k = 0;
    while (k < ref.size() && (used[k] || ref[k].reverse != reverse || norm(sub(ref[k].arm, arm)) > 1e-4)) ++k;
    ASSERT_LT(k, ref.size()) << "contact without a probe, reverse " << reverse;
    used[k] = true;
    EXPECT_NEAR(c.gap, ref[k].gap, 2e-5);
    EXPECT_NEAR(norm(vec(c.normal)), 1.0, 1e-5);
    if (ref[k].normal) expectNear3(c.normal, *ref[k].normal, 1e-4, "normal");
    // The two contact points lie gap apart along the normal.
    const Vec3 pA = vec(A.pos), pB = vec(B.pos);
    // Both arms start at their own body's centre. With the normal from B to A, a negative gap puts
    // A's contact point behind B's along that normal, which is how an overlap shows.
    for (int d = 0; d < 3; ++d)
      EXPECT_NEAR((pA[d] + c.armA[d]) - (pB[d] + c.armB[d]), c.gap * c.normal[d], 2e-5);
    EXPECT_EQ(c.normalImpulse, 0.f);
  }
}

// Node of the flat encoding.
struct Node {
  // The defaults describe a sphere of radius 1 in the flat encoding; sphereNode relies on this and
  // sets only the radius and the offset.
  int type = 1, a = -1, b = -1;
  std::array<float, 8> params{1, 0, 0, 0, 0, 0, 0, 0};
  std::array<float, 3> t{0, 0, 0};
  Quat q{0, 0, 0, 1};
  float s = 1.f;
};

// Each node yields three integers and sixteen reals (8 + 3 + 4 + 1), so two nodes give 6 and 32.
// The layout is positional: changing the order of these inserts changes what the shape and wall
// builders read.
std::pair<std::vector<int>, std::vector<float>> encode(const std::vector<Node>& nodes) {
  std::pair<std::vector<int>, std::vector<float>> f;
  for (const Node& n : nodes) {
    f.first.insert(f.first.end(), {n.type, n.a, n.b});
    f.second.insert(f.second.end(), n.params.begin(), n.params.end());
    f.second.insert(f.second.end(), n.t.begin(), n.t.end());
    f.second.insert(f.second.end(), n.q.begin(), n.q.end());
    f.second.push_back(n.s);
  }
  return f;
}

Node sphereNode(float r, std::array<float, 3> t = {0, 0, 0}) {
  Node n;
  n.params[0] = r;
  n.t = t;
  return n;
}

// The root is node 0, so the first node in the list must be the top of the tree. With invert set
// the solid lies outside the shape, which turns a sphere into a container. The returned index
// addresses the wall in later calls.
int addWall(Simulation& sim, const std::vector<Node>& nodes, bool invert, float e = 0.f, float mu = 0.f) {
  const auto [ints, reals] = encode(nodes);
  return addAnalyticWall(sim, ints, reals, 0, invert, e, mu);
}

using gralon::test::singleThread;

// The caller's protocol around the driver: grow on overflow and run again.
int runGrowing(const ExecSpace& exec, Particles& p, int nPairs, float margin) {
  // Cleared once and not again before the second run: the driver leaves the maximum alone, and the
  // first run already includes probes that found no room.
  p.maxOverlap() = 0.f;
  int count = runNarrowPhase(exec, p, nPairs, margin);
  if (count > p.contactCapacity) {
    // The headroom is half the count plus 64, so 5 contacts ask for 5 + 2 + 64 = 71 slots. The
    // second run is needed because the contacts that did not fit were counted but not stored.
    ensureContactCapacity(p, 0, count + count / 2 + 64);
    count = runNarrowPhase(exec, p, nPairs, margin);
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Particle pairs
// ---------------------------------------------------------------------------

TEST(NarrowPhase, SpheresWithoutShellsGiveOneCentreProbe) {
  struct Case {
    std::array<float, 3> a, b;
    float scaleA, scaleB, globalScale;
    Quat qB;
  };
  const Quat quarterZ = axisAngle(0, 0, 1, std::numbers::pi / 2);
  const std::vector<Case> cases = {
      {{1.1f, 0.f, 0.f}, {0.f, 0.f, 0.f}, 1.f, 1.f, 1.f, {0, 0, 0, 1}},               // separated, within margin
      {{0.3f, 0.7f, -0.2f}, {-0.1f, 0.2f, 0.1f}, 1.5f, 0.8f, 1.2f, axisAngle(1, 1, 0, 0.7)},  // overlapping
      {{2.f, -1.f, 3.f}, {2.f, -1.f, 3.f}, 1.f, 2.f, 0.5f, quarterZ},                // coincident centres
  };
  Simulation sim(4);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  for (const Case& c : cases) {
    Particles& p = sim.particles;
    p.globalScale = c.globalScale;
    place(sim, {{c.a, {0, 0, 0, 1}, c.scaleA}, {c.b, c.qB, c.scaleB}});
    setPairs(p, {{0, 1}});
    ASSERT_EQ(detectPairs(p, 1, 0.2f), 1);
    const ContactC k = p.contacts(0);

    // For the second case the radii are 0.5 * 1.5 * 1.2 = 0.9 and 0.5 * 0.8 * 1.2 = 0.48. The
    // centres are 0.7071 apart, so the gap is 0.7071 - 1.38 = -0.6729.
    const double rA = 0.5 * c.scaleA * c.globalScale, rB = 0.5 * c.scaleB * c.globalScale;
    const Vec3 delta = sub(vec(c.a), vec(c.b));
    const double d = norm(delta);
    // Coincident centres take the sphere's normal at its centre, +x in B's frame.
    const Vec3 n = d > 0 ? Vec3{delta[0] / d, delta[1] / d, delta[2] / d} : rotate(c.qB, {1, 0, 0});
    const double gap = d - rA - rB;
    std::printf("spheres d=%.4f: gap %.6f (want %.6f)\n", d, k.gap, gap);
    EXPECT_NEAR(k.gap, gap, 1e-5);
    expectNear3(k.normal, n, 1e-5, "normal");
    // The normal points from B to A, so A's contact point lies against it and B's along it, each
    // one radius from its own centre.
    expectNear3(k.armA, {-rA * n[0], -rA * n[1], -rA * n[2]}, 1e-5, "armA");
    expectNear3(k.armB, {rB * n[0], rB * n[1], rB * n[2]}, 1e-5, "armB");
    EXPECT_EQ(k.bodyA, 0);
    EXPECT_EQ(k.bodyB, 1);
    EXPECT_EQ(k.reverseProbe, 0.f);
    EXPECT_EQ(k.normalImpulse, 0.f);
    expectNear3(k.wallVelocity, {0, 0, 0}, 0, "wallVelocity");
    EXPECT_EQ(k.restitution, -1.f);  // no pair table: the global material
    EXPECT_EQ(k.friction, -1.f);
    EXPECT_NEAR(p.maxOverlap(), std::max(0.0, -gap), 1e-5);
  }
}

TEST(NarrowPhase, MarginIsExclusiveAndNaNGapsPassThrough) {
  Simulation sim(2);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  Particles& p = sim.particles;
  // 1.25, 0.5 and 0.25 are exact in binary, so the gap equals the margin to the last bit and the
  // next two checks test the comparison itself, not rounding.
  place(sim, {{{1.25f, 0.f, 0.f}}, {{0.f, 0.f, 0.f}}});  // gap exactly 0.25
  setPairs(p, {{0, 1}});
  EXPECT_EQ(detectPairs(p, 1, 0.25f), 0);
  ASSERT_EQ(detectPairs(p, 1, std::nextafter(0.25f, 1.f)), 1);
  EXPECT_EQ(p.contacts(0).gap, 0.25f);
  EXPECT_EQ(p.maxOverlap(), 0.f);

  p.posPred(0, 1) = kNaN;
  p.contactCount() = 0;
  // A nonzero start shows that a NaN gap neither raises nor replaces the maximum. detectPairs
  // would clear this value, so the kernel is called directly.
  p.maxOverlap() = 0.3f;
  detectContactsKokkos(p.pairs, 1, p.posPred, p.quatPred, p.scale, p.shapeId, p.shapes, p.shell, p.globalScale, 0.1f,
                       p.contacts, p.contactCount, p.maxOverlap, p.sdfGrid, p.materialId, p.pairMaterials, false,
                       p.shapeNodes);
  // Comparisons with NaN are false, so a test of the form gap >= margin does not reject the probe.
  // The contact has to appear with its NaN gap.
  ASSERT_EQ(p.contactCount(), 1);
  EXPECT_TRUE(std::isnan(p.contacts(0).gap));
  EXPECT_EQ(p.maxOverlap(), 0.3f);
}

TEST(NarrowPhase, ShelledBoxesOneWayAndTwoWay) {
  Simulation sim(2);
  initializeShape(sim, ShapeBox, 0.5f, 0.f, 0.f);
  Particles& p = sim.particles;
  // The global scale and B's own scale both differ from 1, so half sizes become 0.45 and 0.495;
  // leaving either factor out changes the gaps.
  p.globalScale = 0.9f;
  const Pose A{{0.3f, 0.93f, 0.1f}, axisAngle(1, 2, 0.5, 0.2), 1.f};
  const Pose B{{0.f, 0.f, 0.f}, axisAngle(0.3, -1, 0.2, 0.35), 1.1f};
  place(sim, {A, B});
  setPairs(p, {{0, 1}});
  const float margin = 0.05f;

  double closest = 1e9;
  const auto forward = shellAgainstBox(sim, A, B, 0.5, p.globalScale, margin, false, &closest);
  const auto reverse = shellAgainstBox(sim, B, A, 0.5, p.globalScale, margin, true, &closest);
  // The reference works in double and the kernel in float. If a probe lay nearly on the margin or
  // on a face tie, the two could rightly disagree, so this guards the fixture before any result is
  // compared.
  ASSERT_GT(closest, 1e-4) << "a probe sits on the margin or on a face tie; move the fixture";
  ASSERT_GE(forward.size(), 3u);
  ASSERT_GE(reverse.size(), 3u);
  std::printf("boxes: %zu forward and %zu reverse probes within the margin\n", forward.size(), reverse.size());

  // One way: only the first body's shell probes.
  p.shellDetection = 0;
  const int oneWay = detectPairs(p, 1, margin);
  EXPECT_EQ(oneWay, static_cast<int>(forward.size()));
  matchProbes(stored(p.contacts, oneWay), forward, A, B);

  // Two ways: the reverse contacts keep the body order and the normal from B to A.
  p.shellDetection = 1;
  const int twoWay = detectPairs(p, 1, margin);
  // Switching on the second direction only adds probes; the forward ones stay as they were, so the
  // two counts simply add up.
  EXPECT_EQ(twoWay, static_cast<int>(forward.size() + reverse.size()));
  std::vector<RefProbe> both = forward;
  both.insert(both.end(), reverse.begin(), reverse.end());
  matchProbes(stored(p.contacts, twoWay), both, A, B);

  double deepest = 0;
  for (const RefProbe& r : both) deepest = std::max(deepest, -r.gap);
  EXPECT_NEAR(p.maxOverlap(), deepest, 2e-5);
}

TEST(NarrowPhase, SphereAgainstShelledBodyInEitherOrderAndMode) {
  Simulation sim(2);
  initializeShape(sim, ShapeBox, 0.5f, 0.f, 0.f);
  const int sphere = addShape(sim, ShapeSphere, 0.4f, 0.f, 0.f);
  Particles& p = sim.particles;
  const Pose box{{1.f, 2.f, 3.f}, axisAngle(0, 1, 0, 0.5), 1.f, 0};
  const Pose ball{{1.1f, 2.93f, 2.95f}, axisAngle(1, 0, 0, 1.0), 1.f, sphere};  // 0.03 above the top face
  const float margin = 0.1f;

  // Box first, two-way: exactly one contact, the sphere's centre probe of radius 0.4.
  place(sim, {box, ball});
  setPairs(p, {{0, 1}});
  p.shellDetection = 1;
  // The sphere has no shell and probes with its centre, and this replaces the box's shell probes
  // even in two-way mode. A larger count would mean that both kinds ran.
  ASSERT_EQ(detectPairs(p, 1, margin), 1);
  ContactC c = p.contacts(0);
  EXPECT_EQ(c.reverseProbe, 1.f);
  EXPECT_EQ(c.bodyA, 0);
  EXPECT_EQ(c.bodyB, 1);
  EXPECT_NEAR(c.gap, 0.03f, 1e-5);
  // The ball is body B here, so the normal from B to A points down. The contact point on the box
  // is (1.1, 2.5, 2.95), which less the box centre (1, 2, 3) gives armA = (0.1, 0.5, -0.05).
  expectNear3(c.normal, {0, -1, 0}, 1e-5, "normal from the sphere towards the box");
  expectNear3(c.armB, {0, -0.4, 0}, 1e-5, "armB");
  expectNear3(c.armA, {0.1, 0.5, -0.05}, 1e-5, "armA");

  // Box first, one-way: the box's shell points probe the sphere.
  p.shellDetection = 0;
  const ShapeDesc& s = sim.hostShapes[0];
  int near = 0;
  // Counts the box's shell points that lie nearer to the ball than the margin, using distance to
  // its centre less the radius 0.4. The comparison yields 0 or 1, which is added up.
  for (int k = 0; k < s.shellCount; ++k) {
    const auto& o = sim.hostShell[s.shellOffset + k];
    const Vec3 arm = rotate(box.q, {o[0], o[1], o[2]});
    const Vec3 w = {box.pos[0] + arm[0], box.pos[1] + arm[1], box.pos[2] + arm[2]};
    near += norm(sub(w, vec(ball.pos))) - 0.4 < margin;
  }
  ASSERT_GT(near, 1);
  const int n = detectPairs(p, 1, margin);
  EXPECT_EQ(n, near);
  for (const ContactC& k : stored(p.contacts, n)) EXPECT_EQ(k.reverseProbe, 0.f);

  // Sphere first, two-way: a shell-less first body probes forward only.
  place(sim, {ball, box});
  p.shellDetection = 1;
  ASSERT_EQ(detectPairs(p, 1, margin), 1);
  c = p.contacts(0);
  EXPECT_EQ(c.reverseProbe, 0.f);
  EXPECT_NEAR(c.gap, 0.03f, 1e-5);
  expectNear3(c.normal, {0, 1, 0}, 1e-5, "normal from the box towards the sphere");
  expectNear3(c.armA, {0, -0.4, 0}, 1e-5, "armA");
}

TEST(NarrowPhase, ShelllessNonSphereProbesItsCentreAndComposedTargetsReadTheirTree) {
  Simulation sim(2);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  // A box without shell points probes only its centre, with radius 0.
  ShapeDesc bare{};
  bare.type = ShapeBox;
  bare.dims[0] = bare.dims[1] = bare.dims[2] = 0.4f;
  appendShape(sim, {}, bare, F3{1.f, 1.f, 1.f}, 0.7f);
  uploadShapes(sim);
  // Two composed shapes; the second's root sits after the first's nodes.
  Node leaf;
  // Type 3 takes its first three parameters as half extents; the reference distance further down
  // uses the same 0.3, 0.2 and 0.4.
  leaf.type = 3;
  leaf.params = {0.3f, 0.2f, 0.4f, 0, 0, 0, 0, 0};
  leaf.t = {0.1f, 0.f, 0.f};
  const std::vector<float> shellPoint = {0.f, 0.2f, 0.f};
  // The large sphere is there only to occupy the first nodes. If the second shape were read from
  // the start of the node table, the last gap would be about -5.7 instead of about 0.073.
  const auto first = encode({sphereNode(5.f)});
  addSceneShape(sim, first.first, first.second, 0, shellPoint, F3{1, 1, 1}, 5.f);
  const auto second = encode({leaf});
  const int composed = addSceneShape(sim, second.first, second.second, 0, shellPoint, F3{1, 1, 1}, 0.6f);
  Particles& p = sim.particles;
  const float margin = 0.2f;

  place(sim, {{{0.f, 0.f, 0.f}, axisAngle(1, 1, 1, 0.4), 1.f, 1}, {{0.55f, 0.1f, -0.05f}, {0, 0, 0, 1}, 1.f, 0}});
  setPairs(p, {{0, 1}});
  ASSERT_EQ(detectPairs(p, 1, margin), 1);
  // The target sphere has radius 0.5 and the centre probe has none, so the gap is 0.5612 - 0.5 =
  // 0.0612.
  EXPECT_NEAR(p.contacts(0).gap, norm({0.55, 0.1, -0.05}) - 0.5, 1e-5);
  expectNear3(p.contacts(0).armA, {0, 0, 0}, 1e-6, "armA of a radius-0 probe");

  // A sphere's centre against the composed box leaf translated by (0.1, 0, 0).
  const Pose target{{-1.f, 0.5f, 0.f}, axisAngle(0, 0, 1, 0.3), 1.25f, composed};
  const Pose probe{{-0.2f, 0.7f, 0.1f}, {0, 0, 0, 1}, 0.5f, 0};
  place(sim, {probe, target});
  Vec3 local = rotate(target.q, sub(vec(probe.pos), vec(target.pos)), true);
  // The division by the scale has to come before the leaf's shift, because 0.1 is in canonical
  // units: at scale 1.25 it is 0.125 in the world.
  for (double& c : local) c /= target.scale;
  local[0] -= 0.1;
  const double want = [&] {
    double out = 0, inside = -1e300;
    const double h[3] = {0.3, 0.2, 0.4};
    for (int d = 0; d < 3; ++d) {
      const double q = std::abs(local[d]) - h[d];
      out += std::max(q, 0.0) * std::max(q, 0.0);
      inside = std::max(inside, q);
    }
    // The box distance goes back to world length and then loses the probe's radius, 0.5 * 0.5 =
    // 0.25. Here that is 0.2587 * 1.25 - 0.25, about 0.073.
    return (std::sqrt(out) + std::min(inside, 0.0)) * target.scale - 0.25;
  }();
  ASSERT_LT(want, margin);
  ASSERT_EQ(detectPairs(p, 1, margin), 1);
  EXPECT_NEAR(p.contacts(0).gap, want, 1e-5);
}

TEST(NarrowPhase, PairMaterialsComeFromTheTableWhenItExists) {
  Simulation sim(4);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  Particles& p = sim.particles;
  place(sim, {{{0.f, 0.f, 0.f}}, {{0.95f, 0.f, 0.f}}, {{0.f, 0.95f, 0.f}}, {{0.95f, 0.95f, 0.f}}});
  setMaterialIds(p, {2, 5, 0, 0});
  setPairs(p, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
  // Results are keyed by body pair, so the checks below do not rely on the order in which contacts
  // were stored.
  const auto materials = [&] {
    const int n = detectPairs(p, 4, 0.1f);
    std::map<std::pair<int, int>, std::pair<float, float>> m;
    for (const ContactC& c : stored(p.contacts, n)) m[{c.bodyA, c.bodyB}] = {c.restitution, c.friction};
    return m;
  };

  for (const auto& [pair, em] : materials()) EXPECT_EQ(em, std::make_pair(-1.f, -1.f)) << pair.first << pair.second;

  // These have to be set before the first pair entry: that call creates the table and fills the
  // untouched entries from the current global values.
  p.restitutionNormal = 0.11f;
  p.friction = 0.22f;
  setPairMaterial(p, 2, 5, 0.3f, 0.7f);
  // Entry (a, b) at 2 (8a + b): make the table asymmetric to see the order.
  p.pairMaterials(2 * (8 * 5 + 2)) = 0.9f;
  p.pairMaterials(2 * (8 * 5 + 2) + 1) = 0.8f;
  p.materialId(3) = 9;  // past the table: no entry, the global material
  const auto m = materials();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at({0, 1}), std::make_pair(0.3f, 0.7f));
  EXPECT_EQ(m.at({0, 2}), std::make_pair(0.11f, 0.22f));  // seeded from the global settings
  EXPECT_EQ(m.at({1, 3}), std::make_pair(-1.f, -1.f));
  EXPECT_EQ(m.at({2, 3}), std::make_pair(-1.f, -1.f));
}

TEST(NarrowPhase, CounterCountsPastCapacityAndOverlapIncludesDroppedProbes) {
  const int pairs = 7;
  Simulation sim(2 * pairs);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  Particles& p = sim.particles;
  std::vector<Pose> bodies;
  std::vector<std::pair<int, int>> rows;
  std::vector<float> gaps;
  for (int k = 0; k < pairs; ++k) {
    // Pairs sit 10 apart so that only partners meet, and their overlaps grow from 0.01 to 0.07,
    // which gives each pair a gap of its own.
    const float overlap = 0.01f * static_cast<float>(k + 1);
    bodies.push_back({{10.f * k + 1.f - overlap, 0.f, 0.f}});
    bodies.push_back({{10.f * k, 0.f, 0.f}});
    rows.push_back({2 * k, 2 * k + 1});
    gaps.push_back(-overlap);
  }
  place(sim, bodies);
  setPairs(p, rows);

  for (int capacity : {0, 3}) {
    ContactView small("contacts", capacity);
    EXPECT_EQ(detectPairs(p, pairs, 0.1f, small), pairs) << "capacity " << capacity;
    // The deepest pair has the last row, and with no room at all every probe is dropped; the
    // maximum still has to report 0.07.
    EXPECT_NEAR(p.maxOverlap(), 0.07f, 1e-5) << "capacity " << capacity;
    std::set<int> seen;
    for (int r = 0; r < capacity; ++r) {
      const ContactC& c = small(r);
      ASSERT_EQ(c.bodyB, c.bodyA + 1);
      EXPECT_TRUE(seen.insert(c.bodyA).second);
      // Which pairs win the few slots is left open. A stored record must be whole, though: bodyA =
      // 4 belongs to pair 2, so its gap must be -0.03.
      EXPECT_NEAR(c.gap, gaps[c.bodyA / 2], 1e-5);
    }
  }
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

namespace {

struct ToolEvent {
  bool kernel;
  std::string name;
};
// Kokkos tool callbacks are plain function pointers and cannot capture the recorder, so they reach
// its list through this pointer. For that reason only one recorder may be alive at a time.
std::vector<ToolEvent>* gEvents = nullptr;

// Records every parallel_for and fence while alive.
class ToolRecorder {
 public:
  // The callbacks in place are saved before any is replaced, and the pointer is set before the new
  // ones are installed, since they use it without a check.
  ToolRecorder() : saved_(Kokkos::Tools::Experimental::get_callbacks()) {
    gEvents = &events;
    Kokkos::Tools::Experimental::set_begin_parallel_for_callback(
        [](const char* name, uint32_t, uint64_t*) { gEvents->push_back({true, name}); });
    Kokkos::Tools::Experimental::set_begin_fence_callback(
        [](const char* name, uint32_t, uint64_t*) { gEvents->push_back({false, name}); });
  }
  ~ToolRecorder() {
    // The old callbacks return first; clearing the pointer earlier would leave a recording
    // callback that writes through null.
    Kokkos::Tools::Experimental::set_callbacks(saved_);
    gEvents = nullptr;
  }
  std::vector<ToolEvent> events;

  // Labels of the narrow-phase kernels in launch order; each must be fenced
  // under its own label before the next one starts.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    bool open = false;
    for (const ToolEvent& e : events) {
      // Finding the prefix at position 0 keeps only narrow-phase events; other kernels and fences
      // in between are ignored.
      if (e.name.rfind("gralon::dem::np::", 0) != 0) continue;
      if (e.kernel) {
        EXPECT_FALSE(open) << e.name << " started before the previous stage was fenced";
        out.push_back(e.name);
        open = true;
      } else if (open && e.name == out.back()) {
        // Only a fence carrying the label of the running stage closes it. A fence under another
        // narrow-phase name leaves it open, and the next launch or the end then reports it.
        open = false;
      }
    }
    EXPECT_FALSE(open) << "last stage not fenced";
    return out;
  }

 private:
  Kokkos::Tools::Experimental::EventSet saved_;
};

// Two touching spheres above a floor plane, inside a spherical container.
void touchingSpheres(Simulation& sim, bool withWall) {
  // Centres at height 0.52 leave 0.02 to the floor, and 0.97 between them gives an overlap of
  // 0.03. Each far side is 0.485 + 0.5 = 0.985 from the container's centre, so 1.05 - 0.985 =
  // 0.065 remains. All three lie within a margin of 0.1.
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  addPlane(sim, {0.f, 0.f, 0.f}, {0.f, 1.f, 0.f});
  if (withWall) addWall(sim, {sphereNode(1.05f, {0.485f, 0.52f, 0.f})}, true);
  place(sim, {{{0.f, 0.52f, 0.f}}, {{0.97f, 0.52f, 0.f}}});
  setPairs(sim.particles, {{0, 1}});
}

}  // namespace

TEST(NarrowPhaseDriver, RunsPairsPlanesThenWallsEachFenced) {
  Simulation sim(2);
  touchingSpheres(sim, true);
  Particles& p = sim.particles;
  // Stale values on purpose: the driver has to restart the contact counter itself, while the
  // maximum overlap is left for its caller to clear.
  p.contactCount() = 999;
  p.maxOverlap() = 7.f;
  ToolRecorder rec;
  const int count = runNarrowPhase(ExecSpace(), p, 1, 0.1f);
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"gralon::dem::np::contacts", "gralon::dem::np::boundary",
                                                    "gralon::dem::np::wallsdf"}));
  // Pair contact (gap -0.03), two floor contacts (gap 0.02), two container
  // contacts (the spheres' far sides 0.065 inside the container's surface).
  ASSERT_EQ(count, 5);
  EXPECT_EQ(p.contactCount(), 5);
  EXPECT_EQ(p.maxOverlap(), 7.f);  // not reset by the driver
  // Every stage is fenced before the next, so the stages fill the buffer in order.
  const std::vector<ContactC> c = stored(p.contacts, count);
  EXPECT_EQ(c[0].bodyB, 1);
  EXPECT_NEAR(c[0].gap, -0.03f, 1e-5);
  // Boundaries are stored as the complement of their index, with planes numbered before walls: ~0
  // is the only plane and ~1 the container.
  for (int k : {1, 2}) EXPECT_EQ(c[k].bodyB, ~0);
  for (int k : {3, 4}) EXPECT_EQ(c[k].bodyB, ~1);
}

TEST(NarrowPhaseDriver, PlaneStageAlwaysRunsWallStageOnlyWithWalls) {
  {
    Simulation sim(2);
    touchingSpheres(sim, false);
    ToolRecorder rec;
    EXPECT_EQ(runNarrowPhase(ExecSpace(), sim.particles, 1, 0.1f), 3);
    EXPECT_EQ(rec.stages(), (std::vector<std::string>{"gralon::dem::np::contacts", "gralon::dem::np::boundary"}));
  }
  {
    Simulation sim(2);
    initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
    place(sim, {{{0.f, 0.f, 0.f}}, {{0.9f, 0.f, 0.f}}});
    ToolRecorder rec;
    // No pair rows, planes or walls exist, yet the first two kernels are still launched and
    // fenced; only the wall stage depends on there being something to test.
    EXPECT_EQ(runNarrowPhase(ExecSpace(), sim.particles, 0, 0.1f), 0);
    EXPECT_EQ(rec.stages(), (std::vector<std::string>{"gralon::dem::np::contacts", "gralon::dem::np::boundary"}));
  }
}

TEST(NarrowPhaseDriver, ZeroPairRowsStillGiveBoundaryContacts) {
  Simulation sim(2);
  touchingSpheres(sim, true);
  Particles& p = sim.particles;
  const int count = runNarrowPhase(ExecSpace(), p, 0, 0.1f);
  ASSERT_EQ(count, 4);
  for (const ContactC& c : stored(p.contacts, count)) EXPECT_LT(c.bodyB, 0);
}

TEST(NarrowPhaseDriver, OverflowIsCountedThenTheGrownBufferHoldsEverything) {
  Simulation sim(2);
  touchingSpheres(sim, true);
  Particles& p = sim.particles;
  p.maxOverlap() = 0.f;
  // Sorted copies are needed because threads may store the contacts of a stage in a different
  // order on each run.
  const std::vector<ContactC> reference = sortedRecords(stored(p.contacts, runNarrowPhase(ExecSpace(), p, 1, 0.1f)));
  const float deepest = p.maxOverlap();

  p.contacts = View<ContactC*>("contacts", 2);
  // The capacity is kept beside the view and has to change with it, since callers compare the
  // returned count with this number to detect an overflow.
  p.contactCapacity = 2;
  p.maxOverlap() = 0.f;
  const int first = runNarrowPhase(ExecSpace(), p, 1, 0.1f);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(p.maxOverlap(), deepest);
  ensureContactCapacity(p, 0, first + first / 2 + 64);
  EXPECT_EQ(p.contactCapacity, 5 + 2 + 64);
  EXPECT_EQ(runNarrowPhase(ExecSpace(), p, 1, 0.1f), 5);
  EXPECT_EQ(p.maxOverlap(), deepest);
  EXPECT_TRUE(sameRecords(sortedRecords(stored(p.contacts, 5)), reference));
}

// A ring's walls and caps both hold its rims (128 of its 768 shell points
// repeat an earlier one; a box's faces share edges and corners). A ring tilted
// onto another's cap touches it with rim points only: each makes one contact,
// not two with the same arm.
TEST(NarrowPhaseDriver, ARepeatedShellPointProbesOnce) {
  Simulation sim(2);
  initializeShape(sim, ShapeHollowCylinder, 0.006f, 0.008f, 0.002f);
  Particles& p = sim.particles;
  int twins = 0;
  // The table holds 1 for a shell point that repeats an earlier one and 0 otherwise, so the sum is
  // the number of repeats.
  for (std::size_t k = 0; k < p.shellTwin.extent(0); ++k) twins += p.shellTwin(k);
  EXPECT_EQ(p.shapes(0).shellCount, 768);
  EXPECT_EQ(twins, 128);

  // Tilted 20 degrees, its lowest rim point 0.05 mm into the top cap of the
  // upright ring below, 5 mm off its axis.
  const Quat q = axisAngle(1, 0.3, 0, 20 * std::numbers::pi / 180);
  // Searches the rotated shell for its lowest point; the huge starting height makes the first
  // point replace it.
  Vec3 low{0, 1e9, 0};
  for (int k = 0; k < p.shapes(0).shellCount; ++k) {
    const Vec3 r = rotate(q, {p.shell(k, 0), p.shell(k, 1), p.shell(k, 2)});
    if (r[1] < low[1]) low = r;
  }
  // Subtracting the lowest point's offset puts that point at (0.005, 0.00395, 0), just below the
  // cap at y = 0.004.
  const Pose A{{static_cast<float>(0.005 - low[0]), static_cast<float>(0.004 - 5e-5 - low[1]),
                static_cast<float>(-low[2])},
               q};
  place(sim, {A, Pose{}});
  setPairs(p, {{0, 1}});
  const int count = runGrowing(ExecSpace(), p, 1, 0.f);
  // With a single contact the check for repeated arms would pass without testing anything.
  ASSERT_GE(count, 2);
  std::set<std::array<long, 3>> arms;
  for (const ContactC& c : stored(p.contacts, count)) {
    ASSERT_EQ(c.bodyB, 1);
    // Arms are rounded to steps of 1e-7, so 0.005 becomes 50000. As integers they can serve as set
    // keys, and a repeated point fails the insertion.
    EXPECT_TRUE(arms.insert({std::lround(c.armA[0] * 1e7f), std::lround(c.armA[1] * 1e7f), std::lround(c.armA[2] * 1e7f)})
                    .second)
        << "two contacts of one shell point";
  }
}

TEST(NarrowPhaseDriver, ShapeIdsOutsideTheRegistryMakeNoContactsAndAreReported) {
  Simulation sim(4);
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  addPlane(sim, {0.f, 0.f, 0.f}, {0.f, 1.f, 0.f});
  addWall(sim, {sphereNode(3.f, {1.f, 0.f, 0.f})}, true);
  Particles& p = sim.particles;
  // Four spheres on the floor in a row, the outer two touching the container.
  place(sim, {{{-1.55f, 0.5f, 0.f}}, {{-0.6f, 0.5f, 0.f}}, {{2.6f, 0.5f, 0.f}}, {{3.55f, 0.5f, 0.f}}});
  setPairs(p, {{0, 1}, {2, 3}, {1, 2}});
  EXPECT_NO_THROW(checkShapeIds(sim, "step"));
  p.maxOverlap() = 0.f;
  const int all = runNarrowPhase(ExecSpace(), p, 3, 0.1f);

  // One id past the end and one below zero cover both sides of the range check. Each pair row
  // includes one of these particles, so no pair contact can remain.
  p.shapeId(1) = 7;
  p.shapeId(2) = -1;
  const int guarded = runNarrowPhase(ExecSpace(), p, 3, 0.1f);
  // Particles 1 and 2 drop out of their pairs, the floor and the wall.
  EXPECT_EQ(all, 2 + 4 + 2);
  EXPECT_EQ(guarded, 0 + 2 + 2);
  for (const ContactC& c : stored(p.contacts, guarded)) {
    EXPECT_TRUE(c.bodyA == 0 || c.bodyA == 3) << c.bodyA;
    EXPECT_LT(c.bodyB, 0);
  }
  for (const char* caller : {"step", "compute_overlaps"}) {
    try {
      checkShapeIds(sim, caller);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(caller) + ": particle shape id out of range");
    }
  }

  // A registry reset leaves ids behind that the kernels' table still holds.
  p.shapeId(1) = p.shapeId(2) = 0;
  addShape(sim, ShapeSphere, 0.3f, 0.f, 0.f);
  // This id is 2, the last of three shapes. After the reset below only one shape is registered, so
  // particle 3's id is out of range although it was valid a moment before.
  p.shapeId(3) = addShape(sim, ShapeSphere, 0.2f, 0.f, 0.f);
  EXPECT_NO_THROW(checkShapeIds(sim, "step"));
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  EXPECT_THROW(checkShapeIds(sim, "step"), std::runtime_error);
}

TEST(NarrowPhaseDriver, ContactSetDoesNotDependOnTheThreadCount) {
  // With a single thread both runs would be the same, and the comparison would show nothing.
  if (ExecSpace().concurrency() < 2) GTEST_SKIP() << "one thread only";
  const int n = 48;
  Simulation sim(n);
  initializeShape(sim, ShapeBox, 0.35f, 0.f, 0.f);
  addShape(sim, ShapeSphere, 0.35f, 0.f, 0.f);
  addShape(sim, ShapeHollowCylinder, 0.4f, 0.5f, 0.1f);
  addPlane(sim, {0.f, 0.f, 0.f}, {0.f, 1.f, 0.f});
  addPlane(sim, {0.f, 0.f, 0.f}, {1.f, 0.f, 0.f});
  const int container = addWall(sim, {sphereNode(2.6f, {1.5f, 1.5f, 1.5f})}, true, 0.3f, 0.4f);
  setWallVelocity(sim, container, {0.f, 0.1f, 0.f}, {0.f, 0.f, 2.f}, {1.5f, 1.5f, 1.5f});
  setWallMaterialId(sim, container, 3);
  std::vector<float> ceiling(8 * 8 * 8);
  // Each of the eight layers holds 64 equal values that fall by 0.5 per layer: 3 at the bottom, 0
  // at layer 6. With a spacing of 0.5 this makes a flat ceiling at z = 3, positive below it.
  for (int z = 0; z < 8; ++z)
    for (int k = 0; k < 64; ++k) ceiling[64 * z + k] = 3.f - 0.5f * static_cast<float>(z);
  addSdfWall(sim, ceiling, 8, 8, 8, {0.f, 0.f, 0.f}, {0.5f, 0.5f, 0.5f}, 0.2f, 0.5f);

  // The fixed seed gives both runs and repeated test runs the same scene, so a difference cannot
  // come from the input.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::vector<Pose> bodies;
  std::vector<int> materials;
  for (int i = 0; i < n; ++i) {
    Pose b;
    for (float& c : b.pos) c = 0.2f + 2.8f * u(gen);
    b.q = axisAngle(u(gen) - 0.5, u(gen) - 0.5, u(gen) - 0.5, 3.0 * u(gen));
    b.scale = 0.8f + 0.4f * u(gen);
    // Shapes cycle through box, sphere and ring, and material ids through 0 to 7, so that shell
    // probes, centre probes and table lookups all take part.
    b.shape = i % 3;
    bodies.push_back(b);
    materials.push_back(i % 8);
  }
  place(sim, bodies);
  Particles& p = sim.particles;
  setMaterialIds(p, materials);
  setPairMaterial(p, 1, 3, 0.5f, 0.6f);
  std::vector<std::pair<int, int>> rows;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (norm(sub(vec(bodies[i].pos), vec(bodies[j].pos))) < 1.4) rows.push_back({i, j});
  setPairs(p, rows);
  p.shellDetection = 1;

  const int nPairs = static_cast<int>(rows.size());
  const int one = runGrowing(singleThread(), p, nPairs, 0.1f);
  // The copy is taken before the second run, which reuses and overwrites the simulation's buffer.
  const std::vector<ContactC> single = sortedRecords(stored(p.contacts, one));
  const float overlapOne = p.maxOverlap();
  const int all = runGrowing(ExecSpace(), p, nPairs, 0.1f);
  std::printf("%d pair rows, %d contacts on 1 and on %d threads\n", nPairs, one, ExecSpace().concurrency());
  ASSERT_EQ(all, one);
  ASSERT_GT(one, 500);
  // Exact equality is fair here, because a maximum does not depend on the order in which threads
  // combine their values, unlike a sum of floats.
  EXPECT_EQ(p.maxOverlap(), overlapOne);
  const std::vector<ContactC> many = sortedRecords(stored(p.contacts, all));
  EXPECT_TRUE(sameRecords(single, many));
  int kinds[3] = {0, 0, 0};
  // Two planes take ~0 and ~1, that is -1 and -2, so anything lower is a wall; the container, for
  // example, is ~2 = -3. The checks below make sure that no stage passed by producing nothing.
  for (const ContactC& c : many) ++kinds[c.bodyB >= 0 ? 0 : (c.bodyB >= ~1 ? 1 : 2)];
  EXPECT_GT(kinds[0], 0);
  EXPECT_GT(kinds[1], 0);
  EXPECT_GT(kinds[2], 0);
}
