/*
 * Answers a host query for one wall's signed distance at many points: the points go into a
 * temporary view, one kernel evaluates them, and the distances come back as a plain vector in the
 * same order.
 */
#include "dem/shapes/WallProbes.hpp"

#include "dem/state/Simulation.hpp"

#include <algorithm>
#include <stdexcept>

namespace gralon::dem {

void probeWallSdfKokkos(const WallSdf& wall, View<const core::geom::ShapeNode<float>*> wallNodes,
                        View<const float*> samples, View<const float*> points, Vf out, std::int64_t count) {
  Kokkos::parallel_for(
      "gralon::dem::wall_sdf_probe", rangeOf(count), KOKKOS_LAMBDA(std::int64_t i) {
        const float p[3] = {points(3 * i), points(3 * i + 1), points(3 * i + 2)};
        out(i) = evalWallSdf(wall, wallNodes.data(), samples.data(), p);
      });
}

std::vector<float> wallSdfAt(const Simulation& sim, int wallIndex, const std::vector<float>& points) {
  if (wallIndex < 0 || static_cast<std::size_t>(wallIndex) >= sim.hostWalls.size())
    throw std::runtime_error("wall_sdf_at: wall index out of range");
  const std::size_t m = points.size() / 3;
  std::vector<float> result(m, 0.f);

  // Both views hold at least one element even when there are no complete points; the kernel then
  // covers a count of 0 and the result is empty.
  Vf probe("wallProbe", std::max<std::size_t>(1, m));
  Vf probePts("wallProbePts", std::max<std::size_t>(1, 3 * m));
  std::copy_n(points.begin(), 3 * m, probePts.data());
  // The kernel gets the host record, the master copy, by value.
  probeWallSdfKokkos(sim.hostWalls[wallIndex], sim.particles.wallNodes, sim.particles.wallGrid, probePts, probe,
                     static_cast<std::int64_t>(m));
  // The kernel may still be running when parallel_for returns, so the host must wait here before
  // it reads probe.
  Kokkos::fence();
  std::copy_n(probe.data(), m, result.begin());
  return result;
}

}  // namespace gralon::dem
