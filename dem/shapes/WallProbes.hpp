#pragma once
// Signed distance of a wall at world points: positive in the void where the
// grains live, negative in the wall's solid.
#include "core/geom/SampledGrid.hpp"
#include "core/geom/ShapeNode.hpp"
#include "core/geom/ShapeTree.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Views.hpp"

#include <vector>

namespace gralon::dem {

class Simulation;

// Distance of one wall at world point p. `wallNodes` is the start of the wall
// node table ("wallNodes"), `samples` the start of the wall samples
// ("wallGrid"). An analytic wall reads sign x its tree; a grid wall reads its
// grid (mode 1: beyond the grid box it falls off into solid), never signed.
KOKKOS_INLINE_FUNCTION float evalWallSdf(const WallSdf& wall, const core::geom::ShapeNode<float>* wallNodes,
                                         const float* samples, const float p[3]) {
  if (wall.root >= 0)
    return wall.sign * core::geom::evalShapeTree(wallNodes + wall.nodes, wall.nodeCount, wall.root, nullptr, nullptr, p);
  return core::geom::sampleGrid(wall.grid, samples, p);
}

// Writes evalWallSdf of `wall` at each of the `points` rows (x, y, z) to the
// matching row of `out`; one work item per point.
void probeWallSdfKokkos(const WallSdf& wall, View<const core::geom::ShapeNode<float>*> wallNodes,
                        View<const float*> samples, View<const float*> points, Vf out, std::int64_t count);

// Distances of wall `wallIndex` at the complete (x, y, z) triples of `points`,
// in order; a trailing incomplete triple is ignored.
std::vector<float> wallSdfAt(const Simulation& sim, int wallIndex, const std::vector<float>& points);

}  // namespace gralon::dem
