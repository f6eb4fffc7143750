// After the position solve: pairs it pushed apart lose their remaining normal
// approach, within the correction's own impulse, and keep their momentum.
#include "dem/step/CorrectionVelocity.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::contact;
using gralon::test::makeView;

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
    absorbCorrectedApproachKokkos(makeView(contacts), 2, makeView(multipliers), makeView(std::vector<int>{0, 1, 2}),
                                  makeView(invMass), posPred, quat, quat, vel, deltaVel, 3, dt, Vi("shares", 3));
    Kokkos::fence();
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
    absorbCorrectedApproachKokkos(makeView(contacts), n, makeView(std::vector<float>(n, lambda)),
                                  makeView(std::vector<int>{0, 1, 0, 1}), makeView(std::vector<float>(4, 1.f)), posPred,
                                  quat, quat, vel, deltaVel, 2, 0.01f, Vi("shares", 2));
    Kokkos::fence();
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
    absorbCorrectedApproachKokkos(makeView(contacts), k, makeView(std::vector<float>(k, 1.f)),
                                  makeView(std::vector<int>{0}), makeView(std::vector<float>{1.f}), posPred, quat,
                                  quat, vel, deltaVel, 1, 0.01f, Vi("shares", 1));
    Kokkos::fence();
    EXPECT_NEAR(vel(0, 2), 0.f, 1e-6) << k << " contacts";
  }
}
