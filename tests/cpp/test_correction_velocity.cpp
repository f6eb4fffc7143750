// After the position solve: pairs it pushed apart lose their remaining normal
// approach, within the correction's own impulse, and keep their momentum.
#include "dem/step/CorrectionVelocity.hpp"

#include "dem/coloring/PositionUnits.hpp"
#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::contact;
using gralon::test::makeView;

// The absorption over the contacts grouped by pair, as the position solve
// groups them, for bodies without spin (zero inverse inertia) unless given.
void absorb(const std::vector<ContactC>& contacts, const std::vector<float>& multipliers,
            const std::vector<int>& realIndices, const std::vector<float>& invMass, V3 posPred,
            View<float* [4]> quat, V3 vel, V3 deltaVel, int nOwned, float dt, V3 angVel = {},
            View<const float* [3]> invInertia = {}) {
  const int n = static_cast<int>(contacts.size());
  const int slots = static_cast<int>(realIndices.size());
  const View<const ContactC*> c = makeView(contacts);
  const Vi unitStart("unitStart", n + 1), unitContacts("unitContacts", n);
  const int units = buildPositionUnitsKokkos(c, n, unitStart, unitContacts, -1);
  if (angVel.extent(0) == 0) angVel = V3("angVel", slots);
  if (invInertia.extent(0) == 0) invInertia = V3("invInertia", slots);
  absorbCorrectedApproachKokkos(c, PosUnits{unitStart, unitContacts}, units, makeView(multipliers),
                                makeView(realIndices), makeView(invMass), invInertia, posPred, quat, quat, vel,
                                angVel, deltaVel, V3("deltaAngVel", slots), nOwned, dt, 0.f, Vi("shares", slots));
  Kokkos::fence();
}

// Bodies 0 (mass 1) above 1 (mass 2) along z; body 2 (mass 1) rests on a
// plane (boundary contact whose surface moves at `wallVz`). Contact normals
// point from B towards A, i.e. +z.
struct Scene {
  std::vector<float> invMass{1.f, 0.5f, 1.f};
  V3 vel{"vel", 3};
  V3 deltaVel{"deltaVel", 3};
  V3 posPred{"posPred", 3};
  View<float* [4]> quat{"quat", 3};
  std::vector<ContactC> contacts;
  std::vector<float> multipliers;

  Scene(float vz0, float vz1, float vz2, float pairLambda, float planeLambda, float wallVz = 0.f) {
    const float vz[3] = {vz0, vz1, vz2};
    for (int i = 0; i < 3; ++i) {
      vel(i, 2) = vz[i];
      vel(i, 0) = 0.3f;  // a common drift across the normal is never touched
      quat(i, 3) = 1.f;
    }
    ContactC pair = contact(0, 1);
    pair.normal[2] = 1.f;
    ContactC plane = contact(2, ~0);
    plane.normal[2] = 1.f;
    plane.wallVelocity[2] = wallVz;
    contacts = {pair, plane};
    multipliers = {pairLambda, planeLambda};
  }

  void run(float dt) {
    absorb(contacts, multipliers, {0, 1, 2}, invMass, posPred, quat, vel, deltaVel, 3, dt);
  }
};

// Equal bodies 0 and 1 approaching along x at 1 m/s each, touching through
// `points` contacts that all pushed with multiplier `lambda` (dt = 0.01).
// Slots 2 and 3 are images of 0 and 1 when `periodic`: the pair is then found
// twice, as (0, image of 1) and (1, image of 0).
struct FacePair {
  V3 vel{"vel", 4};
  V3 deltaVel{"deltaVel", 4};
  V3 posPred{"posPred", 4};
  View<float* [4]> quat{"quat", 4};
  std::vector<ContactC> contacts;

  float lambda = 1.f;

  FacePair(int points, bool periodic, bool reversed, float lambda_ = 1.f) : lambda(lambda_) {
    vel(0, 0) = 1.f;
    vel(1, 0) = -1.f;
    for (int i = 0; i < 4; ++i) quat(i, 3) = 1.f;
    const int a = 1, b = periodic ? 2 : 0;  // normal from B towards A: +x
    for (int k = 0; k < points; ++k) {
      // A two-way detection stores some points seen from the other body.
      const bool flip = reversed && k % 2 == 1;
      ContactC c = flip ? contact(b, a) : contact(a, b);
      c.normal[0] = flip ? -1.f : 1.f;
      contacts.push_back(c);
    }
    if (periodic) {
      for (int k = 0; k < points; ++k) {
        ContactC c = contact(0, 3);  // 0 against the image of 1: normal from 3 towards 0 is -x
        c.normal[0] = -1.f;
        contacts.push_back(c);
      }
    }
  }

  void run() {
    const int n = static_cast<int>(contacts.size());
    absorb(contacts, std::vector<float>(n, lambda), {0, 1, 0, 1}, std::vector<float>(4, 1.f), posPred, quat, vel,
           deltaVel, 2, 0.01f);
  }
};

}  // namespace

TEST(CorrectionVelocity, RemovesApproachWithinTheCorrectionImpulse) {
  struct Case {
    std::string what;
    float vz0, vz1, vz2, pairLambda, planeLambda, wallVz;
    float want0, want1, want2;
  };
  const float dt = 0.01f;
  const std::vector<Case> cases{
      // Approach 3 m/s, K = 1.5: impulse 2 within the cap 1 / dt = 100; both end at -1.
      {"approach removed", -3.f, 0.f, 0.f, 1.f, 0.f, 0.f, -1.f, -1.f, 0.f},
      // Cap 0.005 / dt = 0.5: A gains 0.5, B loses 0.25.
      {"capped by the correction", -3.f, 0.f, 0.f, 0.005f, 0.f, 0.f, -2.5f, -0.25f, 0.f},
      {"separating pair kept", 1.f, -1.f, 0.f, 1.f, 0.f, 0.f, 1.f, -1.f, 0.f},
      {"no correction, nothing absorbed", -3.f, 0.f, 0.f, 0.f, 0.f, 0.f, -3.f, 0.f, 0.f},
      {"resting on a plane", 0.f, 0.f, -2.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f},
      {"a plane moving up carries its body", 0.f, 0.f, 0.f, 0.f, 1.f, 0.5f, 0.f, 0.f, 0.5f},
      {"a plane moving away is not followed", 0.f, 0.f, 0.f, 0.f, 1.f, -0.5f, 0.f, 0.f, 0.f},
  };
  for (const Case& c : cases) {
    Scene s(c.vz0, c.vz1, c.vz2, c.pairLambda, c.planeLambda, c.wallVz);
    s.run(dt);
    EXPECT_NEAR(s.vel(0, 2), c.want0, 1e-5) << c.what;
    EXPECT_NEAR(s.vel(1, 2), c.want1, 1e-5) << c.what;
    EXPECT_NEAR(s.vel(2, 2), c.want2, 1e-5) << c.what;
    // Momentum of the pair is kept; the drift across the normal is untouched.
    EXPECT_NEAR(s.vel(0, 2) + 2.f * s.vel(1, 2), c.vz0 + 2.f * c.vz1, 1e-5) << c.what;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.vel(i, 0), 0.3f) << c.what;
      EXPECT_EQ(s.deltaVel(i, 2), 0.f) << c.what;  // the scratch rows are left at zero
    }
  }
}

TEST(CorrectionVelocity, NothingChangesWithoutAPositiveStep) {
  for (const float dt : {0.f, -0.01f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Scene s(-3.f, 0.f, -2.f, 1.f, 1.f);
    s.run(dt);
    EXPECT_EQ(s.vel(0, 2), -3.f);
    EXPECT_EQ(s.vel(2, 2), -2.f);
  }
}

TEST(CorrectionVelocity, TakesThePairsApproachOutOnce) {
  // Approach 2 m/s, K = 2: one impulse of 1 stops both bodies, whatever the
  // number of points and copies. Before, each point and each periodic copy took
  // it out again: two contacts turned a stop into a full elastic bounce.
  for (const int points : {1, 4}) {
    for (const bool periodic : {false, true}) {
      for (const bool reversed : {false, true}) {
        FacePair s(points, periodic, reversed);
        s.run();
        const std::string what = std::to_string(points) + (periodic ? " periodic" : " interior") +
                                 (reversed ? " two-way" : " one-way");
        EXPECT_NEAR(s.vel(0, 0), 0.f, 1e-6) << what;
        EXPECT_NEAR(s.vel(1, 0), 0.f, 1e-6) << what;
      }
    }
  }
}

TEST(CorrectionVelocity, BothPeriodicCopiesCountInThePairsCap) {
  // One point per copy pushing 0.005: a cap of 0.5 per copy against the
  // impulse of 1 that stops the pair. Interior, the pair keeps half its
  // approach (speeds 0.5); across a periodic face its two copies pushed
  // together, cap 1, and the pair stops.
  FacePair inner(1, false, false, 0.005f);
  inner.run();
  EXPECT_NEAR(inner.vel(0, 0), 0.5f, 1e-5);
  EXPECT_NEAR(inner.vel(1, 0), -0.5f, 1e-5);
  FacePair across(1, true, false, 0.005f);
  across.run();
  EXPECT_NEAR(across.vel(0, 0), 0.f, 1e-5);
  EXPECT_NEAR(across.vel(1, 0), 0.f, 1e-5);
}
TEST(CorrectionVelocity, SeveralContactsOfOneBodyTakeItsApproachOutOnce) {
  // A body of mass 1 falls at 2 m/s onto k boundary contacts, all pushed, all
  // with normal +z and caps far above the approach. Each contact takes a 1/k
  // share of the body's mass, impulse 2 / (k x 1), so together they remove 2:
  // the body ends at rest, not rising at 2 (k - 1) m/s.
  for (const int k : {1, 2, 3, 4}) {
    V3 vel("vel", 1), deltaVel("deltaVel", 1), posPred("posPred", 1);
    View<float* [4]> quat("quat", 1);
    quat(0, 3) = 1.f;
    vel(0, 2) = -2.f;
    std::vector<ContactC> contacts;
    for (int i = 0; i < k; ++i) {
      ContactC plane = contact(0, ~0);
      plane.normal[2] = 1.f;
      contacts.push_back(plane);
    }
    absorb(contacts, std::vector<float>(k, 1.f), {0}, {1.f}, posPred, quat, vel, deltaVel, 1, 0.01f);
    EXPECT_NEAR(vel(0, 2), 0.f, 1e-6) << k << " contacts";
  }
}

TEST(CorrectionVelocity, AnOffCentrePushKeepsTheTurnAndStopsThePoint) {
  // Body 1 (mass 1, inverse inertia 6) sits at x = 1 on top of body 0 (mass 2,
  // inverse inertia 3) at the origin; they touch at (0.6, 0.3, 0.5) with the
  // normal +z, off their centre line, and close at 1.8 m/s there, 0.8 of it
  // through body 1's spin. The impulse acts at that point on both: the point's normal
  // rate ends at zero, and the pair's linear and angular momentum are kept.
  V3 vel("vel", 2), angVel("angVel", 2), deltaVel("deltaVel", 2), posPred("posPred", 2);
  View<float* [4]> quat("quat", 2);
  V3 invInertia("invInertia", 2);
  const float invMass[2] = {0.5f, 1.f};
  for (int i = 0; i < 2; ++i) {
    quat(i, 3) = 1.f;
    for (int d = 0; d < 3; ++d) invInertia(i, d) = i == 0 ? 3.f : 6.f;
  }
  posPred(1, 0) = 1.f;
  posPred(1, 2) = 1.f;
  vel(1, 2) = -1.f;
  vel(1, 0) = 0.2f;
  angVel(1, 1) = -2.f;  // (-2 y) x (-0.4, 0.3, -0.5) = (1, 0, -0.8) at the point
  const F3 point{0.6f, 0.3f, 0.5f};
  ContactC c = contact(1, 0);
  c.normal[2] = 1.f;
  for (int d = 0; d < 3; ++d) {
    c.armA[d] = point[d] - posPred(1, d);
    c.armB[d] = point[d] - posPred(0, d);
  }
  const auto momentum = [&](F3& p, F3& l) {
    p = F3{0.f, 0.f, 0.f};
    l = F3{0.f, 0.f, 0.f};
    for (int i = 0; i < 2; ++i) {
      const float m = 1.f / invMass[i];
      for (int d = 0; d < 3; ++d) {
        const int e = (d + 1) % 3, f = (d + 2) % 3;
        p[d] += m * vel(i, d);
        l[d] += m * (posPred(i, e) * vel(i, f) - posPred(i, f) * vel(i, e)) + angVel(i, d) / invInertia(i, d);
      }
    }
  };
  F3 p0, l0;
  momentum(p0, l0);
  absorb({c}, {1.f}, {0, 1}, {invMass[0], invMass[1]}, posPred, quat, vel, deltaVel, 2, 0.01f, angVel, invInertia);
  F3 p1, l1;
  momentum(p1, l1);
  for (int d = 0; d < 3; ++d) {
    EXPECT_NEAR(p1[d], p0[d], 1e-5) << d;
    EXPECT_NEAR(l1[d], l0[d], 1e-5) << d;
  }
  float rate = 0.f;  // of body 1's point away from body 0's along +z
  for (int i = 0; i < 2; ++i) {
    const float r[3] = {point[0] - posPred(i, 0), point[1] - posPred(i, 1), point[2] - posPred(i, 2)};
    const float vz = vel(i, 2) + angVel(i, 0) * r[1] - angVel(i, 1) * r[0];
    rate += i == 1 ? vz : -vz;
  }
  EXPECT_NEAR(rate, 0.f, 1e-5);
  EXPECT_LT(vel(0, 2), -0.1f);  // the impulse did act
}

TEST(CorrectionVelocity, AFacePushedLevelStopsFlatThoughOneCornerHoldsTheMultiplier) {
  // A cube (half-edge 0.5, mass 1, inverse inertia 6) falls at 2 m/s onto a
  // plane through its four lower corners. The sweeps left its face 1 mm off
  // the plane with only the first corner holding a multiplier. Where the other
  // corners stand as far off as that one, the face is level: all four take
  // the impulse, and the cube stops flat without a turn. Where they stand
  // 0.3 off (a tilted cube landing on its corner), the corner alone takes
  // it: the corner's approach stops and the cube turns.
  struct Case {
    float otherGap;
    bool turns;
  };
  for (const Case& k : {Case{1e-3f, false}, Case{0.3f, true}}) {
    V3 vel("vel", 1), angVel("angVel", 1), deltaVel("deltaVel", 1), posPred("posPred", 1), invInertia("invInertia", 1);
    View<float* [4]> quat("quat", 1);
    quat(0, 3) = 1.f;
    for (int d = 0; d < 3; ++d) invInertia(0, d) = 6.f;
    posPred(0, 2) = 0.5f + 1e-3f;
    vel(0, 2) = -2.f;
    std::vector<ContactC> contacts;
    for (int i = 0; i < 4; ++i) {
      ContactC plane = contact(0, ~0);
      plane.normal[2] = 1.f;
      plane.armA[0] = i % 2 == 0 ? 0.5f : -0.5f;
      plane.armA[1] = i / 2 == 0 ? 0.5f : -0.5f;
      plane.armA[2] = -0.5f;
      plane.armB[0] = plane.armA[0];
      plane.armB[1] = plane.armA[1];
      plane.armB[2] = i == 0 ? 0.f : 1e-3f - k.otherGap;  // the plane's point under each corner
      contacts.push_back(plane);
    }
    absorb(contacts, {100.f, 0.f, 0.f, 0.f}, {0}, {1.f}, posPred, quat, vel, deltaVel, 1, 0.01f, angVel, invInertia);
    const float spin = std::sqrt(angVel(0, 0) * angVel(0, 0) + angVel(0, 1) * angVel(0, 1));
    if (k.turns) {
      // The corner's own normal rate ends at zero: vz + (w x r)_z with r = (0.5, 0.5, -0.5).
      EXPECT_NEAR(vel(0, 2) + angVel(0, 0) * 0.5f - angVel(0, 1) * 0.5f, 0.f, 1e-5);
      EXPECT_GT(spin, 0.1f);
    } else {
      EXPECT_NEAR(vel(0, 2), 0.f, 1e-5);
      EXPECT_LT(spin, 1e-5f);
    }
  }
}
