#pragma once
// What the Hertz kernels read of a body, packed into one cache line.
//
// A pair row reads both bodies' centre, contact radius, velocities, inverse
// mass and material. Kept in their separate arrays, the partner body costs one
// cache line per array, and those are lines another thread wrote in the last
// update; one record per body makes it one line. The records are packed at the
// start of every call of the step loop and the integrator keeps their pos, vel,
// angVel and carry current; everything else in them is constant within a call.
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

struct Particles;

struct alignas(64) HertzBody {
  float pos[3];
  float radius;  // contactRadius of the body
  float vel[3];
  float invMass;
  float angVel[3];
  int material;    // hertzMaterialIndex of the body's material id
  int shapeKnown;  // 0 when the shape id lies outside a non-empty shape table
  // What the float position lost of its summed moves: slow creep (a resting
  // grain, mm/s far from the origin) moves less than half a float step per
  // step and would never move at all. Valid only for the pos beside it.
  float carry[3];
};
static_assert(sizeof(HertzBody) == 64);

using HertzBodies = View<HertzBody*>;

// Packs bodies [0, n) from the particle arrays. A record keeps its carry when
// its pos still equals the array's (nothing else moved the body since the last
// unpack) and starts from zero otherwise. Label "gralon::dem::hertz_pack".
void packHertzBodiesKokkos(int n, View<const float* [3]> pos, View<const float* [3]> vel,
                           View<const float* [3]> angVel, View<const float*> rad, View<const float*> invMass,
                           MatIdView materialId, View<const float*> scale, ScalarI shapeId,
                           View<const ShapeDesc*> shapes, float globalScale, HertzBodies bodies);

// Copies pos, vel and angVel of records [0, n) to the arrays and returns the
// largest squared distance of the new positions from `ref`, -inf for n = 0.
// Label "gralon::dem::hertz_unpack".
float unpackHertzBodiesKokkos(int n, View<const HertzBody*> bodies, V3 pos, V3 vel, V3 angVel,
                              View<const float* [3]> ref);

// Packs the owned particles into state.hertzBodies, growing it when needed.
void packHertzBodies(Particles& state);

}  // namespace gralon::dem
