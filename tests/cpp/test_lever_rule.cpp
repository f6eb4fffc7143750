// The one rule every velocity stage asks before treating a row as one whose
// lever dominates: a cube of half-edge 0.1 on the floor, unit mass or 1e4
// times heavier, its inertia that of the unit-mass cube or raised with its
// mass.
#include "dem/velocity/PgsMath.hpp"

#include <gtest/gtest.h>

using namespace gralon::dem;

namespace {

struct LeverCase {
  const char* what;
  F3 ang;        // the normal row's angular part on the cube
  float n2;      // squared length of the summed normal
  float reach;   // how far the centre of pressure may move, times |n|
  F3 arm;        // the cube's mean arm
  float invMass;
  float invI;    // isotropic inverse inertia
  bool dominates;
};

}  // namespace

TEST(LeverRule, OnlyAGrainWhoseInertiaIsLightForItsMassAndWhoseLeverDwarfsItsMass) {
  const F4 q{0.f, 0.f, 0.f, 1.f};
  const float unitInvI = 150.f;  // 3 / (2 a^2) for a unit-mass cube
  const float heavy = 1e-4f;
  const F3 below{0.f, 0.f, -0.1f};
  const F3 corner{0.1f, 0.1f, -0.1f};
  const F3 none{0.f, 0.f, 0.f};
  const F3 cornerLever{0.1f, -0.1f, 0.f};  // corner x (0, 0, 1)
  const float faceReach = 4.f * 0.1414f;    // four corners, the farthest 0.1414 from their mean
  const LeverCase cases[] = {
      {"heavy cube, light inertia, face whose centre of pressure may move", none, 16.f, faceReach, below, heavy,
       unitInvI, true},
      {"the same face pushed at its mean point only", none, 16.f, 0.f, below, heavy, unitInvI, false},
      {"heavy cube, light inertia, on one corner", cornerLever, 1.f, 0.f, corner, heavy, unitInvI, true},
      {"unit-mass cube on one corner", cornerLever, 1.f, 0.f, corner, 1.f, unitInvI, false},
      {"heavy cube, inertia raised with its mass, face", none, 16.f, faceReach, below, heavy, unitInvI * heavy,
       false},
      // Inner and outer wall of a ring nearly cancel their summed normal: a
      // dominant lever without a light inertia.
      {"unit-mass grain whose patch normals cancel", cornerLever, 1e-4f, faceReach, corner, 1.f, unitInvI, false},
      {"a sphere: its arm lies along the normal", none, 1.f, 0.f, below, heavy, unitInvI, false},
      {"an immovable grain", cornerLever, 1.f, 0.f, corner, 0.f, unitInvI, false},
  };
  for (const LeverCase& c : cases) {
    const pgs::ManifoldArms arms{c.arm, none, c.arm};
    const F3 invI{c.invI, c.invI, c.invI};
    EXPECT_EQ(pgs::leverDominates(c.ang, none, c.n2, c.reach, arms, false, c.invMass, invI, q, 0.f, none, q),
              c.dominates)
        << c.what;
  }
}

TEST(LeverRule, AHeavyEndAgainstALightOneCountsBothMasses) {
  // Heavy cube on its corner against a unit-mass sphere: the sphere's mass
  // takes the push, so the lever no longer dominates.
  const F4 q{0.f, 0.f, 0.f, 1.f};
  const F3 none{0.f, 0.f, 0.f};
  const pgs::ManifoldArms arms{F3{0.1f, 0.1f, -0.1f}, F3{0.f, 0.f, 0.1f}, F3{0.1f, 0.1f, -0.2f}};
  const F3 cube{150.f, 150.f, 150.f}, ball{250.f, 250.f, 250.f};
  const F3 lever{0.1f, -0.1f, 0.f};
  EXPECT_TRUE(pgs::leverDominates(lever, none, 1.f, 0.f, arms, true, 1e-4f, cube, q, 1e-4f, ball, q));
  EXPECT_FALSE(pgs::leverDominates(lever, none, 1.f, 0.f, arms, true, 1e-4f, cube, q, 1.f, ball, q));
}
