#pragma once
// Pieces of the module definition, one per class.
#include "core/python/Runtime.hpp"
#include "dem/state/Simulation.hpp"

#include <nanobind/nanobind.h>

namespace gralon::dem::python {

namespace nb = nanobind;

// The developer tier of one simulation; holds no state of its own.
struct Diagnostics {
  Simulation* sim;
};

void defineDiagnostics(nb::module_& m);
void defineSimulation(nb::module_& m);

// Refuses use of the runtime in a process forked after import (RuntimeError
// naming `method`).
void checkRuntimeUsable(const char* method);

// Refuses use of a simulation whose state was released by finalize, or in a
// forked child.
Simulation& usable(Simulation& sim, const char* method);

}  // namespace gralon::dem::python
