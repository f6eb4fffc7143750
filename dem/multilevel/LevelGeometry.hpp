#pragma once
// Level geometry: what the coarse rows need of each aggregate of one level
// besides its mass. The centre of mass is kept as a mass-weighted origin plus
// an offset, and the inertia about it combines the members' own inertias with
// their parallel-axis terms. Sums run in double in "gralon::dem::mlAccD".
#include "dem/multilevel/MlRecords.hpp"

namespace gralon::dem {

// Writes mlOriginG, mlComOffG and mlInvIG at rows [nodeOffset, nodeOffset +
// nodeCount) from the bodies [0, nBodies) grouped by mlGrp. Returns the number
// of aggregates whose inertia is not invertible (determinant not positive and
// finite): they get a zero inverse inertia and cannot rotate in the coarse
// sweeps. The caller guarantees mlAccD >= nodeCount rows and node views >=
// nodeOffset + nodeCount rows.
int buildMlLevelGeometryKokkos(const MlScratch& scratch, int nodeOffset, int nodeCount, int nBodies,
                               View<const float* [3]> posPred, View<const float*> invMass,
                               View<const float* [4]> quat, View<const float* [3]> invInertia);

}  // namespace gralon::dem
