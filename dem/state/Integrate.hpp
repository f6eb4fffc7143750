#pragma once
// The two per-particle integration steps of a substep of the default engine.
//
// Frames: a quaternion (x, y, z, w) maps the body frame to the world frame;
// angular velocities, forces and torques are world-frame vectors; invInertia is
// the principal-frame diagonal of the inverse inertia (0 = infinite about that
// axis); a slot whose invMass is not greater than 0 is a fixed body.
//
// Each launcher runs one parallel kernel over the rows 0 to n - 1 (rows from n
// on are never touched) and fences its execution-space instance before it
// returns. The overloads taking an instance run on that instance instead of the
// default one; every row is independent, so the result does not depend on the
// number of threads.
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Explicit step from the committed state: velPred = vel + dt g + (invMass dt) F,
// angVelPred = angVel + dt R k ∘ (R^T tau) (the torque's kick; the gyroscopic
// term belongs to the turn after the solve), posPred = pos + dt velPred, quatPred = quat; the
// Jacobi and friction accumulators (deltaPos, deltaQuat, deltaVel, deltaAngVel,
// constraintCounts) are cleared. A fixed body keeps its velocities and position.
void predictVelocityKokkos(int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 angVel, V3 invInertia, V3 posPred,
                           V4 quatPred, V3 velPred, V3 angVelPred, V3 deltaPos, V4 deltaQuat, V3 deltaVel,
                           V3 deltaAngVel, Vi constraintCounts, F3 gravity, float dt, V3 extForce, V3 extTorque);
void predictVelocityKokkos(const ExecSpace& exec, int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 angVel,
                           V3 invInertia, V3 posPred, V4 quatPred, V3 velPred, V3 angVelPred, V3 deltaPos,
                           V4 deltaQuat, V3 deltaVel, V3 deltaAngVel, Vi constraintCounts, F3 gravity, float dt,
                           V3 extForce, V3 extTorque);

// Commits the solved velocities (vel = velPred, angVel = angVelPred) and predicts
// from the committed pos and quat: posPred by the trapezoidal rule over the old
// and the new velocity, quatPred by one explicit step of the quaternion rate
// equation with angVelPred, normalised when its length exceeds 1e-9. A fixed
// body gets posPred = pos and quatPred = quat unchanged.
//
// A movable body whose three inverse inertias (invInertia) are not all equal
// instead turns torque-free over dt by Euler's equations (conservedFreeTurn),
// starting from angVelPred: its world-frame angular momentum and kinetic energy
// are kept, and angVel and quatPred take the turned spin and orientation. An
// empty invInertia view says that every body has equal inertias, and the
// inverse inertias are not read.
void applyVelocityAndPredictPositionKokkos(int n, V3 pos, Vf invMass, V3 vel, V4 quat, V3 velPred, V3 angVelPred,
                                           V3 posPred, V4 quatPred, V3 angVel, float dt, V3 invInertia);
void applyVelocityAndPredictPositionKokkos(const ExecSpace& exec, int n, V3 pos, Vf invMass, V3 vel, V4 quat,
                                           V3 velPred, V3 angVelPred, V3 posPred, V4 quatPred, V3 angVel,
                                           float dt, V3 invInertia);

// Whether any movable owned row 0 to n - 1 has inverse inertias not all equal.
bool anyUnequalInertiaKokkos(int n, Vf invMass, V3 invInertia);

// Gives each image row n to total - 1 the inverse inertias of its source
// realIndices(row), so that the images turn as their sources do.
void copyImageInertiaKokkos(int n, int total, View<const int*> realIndices, V3 invInertia);

}  // namespace gralon::dem
