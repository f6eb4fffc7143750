// Particle sizes (world radii, the growth factor law with its cap, the growth
// parameter setter) and the velocity-rescaling thermostat (its factor formula,
// the cases that leave velocities alone, and thread-count independence).
#include "dem/state/Growth.hpp"
#include "dem/state/Thermostat.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::singleThread;

constexpr float kJunk = -7.5f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Three owned particles with targets 1, 2, 4 and a fourth row outside them;
// every scale starts as junk so that writes can be seen.
Particles sized() {
  Particles p;
  p.scale = Vf("scale", 4);
  p.targetScale = Vf("targetScale", 4);
  p.rad = Vf("rad", 4);
  for (int i = 0; i < 4; ++i) p.targetScale(i) = static_cast<float>(1 << i);
  Kokkos::deep_copy(p.scale, kJunk);
  p.numParticles = 3;
  return p;
}

// True when the owned scales hold target x factor and row 3 is untouched; false
// when every scale is still junk.
void expectScales(const Particles& p, bool applied, float factor, const std::string& what) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(p.scale(i), applied ? p.targetScale(i) * factor : kJunk) << what << " row " << i;
  EXPECT_EQ(p.scale(3), kJunk) << what;
}

}  // namespace

TEST(GrowthSizes, WorldRadiiAndGrowthKernel) {
  Particles p = sized();
  const float scales[4] = {2.f, 1.f, 0.5f, 9.f};
  for (int i = 0; i < 4; ++i) p.scale(i) = scales[i];
  Kokkos::deep_copy(p.rad, kJunk);
  fillWorldRadiiKokkos(p.scale, p.rad, 0.5f, 3.f, 3);
  EXPECT_EQ(p.rad(0), 3.f);
  EXPECT_EQ(p.rad(1), 1.5f);
  EXPECT_EQ(p.rad(2), 0.75f);
  EXPECT_EQ(p.rad(3), kJunk);

  for (float factor : {0.f, -1.f, -0.5f, kNaN}) {
    Kokkos::deep_copy(p.scale, kJunk);
    updateGrowthScalesKokkos(3, p.scale, p.targetScale, factor);
    expectScales(p, false, factor, "factor " + std::to_string(factor));
  }
  updateGrowthScalesKokkos(3, p.scale, p.targetScale, 0.25f);
  EXPECT_EQ(p.scale(0), 0.25f);
  EXPECT_EQ(p.scale(1), 0.5f);
  EXPECT_EQ(p.scale(2), 1.f);
  EXPECT_EQ(p.scale(3), kJunk);
}

struct SetParamsCase {
  const char* name;
  float startFactor, rate, newFactor;
  float factor;  // expected growthFactor afterwards
  bool applied;
};

TEST(GrowthSizes, SetGrowthParams) {
  const SetParamsCase cases[] = {
      {"inactive, no factor: starts at 0.01", -1.f, 0.5f, 0.f, 0.01f, true},
      {"inactive, NaN factor: starts at 0.01", -1.f, 0.5f, kNaN, 0.01f, true},
      {"active, no factor: kept and re-applied", 0.3f, 0.1f, -1.f, 0.3f, true},
      {"new factor replaces the active one", 0.3f, 0.f, 0.7f, 0.7f, true},
      {"new factor is not capped", -1.f, 0.f, 2.f, 2.f, true},
      {"active at 0: kept, nothing applied", 0.f, 1.f, 0.f, 0.f, false},
  };
  for (const SetParamsCase& c : cases) {
    Particles p = sized();
    p.growthFactor = c.startFactor;
    setGrowthParams(p, c.rate, c.newFactor);
    EXPECT_EQ(p.growthRate, c.rate) << c.name;
    EXPECT_EQ(p.growthFactor, c.factor) << c.name;
    expectScales(p, c.applied, c.factor, c.name);
  }
}

struct GrowthStepCase {
  const char* name;
  float startFactor, rate, dt;
  float factor, tol;  // expected growthFactor afterwards
  bool applied;
};

TEST(GrowthSizes, GrowthStepFactorLawAndCap) {
  const float ln2 = 0.69314718f;
  const GrowthStepCase cases[] = {
      {"inactive: nothing, even with a rate", -1.f, 0.5f, 0.1f, -1.f, 0.f, false},
      {"doubles over ln 2 / rate", 0.25f, ln2, 1.f, 0.5f, 1e-7f, true},
      {"halves with a negative rate", 0.5f, -ln2, 1.f, 0.25f, 1e-7f, true},
      {"capped at exactly 1", 0.9f, 1.f, 1.f, 1.f, 0.f, true},
      {"no rate: no cap, re-applied", 2.f, 0.f, 0.1f, 2.f, 0.f, true},
      {"zero time step: unchanged, re-applied", 0.3f, 5.f, 0.f, 0.3f, 0.f, true},
      {"factor 0: stays 0, nothing applied", 0.f, 1.f, 1.f, 0.f, 0.f, false},
  };
  for (const GrowthStepCase& c : cases) {
    Particles p = sized();
    p.growthFactor = c.startFactor;
    p.growthRate = c.rate;
    p.dt = c.dt;
    updateGrowth(p);
    EXPECT_NEAR(p.growthFactor, c.factor, c.tol) << c.name;
    expectScales(p, c.applied, p.growthFactor, c.name);
  }

  // From 0.01 at rate 5 and dt 0.1 the factor grows by e^0.5 per substep: past 1
  // after ln(100) / 0.5 = 9.2 substeps, where it is clamped and then stays.
  Particles p = sized();
  setGrowthParams(p, 5.f, 0.f);
  p.dt = 0.1f;
  int reached = -1;
  for (int s = 1; s <= 14; ++s) {
    updateGrowth(p);
    if (reached < 0 && p.growthFactor == 1.f) reached = s;
  }
  EXPECT_EQ(reached, 10);
  EXPECT_EQ(p.growthFactor, 1.f);
  expectScales(p, true, 1.f, "grown");
}

// One movable particle of mass 1 moving at speed v along x, no spin:
// E = v^2 / 2 and T = 2E / (kB 3) = v^2 / (3 kB).
struct FactorCase {
  const char* name;
  float speed;
  double kB, tau, T0;
  float dt;
  float factor, tol;
};

TEST(Thermostat, FactorFormulaAndNeutralCases) {
  const FactorCase cases[] = {
      // T = 1/3: sqrt(1 + (0.1 / 0.5) (1 / (1/3) - 1)) = sqrt(1.4).
      {"heats towards T0", 1.f, 1.0, 0.5, 1.0, 0.1f, std::sqrt(1.4f), 1e-6f},
      {"T0 = 0 cools by sqrt(1 - dt / tau)", 1.f, 1.0, 0.5, 0.0, 0.1f, std::sqrt(0.8f), 1e-6f},
      {"T0 = 0 with dt = tau stops", 1.f, 1.0, 0.5, 0.0, 0.5f, 0.f, 0.f},
      {"negative bracket stops", 1.f, 1.0, 0.5, -10.0, 0.1f, 0.f, 0.f},
      {"temperature at the target", 1.f, 1.0, 0.5, 1.0 / 3.0, 0.1f, 1.f, 1e-6f},
      // kB = 2 halves the temperature: T = 1/6, sqrt(1 + 0.2 (6 - 1)) = sqrt(2).
      {"Boltzmann constant scales T", 1.f, 2.0, 0.5, 1.0, 0.1f, std::sqrt(2.f), 1e-6f},
      {"kB = 0: factor 1", 1.f, 0.0, 0.5, 5.0, 0.1f, 1.f, 0.f},
      {"kB < 0: factor 1", 1.f, -1.0, 0.5, 5.0, 0.1f, 1.f, 0.f},
      // T = 1e-8 / 3 is below 1e-6.
      {"temperature below 1e-6: factor 1", 1e-4f, 1.0, 0.5, 100.0, 0.1f, 1.f, 0.f},
  };
  for (const FactorCase& c : cases) {
    V3 vel("vel", 1), angVel("angVel", 1), invInertia("invInertia", 1);
    Vf invMass("invMass", 1);
    V4 quat("quat", 1);
    vel(0, 0) = c.speed;
    invMass(0) = 1.f;
    quat(0, 3) = 1.f;
    angVel(0, 1) = 3.f;  // no inertia: no rotational energy, factor 1
    applyThermostatKokkos(1, vel, invMass, angVel, invInertia, quat, c.kB, c.tau, c.T0, c.dt);
    EXPECT_NEAR(vel(0, 0) / c.speed, c.factor, c.tol) << c.name;
    EXPECT_EQ(angVel(0, 1), 3.f) << c.name;
  }
}

TEST(Thermostat, TwoPartsWithFixedBodiesAndBodyFrameSpin) {
  V3 vel("vel", 3), angVel("angVel", 3), invInertia("invInertia", 3);
  Vf invMass("invMass", 3);
  V4 quat("quat", 3);
  // Row 0: mass 2, speed 5: E_t = 25; no inertia, spinning: no rotational energy.
  invMass(0) = 0.5f;
  vel(0, 1) = 3.f, vel(0, 2) = 4.f;
  angVel(0, 0) = 5.f;
  quat(0, 3) = 1.f;
  // Row 1: fixed, moving (no translational energy) and spinning with I = (1, 2, 4),
  // turned 90 degrees about x: world (1, -3, 2) is (1, 2, 3) in the body frame,
  // E_r = (1 + 2 * 4 + 4 * 9) / 2 = 22.5.
  invMass(1) = 0.f;
  for (int a = 0; a < 3; ++a) vel(1, a) = 1.f;
  invInertia(1, 0) = 1.f, invInertia(1, 1) = 0.5f, invInertia(1, 2) = 0.25f;
  quat(1, 0) = quat(1, 3) = std::sqrt(0.5f);
  angVel(1, 0) = 1.f, angVel(1, 1) = -3.f, angVel(1, 2) = 2.f;
  // Row 2 is outside the launch.
  vel(2, 0) = angVel(2, 0) = 1.f;
  invMass(2) = 1.f;

  // n = 2, kB = 2: kB D = 12, T_t = 50 / 12, T_r = 45 / 12 = 3.75. T0 = 3, dt / tau = 0.5:
  // lambda_t = sqrt(1 + 0.5 (0.72 - 1)) = sqrt(0.86), lambda_r = sqrt(1 + 0.5 (0.8 - 1)) = sqrt(0.9).
  applyThermostatKokkos(2, vel, invMass, angVel, invInertia, quat, 2.0, 0.2, 3.0, 0.1f);
  const float lt = std::sqrt(0.86f), lr = std::sqrt(0.9f);
  EXPECT_NEAR(vel(0, 1), 3.f * lt, 2e-6f);
  EXPECT_NEAR(vel(0, 2), 4.f * lt, 2e-6f);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(vel(1, a), lt, 1e-6f);
  EXPECT_NEAR(angVel(0, 0), 5.f * lr, 2e-6f);
  EXPECT_NEAR(angVel(1, 0), lr, 1e-6f);
  EXPECT_NEAR(angVel(1, 1), -3.f * lr, 2e-6f);
  EXPECT_NEAR(angVel(1, 2), 2.f * lr, 2e-6f);
  EXPECT_EQ(vel(2, 0), 1.f);
  EXPECT_EQ(angVel(2, 0), 1.f);

  // No owned particles: nothing is touched.
  applyThermostatKokkos(0, vel, invMass, angVel, invInertia, quat, 1.0, 0.1, 0.0, 1.f);
  EXPECT_EQ(vel(2, 0), 1.f);
  EXPECT_NEAR(vel(0, 1), 3.f * lt, 2e-6f);
}

TEST(Thermostat, SubstepStepRunsOnlyWithPositiveTauAndTimeStep) {
  struct Gate {
    float tau, dt;
    bool runs;
  };
  for (const Gate g : {Gate{0.f, 0.1f, false}, Gate{-1.f, 0.1f, false}, Gate{0.5f, 0.f, false},
                       Gate{0.5f, 0.1f, true}}) {
    Particles p;
    p.vel = V3("vel", 1);
    p.angVel = V3("angVel", 1);
    p.invInertia = V3("invInertia", 1);
    p.invMass = Vf("invMass", 1);
    p.quat = V4("quat", 1);
    p.numParticles = 1;
    p.vel(0, 0) = 1.f;
    p.invMass(0) = 1.f;
    p.quat(0, 3) = 1.f;
    p.thermostatTau = g.tau;
    p.dt = g.dt;
    p.thermostatTemperature = 0.f;
    applyThermostat(p);
    // Running, T0 = 0 with dt / tau = 0.2 scales by sqrt(0.8).
    EXPECT_NEAR(p.vel(0, 0), g.runs ? std::sqrt(0.8f) : 1.f, g.runs ? 1e-6f : 0.f)
        << "tau " << g.tau << " dt " << g.dt;
  }
}

TEST(Thermostat, OneThreadAndAllThreadsGiveTheSameBitsAndTheReferenceFactors) {
  const int n = 100000;
  struct Set {
    V3 vel{"vel", n}, angVel{"angVel", n}, invInertia{"invInertia", n};
    Vf invMass{"invMass", n};
    V4 quat{"quat", n};
  } one, all;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> v0(3 * n), w0(3 * n);
  long double et = 0, er = 0;  // reference energies
  for (int i = 0; i < n; ++i) {
    const float m = i % 9 == 0 ? 0.f : 0.5f + std::abs(u(gen));
    float q[4], s = 0;
    for (float& c : q) {
        c = u(gen);
        s += c * c;
      }
    float k[3];
    for (int a = 0; a < 3; ++a) {
      v0[3 * i + a] = u(gen);
      w0[3 * i + a] = u(gen);
      k[a] = i % 4 == 0 ? 0.f : 1.f + std::abs(u(gen));
    }
    for (Set* set : {&one, &all}) {
      set->invMass(i) = m;
      for (int a = 0; a < 4; ++a) set->quat(i, a) = q[a] / std::sqrt(s);
      for (int a = 0; a < 3; ++a) {
        set->vel(i, a) = v0[3 * i + a];
        set->angVel(i, a) = w0[3 * i + a];
        set->invInertia(i, a) = k[a];
      }
    }
    const float* v = &v0[3 * i];
    const float* w = &w0[3 * i];
    if (m > 0) et += 0.5L * ((long double)v[0] * v[0] + (long double)v[1] * v[1] + (long double)v[2] * v[2]) / m;
    if (k[0] > 0) {
      // Body-frame spin through the rotation matrix of the stored quaternion: R^T w.
      const long double x = one.quat(i, 0), y = one.quat(i, 1), z = one.quat(i, 2), c = one.quat(i, 3);
      const long double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * c), 2 * (x * z + y * c)},
                                   {2 * (x * y + z * c), 1 - 2 * (x * x + z * z), 2 * (y * z - x * c)},
                                   {2 * (x * z - y * c), 2 * (y * z + x * c), 1 - 2 * (x * x + y * y)}};
      for (int a = 0; a < 3; ++a) {
        long double wb = 0;
        for (int b = 0; b < 3; ++b) wb += R[b][a] * w[b];
        er += 0.5L * wb * wb / k[a];
      }
    }
  }
  const double kB = 1.5, tau = 0.05, T0 = 0.2;
  const float dt = 0.01f;
  applyThermostatKokkos(singleThread(), n, one.vel, one.invMass, one.angVel, one.invInertia, one.quat, kB, tau, T0,
                        dt);
  applyThermostatKokkos(n, all.vel, all.invMass, all.angVel, all.invInertia, all.quat, kB, tau, T0, dt);
  EXPECT_EQ(std::memcmp(one.vel.data(), all.vel.data(), one.vel.span() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(one.angVel.data(), all.angVel.data(), one.angVel.span() * sizeof(float)), 0);

  const long double kBD = kB * 3.0L * n;
  const long double lt = std::sqrt(1 + ((long double)dt / tau) * (T0 / (2 * et / kBD) - 1));
  const long double lr = std::sqrt(1 + ((long double)dt / tau) * (T0 / (2 * er / kBD) - 1));
  ASSERT_NE(std::abs(lt - 1), 0.L);
  ASSERT_NE(std::abs(lr - 1), 0.L);
  // Every row, fixed or without inertia included, is scaled by the common factors.
  for (int i = 0; i < n; i += 997)
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(all.vel(i, a), v0[3 * i + a] * lt, 1e-6) << i;
      EXPECT_NEAR(all.angVel(i, a), w0[3 * i + a] * lr, 1e-6) << i;
    }
}
