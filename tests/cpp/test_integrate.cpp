// The two integration steps of a substep: velocity prediction (explicit step
// under gravity, force and torque) and velocity application with the
// trapezoidal position, the normalised quaternion step and the torque-free turn
// of bodies with unequal inertias. Expectations are
// worked out by hand, in the body frame where rotation matters.
#include "dem/state/Integrate.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using A3 = std::array<float, 3>;
using A4 = std::array<float, 4>;

constexpr float kJunk = 7.25f;  // fills outputs so that untouched and cleared rows can be told apart

// Every view the two kernels read or write, with `rows` rows.
struct Rows {
  int rows;
  V3 pos, vel, angVel, invInertia, posPred, velPred, angVelPred, deltaPos, deltaVel, deltaAngVel, extForce,
      extTorque;
  Vf invMass;
  V4 quat, quatPred, deltaQuat;
  Vi constraintCounts;

  explicit Rows(int n)
      : rows(n), pos("pos", n), vel("vel", n), angVel("angVel", n), invInertia("invInertia", n),
        posPred("posPred", n), velPred("velPred", n), angVelPred("angVelPred", n), deltaPos("deltaPos", n),
        deltaVel("deltaVel", n), deltaAngVel("deltaAngVel", n), extForce("extForce", n), extTorque("extTorque", n),
        invMass("invMass", n), quat("quat", n), quatPred("quatPred", n), deltaQuat("deltaQuat", n),
        constraintCounts("constraintCounts", n) {
    for (const V3& v : {posPred, velPred, angVelPred, deltaPos, deltaVel, deltaAngVel}) Kokkos::deep_copy(v, kJunk);
    for (const V4& v : {quatPred, deltaQuat}) Kokkos::deep_copy(v, kJunk);
    Kokkos::deep_copy(constraintCounts, 9);
    for (int i = 0; i < n; ++i) quat(i, 3) = 1.f;
  }

  void predict(int n, F3 g, float dt, const ExecSpace& exec = ExecSpace()) {
    predictVelocityKokkos(exec, n, pos, invMass, vel, quat, angVel, invInertia, posPred, quatPred, velPred,
                          angVelPred, deltaPos, deltaQuat, deltaVel, deltaAngVel, constraintCounts, g, dt, extForce,
                          extTorque);
  }
  void apply(int n, float dt, const ExecSpace& exec = ExecSpace()) {
    applyVelocityAndPredictPositionKokkos(exec, n, pos, invMass, vel, quat, velPred, angVelPred, posPred, quatPred,
                                          angVel, dt, invInertia);
  }
};

void set3(const V3& v, int i, A3 x) {
  for (int a = 0; a < 3; ++a) v(i, a) = x[a];
}
void set4(const V4& v, int i, A4 x) {
  for (int a = 0; a < 4; ++a) v(i, a) = x[a];
}
A3 get3(const V3& v, int i) { return {v(i, 0), v(i, 1), v(i, 2)}; }
A4 get4(const V4& v, int i) { return {v(i, 0), v(i, 1), v(i, 2), v(i, 3)}; }

void expectNear3(A3 got, A3 want, float tol, const std::string& what) {
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], tol) << what << " component " << a;
}
void expectNear4(A4 got, A4 want, float tol, const std::string& what) {
  for (int a = 0; a < 4; ++a) EXPECT_NEAR(got[a], want[a], tol) << what << " component " << a;
}

// An instance of the execution space restricted to one thread, to compare against all threads.
using gralon::test::singleThread;

const float kHalf = std::sqrt(0.5f);

}  // namespace

TEST(IntegratePredict, FreeFlightFixedBodiesAndAccumulators) {
  Rows r(5);
  // Row 0: free flight. dt = 1/4, g = (0, 0, -8), m = 1/2, F = (4, 0, -2):
  // v' = (1 + 0 + 1/8 * 4, 2, 3 - 2 - 1/8 * 2) = (1.5, 2, 0.75); every step is exact in float.
  r.invMass(0) = 0.5f;
  set3(r.pos, 0, {0.5f, -1.f, 2.f});
  set3(r.vel, 0, {1.f, 2.f, 3.f});
  set3(r.extForce, 0, {4.f, 0.f, -2.f});
  set4(r.quat, 0, {0.1f, 0.2f, 0.3f, 0.4f});  // not unit: copied as is
  // Rows 1 and 2: fixed bodies (zero and negative inverse mass) under every load.
  for (int i : {1, 2}) {
    r.invMass(i) = i == 1 ? 0.f : -1.f;
    set3(r.pos, i, {3.f, 4.f, 5.f});
    set3(r.vel, i, {-1.f, 0.5f, 2.f});
    set3(r.angVel, i, {0.3f, -0.2f, 0.1f});
    set3(r.invInertia, i, {1.f, 2.f, 3.f});
    set3(r.extForce, i, {10.f, 10.f, 10.f});
    set3(r.extTorque, i, {5.f, -5.f, 5.f});
    set4(r.quat, i, {0.f, 0.6f, 0.f, 0.8f});
  }
  // Row 3: movable with infinite inertia and a torque: angular velocity kept bit for bit.
  r.invMass(3) = 1.f;
  set3(r.angVel, 3, {0.1f, 0.7f, -1.3f});
  set3(r.extTorque, 3, {1.f, 2.f, 3.f});
  set4(r.quat, 3, {kHalf, 0.f, 0.f, kHalf});
  // Row 4 stays outside the launch.
  r.invMass(4) = 1.f;
  set3(r.vel, 4, {1.f, 1.f, 1.f});

  r.predict(4, F3{0.f, 0.f, -8.f}, 0.25f);

  EXPECT_EQ(get3(r.velPred, 0), (A3{1.5f, 2.f, 0.75f}));
  // Position from the new velocity: pos + dt v'.
  EXPECT_EQ(get3(r.posPred, 0), (A3{0.875f, -0.5f, 2.1875f}));
  EXPECT_EQ(get4(r.quatPred, 0), (A4{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(get3(r.angVelPred, 0), (A3{0.f, 0.f, 0.f}));
  for (int i : {1, 2}) {
    EXPECT_EQ(get3(r.velPred, i), get3(r.vel, i)) << "row " << i;
    EXPECT_EQ(get3(r.angVelPred, i), get3(r.angVel, i)) << "row " << i;
    EXPECT_EQ(get3(r.posPred, i), get3(r.pos, i)) << "row " << i;
    EXPECT_EQ(get4(r.quatPred, i), get4(r.quat, i)) << "row " << i;
  }
  EXPECT_EQ(get3(r.angVelPred, 3), (A3{0.1f, 0.7f, -1.3f}));
  EXPECT_EQ(get3(r.velPred, 3), (A3{0.f, 0.f, -2.f}));
  EXPECT_EQ(get3(r.posPred, 3), (A3{0.f, 0.f, -0.5f}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(get3(r.deltaPos, i), (A3{0.f, 0.f, 0.f})) << "row " << i;
    EXPECT_EQ(get3(r.deltaVel, i), (A3{0.f, 0.f, 0.f})) << "row " << i;
    EXPECT_EQ(get3(r.deltaAngVel, i), (A3{0.f, 0.f, 0.f})) << "row " << i;
    EXPECT_EQ(get4(r.deltaQuat, i), (A4{0.f, 0.f, 0.f, 0.f})) << "row " << i;
    EXPECT_EQ(r.constraintCounts(i), 0) << "row " << i;
  }
  // The committed state is read only; row 4 is untouched.
  EXPECT_EQ(get3(r.vel, 0), (A3{1.f, 2.f, 3.f}));
  EXPECT_EQ(get3(r.pos, 0), (A3{0.5f, -1.f, 2.f}));
  const A3 junk3{kJunk, kJunk, kJunk};
  for (const V3& v : {r.posPred, r.velPred, r.angVelPred, r.deltaPos, r.deltaVel, r.deltaAngVel})
    EXPECT_EQ(get3(v, 4), junk3) << v.label();
  EXPECT_EQ(get4(r.quatPred, 4), (A4{kJunk, kJunk, kJunk, kJunk}));
  EXPECT_EQ(r.constraintCounts(4), 9);
}

// Angular step: the torque's kick w' = w + dt R k ∘ (R^T tau); the gyroscopic
// term is left to the torque-free turn of the application step.
struct GyroCase {
  const char* name;
  A4 q;
  A3 invInertia, angVel, torque;
  float dt;
  A3 expected;
  float tol;
};

TEST(IntegratePredict, AngularStepIsTheTorquesKick) {
  const GyroCase cases[] = {
      // Identity, unit inertia, at rest, torque about z: w' = (0, 0, dt).
      {"torque on a resting body", {0, 0, 0, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 1}, 0.1f, {0, 0, 0.1f}, 0.f},
      // Unequal inertias and no torque: the spin is kept bit for bit.
      {"free spin", {kHalf, 0, 0, kHalf}, {1.f, 0.5f, 0.25f}, {1, -3, 2}, {0, 0, 0}, 0.01f, {1, -3, 2}, 0.f},
      // Principal frame turned 90 degrees about x: R(x, y, z) = (x, -z, y). The world
      // torque (0, 0, 8) is (0, 8, 0) in the body, scaled by k_y = 0.5 to (0, 4, 0),
      // which is (0, 0, 4) in the world: w' = (1, -3, 2 + 0.01 * 4).
      {"torque on a turned body",
       {kHalf, 0, 0, kHalf},
       {1.f, 0.5f, 0.25f},
       {1, -3, 2},
       {0, 0, 8},
       0.01f,
       {1.f, -3.f, 2.04f},
       2e-6f},
      // Spherical inertia: the gyroscopic term vanishes, w is kept up to rounding.
      {"spherical body keeps its spin",
       {0.5f, 0.5f, 0.5f, 0.5f},
       {2, 2, 2},
       {0.3f, -1.2f, 2.5f},
       {0, 0, 0},
       0.1f,
       {0.3f, -1.2f, 2.5f},
       1e-6f},
      // k_x = 1e-10 still scales the torque: w' = (1 + 0.5 * 1e-10 * 1e9, 1, 0).
      {"tiny inverse inertia", {0, 0, 0, 1}, {1e-10f, 1, 1}, {1, 1, 0}, {1e9f, 0, 0}, 0.5f, {1.05f, 1.f, 0.f}, 1e-6f},
  };
  const int n = static_cast<int>(std::size(cases));
  Rows r(n);
  for (int i = 0; i < n; ++i) {
    r.invMass(i) = 1.f;
    set4(r.quat, i, cases[i].q);
    set3(r.invInertia, i, cases[i].invInertia);
    set3(r.angVel, i, cases[i].angVel);
    set3(r.extTorque, i, cases[i].torque);
    r.predict(n, F3{0, 0, 0}, cases[i].dt);
    expectNear3(get3(r.angVelPred, i), cases[i].expected, cases[i].tol, cases[i].name);
    EXPECT_EQ(get3(r.angVel, i), cases[i].angVel) << cases[i].name;
  }
}

TEST(IntegrateApply, TrapezoidalPositionQuaternionStepAndFixedBodies) {
  Rows r(6);
  const float dt = 0.5f;
  // Row 0: vel (1, 0, 0) -> velPred (3, 0, 0): posPred = pos + (1 + 3) dt / 2 = pos + (1, 0, 0).
  r.invMass(0) = 1.f;
  set3(r.pos, 0, {1.f, 2.f, 3.f});
  set3(r.vel, 0, {1.f, 0.f, 0.f});
  set3(r.velPred, 0, {3.f, 0.f, 0.f});
  set3(r.angVelPred, 0, {0.f, 0.f, 0.f});
  // Row 1: identity and w = (0, 0, 2): (0, 0, dt w / 2, 1) = (0, 0, 0.5, 1) normalised.
  r.invMass(1) = 2.f;
  set3(r.velPred, 1, {0.f, 0.f, 0.f});
  set3(r.angVelPred, 1, {0.f, 0.f, 2.f});
  // Row 2: q = (0.5, 0.5, 0.5, 0.5), w = (1, 0, 0), h = 0.25. (w, 0) x q has the vector part
  // q.w w + w x q.v = (0.5, 0, 0) + (0, -0.5, 0.5) and the scalar -w . q.v = -0.5, so
  // q' = (0.625, 0.375, 0.625, 0.375), of length sqrt(1.0625).
  r.invMass(2) = 1.f;
  set4(r.quat, 2, {0.5f, 0.5f, 0.5f, 0.5f});
  set3(r.velPred, 2, {0.f, 0.f, 0.f});
  set3(r.angVelPred, 2, {1.f, 0.f, 0.f});
  // Row 3: fixed body with a non-unit orientation: nothing advanced, nothing normalised.
  r.invMass(3) = 0.f;
  set3(r.pos, 3, {-1.f, -2.f, -3.f});
  set3(r.vel, 3, {1.f, 1.f, 1.f});
  set3(r.velPred, 3, {2.f, 2.f, 2.f});
  set3(r.angVelPred, 3, {4.f, 5.f, 6.f});
  set4(r.quat, 3, {0.1f, 0.2f, 0.3f, 0.4f});
  // Row 4: a zero quaternion stays zero (too short to normalise).
  r.invMass(4) = 1.f;
  set4(r.quat, 4, {0.f, 0.f, 0.f, 0.f});
  set3(r.velPred, 4, {0.f, 0.f, 0.f});
  set3(r.angVelPred, 4, {1.f, 2.f, 3.f});
  // Row 5 stays outside the launch.
  set3(r.vel, 5, {8.f, 8.f, 8.f});

  r.apply(5, dt);

  EXPECT_EQ(get3(r.posPred, 0), (A3{2.f, 2.f, 3.f}));
  EXPECT_EQ(get3(r.vel, 0), (A3{3.f, 0.f, 0.f}));
  EXPECT_EQ(get4(r.quatPred, 0), (A4{0.f, 0.f, 0.f, 1.f}));
  const float len1 = std::sqrt(1.25f);
  expectNear4(get4(r.quatPred, 1), {0.f, 0.f, 0.5f / len1, 1.f / len1}, 1e-7f, "z spin");
  EXPECT_EQ(get3(r.angVel, 1), (A3{0.f, 0.f, 2.f}));
  const float len2 = std::sqrt(1.0625f);
  expectNear4(get4(r.quatPred, 2), {0.625f / len2, 0.375f / len2, 0.625f / len2, 0.375f / len2}, 1e-7f,
              "general orientation");
  EXPECT_EQ(get3(r.posPred, 3), (A3{-1.f, -2.f, -3.f}));
  EXPECT_EQ(get4(r.quatPred, 3), (A4{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(get3(r.vel, 3), (A3{2.f, 2.f, 2.f}));
  EXPECT_EQ(get3(r.angVel, 3), (A3{4.f, 5.f, 6.f}));
  EXPECT_EQ(get4(r.quatPred, 4), (A4{0.f, 0.f, 0.f, 0.f}));
  EXPECT_EQ(get3(r.vel, 5), (A3{8.f, 8.f, 8.f}));
  EXPECT_EQ(get3(r.posPred, 5), (A3{kJunk, kJunk, kJunk}));
  EXPECT_EQ(get4(r.quatPred, 5), (A4{kJunk, kJunk, kJunk, kJunk}));
  EXPECT_EQ(get3(r.angVel, 5), (A3{0.f, 0.f, 0.f}));
}

TEST(IntegrateApply, RepeatedStepsAboutOneAxisAreExactRotations) {
  // q + h (w, 0) x q = (1 + h w k) q for w = (0, 0, w): after normalisation each step
  // is a rotation about z by 2 atan(h w), so 100 steps of dt = 0.01 at w = 1 turn the
  // identity by 200 atan(0.005).
  Rows r(1);
  r.invMass(0) = 1.f;
  for (int s = 0; s < 100; ++s) {
    set3(r.velPred, 0, {0.f, 0.f, 0.f});
    set3(r.angVelPred, 0, {0.f, 0.f, 1.f});
    r.apply(1, 0.01f);
    set4(r.quat, 0, get4(r.quatPred, 0));
  }
  const A4 q = get4(r.quat, 0);
  const double half = 100.0 * std::atan(0.005);
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.f, 1e-6f);
  expectNear4(q, {0.f, 0.f, static_cast<float>(std::sin(half)), static_cast<float>(std::cos(half))}, 5e-6f,
              "rotation about z");
}

namespace {

// World-frame angular momentum R I R^T w and kinetic energy w . I w of row i, in double.
std::pair<std::array<double, 3>, double> momentumAndEnergy(const Rows& r, int i) {
  const double q[4] = {r.quat(i, 0), r.quat(i, 1), r.quat(i, 2), r.quat(i, 3)};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  auto rotate = [&](std::array<double, 3> v, double sign) {
    const double ux = sign * q[0] / len, uy = sign * q[1] / len, uz = sign * q[2] / len, w = q[3] / len;
    const double tx = 2 * (uy * v[2] - uz * v[1]), ty = 2 * (uz * v[0] - ux * v[2]), tz = 2 * (ux * v[1] - uy * v[0]);
    return std::array<double, 3>{v[0] + w * tx + uy * tz - uz * ty, v[1] + w * ty + uz * tx - ux * tz,
                                 v[2] + w * tz + ux * ty - uy * tx};
  };
  const std::array<double, 3> wb = rotate({r.angVel(i, 0), r.angVel(i, 1), r.angVel(i, 2)}, -1.0);
  std::array<double, 3> Lb;
  double E = 0;
  for (int a = 0; a < 3; ++a) {
    Lb[a] = wb[a] / r.invInertia(i, a);
    E += wb[a] * Lb[a];
  }
  return {rotate(Lb, 1.0), E};
}

}  // namespace

TEST(IntegrateApply, UnequalInertiasTurnKeepingMomentumAndEnergy) {
  // Free bodies of unequal inertias, 400 substeps each at a spin of dt |w| from
  // slow to far beyond one turn per substep: the world-frame angular momentum
  // and the energy stay put (rounding of the stored floats only), and the energy
  // does not grow. A plain quaternion step with an explicit gyroscopic term
  // gains energy at every step and turns NaN from dt |w| of about 1.
  struct Case {
    const char* name;
    A3 invInertia;
    float spinPerStep;
  };
  const Case cases[] = {{"ring, slow", {663.f, 384.6f, 663.f}, 0.01f}, {"ring", {663.f, 384.6f, 663.f}, 0.3f},
                        {"ring, fast", {663.f, 384.6f, 663.f}, 3.f},   {"brick", {1.f, 2.f, 3.f}, 0.1f},
                        {"brick, fast", {1.f, 2.f, 3.f}, 30.f},        {"needle", {100.f, 1.f, 1.01f}, 1.f}};
  const int n = static_cast<int>(std::size(cases));
  const float dt = 1e-3f;
  Rows r(n);
  for (int i = 0; i < n; ++i) {
    r.invMass(i) = 1.f;
    set3(r.invInertia, i, cases[i].invInertia);
    set4(r.quat, i, {0.1f, 0.7f, -0.3f, 0.64f});
    const float s = cases[i].spinPerStep / dt / std::sqrt(50.f);
    set3(r.angVel, i, {3 * s, 4 * s, 5 * s});
  }
  std::vector<std::pair<std::array<double, 3>, double>> start;
  for (int i = 0; i < n; ++i) start.push_back(momentumAndEnergy(r, i));
  for (int step = 0; step < 400; ++step) {
    Kokkos::deep_copy(r.velPred, 0.f);
    Kokkos::deep_copy(r.angVelPred, r.angVel);
    r.apply(n, dt);
    Kokkos::deep_copy(r.quat, r.quatPred);
  }
  for (int i = 0; i < n; ++i) {
    const auto [L, E] = momentumAndEnergy(r, i);
    const auto& [L0, E0] = start[i];
    const double dL = std::hypot(L[0] - L0[0], L[1] - L0[1], L[2] - L0[2]);
    EXPECT_LT(dL, 2e-5 * std::hypot(L0[0], L0[1], L0[2])) << cases[i].name;
    EXPECT_LT(E / E0, 1 + 2e-5) << cases[i].name;
    EXPECT_GT(E / E0, 1 - 2e-5) << cases[i].name;
  }
  // The body-frame spin moved: the turn is not a plain rotation about w.
  EXPECT_GT(std::abs(r.angVel(0, 0) - r.angVel(0, 1)), 0.f);
}

TEST(IntegrateApply, WithoutInverseInertiasEveryBodyTurnsAboutItsSpin) {
  // An empty inverse-inertia view: a body of unequal inertias keeps its spin
  // and takes the plain quaternion step, as a sphere does.
  Rows a(1), b(1);
  for (Rows* r : {&a, &b}) {
    r->invMass(0) = 1.f;
    set3(r->invInertia, 0, {1.f, 2.f, 3.f});
    set3(r->angVelPred, 0, {0.f, 0.f, 2.f});
    set3(r->velPred, 0, {0.f, 0.f, 0.f});
  }
  applyVelocityAndPredictPositionKokkos(a.rows, a.pos, a.invMass, a.vel, a.quat, a.velPred, a.angVelPred, a.posPred,
                                        a.quatPred, a.angVel, 0.5f, V3());
  set3(b.invInertia, 0, {1.f, 1.f, 1.f});
  b.apply(1, 0.5f);
  EXPECT_EQ(get3(a.angVel, 0), (A3{0.f, 0.f, 2.f}));
  EXPECT_EQ(get4(a.quatPred, 0), get4(b.quatPred, 0));
}

namespace {

// Random rows covering every branch: fixed bodies, no or tiny inverse inertia,
// zero and non-unit quaternions.
void fillRandom(Rows& r, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  for (int i = 0; i < n; ++i) {
    r.invMass(i) = (i % 7 == 0) ? 0.f : (i % 11 == 0 ? -1.f : std::abs(u(gen)));
    for (int a = 0; a < 4; ++a) r.quat(i, a) = i % 13 == 0 ? 0.f : u(gen);
    for (int a = 0; a < 3; ++a) {
      r.pos(i, a) = u(gen);
      r.vel(i, a) = u(gen);
      r.angVel(i, a) = u(gen);
      r.invInertia(i, a) = (i % 5 == 0) ? 0.f : (i % 9 == 0 && a == 1 ? 1e-10f : std::abs(u(gen)));
      r.extForce(i, a) = u(gen);
      r.extTorque(i, a) = u(gen);
      r.velPred(i, a) = u(gen);
      r.angVelPred(i, a) = u(gen);
    }
  }
}

// Copies row i of `from` into row 0 of `to`.
void copyRow(const Rows& from, int i, Rows& to) {
  to.invMass(0) = from.invMass(i);
  for (int a = 0; a < 4; ++a) to.quat(0, a) = from.quat(i, a);
  for (const auto& [dst, src] : {std::pair{to.pos, from.pos}, {to.vel, from.vel}, {to.angVel, from.angVel},
                                 {to.invInertia, from.invInertia}, {to.extForce, from.extForce},
                                 {to.extTorque, from.extTorque}, {to.velPred, from.velPred},
                                 {to.angVelPred, from.angVelPred}})
    for (int a = 0; a < 3; ++a) dst(0, a) = src(i, a);
}

bool sameBits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

}  // namespace

TEST(IntegrateRows, EveryRowComesOutAsIfIntegratedAlone) {
  // 53 rows: whole blocks of rows and a remainder; each must match the same row
  // integrated on its own, bit for bit.
  const int n = 53;
  Rows all(n);
  fillRandom(all, n, 29);
  std::vector<Rows> alone;
  for (int i = 0; i < n; ++i) {
    alone.emplace_back(1);
    copyRow(all, i, alone.back());
  }
  all.predict(n, F3{0.5f, -9.81f, 0.25f}, 2e-3f);
  for (int i = 0; i < n; ++i) alone[i].predict(1, F3{0.5f, -9.81f, 0.25f}, 2e-3f);
  for (int i = 0; i < n; ++i) {
    const Rows& one = alone[i];
    EXPECT_TRUE(sameBits(&all.velPred(i, 0), &one.velPred(0, 0), 12)) << "velPred row " << i;
    EXPECT_TRUE(sameBits(&all.angVelPred(i, 0), &one.angVelPred(0, 0), 12)) << "angVelPred row " << i;
    EXPECT_TRUE(sameBits(&all.posPred(i, 0), &one.posPred(0, 0), 12)) << "posPred row " << i;
    EXPECT_TRUE(sameBits(&all.quatPred(i, 0), &one.quatPred(0, 0), 16)) << "quatPred row " << i;
    for (const V3& v : {all.deltaPos, all.deltaVel, all.deltaAngVel})
      EXPECT_EQ(get3(v, i), (A3{0.f, 0.f, 0.f})) << v.label() << " row " << i;
    EXPECT_EQ(get4(all.deltaQuat, i), (A4{0.f, 0.f, 0.f, 0.f})) << "row " << i;
    EXPECT_EQ(all.constraintCounts(i), 0) << "row " << i;
  }

  fillRandom(all, n, 31);
  for (int i = 0; i < n; ++i) copyRow(all, i, alone[i]);
  all.apply(n, 2e-3f);
  for (int i = 0; i < n; ++i) alone[i].apply(1, 2e-3f);
  for (int i = 0; i < n; ++i) {
    const Rows& one = alone[i];
    EXPECT_TRUE(sameBits(&all.vel(i, 0), &one.vel(0, 0), 12)) << "vel row " << i;
    EXPECT_TRUE(sameBits(&all.angVel(i, 0), &one.angVel(0, 0), 12)) << "angVel row " << i;
    EXPECT_TRUE(sameBits(&all.posPred(i, 0), &one.posPred(0, 0), 12)) << "posPred row " << i;
    EXPECT_TRUE(sameBits(&all.quatPred(i, 0), &one.quatPred(0, 0), 16)) << "quatPred row " << i;
  }
}

TEST(IntegrateRows, OneThreadAndAllThreadsGiveTheSameBits) {
  const int n = 20000;
  Rows one(n), all(n);
  fillRandom(one, n, 17);
  fillRandom(all, n, 17);
  for (Rows* r : {&one, &all}) {
    const ExecSpace exec = r == &one ? singleThread() : ExecSpace();
    r->predict(n, F3{0.f, -9.81f, 0.f}, 1e-3f, exec);
    r->apply(n, 1e-3f, exec);
  }
  EXPECT_TRUE(sameBits(one.posPred.data(), all.posPred.data(), one.posPred.span() * 4));
  EXPECT_TRUE(sameBits(one.quatPred.data(), all.quatPred.data(), one.quatPred.span() * 4));
  EXPECT_TRUE(sameBits(one.vel.data(), all.vel.data(), one.vel.span() * 4));
  EXPECT_TRUE(sameBits(one.angVel.data(), all.angVel.data(), one.angVel.span() * 4));
}
