#pragma once
// The Simulation rows of the impulse engine's stepping.
#include "python/Bindings.hpp"

namespace gralon::dem::python {

// Adds `step` and `relax` to the Simulation class.
void bindStepping(nb::class_<Simulation>& cls);

}  // namespace gralon::dem::python
