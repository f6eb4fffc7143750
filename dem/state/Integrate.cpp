#include "dem/state/Integrate.hpp"

#include "core/geom/Quat.hpp"

namespace gralon::dem {

using core::geom::quatRotate;
using core::geom::quatRotateConj;
using F4 = Kokkos::Array<float, 4>;

void predictVelocityKokkos(const ExecSpace& exec, int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 angVel,
                           V3 invInertia, V3 posPred, V4 quatPred, V3 velPred, V3 angVelPred, V3 deltaPos,
                           V4 deltaQuat, V3 deltaVel, V3 deltaAngVel, Vi constraintCounts, F3 gravity, float dt,
                           V3 extForce, V3 extTorque) {
  Kokkos::parallel_for(
      "gralon::dem::predict_velocity", Kokkos::RangePolicy<ExecSpace>(exec, 0, n > 0 ? n : 0),
      KOKKOS_LAMBDA(int i) {
        const float m = invMass(i);
        const bool movable = m > 0.f;

        F3 v{vel(i, 0), vel(i, 1), vel(i, 2)};
        if (movable) {
          const float mdt = m * dt;
          for (int a = 0; a < 3; ++a) v[a] = v[a] + dt * gravity[a] + mdt * extForce(i, a);
        }
        for (int a = 0; a < 3; ++a) velPred(i, a) = v[a];

        const F4 q{quat(i, 0), quat(i, 1), quat(i, 2), quat(i, 3)};
        const F3 k{invInertia(i, 0), invInertia(i, 1), invInertia(i, 2)};
        F3 w{angVel(i, 0), angVel(i, 1), angVel(i, 2)};
        if (movable && (k[0] > 0.f || k[1] > 0.f || k[2] > 0.f)) {
          const F3 wb = quatRotateConj(q, w);
          const F3 tb = quatRotateConj(q, F3{extTorque(i, 0), extTorque(i, 1), extTorque(i, 2)});
          // Near-zero inverse inertia means a practically infinite inertia: leave it
          // out of the angular momentum rather than divide by it.
          F3 L;
          for (int a = 0; a < 3; ++a) L[a] = (k[a] > 1e-9f ? 1.f / k[a] : 0.f) * wb[a];
          const F3 gyro{wb[1] * L[2] - wb[2] * L[1], wb[2] * L[0] - wb[0] * L[2], wb[0] * L[1] - wb[1] * L[0]};
          F3 wbNew;
          for (int a = 0; a < 3; ++a) wbNew[a] = wb[a] + dt * k[a] * (tb[a] - gyro[a]);
          w = quatRotate(q, wbNew);
        }
        for (int a = 0; a < 3; ++a) angVelPred(i, a) = w[a];

        for (int a = 0; a < 3; ++a) posPred(i, a) = movable ? pos(i, a) + dt * v[a] : pos(i, a);
        for (int a = 0; a < 4; ++a) quatPred(i, a) = q[a];

        for (int a = 0; a < 3; ++a) {
          deltaPos(i, a) = 0.f;
          deltaVel(i, a) = 0.f;
          deltaAngVel(i, a) = 0.f;
        }
        for (int a = 0; a < 4; ++a) deltaQuat(i, a) = 0.f;
        constraintCounts(i) = 0;
      });
  exec.fence("gralon::dem::predict_velocity");
}

void predictVelocityKokkos(int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 angVel, V3 invInertia, V3 posPred,
                           V4 quatPred, V3 velPred, V3 angVelPred, V3 deltaPos, V4 deltaQuat, V3 deltaVel,
                           V3 deltaAngVel, Vi constraintCounts, F3 gravity, float dt, V3 extForce, V3 extTorque) {
  predictVelocityKokkos(ExecSpace(), n, pos, invMass, vel, quat, angVel, invInertia, posPred, quatPred, velPred,
                        angVelPred, deltaPos, deltaQuat, deltaVel, deltaAngVel, constraintCounts, gravity, dt,
                        extForce, extTorque);
}

void applyVelocityAndPredictPositionKokkos(const ExecSpace& exec, int n, V3 pos, Vf invMass, V3 vel, V4 quat,
                                           V3 velPred, V3 angVelPred, V3 posPred, V4 quatPred, V3 angVel,
                                           float dt) {
  const float h = dt * 0.5f;
  Kokkos::parallel_for(
      "gralon::dem::apply_vel_predict_pos", Kokkos::RangePolicy<ExecSpace>(exec, 0, n > 0 ? n : 0),
      KOKKOS_LAMBDA(int i) {
        const float m = invMass(i);
        const bool movable = m > 0.f;

        const F3 vOld{vel(i, 0), vel(i, 1), vel(i, 2)};
        const F3 vNew{velPred(i, 0), velPred(i, 1), velPred(i, 2)};
        for (int a = 0; a < 3; ++a) {
          vel(i, a) = vNew[a];
          posPred(i, a) = movable ? pos(i, a) + (vOld[a] + vNew[a]) * h : pos(i, a);
        }

        const F3 w{angVelPred(i, 0), angVelPred(i, 1), angVelPred(i, 2)};
        for (int a = 0; a < 3; ++a) angVel(i, a) = w[a];

        const F4 q{quat(i, 0), quat(i, 1), quat(i, 2), quat(i, 3)};
        if (!movable) {
          for (int a = 0; a < 4; ++a) quatPred(i, a) = q[a];
          return;
        }
        // q + h (w, 0) * q, the Hamilton product with the pure quaternion on the left.
        F4 r{q[0] + h * (q[3] * w[0] + q[2] * w[1] - q[1] * w[2]),
             q[1] + h * (q[3] * w[1] + q[0] * w[2] - q[2] * w[0]),
             q[2] + h * (q[3] * w[2] + q[1] * w[0] - q[0] * w[1]),
             q[3] - h * (q[0] * w[0] + q[1] * w[1] + q[2] * w[2])};
        const float s = Kokkos::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
        if (s > 1e-9f) {
          const float inv = 1.f / s;
          for (int a = 0; a < 4; ++a) r[a] *= inv;
        }
        for (int a = 0; a < 4; ++a) quatPred(i, a) = r[a];
      });
  exec.fence("gralon::dem::apply_vel_predict_pos");
}

void applyVelocityAndPredictPositionKokkos(int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 velPred, V3 angVelPred,
                                           V3 posPred, V4 quatPred, V3 angVel, float dt) {
  applyVelocityAndPredictPositionKokkos(ExecSpace(), n, pos, invMass, vel, quat, velPred, angVelPred, posPred,
                                        quatPred, angVel, dt);
}

}  // namespace gralon::dem
