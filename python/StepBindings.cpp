/*
 * Exposes time stepping to Python by adding two methods to the bound Simulation class. Both pass
 * the simulation through usable with the method's own name, then hand the result, n and
 * throwIfInterrupted to the matching free function.
 */
#include "python/StepBindings.hpp"

#include "dem/step/SubstepDriver.hpp"
#include "python/Interrupts.hpp"

namespace gralon::dem::python {

using namespace nb::literals;

void bindStepping(nb::class_<Simulation>& cls) {
  // def returns the class object, so relax is chained onto the same call.
  cls.def(
         "step", [](Simulation& sim, int n) { step(usable(sim, "step"), n, throwIfInterrupted); }, "n"_a = 1,
         "Advance `n` XPBD substeps of the time step set by set_dt (raises if set_dt was never called).")
      .def(
          "relax", [](Simulation& sim, int n) { relax(usable(sim, "relax"), n, throwIfInterrupted); }, "n"_a = 1,
          "Run `n` dynamics-free XPBD substeps that push overlapping particles apart: inside, the substeps run with "
          "a time step of 0, so nothing moves under gravity or its velocity; the stored time step stays as it was "
          "afterwards, and set_dt is not required.");
}

}  // namespace gralon::dem::python
