#include "python/OutputBindings.hpp"

namespace gralon::dem::python {

void bindPackedBedGrid(nb::class_<Simulation>&) {}

}  // namespace gralon::dem::python
