// Contact manifolds: key order, independence from contact storage order
// (against a sequential double-precision reduction written out from the
// rules), the two orientations of a pair, the boundary manifold of a particle,
// non-penetrating contacts, the contact-to-manifold map and the empty case.
#include "dem/collision/Manifolds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

using D3 = std::array<double, 3>;

ContactC makeContact(int a, int b, D3 normal, D3 armA, D3 armB, float gap, D3 wallVel = {0, 0, 0},
                     float restitution = -1.f, float friction = -1.f) {
  ContactC c;
  c.bodyA = a;
  c.bodyB = b;
  for (int d = 0; d < 3; ++d) {
    c.normal[d] = static_cast<float>(normal[d]);
    c.armA[d] = static_cast<float>(armA[d]);
    c.armB[d] = static_cast<float>(armB[d]);
    c.wallVelocity[d] = static_cast<float>(wallVel[d]);
  }
  c.gap = gap;
  c.restitution = restitution;
  c.friction = friction;
  return c;
}

struct Reduced {
  std::vector<ManifoldC> manifolds;
  std::vector<int> slot;
  int splitCount = -7;
};

Reduced reduce(const std::vector<ContactC>& contacts, int split = -1) {
  const int n = static_cast<int>(contacts.size());
  View<ContactC*> cv("contacts", n);
  for (int i = 0; i < n; ++i) cv(i) = contacts[i];
  View<ManifoldC*> mv("manifolds", n);
  Vi slot("contactSlot", n);
  View<int> count("manifoldCount");
  count() = -1;
  Reduced r;
  reduceContactsToManifoldsKokkos(cv, n, mv, count, slot, split, split >= 0 ? &r.splitCount : nullptr);
  for (int m = 0; m < count(); ++m) r.manifolds.push_back(mv(m));
  r.slot.assign(slot.data(), slot.data() + n);
  return r;
}

void expectVec(const float* got, D3 want, double tol = 1e-5) {
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(got[d], want[d], tol) << "component " << d;
}

// Independent reference: pairs keyed by (lower, higher) with -1 for any
// boundary, sums in double, following the mid-surface and orientation rules.
struct RefManifold {
  int count = 0;
  D3 normal{}, angA{}, angB{}, armA{}, armB{}, wallVel{};
  double restitution = 0, friction = 0;
};

D3 cross(D3 u, D3 v) { return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]}; }

std::map<std::pair<long, long>, RefManifold> referenceReduce(const std::vector<ContactC>& contacts) {
  std::map<std::pair<long, long>, RefManifold> out;
  for (const ContactC& c : contacts) {
    // Boundary pairs sort after every particle partner of the same lower body.
    const bool boundary = c.bodyB < 0;
    const long lower = boundary ? c.bodyA : std::min(c.bodyA, c.bodyB);
    const long higher = boundary ? (1L << 40) : std::max(c.bodyA, c.bodyB);
    RefManifold& m = out[{lower, higher}];
    if (c.gap > 0) continue;
    D3 n, armOnA, armOnB;
    for (int d = 0; d < 3; ++d) {
      n[d] = c.normal[d];
      armOnA[d] = c.armA[d] - 0.5 * c.gap * c.normal[d];
      armOnB[d] = c.armB[d] + 0.5 * c.gap * c.normal[d];
    }
    const bool contactAIsLower = boundary || c.bodyA < c.bodyB;
    D3 nM, rA, rB;
    for (int d = 0; d < 3; ++d) {
      nM[d] = contactAIsLower ? -n[d] : n[d];
      rA[d] = contactAIsLower ? armOnA[d] : armOnB[d];
      rB[d] = contactAIsLower ? armOnB[d] : armOnA[d];
    }
    const D3 negN{-nM[0], -nM[1], -nM[2]};
    const D3 aa = cross(rA, nM), bb = cross(rB, negN);
    ++m.count;
    for (int d = 0; d < 3; ++d) {
      m.normal[d] += nM[d];
      m.angA[d] += aa[d];
      m.angB[d] += bb[d];
      m.armA[d] += rA[d];
      m.armB[d] += rB[d];
      m.wallVel[d] += c.wallVelocity[d];
    }
    m.restitution += c.restitution;
    m.friction += c.friction;
  }
  return out;
}

}  // namespace

TEST(Manifolds, KeyOrderOfThreeSlots) {
  const D3 z{0, 0, 1}, o{0, 0, 0};
  // (2, 1), (0, 2), (0, plane 0), (0, 1)
  const std::vector<ContactC> contacts = {makeContact(2, 1, z, o, o, -0.1f), makeContact(0, 2, z, o, o, -0.1f),
                                          makeContact(0, ~0, z, o, o, -0.1f), makeContact(0, 1, z, o, o, -0.1f)};
  const Reduced r = reduce(contacts, 1);
  ASSERT_EQ(r.manifolds.size(), 4u);
  const int want[4][2] = {{0, 1}, {0, 2}, {0, -1}, {1, 2}};
  for (int m = 0; m < 4; ++m) {
    EXPECT_EQ(r.manifolds[m].bodyA, want[m][0]) << m;
    EXPECT_EQ(r.manifolds[m].bodyB, want[m][1]) << m;
    EXPECT_EQ(r.manifolds[m].count, 1) << m;
  }
  EXPECT_EQ(r.slot, (std::vector<int>{3, 1, 2, 0}));
  EXPECT_EQ(r.splitCount, 3);  // manifolds whose body A is below slot 1
}

TEST(Manifolds, KeysOrderUnsignedWithBoundaryLastPerBody) {
  EXPECT_EQ(pairKey(7, 3), (std::uint64_t(3) << 32) | 7u);
  EXPECT_EQ(pairKey(3, 7), (std::uint64_t(3) << 32) | 7u);
  EXPECT_EQ(pairKey(5, ~4), (std::uint64_t(5) << 32) | 0xFFFFFFFFu);
  EXPECT_EQ(pairKey(5, -1), pairKey(5, ~11));  // every boundary of a particle shares one key
  EXPECT_LT(pairKey(5, 1000000), pairKey(5, -1));
  EXPECT_LT(pairKey(5, -1), pairKey(6, 7));
  EXPECT_NE(pairKey(0x7FFFFFFF, -1), kNoPairKey);
}

// Random contacts among a few slots (particle pairs in both storage orders,
// planes, walls, separated and touching contacts) in several storage orders:
// the same manifolds in the same order each time, matching the reference.
TEST(Manifolds, IndependentOfContactOrder) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> body(0, 11), boundary(0, 5), pick(0, 9);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<ContactC> contacts;
  for (int i = 0; i < 3000; ++i) {
    const int a = body(rng);
    int b = body(rng);
    if (pick(rng) < 3) b = ~boundary(rng);
    if (b == a) b = ~0;
    D3 n{u(rng), u(rng), u(rng)};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-3;
    for (double& x : n) x /= len;
    const float gap = pick(rng) < 2 ? 0.05f * (1.f + u(rng)) : (pick(rng) == 0 ? 0.f : -0.05f * (1.f + u(rng)));
    contacts.push_back(makeContact(a, b, n, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, gap,
                                   b < 0 ? D3{u(rng), u(rng), u(rng)} : D3{0, 0, 0}, pick(rng) < 5 ? -1.f : 0.5f,
                                   pick(rng) < 5 ? -1.f : 0.3f));
  }
  const auto ref = referenceReduce(contacts);

  std::vector<int> order(contacts.size());
  std::iota(order.begin(), order.end(), 0);
  for (int trial = 0; trial < 4; ++trial) {
    if (trial > 0) std::shuffle(order.begin(), order.end(), rng);
    std::vector<ContactC> shuffled;
    for (int i : order) shuffled.push_back(contacts[i]);
    const Reduced r = reduce(shuffled);
    ASSERT_EQ(r.manifolds.size(), ref.size());
    int m = 0;
    for (const auto& [pair, want] : ref) {
      const ManifoldC& got = r.manifolds[m];
      EXPECT_EQ(got.bodyA, pair.first) << m;
      EXPECT_EQ(got.bodyB, pair.second == (1L << 40) ? -1 : pair.second) << m;
      EXPECT_EQ(got.count, want.count) << m;
      expectVec(got.normalSum, want.normal, 2e-4);
      expectVec(got.angASum, want.angA, 2e-4);
      expectVec(got.angBSum, want.angB, 2e-4);
      expectVec(got.armASum, want.armA, 2e-4);
      expectVec(got.armBSum, want.armB, 2e-4);
      expectVec(got.wallVelSum, want.wallVel, 2e-4);
      EXPECT_NEAR(got.restitutionSum, want.restitution, 2e-4);
      EXPECT_NEAR(got.frictionSum, want.friction, 2e-4);
      ++m;
    }
    // Every contact maps to the manifold of its own bodies.
    for (std::size_t i = 0; i < shuffled.size(); ++i) {
      const ContactC& c = shuffled[i];
      const ManifoldC& owner = r.manifolds[r.slot[i]];
      if (c.bodyB < 0) {
        EXPECT_EQ(owner.bodyA, c.bodyA);
        EXPECT_EQ(owner.bodyB, -1);
      } else {
        EXPECT_EQ(owner.bodyA, std::min(c.bodyA, c.bodyB));
        EXPECT_EQ(owner.bodyB, std::max(c.bodyA, c.bodyB));
      }
    }
  }
}

// Slot 3 at the origin and slot 5 at (2, 0, 0), radius 1.05, touching 0.3 off
// the axis: once stored as (3, 5), once as (5, 3). Both land in manifold
// (3, 5) with the normal from 3 towards 5 and the arms at the mid-surface
// point (1, 0.3, 0).
TEST(Manifolds, BothOrientationsOfAPairMerge) {
  const std::vector<ContactC> contacts = {
      makeContact(3, 5, {-1, 0, 0}, {1.05, 0.3, 0}, {-1.05, 0.3, 0}, -0.1f, {0, 0, 0}, 0.2f, 0.4f),
      makeContact(5, 3, {1, 0, 0}, {-1.05, 0.3, 0}, {1.05, 0.3, 0}, -0.1f, {0, 0, 0}, 0.2f, 0.4f)};
  const Reduced r = reduce(contacts);
  ASSERT_EQ(r.manifolds.size(), 1u);
  const ManifoldC& m = r.manifolds[0];
  EXPECT_EQ(m.bodyA, 3);
  EXPECT_EQ(m.bodyB, 5);
  EXPECT_EQ(m.count, 2);
  expectVec(m.normalSum, {2, 0, 0});
  expectVec(m.armASum, {2, 0.6, 0});
  expectVec(m.armBSum, {-2, 0.6, 0});
  expectVec(m.angASum, {0, 0, -0.6});  // (1, 0.3, 0) x (1, 0, 0), twice
  expectVec(m.angBSum, {0, 0, 0.6});   // (-1, 0.3, 0) x (-1, 0, 0), twice
  EXPECT_FLOAT_EQ(m.restitutionSum, 0.4f);
  EXPECT_FLOAT_EQ(m.frictionSum, 0.8f);
  EXPECT_EQ(r.slot, (std::vector<int>{0, 0}));
}

// Particle 4 (radius 1, centre (0, 0, 0.9)) sinks 0.1 into the floor plane
// z = 0 and 0.05 into the wall x = -0.95 (moving with (0, 2, 0)); a second
// plane is 0.2 away. One boundary manifold sums the two touching contacts
// only, and sorts after the particle pair (4, 7) and before (5, 6).
TEST(Manifolds, OneBoundaryManifoldPerParticle) {
  const std::vector<ContactC> contacts = {
      makeContact(4, ~0, {0, 0, 1}, {0, 0, -1}, {0, 0, 0}, -0.1f, {0, 0, 0}, 0.5f, -1.f),
      makeContact(5, 6, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, -0.01f),
      makeContact(4, ~9, {1, 0, 0}, {-1, 0, 0}, {-0.95, 0, 0.9}, -0.05f, {0, 2, 0}, -1.f, 0.25f),
      makeContact(4, ~1, {0, -1, 0}, {0, 1, 0}, {0, 1.2, 0.9}, 0.2f, {0, 0, 0}, 0.9f, 0.9f),
      makeContact(7, 4, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, -0.01f),
  };
  const Reduced r = reduce(contacts);
  ASSERT_EQ(r.manifolds.size(), 3u);
  EXPECT_EQ(r.manifolds[0].bodyA, 4);
  EXPECT_EQ(r.manifolds[0].bodyB, 7);
  EXPECT_EQ(r.manifolds[2].bodyA, 5);
  EXPECT_EQ(r.manifolds[2].bodyB, 6);
  const ManifoldC& m = r.manifolds[1];
  EXPECT_EQ(m.bodyA, 4);
  EXPECT_EQ(m.bodyB, -1);
  EXPECT_EQ(m.count, 2);
  expectVec(m.normalSum, {-1, 0, -1});  // into both boundaries, not unit length
  // Each boundary's points apart, the lowest boundary first; plane 1 is not
  // touched and takes no face.
  expectVec(m.faceSum[0], {0, 0, -1});
  expectVec(m.faceSum[1], {-1, 0, 0});
  // Mid-surface points (0, 0, -0.05) and (-0.975, 0, 0.9): arms from the
  // centre, and the points themselves on the boundary side.
  expectVec(m.armASum, {-0.975, 0, -0.95});
  expectVec(m.armBSum, {-0.975, 0, 0.85});
  // rA x n_M: (0, 0, -0.95) x (0, 0, -1) = 0; (-0.975, 0, 0) x (-1, 0, 0) = 0.
  expectVec(m.angASum, {0, 0, 0});
  // rB x (-n_M): (0, 0, -0.05) x (0, 0, 1) = 0; (-0.975, 0, 0.9) x (1, 0, 0) = (0, 0.9, 0).
  expectVec(m.angBSum, {0, 0.9, 0});
  expectVec(m.wallVelSum, {0, 2, 0});
  EXPECT_FLOAT_EQ(m.restitutionSum, 0.5f - 1.f);
  EXPECT_FLOAT_EQ(m.frictionSum, -1.f + 0.25f);
  EXPECT_EQ(r.slot, (std::vector<int>{1, 2, 1, 1, 0}));
}

TEST(Manifolds, OnlyTouchingContactsAreSummed) {
  // Pair (1, 2): both separated. Pair (3, 4): gap exactly 0 keeps the arms.
  const std::vector<ContactC> contacts = {
      makeContact(1, 2, {1, 0, 0}, {0.5, 0, 0}, {-0.5, 0, 0}, 0.02f, {0, 0, 0}, 0.5f, 0.5f),
      makeContact(2, 1, {0, 1, 0}, {0.5, 0, 0}, {-0.5, 0, 0}, 0.001f, {0, 0, 0}, 0.5f, 0.5f),
      makeContact(3, 4, {0, 0, -1}, {0, 0, 1}, {0, 0, -1}, 0.f, {0, 0, 0}, 0.5f, 0.5f),
  };
  const Reduced r = reduce(contacts);
  ASSERT_EQ(r.manifolds.size(), 2u);
  const ManifoldC& apart = r.manifolds[0];
  EXPECT_EQ(apart.bodyA, 1);
  EXPECT_EQ(apart.bodyB, 2);
  EXPECT_EQ(apart.count, 0);
  for (const float* v : {apart.normalSum, apart.angASum, apart.angBSum, apart.armASum, apart.armBSum,
                         apart.wallVelSum})
    expectVec(v, {0, 0, 0}, 0);
  EXPECT_EQ(apart.restitutionSum, 0.f);
  EXPECT_EQ(apart.frictionSum, 0.f);

  const ManifoldC& touching = r.manifolds[1];
  EXPECT_EQ(touching.count, 1);
  expectVec(touching.normalSum, {0, 0, 1}, 0);
  expectVec(touching.armASum, {0, 0, 1}, 0);
  expectVec(touching.armBSum, {0, 0, -1}, 0);
  EXPECT_EQ(r.slot, (std::vector<int>{0, 0, 1}));
}

TEST(Manifolds, NoContactsOnlyClearsTheCount) {
  View<ContactC*> contacts("contacts", 4);
  View<ManifoldC*> manifolds("manifolds", 4);
  Vi slot("contactSlot", 4);
  View<int> count("manifoldCount");
  count() = 9;
  manifolds(0).bodyA = 42;
  Kokkos::deep_copy(slot, 5);
  int split = -3;
  reduceContactsToManifoldsKokkos(contacts, 0, manifolds, count, slot, 0, &split);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(split, 0);
  EXPECT_EQ(manifolds(0).bodyA, 42);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slot(i), 5);
}

// A patch's points that held its load last substep stay in it while within
// the hold gap; a point enters only at the touch gap. The record is the one
// the commit makes from a substep's counted points and multipliers.
TEST(Manifolds, HeldPointsStayUntilClearlyApart) {
  const float touch = 1e-3f, hold = 3e-3f;
  // Pair (0, 1): shell points 0..3 of body 0 on body 1's face; body 0 also
  // rests on plane 0 at its shell points 4 and 5.
  const auto point = [](ContactC c, int k) {
    c.point = k;
    return c;
  };
  const auto onFace = [&](int k, float gap) {
    return point(makeContact(0, 1, {0, 0, 1}, {0.1 * k, 0, -0.5}, {0.1 * k, 0, 0.5}, gap), k);
  };
  const auto onPlane = [&](int k, float gap) {
    return point(makeContact(0, ~0, {0, 0, 1}, {0.1 * k, 0, -0.5}, {0.1 * k, 0, -1}, gap), k);
  };
  Vi realIndices("realIndices", 2);
  realIndices(0) = 0;
  realIndices(1) = 1;

  struct Case {
    const char* what;
    std::vector<ContactC> contacts;
    std::vector<std::uint8_t> counted;
  };
  const std::vector<Case> cases = {
      // Point 1 held in the hold gap, point 2 held past it, point 3 never held.
      {"held points within the hold gap stay",
       {onFace(0, -1e-4f), onFace(1, 2e-3f), onFace(2, 4e-3f), onFace(3, 2e-3f), onPlane(4, 0.f), onPlane(5, 2e-3f)},
       {1, 1, 0, 0, 1, 1}},
      {"a patch lifted within the hold gap keeps its held points",
       {onFace(0, 2e-3f), onFace(1, 2e-3f), onFace(3, 2e-3f), onPlane(5, 2e-3f)},
       {1, 1, 0, 1}},
      {"without a record the touch gap alone counts",
       {onFace(0, -1e-4f), onFace(1, 2e-3f), onPlane(4, 0.f), onPlane(5, 2e-3f)},
       {1, 0, 1, 0}},
  };
  for (std::size_t which = 0; which < cases.size(); ++which) {
    const Case& t = cases[which];
    SCOPED_TRACE(t.what);
    const int n = static_cast<int>(t.contacts.size());
    View<ContactC*> cv("contacts", n);
    for (int i = 0; i < n; ++i) cv(i) = t.contacts[i];
    // Last substep committed pair (0, 1) at position 0 and the boundary
    // manifold of body 0 at 1, with points 0, 1, 2 of the pair and point 5
    // on the plane held.
    Vu64 prevKeys("prevPairKeys", 2);
    prevKeys(0) = pairKey(0, 1);
    prevKeys(1) = pairKey(0, -1);
    Vu64 held("heldKeys", 4);
    for (int k = 0; k < 3; ++k) held(k) = heldPointCode(onFace(k, 0.f));
    held(3) = (std::uint64_t(1) << 32) | heldPointCode(onPlane(5, 0.f));
    ContactHold rule{prevKeys, 2, held, which == 2 ? 0 : 4, realIndices, hold, Vu8("counted", n)};

    View<ManifoldC*> mv("manifolds", n);
    Vi slot("contactSlot", n);
    View<int> count("manifoldCount");
    reduceContactsToManifoldsKokkos(cv, n, mv, count, slot, -1, nullptr, touch, rule);
    std::vector<std::uint8_t> counted(rule.counted.data(), rule.counted.data() + n);
    EXPECT_EQ(counted, t.counted);
    int summed = 0;
    for (int m = 0; m < count(); ++m) summed += mv(m).count;
    EXPECT_EQ(summed, std::count(t.counted.begin(), t.counted.end(), 1));

    // The commit keeps the counted points of patches that held load, under
    // the positions of their committed keys.
    Vf lambda("lambdaAcc", count());
    Vu64 keys("pairKeys", count());
    Vi perm("commitPerm", count());
    for (int m = 0; m < count(); ++m) {
      keys(m) = mv(m).count > 0 ? pairKey(mv(m).bodyA, mv(m).bodyB) : kNoPairKey;
      lambda(m) = mv(m).bodyB < 0 ? 0.f : 1.f;  // only the pair held load
      perm(m) = m;
    }
    Vi pos("commitPos", count());
    Vu64 next("nextHeld", n);
    Vi scratch("heldPerm", n);
    const int kept = commitHeldPointsKokkos(cv, n, slot, rule.counted, lambda, keys, perm, count(), pos, next, scratch);
    std::vector<std::uint64_t> want;
    for (int i = 0; i < n; ++i)
      if (t.counted[i] && t.contacts[i].bodyB >= 0) want.push_back(heldPointCode(t.contacts[i]));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(std::vector<std::uint64_t>(next.data(), next.data() + kept), want);
  }
}

// The boundary under a boundary manifold moves as the wall does: a wall
// turning about an axis away from the grain gives each touching point its own
// velocity, and the manifold's motion (spin, velocity at the origin) gives it
// back at every point. Along an edge the spin about the edge's line moves no
// point and is left out.
TEST(Manifolds, BoundaryMotionGivesEachPointItsWallVelocity) {
  const D3 spin{0.3, 1.0, -0.2}, centre{0.05, 0.0, -0.01}, linear{0.01, 0.0, 0.02};
  const D3 body{-0.04, 0.01, 0.005};  // the grain's centre
  const auto wallVelocity = [&](const D3& x) {
    const D3 r{x[0] - centre[0], x[1] - centre[1], x[2] - centre[2]};
    return D3{linear[0] + spin[1] * r[2] - spin[2] * r[1], linear[1] + spin[2] * r[0] - spin[0] * r[2],
              linear[2] + spin[0] * r[1] - spin[1] * r[0]};
  };
  const auto motionAt = [](const ManifoldC& m, const D3& x) {
    const float inv = 1.f / static_cast<float>(m.count);
    float v[3], w[3];
    boundaryMotion(m, inv, v, w);
    return D3{v[0] + w[1] * x[2] - w[2] * x[1], v[1] + w[2] * x[0] - w[0] * x[2], v[2] + w[0] * x[1] - w[1] * x[0]};
  };
  const double h = 0.005;
  for (const int points : {4, 2}) {  // a face, then an edge along x
    ManifoldC m;
    m.bodyB = -1;
    std::vector<D3> where;
    for (int i = 0; i < points; ++i) {
      const D3 arm{i % 2 ? h : -h, points == 4 ? (i / 2 ? h : -h) : 0.0, -h};
      const D3 x{body[0] + arm[0], body[1] + arm[1], body[2] + arm[2]};
      where.push_back(x);
      accumulateContact<false>(m, makeContact(0, -1, {0, 0, 1}, arm, x, 0.f, wallVelocity(x)));
    }
    for (const D3& x : where) {
      const D3 want = wallVelocity(x), got = motionAt(m, x);
      for (int d = 0; d < 3; ++d) EXPECT_NEAR(got[d], want[d], 1e-5) << points << " points, axis " << d;
    }
    if (points == 2) {
      float v[3], w[3];
      boundaryMotion(m, 0.5f, v, w);
      EXPECT_NEAR(w[0], 0.f, 1e-3);  // about the edge's own line: nothing to see
      EXPECT_NEAR(w[1], spin[1], 1e-4);
      EXPECT_NEAR(w[2], spin[2], 1e-4);
    }
  }
  ManifoldC plane;  // a plane does not move
  plane.bodyB = -1;
  accumulateContact<false>(plane, makeContact(0, -1, {0, 0, 1}, {0, 0, -h}, body, 0.f));
  float v[3], w[3];
  boundaryMotion(plane, 1.f, v, w);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(v[d] + w[d], 0.f);
}
