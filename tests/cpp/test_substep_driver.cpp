// The substep driver and the solve pipeline's host rules: the 13/10 recolour
// rule, and the colouring-invariant error with the state it leaves behind.
#include "dem/shapes/Walls.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Settings.hpp"
#include "dem/step/SolvePipeline.hpp"
#include "dem/step/SubstepDriver.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace gralon::dem {
namespace {

TEST(WarmColoringRule, ThirteenTenthsOfTheColdCount) {
  struct Case {
    int warm, reference;
    bool stands;
  };
  const Case cases[] = {{13, 10, true}, {14, 10, false}, {3, 3, true},  {4, 3, false},
                        {40, 0, true},  {40, -1, true},  {1, 1, true},  {2, 1, false}};
  for (const Case& c : cases)
    EXPECT_EQ(warmColoringStands(c.warm, c.reference), c.stands) << c.warm << " against " << c.reference;
}

// Two spheres resting on each other on a plane, sleeping on: both phases have
// edges, so a forced failure reports both.
void restingPair(Simulation& sim) {
  setPositions(sim, {0.f, 0.f, 1.f, 0.f, 0.f, 2.99f});
  addPlane(sim, {0.f, 0.f, 0.f}, {0.f, 0.f, 1.f});
  sim.particles.gravity[2] = -9.81f;
  sim.particles.velIterations = 4;
  setDt(sim, 1e-3f);
}

TEST(SubstepDriver, ColouringInvariantErrorNamesBothPhasesAndRestoresTheState) {
  Simulation sim(64);  // room for the slots a substep reserves: no growth
  restingPair(sim);
  Particles& p = sim.particles;
  p.debugForceColoringFailure = true;
  const Vf storedInvMass = p.invMass;

  std::string message;
  try {
    relax(sim, 1);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const std::string velocity =
      "colouring invariant violated: 1 velocity uncolourable edges after hub splitting (first: vertex 0, degree ";
  ASSERT_EQ(message.rfind(velocity, 0), 0u) << message;
  const auto joint = message.find("; colouring invariant violated: 1 position uncolourable edges after hub splitting");
  EXPECT_NE(joint, std::string::npos) << message;
  EXPECT_EQ(message.back(), ')');

  // relax put dt back and the stored inverse masses are in place again.
  EXPECT_FLOAT_EQ(p.dt, 1e-3f);
  EXPECT_EQ(p.invMass.data(), storedInvMass.data());
  EXPECT_NE(p.invMass.data(), p.invMassEff.data());

  p.debugForceColoringFailure = false;
  EXPECT_NO_THROW(step(sim, 2));
}

TEST(SubstepDriver, StepRefusesWithoutTimeStepWhateverTheCount) {
  Simulation sim(4);
  setPositions(sim, {0.f, 0.f, 0.f});
  sim.particles.splitStats.ml_hub_aggregated = 3;
  for (int n : {1, 0, -3}) {
    try {
      step(sim, n);
      FAIL() << "step(" << n << ") ran without a time step";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "step: call set_dt(dt) first (there is no default time step)");
    }
  }
  EXPECT_EQ(sim.particles.splitStats.ml_hub_aggregated, 3);
}

TEST(FinalCommit, QuaternionIsCopiedBitForBit) {
  V3 pos("pos", 1), posPred("posPred", 1);
  V4 quat("quat", 1), quatPred("quatPred", 1);
  const float q[4] = {0.1f, 0.2f, 0.3f, 0.9273618f};
  for (int c = 0; c < 4; ++c) quatPred(0, c) = q[c];
  finalCommitKokkos(1, pos, posPred, quat, quatPred, Domain{});
  for (int c = 0; c < 4; ++c) EXPECT_EQ(quat(0, c), q[c]);
}

}  // namespace
}  // namespace gralon::dem
