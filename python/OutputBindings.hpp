#pragma once
// Binding rows of the file writers and the packed-bed grid.
#include "dem/state/Simulation.hpp"

#include <nanobind/nanobind.h>

namespace gralon::dem::python {

namespace nb = nanobind;

// get_sdf_grid and export_sdf.
void bindPackedBedGrid(nb::class_<Simulation>& cls);
// write_vtp and the export_lammps method.
void bindParticleWriters(nb::class_<Simulation>& cls);
// The module function export_lammps.
void defineExportLammps(nb::module_& m);

}  // namespace gralon::dem::python
