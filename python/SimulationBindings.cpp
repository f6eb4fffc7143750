#include "core/LiveObjects.hpp"
#include "python/Bindings.hpp"

#include <stdexcept>
#include <string>

namespace gralon::dem::python {

using namespace nb::literals;

Simulation& usable(Simulation& sim, const char* method) {
  if (core::runtimeFinalized())
    throw std::runtime_error(std::string(method) +
                             ": this Simulation was released by gralon.dem.finalize() and can no longer be used");
  return sim;
}

void defineSimulation(nb::module_& m) {
  nb::class_<Simulation>(
      m, "Simulation", nb::is_weak_referenceable(),
      "One granular-dynamics simulation (XPBD impulse engine + explicit Hertz-Mindlin engine, the same particle set). "
      "Set up shapes -> domain -> positions -> materials, `set_dt`, then `step(n)`; read out with the `get_*` arrays. "
      "Developer instruments live on `.diagnostics`.")
      .def(nb::init<int>(), "capacity"_a,
           "Allocate for up to `capacity` particles (owned + periodic ghost slots); set_positions refuses more.")
      .def_prop_ro(
          "capacity", [](const Simulation& sim) { return sim.particles.capacity; },
          "The current particle capacity (owned plus periodic ghost slots).")
      .def_prop_ro(
          "diagnostics", [](Simulation& sim) { return Diagnostics{&sim}; }, nb::keep_alive<0, 1>(),
          "The developer tier (Diagnostics) of this simulation.")
      .def_prop_ro(
          "num_shapes", [](const Simulation& sim) { return static_cast<int>(sim.hostShapes.size()); },
          "Number of registered particle shapes.");
}

}  // namespace gralon::dem::python
