#include "python/OutputBindings.hpp"

namespace gralon::dem::python {

void bindParticleWriters(nb::class_<Simulation>&) {}
void defineExportLammps(nb::module_&) {}

}  // namespace gralon::dem::python
