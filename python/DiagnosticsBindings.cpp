#include "core/python/ArrayExchange.hpp"
#include "dem/shapes/WallProbes.hpp"
#include "python/Bindings.hpp"

#include <stdexcept>

namespace gralon::dem::python {

using namespace nb::literals;

void defineDiagnostics(nb::module_& m) {
  nb::class_<Diagnostics>(m, "Diagnostics",
                          "Developer tier of a Simulation, reached as `sim.diagnostics`: instruments, ablations and "
                          "execution-policy switches. Nothing here is needed to set up, run or read out a simulation; "
                          "the setters that CHANGE RESULTS say so in their docstring.")
      .def(
          "wall_sdf_at",
          [](const Diagnostics& d, int wallIndex, const core::FloatArrayC& points) {
            Simulation& sim = usable(*d.sim, "wall_sdf_at");
            if (points.ndim() != 2 || points.shape(1) != 3)
              throw std::invalid_argument("wall_sdf_at: points must be an (M, 3) array");
            std::vector<float> values = wallSdfAt(sim, wallIndex, core::ndarray_to_vector(points));
            const std::size_t m = values.size();
            return core::vectorToNdarray(std::move(values), {m});
          },
          "wall_index"_a, "points"_a,
          "The wall's signed distance at world points: (M,3) in -> (M,) out, POSITIVE in the void where the grains "
          "live -- exactly what the narrow phase reads, so it is the honest check of a set_wall_transform placement "
          "and the way to draw a stirrer.");
}

}  // namespace gralon::dem::python
