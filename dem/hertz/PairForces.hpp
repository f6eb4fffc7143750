#pragma once
// Particle-pair forces of the explicit soft-particle engine, over the rows of
// its pair list (see PairList.hpp).
//
// Both launchers evaluate the Hertz-Mindlin law (HertzLaw.hpp) once per listed
// pair, update that pair's spring in place and store the row's loads (world
// frame: the force on i, the negative of the force on j, and both torques) in
// its row of `loads`, zero for a row without contact; gatherHertzPairLoadsKokkos
// (PairLoads.hpp) sums them per body. They read the committed state (pos, vel,
// angVel, quat), never the predicted views. A row whose shape id is outside
// the shape table gets no force and keeps its history.
#include "dem/hertz/HertzBodies.hpp"
#include "dem/hertz/HertzLaw.hpp"
#include "dem/hertz/PairLoads.hpp"
#include "dem/shapes/ShapeDistance.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Spheres: one contact per pair along the line of centres, with the bodies'
// packed records (HertzBodies.hpp) current. Label "gralon::dem::hertz_pairs".
void hertzPairForcesKokkos(View<const int* [2]> pairs, int count, View<const HertzBody*> bodies,
                           PairTableView pairMaterials, float restitution, float friction, View<const float*> hertzE,
                           View<const float*> hertzNu, float dt, V3 xi, const HertzPairLoads& loads);

// Arbitrary shapes: the surface points of the row's first body i (or, without
// any, its centre as a sphere or point probe) against the signed distance of
// the second body j, one Hertz normal force per penetrating point with
// stiffness-weighted damping, one Mindlin spring per pair at the force-weighted
// contact point. The dashpots are sized by the mass of the contact point,
// with the inverse mass of the non-spherical bodies' turn (invInertia, body
// frame) added to the inverse masses. snPair carries the pair's summed normal stiffness from one
// evaluation to the next. shapeNodes is the "shapeNodes" table that composed
// shapes address by offset. Label "gralon::dem::hertz_shape_pairs".
void hertzShapePairForcesKokkos(View<const int* [2]> pairs, int count, View<const float* [3]> pos,
                                View<const float* [4]> quat, View<const float* [3]> vel,
                                View<const float* [3]> angVel, View<const float*> invMass,
                                View<const float* [3]> invInertia, ScalarI shapeId,
                                View<const ShapeDesc*> shapes, ShellView shell, GridView sdfGrid,
                                View<const NodeF*> shapeNodes, float globalScale, float shellRadiusFactor,
                                View<const float*> scale, MatIdView materialId, PairTableView pairMaterials,
                                float restitution, float friction, View<const float*> hertzE,
                                View<const float*> hertzNu, float dt, V3 xi, Vf snPair,
                                const HertzPairLoads& loads);

}  // namespace gralon::dem
