#pragma once
// Narrow phase, boundaries: every owned particle against every plane and every
// signed-distance wall. Ghost images never touch a boundary.
//
// A particle probes with each of its shell points (radius 0), or, without
// shell points, with its centre and the radius dims[0] x scale (scale alone
// when dims[0] is 0). A probe closer than the margin (strictly) makes a contact
// with body B = ~k, k the boundary index: planes 0 .. numPlanes-1 first, then
// wall w as numPlanes + w. The contact buffer, its counter and the overlap
// maximum follow the rules of the particle-pair stage (NarrowPhase.hpp). A
// particle's margin is `margin` plus its own reach; against a wall, plus the
// reach of the faster of the particle and the wall's surface at the probe.
#include "dem/collision/NarrowPhase.hpp"
#include "dem/shapes/Walls.hpp"

namespace gralon::dem {

using PlaneTableView = Kokkos::View<const PlaneP*, Kokkos::HostSpace>;
using WallTableView = Kokkos::View<const WallSdf*, Kokkos::HostSpace>;

// Planes, kernel "gralon::dem::np::boundary" over the particles 0 .. nOwned-1;
// fences `exec` before returning. Launched also without planes (then it adds
// nothing). The plane normal is used as stored, not normalised; arm B is the
// plane's stored point; restitution and friction are -1 (planes always use the
// global material).
void detectBoundaryKokkos(const ExecSpace& exec, int nOwned, int numPlanes, V3 posPred, V4 quatPred, Vf scale,
                          Vi shapeId, ShapeTableView shapes, ShellView shell, PlaneTableView planes, float globalScale,
                          float margin, ContactView contacts, CounterView contactCount, OverlapView maxOverlap,
                          const DetectionReach& reach = {});
void detectBoundaryKokkos(int nOwned, int numPlanes, V3 posPred, V4 quatPred, Vf scale, Vi shapeId,
                          ShapeTableView shapes, ShellView shell, PlaneTableView planes, float globalScale,
                          float margin, ContactView contacts, CounterView contactCount, OverlapView maxOverlap,
                          const DetectionReach& reach = {});

// Walls, kernel "gralon::dem::np::wallsdf" over the particles 0 .. nOwned-1;
// fences `exec` before returning. Grid walls sample "wallGrid" (their sign is
// ignored), analytic walls evaluate sign x their tree in `wallNodes`
// ("wallNodes"). The normal is the normalised gradient, (0, 1, 0) where it
// vanishes; arm B is the wall point below the probe and the contact carries
// the wall's surface velocity there. Restitution and friction come from
// `pairMaterials` at (particle material, wall material) when the wall has a
// material, the table has rows and both ids are below 8; otherwise they are
// the wall's own.
void detectWallSdfKokkos(const ExecSpace& exec, int nOwned, int numWalls, V3 posPred, V4 quatPred, Vf scale,
                         Vi shapeId, ShapeTableView shapes, ShellView shell, WallTableView walls, GridView wallGrid,
                         float globalScale, float margin, ContactView contacts, CounterView contactCount,
                         OverlapView maxOverlap, MatIdView materialId, PairTableView pairMaterials, int numPlanes,
                         NodeTableView wallNodes, const DetectionReach& reach = {});
void detectWallSdfKokkos(int nOwned, int numWalls, V3 posPred, V4 quatPred, Vf scale, Vi shapeId,
                         ShapeTableView shapes, ShellView shell, WallTableView walls, GridView wallGrid,
                         float globalScale, float margin, ContactView contacts, CounterView contactCount,
                         OverlapView maxOverlap, MatIdView materialId, PairTableView pairMaterials, int numPlanes,
                         NodeTableView wallNodes, const DetectionReach& reach = {});

}  // namespace gralon::dem
