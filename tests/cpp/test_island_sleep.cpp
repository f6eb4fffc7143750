// Island sleeping kernels: the quiet count and falling asleep, the wake rules,
// the masks handed to the colourings and the effective inverse masses. Each
// fixture is a handful of bodies whose expected flags are worked out by hand.
#include "dem/step/IslandSleep.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::contact;
using gralon::test::makeView;
using gralon::test::manifold;

namespace {

using u8 = std::uint8_t;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The per-body views of the sleep update, n bodies of radius 1, at rest and grounded.
struct Bodies {
  int n;
  V3 vel, angVel;
  Vf rad;
  Vu8 grounded, movingWall, asleep, counter;

  explicit Bodies(int count)
      : n(count), vel("vel", count), angVel("angVel", count), rad("rad", count), grounded("grounded", count),
        movingWall("movingWall", count), asleep("asleep", count), counter("counter", count) {
    Kokkos::deep_copy(rad, 1.f);
    Kokkos::deep_copy(grounded, u8(1));
  }

  void update(float threshold, int consecutive) {
    updateSleepKokkos(n, vel, angVel, rad, grounded, movingWall, asleep, counter, threshold, consecutive, vel,
                      angVel);
  }
};

}  // namespace

// A quiet, grounded body falls asleep on exactly the consecutive-th update,
// with its velocities set to exactly 0; a requirement the byte counter cannot
// reach (above 255) acts as 255 instead of keeping the body awake for ever.
TEST(IslandSleep, QuietBodySleepsOnTheConsecutiveUpdate) {
  struct Case {
    int consecutive;
    int startCounter;
    int updates;  // quiet updates until it sleeps
    int counter;  // counter read afterwards
  };
  for (const Case& c : {Case{1, 0, 1, 1}, Case{3, 0, 3, 3}, Case{64, 0, 64, 64}, Case{255, 250, 5, 255},
                        Case{256, 250, 5, 255}, Case{300, 250, 5, 255}, Case{1 << 30, 250, 5, 255}}) {
    SCOPED_TRACE("consecutive " + std::to_string(c.consecutive));
    Bodies b(1);
    b.counter(0) = static_cast<u8>(c.startCounter);
    b.vel(0, 0) = 0.3f;
    b.angVel(0, 2) = -0.2f;
    for (int k = 1; k < c.updates; ++k) {
      b.update(0.5f, c.consecutive);
      ASSERT_EQ(b.asleep(0), 0) << "update " << k;
      ASSERT_EQ(b.counter(0), c.startCounter + k);
    }
    b.update(0.5f, c.consecutive);
    EXPECT_EQ(b.asleep(0), 1);
    EXPECT_EQ(b.counter(0), c.counter);
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(b.vel(0, d), 0.f);
      EXPECT_EQ(b.angVel(0, d), 0.f);
    }
    // A sleeper is passed over: neither its counter nor its flag changes.
    b.vel(0, 0) = 10.f;
    b.update(0.5f, c.consecutive);
    EXPECT_EQ(b.asleep(0), 1);
    EXPECT_EQ(b.counter(0), c.counter);
    EXPECT_EQ(countAsleepKokkos(1, b.asleep), 1);
  }
}

// Bodies that are not quiet restart their count at every update and never sleep.
TEST(IslandSleep, BodiesThatAreNotQuietNeverSleep) {
  const float t = 0.5f;
  struct Case {
    const char* what;
    float v, w, rad;
    u8 grounded, movingWall;
  };
  const std::vector<Case> cases = {
      {"not grounded", 0.f, 0.f, 1.f, 0, 0},
      {"at a moving wall", 0.f, 0.f, 1.f, 1, 1},
      {"speed equal to the threshold", t, 0.f, 1.f, 1, 0},
      {"rim speed equal to the threshold", 0.f, t / 2.f, 2.f, 1, 0},
      {"NaN speed", kNaN, 0.f, 1.f, 1, 0},
      {"NaN spin", 0.f, kNaN, 1.f, 1, 0},
  };
  Bodies b(static_cast<int>(cases.size()));
  for (int i = 0; i < b.n; ++i) {
    b.vel(i, 1) = cases[i].v;
    b.angVel(i, 0) = cases[i].w;
    b.rad(i) = cases[i].rad;
    b.grounded(i) = cases[i].grounded;
    b.movingWall(i) = cases[i].movingWall;
    b.counter(i) = 200;
  }
  for (int step = 0; step < 3; ++step) b.update(t, 1);
  for (int i = 0; i < b.n; ++i) {
    EXPECT_EQ(b.asleep(i), 0) << cases[i].what;
    EXPECT_EQ(b.counter(i), 0) << cases[i].what;
  }
  EXPECT_EQ(countAsleepKokkos(b.n, b.asleep), 0);
}

TEST(IslandSleep, LoweringConsecutiveBelowTheCounterSleepsOnTheNextQuietUpdate) {
  Bodies b(1);
  b.counter(0) = 40;
  b.update(1.f, 10);
  EXPECT_EQ(b.asleep(0), 1);
  EXPECT_EQ(b.counter(0), 10);
}

// Wake by disturbance over a table of manifolds, one rule per row; slot 12 is
// a periodic image of body 9. The launcher first clears the moving-wall marks
// and manifold counts of every owned body.
TEST(IslandSleep, WakeDisturbedAppliesEachWakeRule) {
  const int nOwned = 12;
  const float wake = 2.f;
  Vi real = makeView<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 9});
  V3 velPred("velPred", 13);
  velPred(1, 0) = 2.5f;    // faster than the wake speed
  velPred(3, 1) = wake;    // exactly the wake speed: does not wake
  velPred(11, 2) = kNaN;   // a NaN speed never wakes
  velPred(9, 0) = 5.f;     // a sleeper's own speed plays no part
  Vu8 asleep = makeView<u8>({1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0});
  Vu8 counter = makeView<u8>({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
  Vu8 movingWall = makeView<u8>({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});  // reset by the launcher
  Vi curCount = makeView<int>({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});

  ManifoldC moving = manifold(6, -1);
  moving.wallVelSum[2] = -0.01f;
  ManifoldC movingAwake = manifold(7, -1);
  movingAwake.wallVelSum[0] = 1.f;
  ManifoldC resting = manifold(8, -1);
  ManifoldC nanWall = manifold(10, -1);
  nanWall.wallVelSum[1] = kNaN;
  auto manifolds = makeView<ManifoldC>({
      manifold(0, 1),     // sleeper 0 against fast awake 1: wakes 0
      manifold(2, 3),     // wake speed reached but not exceeded: 2 stays asleep
      manifold(4, 5),     // two sleepers: nobody wakes
      manifold(1, 4, 0),  // no points: counts for nobody, wakes nobody
      moving, movingAwake, resting,
      manifold(9, 12),  // a body against its own image: counts once
      nanWall,
      manifold(11, 5),  // NaN speed against sleeper 5: 5 stays asleep
  });

  wakeDisturbedKokkos(manifolds, static_cast<int>(manifolds.extent(0)), real, velPred, wake, asleep, counter,
                      movingWall, curCount, nOwned);

  const std::vector<u8> wantAsleep = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0};
  const std::vector<u8> wantCounter = {0, 7, 7, 7, 7, 7, 0, 7, 7, 7, 0, 7};
  const std::vector<u8> wantMoving = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0};
  const std::vector<int> wantCount = {1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < nOwned; ++i) {
    EXPECT_EQ(asleep(i), wantAsleep[i]) << "body " << i;
    EXPECT_EQ(counter(i), wantCounter[i]) << "body " << i;
    EXPECT_EQ(movingWall(i), wantMoving[i]) << "body " << i;
    EXPECT_EQ(curCount(i), wantCount[i]) << "body " << i;
  }
}

// A sleeper wakes on a lost contact only when asked to; a body at a moving wall
// restarts its count asleep or awake; the previous count follows the current one.
TEST(IslandSleep, WakeContactChangeFollowsTheLostContactSwitch) {
  for (const bool wakeOnLost : {false, true}) {
    SCOPED_TRACE(wakeOnLost ? "wake on lost contact" : "lost contacts ignored");
    // 0: asleep, 3 -> 2; 1: asleep, 3 -> 3; 2: asleep, 2 -> 4; 3: awake, 3 -> 1;
    // 4: awake at a moving wall; 5: asleep at a moving wall (woken earlier by the wall rule in practice).
    Vi cur = makeView<int>({2, 3, 4, 1, 1, 1});
    Vi prev = makeView<int>({3, 3, 2, 3, 1, 1});
    Vu8 moving = makeView<u8>({0, 0, 0, 0, 1, 1});
    Vu8 asleep = makeView<u8>({1, 1, 1, 0, 0, 1});
    Vu8 counter = makeView<u8>({9, 9, 9, 9, 9, 9});
    wakeContactChangeKokkos(6, cur, prev, moving, asleep, counter, wakeOnLost);

    EXPECT_EQ(asleep(0), wakeOnLost ? 0 : 1);
    EXPECT_EQ(counter(0), wakeOnLost ? 0 : 9);
    const std::vector<u8> restAsleep = {1, 1, 0, 0, 1};
    const std::vector<u8> restCounter = {9, 9, 9, 0, 0};
    for (int i = 1; i < 6; ++i) {
      EXPECT_EQ(asleep(i), restAsleep[i - 1]) << "body " << i;
      EXPECT_EQ(counter(i), restCounter[i - 1]) << "body " << i;
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(prev(i), cur(i)) << "body " << i;
  }
}

// Masks and effective inverse masses, reached through realIndices: slot 4 is an
// image of sleeper 1, slot 5 an image of awake body 2.
TEST(IslandSleep, MasksAndEffectiveInverseMassesByCase) {
  Vi real = makeView<int>({0, 1, 2, 3, 1, 2});
  Vu8 asleep = makeView<u8>({1, 1, 0, 1});

  auto manifolds = makeView<ManifoldC>({
      manifold(0, -1),    // sleeper at a boundary: masked
      manifold(2, -1),    // awake at a boundary
      manifold(0, 1),     // two sleepers: masked
      manifold(0, 2),     // sleeper and awake body
      manifold(3, 4),     // sleeper against a sleeper's image: masked
      manifold(3, 5),     // sleeper against an awake body's image
      manifold(0, 1, 0),  // no points: never masked
  });
  Vu8 manifoldSleep = makeView<u8>(std::vector<u8>(7, 9));
  computeManifoldSleepKokkos(manifolds, 7, real, asleep, manifoldSleep);
  const std::vector<u8> wantManifold = {1, 0, 1, 0, 1, 0, 0};
  for (int m = 0; m < 7; ++m) EXPECT_EQ(manifoldSleep(m), wantManifold[m]) << "manifold " << m;

  // Contacts have no point count: the same rule on their two ends.
  auto contacts = makeView<ContactC>(
      {contact(0, ~0), contact(2, ~1), contact(0, 1), contact(0, 2), contact(4, 3), contact(5, 3)});
  Vu8 contactSleep = makeView<u8>(std::vector<u8>(6, 9));
  computeContactSleepKokkos(contacts, 6, real, asleep, contactSleep, 0.f);
  const std::vector<u8> wantContact = {1, 0, 1, 0, 1, 0};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(contactSleep(c), wantContact[c]) << "contact " << c;

  // A sleeping contact pushed in deeper than the tolerance stays in the
  // position solve, so nudged sleepers are held out of each other and the
  // boundaries; one exactly at the tolerance, or shallower, is masked.
  struct GapCase {
    int a, b;
    float gap;
    u8 want;
  };
  const std::vector<GapCase> gaps = {
      {0, 1, -0.25f, 1}, {0, 1, -0.5f, 1}, {0, 1, -0.75f, 0}, {0, ~0, -0.75f, 0},
      {0, ~0, 0.5f, 1},  {4, 3, -0.75f, 0}, {0, 1, kNaN, 0},   {0, 2, 0.5f, 0},
  };
  std::vector<ContactC> gapContacts;
  for (const GapCase& g : gaps) {
    ContactC c = contact(g.a, g.b);
    c.gap = g.gap;
    gapContacts.push_back(c);
  }
  const int nGaps = static_cast<int>(gaps.size());
  auto gapView = makeView<ContactC>(gapContacts);
  Vu8 gapSleep = makeView<u8>(std::vector<u8>(gaps.size(), 9));
  computeContactSleepKokkos(gapView, nGaps, real, asleep, gapSleep, 0.5f);
  for (int c = 0; c < nGaps; ++c) EXPECT_EQ(gapSleep(c), gaps[c].want) << "gap case " << c;

  Vf invMass = makeView<float>({2.f, 0.5f, 4.f, 0.f, 0.5f, 4.f});
  // A sleeper's inverse inertia takes the factor of its inverse mass.
  V3 invInertia("invInertia", 6);
  for (int i = 0; i < 6; ++i)
    for (int d = 0; d < 3; ++d) invInertia(i, d) = invMass(i) * static_cast<float>(d + 1);
  for (const float frac : {0.f, 0.25f, 1.f, 3.f}) {
    Vf eff = makeView<float>(std::vector<float>(6, -1.f));
    V3 effInertia("effInertia", 6);
    Kokkos::deep_copy(effInertia, -1.f);
    buildInvMassEffKokkos(6, asleep, real, invMass, eff, invInertia, effInertia, frac);
    const std::vector<float> want = {2.f * frac, 0.5f * frac, 4.f, 0.f, 0.5f * frac, 4.f};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(eff(i), want[i]) << "slot " << i << ", fraction " << frac;
      for (int d = 0; d < 3; ++d)
        EXPECT_EQ(effInertia(i, d), want[i] * static_cast<float>(d + 1)) << "slot " << i << ", fraction " << frac;
    }
  }
}

TEST(IslandSleep, FreezeHoldsSleepersAtTheirCommittedPose) {
  const int n = 3;
  Vu8 asleep = makeView<u8>({0, 1, 0});
  V3 pos("pos", n), posPred("posPred", n), velPred("velPred", n), angVelPred("angVelPred", n);
  V4 quat("quat", n), quatPred("quatPred", n);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) {
      pos(i, d) = 1.f + i + 0.1f * d;
      posPred(i, d) = 5.f;
      velPred(i, d) = 6.f;
      angVelPred(i, d) = 7.f;
    }
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 4; ++d) {
      quat(i, d) = 0.5f;
      quatPred(i, d) = 0.f;
    }
  freezeAsleepKokkos(n, asleep, pos, quat, posPred, quatPred, velPred, angVelPred);
  for (int i = 0; i < n; ++i) {
    const bool frozen = asleep(i) != 0;
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(posPred(i, d), frozen ? pos(i, d) : 5.f) << "slot " << i;
      EXPECT_EQ(velPred(i, d), frozen ? 0.f : 6.f) << "slot " << i;
      EXPECT_EQ(angVelPred(i, d), frozen ? 0.f : 7.f) << "slot " << i;
    }
    for (int d = 0; d < 4; ++d) EXPECT_EQ(quatPred(i, d), frozen ? 0.5f : 0.f) << "slot " << i;
  }
}

// Gravity (0, 0, -4) and dt 0.5 make an awake body fall by 1 along -z in a
// substep. Bodies: 0 and 1 asleep, 2 and 3 awake and movable, 4 awake and
// fixed; slot 5 is an image of body 1. Each contact's normal points from B
// towards A, and its gap is as if the sleeper had fallen along with the awake
// end: a sleeper above an awake body (normal down from it) parts from it by
// the fall, one below is pressed into by it.
TEST(IslandSleep, SleeperGapsAreMeasuredAsIfTheSleeperFellAlong) {
  struct Case {
    int a, b;
    float nz;  // normal (0, 0.6, nz) or (0, 0, nz)
    float want;
    const char* what;
  };
  const Case cases[] = {
      {2, 0, -0.8f, 0.2f, "sleeper B above the awake A: the fall parted them"},
      {0, 2, -0.8f, 1.8f, "sleeper A below the awake B: the fall pressed them"},
      {3, 5, 1.f, 2.f, "sleeper B below, seen through its image"},
      {0, 1, -1.f, 1.f, "two sleepers"},
      {2, 3, -1.f, 1.f, "two awake bodies"},
      {4, 0, -1.f, 1.f, "a fixed awake end does not fall"},
      {2, -1, 1.f, 1.f, "a boundary"},
      {5, 1, 1.f, 1.f, "a sleeper and its own image"},
  };
  const int n = static_cast<int>(std::size(cases));
  Kokkos::View<ContactC*> contacts("contacts", n);
  for (int c = 0; c < n; ++c) {
    ContactC ct = contact(cases[c].a, cases[c].b);
    const float side = std::abs(cases[c].nz) < 1.f ? 0.6f : 0.f;
    ct.normal[0] = 0.f;
    ct.normal[1] = side;
    ct.normal[2] = cases[c].nz;
    ct.gap = 1.f;
    contacts(c) = ct;
  }
  Vu8 asleep = makeView<u8>({1, 1, 0, 0, 0});
  Vf invMass = makeView<float>({1.f, 1.f, 1.f, 1.f, 0.f});
  Vi real = makeView<int>({0, 1, 2, 3, 4, 1});
  alignSleeperGapsKokkos(contacts, n, real, asleep, invMass, F3{0.f, 0.f, -4.f}, 0.5f);
  for (int c = 0; c < n; ++c) EXPECT_FLOAT_EQ(contacts(c).gap, cases[c].want) << cases[c].what;
}

TEST(IslandSleep, CountAsleepOverOwnedBodies) {
  Vu8 asleep = makeView<u8>({1, 0, 1, 1, 0, 1});
  EXPECT_EQ(countAsleepKokkos(0, asleep), 0);
  EXPECT_EQ(countAsleepKokkos(4, asleep), 3);
  EXPECT_EQ(countAsleepKokkos(6, asleep), 4);
}

// A sleeper with a gathered load wakes unless the load is within its own
// weight or, with the weight, presses it into one of its supports (a
// boundary, a fixed body or a sleeper), or into two of them together, within
// 60 degrees of the support's normal or of the arc between the two normals.
// Body 0 has unit mass and weight (fall 1, gravity along -z); bodies 1 and 4
// sleep, body 2 is awake and movable, body 3 is awake and fixed.
TEST(IslandSleep, PressedSleeperWakesUnlessItsSupportsCarryTheLoad) {
  struct Case {
    const char* what;
    std::vector<ManifoldC> supports;
    std::array<float, 3> load;
    float invMass0;
    u8 asleep;
  };
  const auto pair = [](int a, int b, float nx) {
    ManifoldC m = manifold(a, b);
    m.normalSum[0] = nx;  // from A towards B
    return m;
  };
  // Body 1 below body 0, 45 degrees off the vertical to +x (dx -1 to -x).
  const auto below = [](int a, int b, float dx = 1.f) {
    ManifoldC m = manifold(a, b);
    const float s = a == 0 ? 1.f : -1.f;  // from A towards B
    m.normalSum[0] = s * dx;
    m.normalSum[2] = -s;
    return m;
  };
  // The direction from body 0 into the other end is (x, y, z).
  const auto toward = [](int a, int b, float x, float y, float z) {
    ManifoldC m = manifold(a, b);
    const float s = a == 0 ? 1.f : -1.f;
    m.normalSum[0] = s * x;
    m.normalSum[1] = s * y;
    m.normalSum[2] = s * z;
    return m;
  };
  // Neighbours 70 degrees off the vertical below body 0, to +x and to -x.
  const float sx = 0.9397f, sz = -0.3420f;
  ManifoldC floor = manifold(0, -1);
  floor.normalSum[2] = -2.f;  // two points, into the floor
  const std::vector<Case> cases = {
      {"pushed sideways on a floor", {floor}, {3.f, 0.f, 0.f}, 1.f, 0},
      {"pressed down onto a floor", {floor}, {0.f, 0.f, -5.f}, 1.f, 1},
      {"a sideways load within its weight", {floor}, {0.8f, 0.f, 0.f}, 1.f, 1},
      {"pushed into a sleeping neighbour below", {floor, below(0, 1)}, {3.f, 0.f, 0.f}, 1.f, 1},
      {"the neighbour below as end B", {floor, below(1, 0)}, {3.f, 0.f, 0.f}, 1.f, 1},
      {"pushed away from a sleeping neighbour below", {floor, below(0, 1, -1.f)}, {3.f, 0.f, 0.f}, 1.f, 0},
      {"pushed into a sleeping neighbour beside", {floor, pair(0, 1, 1.f)}, {3.f, 0.f, 0.f}, 1.f, 1},
      {"pushed into an awake movable body", {floor, pair(0, 2, 1.f)}, {3.f, 0.f, 0.f}, 1.f, 0},
      {"pushed into a fixed body", {floor, pair(0, 3, 1.f)}, {3.f, 0.f, 0.f}, 1.f, 1},
      {"lifted off its floor", {floor}, {0.f, 0.f, 3.f}, 1.f, 0},
      {"a NaN load", {floor}, {kNaN, 0.f, 0.f}, 1.f, 1},
      {"a fixed sleeper", {floor}, {3.f, 0.f, 0.f}, 0.f, 1},
      {"pressed down into a wedge of two sleepers", {toward(0, 1, sx, 0.f, sz), toward(4, 0, -sx, 0.f, sz)},
       {0.f, 0.f, -3.f}, 1.f, 1},
      {"pressed down into one side of the wedge", {toward(0, 1, sx, 0.f, sz)}, {0.f, 0.f, -3.f}, 1.f, 0},
      {"the wedge's other side awake and movable", {toward(0, 1, sx, 0.f, sz), toward(0, 2, -sx, 0.f, sz)},
       {0.f, 0.f, -3.f}, 1.f, 0},
      {"lifted out of the wedge", {toward(0, 1, sx, 0.f, sz), toward(0, 4, -sx, 0.f, sz)}, {0.f, 0.f, 3.f}, 1.f, 0},
      {"pressed down between two level neighbours", {toward(0, 1, 1.f, 0.f, 0.f), toward(0, 4, -1.f, 0.f, 0.f)},
       {0.f, 0.f, -3.f}, 1.f, 0},
      {"pushed along a floor past a neighbour beside it", {floor, toward(0, 1, 0.f, 1.f, 0.f)}, {3.f, 0.f, 0.f}, 1.f,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    V3 load("load", 5);
    Vf hold("hold", 5);
    Vi best("best", 5);
    Vu8 asleep = makeView<u8>({1, 1, 0, 0, 1});
    Vu8 counter = makeView<u8>({9, 9, 9, 9, 9});
    Vf invMass = makeView<float>({c.invMass0, 1.f, 1.f, 0.f, 1.f});
    for (int d = 0; d < 3; ++d) load(0, d) = c.load[d];
    const SleeperPress press{load, hold, asleep, invMass, F3{0.f, 0.f, -1.f}, 1.f, 1.f, best};
    auto manifolds = makeView<ManifoldC>(c.supports);
    auto real = makeView<int>({0, 1, 2, 3, 4});
    holdSleeperLoadsKokkos(manifolds, static_cast<int>(c.supports.size()), real, press);
    Vi cur = makeView<int>({1, 1, 1, 1, 1}), prev = makeView<int>({1, 1, 1, 1, 1});
    Vu8 moving = makeView<u8>({0, 0, 0, 0, 0});
    wakeContactChangeKokkos(5, cur, prev, moving, asleep, counter, false, press);

    EXPECT_EQ(asleep(0), c.asleep);
    EXPECT_EQ(counter(0), c.asleep ? 9 : 0);
    EXPECT_EQ(asleep(1), 1);  // no case pushes body 0 into it
    EXPECT_EQ(asleep(4), 1);
    // The judgement leaves no load and no hold behind for the next substep.
    for (int d = 0; d < 3; ++d) EXPECT_EQ(load(0, d), 0.f);
    EXPECT_EQ(hold(0), 0.f);
  }
}


// A sleeper held fixed in the position stage leaves a grain pinched against
// it with an overlap it cannot work out. Reach 1, tolerance 0.1. Bodies 0, 3
// and 8 are awake (3 is a thousand times heavier); 1, 2, 5 and 7 sleep; 4 and
// 6 sleep and yielded in this substep. Each contact's multiplier moves its
// ends by inverse mass x multiplier in the position stage.
TEST(IslandSleep, SleepersYieldToAPinchedGrainAndPassThePinchOn) {
  const int n = 9;
  Vu8 asleep = makeView<u8>({0, 1, 1, 0, 1, 1, 1, 1, 0});
  Vu8 yield = makeView<u8>({0, 0, 0, 0, 1, 0, 1, 0, 0});
  Vf invMass = makeView<float>({1.f, 1.f, 1.f, 1e-3f, 1.f, 1.f, 1.f, 1.f, 1.f});
  Vi real = makeView<int>({0, 1, 2, 3, 4, 5, 6, 7, 8});

  // The position stage moves the yielding sleepers and the awake bodies.
  Vf eff = makeView<float>(std::vector<float>(n, -1.f));
  Vf pos = makeView<float>(std::vector<float>(n, -1.f));
  V3 invInertia("invInertia", n), effInertia("effInertia", n);
  buildInvMassEffKokkos(n, asleep, real, invMass, eff, invInertia, effInertia, 0.f, yield, pos);
  const std::vector<float> wantPos = {1.f, 0.f, 0.f, 1e-3f, 1.f, 0.f, 1.f, 0.f, 1.f};
  for (int i = 0; i < n; ++i) EXPECT_EQ(pos(i), wantPos[i]) << "slot " << i;

  // The position stage keeps the yielding sleepers' contacts in the solve.
  {
    auto contacts = makeView<ContactC>({contact(4, 5), contact(1, 2), contact(6, ~0)});
    Vu8 masked = makeView<u8>({9, 9, 9});
    computeContactSleepKokkos(contacts, 3, real, asleep, masked, 0.1f, yield);
    EXPECT_EQ(masked(0), 0);
    EXPECT_EQ(masked(1), 1);
    EXPECT_EQ(masked(2), 0);
  }

  struct Case {
    int a, b;
    float lambda, gap;
  };
  const Case cases[] = {
      {0, 1, 2.f, -0.01f},    // the awake grain moved 2 against sleeper 1: it yields
      {3, 2, 500.f, -0.01f},  // the heavy grain moved 0.5: sleeper 2 holds
      {4, 5, 0.5f, -0.5f},    // 4 still overlaps deeply: it keeps yielding and passes it on to 5
      {6, 7, 0.5f, -0.01f},   // 6 has worked its overlap out: neither yields
      {8, -1, 5.f, -0.5f},    // an awake body never yields
  };
  std::vector<ContactC> list;
  std::vector<float> lambdas;
  for (const Case& c : cases) {
    ContactC ct = contact(c.a, c.b < 0 ? ~0 : c.b);
    ct.gap = c.gap;
    list.push_back(ct);
    lambdas.push_back(c.lambda);
  }
  const int nc = static_cast<int>(list.size());
  auto contacts = makeView<ContactC>(list);
  Vf multipliers = makeView<float>(lambdas);
  Vu8 pushed("pushed", n);
  SleeperPress press;
  press.asleep = asleep;
  press.invMass = invMass;
  markPushedBodiesKokkos(contacts, nc, real, invMass, multipliers, n, 1.f, pushed, press, pos, yield, 0.1f);
  const std::vector<u8> want = {0, 1, 0, 0, 1, 1, 0, 0, 0};
  for (int i = 0; i < n; ++i) EXPECT_EQ(yield(i), want[i]) << "body " << i;
}
