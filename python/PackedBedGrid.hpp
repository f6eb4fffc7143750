#pragma once
// Signed distance of the whole packed bed on a regular grid of cells spanning
// the domain box: every particle's own shape distance near its surface (the
// splat, whose near band is frozen), carried outward by Jacobi sweeps of an
// upwind Eikonal solver. Negative inside solid; 100 is the far value. Nothing
// of it is kept in the state between calls.
#include "dem/state/Simulation.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace gralon::dem::python {

// Initial value of every cell, the value of a missing neighbour beyond a
// non-periodic face, and the result of an update without a real solution.
inline constexpr float kSdfFar = 100.0f;

// r[0] x r[1] x r[2] cells over the box [lo, hi], d = (hi - lo) / r; cell (i, j, k) has the
// flat index i + r[0] (j + r[1] k) and is sampled at its centre lo + (i + 0.5) d.
struct SdfCells {
  int r[3] = {1, 1, 1};
  float lo[3] = {0.f, 0.f, 0.f};
  float hi[3] = {1.f, 1.f, 1.f};
  float d[3] = {1.f, 1.f, 1.f};
  bool periodic[3] = {false, false, false};
  std::int64_t count = 1;
};

// The grid of a resolution over the box [lo, hi]. Throws std::invalid_argument,
// the message beginning with `caller`, for a resolution below 1 on an axis, a
// cell count beyond the addressable size, or a box without a positive, finite
// extent (and cell size) on every axis.
SdfCells sdfCells(const char* caller, int rx, int ry, int rz, const F3& lo, const F3& hi, const bool periodic[3]);

// Writes every owned particle's world-unit signed distance into the cells of
// its window (half-width 1.2 x bounding radius x world scale about its centre,
// wrapped on periodic axes, clamped elsewhere) as an atomic minimum, and freezes
// the cells where that particle's own value is below the half-width.
void splatParticlesKokkos(const SdfCells& cells, Vf grid, Vi frozen, int nOwned, PosView pos, QuatView quat,
                          ScalarF scale, ScalarI shapeId, View<const ShapeDesc*> shapes, GridView samples,
                          View<const NodeF*> shapeNodes, float globalScale);

// One Jacobi sweep of the upwind update |grad phi| = 1 with each axis's own
// cell size: out from in alone, frozen cells copied. The update runs in float,
// or in double when a cell size lies outside [1e-6, 1e6]. Returns whether any cell
// of out differs (bitwise) from the same cell of in.
bool sweepEikonalKokkos(const SdfCells& cells, Vf in, Vf out, Vi frozen);

// The whole grid, flat in cell order: splat, then 4 x max(rx, ry, rz) sweeps
// (stopping early once a sweep changes nothing, which yields the same grid).
// `betweenSweeps`, when given, runs before every sweep; an exception it throws
// abandons the grid.
std::vector<float> generateSdfKokkos(const SdfCells& cells, int nOwned, PosView pos, QuatView quat, ScalarF scale,
                                     ScalarI shapeId, View<const ShapeDesc*> shapes, GridView samples,
                                     View<const NodeF*> shapeNodes, float globalScale,
                                     const std::function<void()>& betweenSweeps = {});

// The grid of a resolution over the domain of `sim`; refusals begin with
// `caller`: those of sdfCells, then std::runtime_error "particle shape id out
// of range" for a particle whose shape id names no registered shape.
SdfCells domainCells(const Simulation& sim, int rx, int ry, int rz, const char* caller);

// generateSdfKokkos on the committed state of `sim`.
std::vector<float> packedBedSdf(const Simulation& sim, const SdfCells& cells,
                                const std::function<void()>& betweenSweeps = {});

// The first and the last cell centres: lo + d / 2 and hi - d / 2 per axis.
std::array<std::array<float, 3>, 2> sdfSampleCorners(const SdfCells& cells);

}  // namespace gralon::dem::python
