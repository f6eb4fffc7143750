/*
 * Adds the `step_hertz` method to the bound Simulation class and hands its work to stepHertz. Each
 * call first checks the simulation through `usable`, then gives the engine throwIfInterrupted as a
 * callback, so that Ctrl-C can end a long run.
 */
#include "python/HertzBindings.hpp"

#include "dem/hertz/HertzStep.hpp"
#include "python/Interrupts.hpp"

namespace gralon::dem::python {

using namespace nb::literals;

void bindStepHertz(nb::class_<Simulation>& cls) {
  cls.def(
      "step_hertz",
      [](Simulation& sim, int substeps, float skinFrac) {
        // When a signal handler raises, throwIfInterrupted throws out of stepHertz and nanobind
        // turns the C++ exception back into the Python one. The callback may therefore run only
        // between whole steps, because nothing after it in the engine is executed.
        stepHertz(usable(sim, "step_hertz"), substeps, skinFrac, throwIfInterrupted);
      },
      "substeps"_a = 1, "skin_frac"_a = 0.3f,
      "Advance `substeps` explicit Hertz-Mindlin soft-particle steps of the time step set by set_dt (raises if "
      "set_dt was never called, and for periodic axes, analytic planes or more than 4 walls). Contacts between "
      "particles and against SDF walls: Hertz normal force with restitution damping, Mindlin tangential spring with "
      "a Coulomb limit; Young's modulus and Poisson ratio from set_hertz_material, restitution and friction from the "
      "global material, set_pair_material and the walls. Positions, velocities, angular velocities and orientations "
      "are integrated directly. The pair list is kept across steps and calls until a particle has moved more than "
      "half the skin, the skin being skin_frac times the smallest particle radius. Ctrl-C stops a long call between "
      "blocks of at most 16 steps with KeyboardInterrupt; the state then holds the whole steps done. skin_frac is "
      "the Verlet pair-list skin as a fraction of the radius.");
}

}  // namespace gralon::dem::python
