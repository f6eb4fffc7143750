// Jacobi position passes: count, solve, apply. Overlaps are closed by hand-made
// contacts between spheres of radius 1 whose answers are known: the shares by
// inverse mass and by contact count, the boundary case, and the turning of
// arms and normals by the orientation change since detection.
#include "dem/step/PositionSolveJacobi.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::makeView;

namespace {

using A3 = std::array<float, 3>;

// Every view of a pass, n slots at rest with identity orientations.
struct Slots {
  int n;
  Vf invMass;
  V3 posPred, velPred, deltaPos, deltaVel;
  V4 quatPred, quat;
  Vi counts;
  View<float> maxOverlap;

  explicit Slots(int count)
      : n(count), invMass("invMass", count), posPred("posPred", count), velPred("velPred", count),
        deltaPos("deltaPos", count), deltaVel("deltaVel", count), quatPred("quatPred", count), quat("quat", count),
        counts("counts", count), maxOverlap("maxOverlap") {
    Kokkos::deep_copy(invMass, 1.f);
    for (int i = 0; i < count; ++i) quat(i, 3) = quatPred(i, 3) = 1.f;
  }

  void place(int i, A3 p) {
    for (int d = 0; d < 3; ++d) posPred(i, d) = p[d];
  }
  A3 at(int i) const { return {posPred(i, 0), posPred(i, 1), posPred(i, 2)}; }

  void pass(const std::vector<ContactC>& cs) {
    auto contacts = makeView<ContactC>(cs);
    const int nc = static_cast<int>(cs.size());
    countPositionJacobiKokkos(contacts, nc, counts);
    solvePositionKokkos(contacts, nc, invMass, posPred, quatPred, quat, deltaPos, counts, maxOverlap);
    applyUpdatesKokkos(n, posPred, velPred, deltaPos, deltaVel, counts);
  }
};

// A contact between A (above) and B (below) along +y as the detector stores
// it: normal from B's surface towards A, arms to the two surface points.
ContactC verticalContact(int a, int b) {
  ContactC c = gralon::test::contact(a, b);
  c.normal[1] = 1.f;
  c.armA[1] = -1.f;
  c.armB[1] = 1.f;
  return c;
}

// A contact of A with the floor y = 0: armB is the absolute boundary point.
ContactC floorContact(int a, float x = 0.f) {
  ContactC c = gralon::test::contact(a, ~0);
  c.normal[1] = 1.f;
  c.armA[1] = -1.f;
  c.armB[0] = x;
  return c;
}

void expectPos(const Slots& s, int i, A3 want, const std::string& what) {
  gralon::test::expectNear3(s.at(i).data(), {want[0], want[1], want[2]}, 1e-6, what);
}

}  // namespace

TEST(PositionJacobi, EqualFreeSpheresMoveHalfTheOverlapEach) {
  const float d = 0.1f;
  Slots s(2);
  s.place(0, {0.f, 2.f - d, 0.f});
  s.pass({verticalContact(0, 1)});
  expectPos(s, 0, {0.f, 2.f - d / 2.f, 0.f}, "upper");
  expectPos(s, 1, {0.f, -d / 2.f, 0.f}, "lower");
  EXPECT_NEAR(s.maxOverlap(), d, 1e-6);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.counts(i), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.deltaPos(i, k), 0.f);
  }
}

// Body 0 touches four fixed bodies, one of them penetrating: every contact
// counts, so it receives a quarter of the closing translation.
TEST(PositionJacobi, SeparatedContactsCountTowardsTheShare) {
  const float d = 0.2f;
  Slots s(5);
  for (int i = 1; i < 5; ++i) s.invMass(i) = 0.f;
  s.place(0, {0.f, 2.f - d, 0.f});
  // Within the contact margin but apart: gaps 0.8, 1.8 and 2.8.
  s.place(2, {0.f, -1.f, 0.f});
  s.place(3, {0.f, -2.f, 0.f});
  s.place(4, {0.f, -3.f, 0.f});
  s.pass({verticalContact(0, 2), verticalContact(0, 1), verticalContact(0, 3), verticalContact(0, 4)});
  expectPos(s, 0, {0.f, 2.f - d + d / 4.f, 0.f}, "free body");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(s.counts(i), 0) << "slot " << i;
  EXPECT_NEAR(s.maxOverlap(), d, 1e-6);
}

// A boundary contact moves only A, by the full overlap when it is A's only
// contact; the overlap maximum is raised but never lowered.
TEST(PositionJacobi, BoundaryContactMovesABodyByTheWholeOverlap) {
  for (const float before : {0.f, 5.f}) {
    Slots s(1);
    s.invMass(0) = 0.25f;
    s.maxOverlap() = before;
    s.place(0, {0.f, 0.7f, 0.f});
    s.pass({floorContact(0)});
    expectPos(s, 0, {0.f, 1.f, 0.f}, "on the floor");
    EXPECT_NEAR(s.maxOverlap(), std::max(before, 0.3f), 1e-6);
  }
}

// Arms and the normal turn by quatPred x conj(quat) before the gap is taken.
TEST(PositionJacobi, OrientationChangeTurnsArmsAndNormal) {
  const float h = std::sqrt(0.5f);
  const std::array<float, 4> id{0.f, 0.f, 0.f, 1.f}, qx{h, 0.f, 0.f, h}, qz{0.f, 0.f, h, h};
  // qz (x) qx: a quarter turn about x, then one about z.
  const std::array<float, 4> qzx{h * h, h * h, h * h, h * h};
  auto setQuat = [](const V4& v, int i, const std::array<float, 4>& q) {
    for (int k = 0; k < 4; ++k) v(i, k) = q[k];
  };

  // A boundary contact of a sphere 0.1 into the floor. Its arm (0, -1, 0) is
  // used as stored unless the body turned since detection; a quarter turn about
  // z swings it sideways and the sphere no longer penetrates.
  struct Turn {
    const char* what;
    std::array<float, 4> q, qPred;
    float lift;
  };
  for (const Turn& t : {Turn{"no turn", id, id, 0.1f}, Turn{"turned before detection only", qx, qx, 0.1f},
                        Turn{"turned about z since detection", qx, qzx, 0.f}}) {
    SCOPED_TRACE(t.what);
    Slots s(1);
    setQuat(s.quat, 0, t.q);
    setQuat(s.quatPred, 0, t.qPred);
    s.place(0, {0.f, 0.9f, 0.f});
    s.pass({floorContact(0)});
    expectPos(s, 0, {0.f, 0.9f + t.lift, 0.f}, "sphere");
  }

  // A pair whose lower body (fixed) turned a quarter about x since detection:
  // its arm now points along +z. The normal turns with B unless the reverse
  // flag says it came from A's surface (NaN counts as set).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Flag {
    float flag;
    A3 want;
  };
  for (const Flag& f : {Flag{0.f, {0.f, 1.9f, 1.f}}, Flag{1.f, {0.f, 1.9f, 0.f}}, Flag{nan, {0.f, 1.9f, 0.f}}}) {
    SCOPED_TRACE("reverse flag " + std::to_string(f.flag));
    Slots s(2);
    s.invMass(1) = 0.f;
    setQuat(s.quatPred, 1, qx);
    s.place(0, {0.f, 1.9f, 0.f});
    ContactC c = verticalContact(0, 1);
    c.reverseProbe = f.flag;
    s.pass({c});
    expectPos(s, 0, f.want, "upper");
    expectPos(s, 1, {0.f, 0.f, 0.f}, "fixed");
  }
}

// Without a penetrating contact a pass moves nothing but still clears the
// counts; a slot that no contact touches keeps its leftover corrections.
TEST(PositionJacobi, PassWithoutOverlapOnlyClearsCounts) {
  Slots s(3);
  s.place(0, {0.f, 2.5f, 0.f});
  s.deltaPos(2, 0) = 0.75f;
  s.deltaVel(2, 1) = -0.5f;
  s.place(2, {4.f, 0.f, 0.f});
  s.pass({verticalContact(0, 1), floorContact(0)});
  expectPos(s, 0, {0.f, 2.5f, 0.f}, "upper");
  expectPos(s, 1, {0.f, 0.f, 0.f}, "lower");
  expectPos(s, 2, {4.f, 0.f, 0.f}, "untouched");
  EXPECT_EQ(s.deltaPos(2, 0), 0.75f);
  EXPECT_EQ(s.deltaVel(2, 1), -0.5f);
  EXPECT_EQ(s.velPred(2, 1), 0.f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.counts(i), 0) << "slot " << i;
  EXPECT_EQ(s.maxOverlap(), 0.f);
}

// Velocity corrections of other passes ride along with the positions.
TEST(PositionJacobi, ApplyAddsBothCorrectionsOfCountedSlots) {
  Slots s(2);
  s.counts(0) = 2;
  s.deltaPos(0, 0) = 0.5f;
  s.deltaVel(0, 2) = -1.5f;
  s.deltaPos(1, 0) = 0.5f;
  applyUpdatesKokkos(2, s.posPred, s.velPred, s.deltaPos, s.deltaVel, s.counts);
  EXPECT_EQ(s.posPred(0, 0), 0.5f);
  EXPECT_EQ(s.velPred(0, 2), -1.5f);
  EXPECT_EQ(s.deltaPos(0, 0), 0.f);
  EXPECT_EQ(s.deltaVel(0, 2), 0.f);
  EXPECT_EQ(s.counts(0), 0);
  EXPECT_EQ(s.posPred(1, 0), 0.f);
  EXPECT_EQ(s.deltaPos(1, 0), 0.5f);
}
