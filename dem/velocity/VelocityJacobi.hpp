#pragma once
// Mass-split Jacobi velocity solve: all manifolds of a substep at once. Every
// approaching manifold computes the Newton restitution impulse of the plain
// Gauss-Seidel row from the velocities at the start of the iteration, but
// against an effective mass in which each body's mass is split evenly over its
// manifolds (K = count_A K_A + count_B K_B); the velocity changes are summed
// per real body and applied together. A body of mass m in k manifolds is seen
// by each of them as a body of mass m / k.
//
// One iteration: countVelocityJacobiKokkos, solveVelocityKokkos,
// applyVelocityDeltasAveragedKokkos. Slots are real bodies (the body-to-vertex
// map turns periodic images into their body; no hub copies). With dedupe, of
// the two manifolds a pair forms across a periodic face only the one with
// map(A) <= map(B) acts. constraintCounts, deltaVel and deltaAngVel are zero
// between iterations. Each launcher is blocking.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// counts[map(A)] and, for a particle B, counts[map(B)] += 1 per manifold of
// [0, n) with at least one point (2 on one slot when both ends map to it).
void countVelocityJacobiKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map, Vi counts,
                               bool dedupe);

// Per approaching manifold of [0, n): delta = -(1 + e) W / K, or -W / K when
// |W| < restThreshold |n| (resting contact, no bounce), added atomically into
// deltaVel and deltaAngVel of its slots. A manifold whose lever carries nearly
// all of its inverse effective mass (pgs::leverDominates) takes instead a
// block step of normal and friction together (pgs::normalFrictionBlock);
// one of two or more
// points then adds the couple that stops the ends' relative turn across the
// normal, at most the step's load times the spread of its points along the
// lever. Any other manifold of
// two or more points whose step gives the ends a turn its patch answers takes instead the
// Gauss-Seidel row's step with the couple (pgs::coupledNormalStep), each end's
// mass and inertia shared as in K (a flat patch also answers the turn the
// ends bring). A flat patch pushes at its centre of pressure
// (pressureShift, zero when the substep's manifolds are built) and answers
// with all the load its steps took so far (its `normalLoad` row): each step
// moves that centre within the patch and adds to its twist, and a patch whose
// ends no longer approach still holds their relative turn so. A frictionless
// manifold of two or more points that took the plain push then adds the
// couple that stops the ends' relative turn across the normal, at most the
// push's load times the spread of its points along the lever. friction is the
// coefficient of a manifold without its own.
// Velocities are only read. A `normalLoad` of at least n rows receives, added
// to row i, the normal impulse with which manifold i's step pushed its ends
// apart, in units of its normalSum (impulse = load x |normalSum|, as the
// Gauss-Seidel row's multiplier): the separate friction pass bounds the
// manifold's friction by it. A `frictionTaken` of at least n rows receives,
// added to row i, the friction impulse on A of manifold i's block steps, which
// the friction pass takes off that bound.
// A boundary manifold whose points lie on several faces (pgs::boundaryFaces)
// moves load between its faces: its step's push (of the plain or the coupled
// step) is replaced by the split, onto the faces' normal loads, of that push
// together with the impulse that brings the grain's linear motion across the
// summed normal to where the faces alone would leave it (its motion into
// them stopped, or turned back by the row's restitution), applied through the
// grain's mass alone, where the row's push turns the grain little
// (pgs::kFaceSplitLever). Its normalLoad row then receives the faces' summed
// load, and a `faceLoad` of at least n rows receives, added to row i, each
// face's load (the faces in pgs::boundaryFaces order).
void solveVelocityKokkos(View<ManifoldC*> manifolds, int n, View<const float*> invMass,
                         View<const float* [3]> invInertia, View<const float* [4]> quat,
                         View<const float* [3]> vel, View<const float* [3]> angVel, View<const int*> map,
                         float growthRate, float restitution, float restThreshold, V3 deltaVel, V3 deltaAngVel,
                         View<const int*> counts, bool dedupe, float friction = 0.f, Vf normalLoad = {},
                         V3 frictionTaken = {}, V3 faceLoad = {});

// Per slot [0, n) with a positive count: vel += deltaVel, angVel +=
// deltaAngVel, then both deltas and the count are cleared. Uncounted slots are
// left alone.
void applyVelocityDeltasAveragedKokkos(int n, V3 vel, V3 angVel, V3 deltaVel, V3 deltaAngVel, Vi counts);

}  // namespace gralon::dem
