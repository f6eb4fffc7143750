#include "python/Bindings.hpp"

namespace gralon::dem::python {

void defineDiagnostics(nb::module_& m) {
  nb::class_<Diagnostics>(m, "Diagnostics",
                          "Developer tier of a Simulation, reached as `sim.diagnostics`: instruments, ablations and "
                          "execution-policy switches. Nothing here is needed to set up, run or read out a simulation; "
                          "the setters that CHANGE RESULTS say so in their docstring.");
}

}  // namespace gralon::dem::python
