#pragma once
// The Simulation row of the explicit soft-particle engine.
#include "python/Bindings.hpp"

namespace gralon::dem::python {

// Adds `step_hertz` to the Simulation class.
void bindStepHertz(nb::class_<Simulation>& cls);

}  // namespace gralon::dem::python
