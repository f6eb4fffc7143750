// File writers: write_vtp, the export_lammps method, and the module function
// export_lammps over raw arrays.
#include "core/python/ArrayExchange.hpp"
#include "python/Bindings.hpp"
#include "python/LammpsDump.hpp"
#include "python/OutputBindings.hpp"
#include "python/VtkWriters.hpp"

#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <array>
#include <optional>
#include <string>

namespace gralon::dem::python {

using namespace nb::literals;
using core::FloatArrayC;

// Adds the two writers that read their data from a live simulation. Each passes it through usable
// with the Python method name before the writer receives it, and the file is written within the
// call.
void bindParticleWriters(nb::class_<Simulation>& cls) {
  cls.def(
         "write_vtp",
         [](Simulation& sim, const std::string& filename) { writeVtp(usable(sim, "write_vtp"), filename); },
         "filename"_a,
         "Write the owned particles to a VTK PolyData (.vtp, ASCII) file: positions as points, with the point arrays "
         "Radius (scale x global_scale x bounding radius) and Velocity.")
      .def(
          "export_lammps",
          [](Simulation& sim, const std::string& filename, int step) {
            // step has no default here, so Python callers must supply it along with the filename.
            exportLammps(usable(sim, "export_lammps"), filename, step);
          },
          "filename"_a, "step"_a, "Export particle state to a LAMMPS dump file.");
}

// Registers the variant that needs no Simulation: the caller supplies the particle arrays
// directly. A box corner is either three floats or None, which arrives as an empty optional and is
// passed on as such.
void defineExportLammps(nb::module_& m) {
  using Corner = std::optional<std::array<float, 3>>;
  // The argument entries pair with the lambda's parameters by position, so a parameter added or
  // moved must be changed in both places. The signature text is handwritten and replaces the
  // generated one, so it needs the same edit.
  m.def(
      "export_lammps",
      [](const std::string& filename, int step, const FloatArrayC& pos, const FloatArrayC& vel,
         const FloatArrayC& quats, const FloatArrayC& radii, const Corner& boxMin, const Corner& boxMax,
         bool periodic) {
        // The arrays are turned into vectors before the dump writer sees them, so it works on
        // plain C++ containers and receives no Python array objects.
        writeLammpsDump(filename, step, core::ndarray_to_vector(pos), core::ndarray_to_vector(vel),
                        core::ndarray_to_vector(quats), core::ndarray_to_vector(radii), boxMin, boxMax, periodic);
      },
      // The corners take None by default; the signature shows them as plain sequences.
      nb::sig("def export_lammps(filename: str, step: int, pos: ndarray[dtype=float32, order='C'], "
              "vel: ndarray[dtype=float32, order='C'], quats: ndarray[dtype=float32, order='C'], "
              "radii: ndarray[dtype=float32, order='C'], box_min: collections.abc.Sequence[float] = None, "
              "box_max: collections.abc.Sequence[float] = None, periodic: bool = False) -> None"),
      "filename"_a, "step"_a, "pos"_a, "vel"_a, "quats"_a, "radii"_a, "box_min"_a.none() = nb::none(),
      "box_max"_a.none() = nb::none(), "periodic"_a = false,
      "Module-level LAMMPS dump writer from raw arrays (filename, step, pos, vel, quats, radii, box corners, periodic "
      "flag).");
}

}  // namespace gralon::dem::python
