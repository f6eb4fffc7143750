// The packed-bed grid rows of Simulation: the grid as an array indexed
// [x, y, z], or written as VTK ImageData.
#include "core/python/ArrayExchange.hpp"
#include "python/Bindings.hpp"
#include "python/Interrupts.hpp"
#include "python/OutputBindings.hpp"
#include "python/PackedBedGrid.hpp"
#include "python/TextFile.hpp"
#include "python/VtkWriters.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace gralon::dem::python {

using namespace nb::literals;

namespace {

using Resolution = std::tuple<int, int, int>;

// The flat grid (x fastest) as an (rx, ry, rz) column-major array that owns it.
core::NumpyFloat gridArray(std::vector<float>&& values, int rx, int ry, int rz) {
  // The size and the pointer are read before the move takes the vector's contents. Moving a
  // std::vector hands over its heap buffer without relocating it, so data still points at the
  // values once owner holds them.
  const std::size_t count = values.size();
  float* data = values.data();
  nb::object owner = nb::cast(core::vectorToNdarray(std::move(values), {count}));
  // The products are formed in 64 bits, so nx * ny cannot overflow int on a fine grid.
  const auto nx = static_cast<std::int64_t>(rx), ny = static_cast<std::int64_t>(ry);
  const auto extent = [](int n) { return static_cast<std::size_t>(n); };
  // Strides count elements, not bytes. A 4 x 3 x 2 grid has strides 1, 4 and 12, so [1, 2, 1]
  // reads flat index 1 + 8 + 12 = 21.
  return core::NumpyFloat(data, {extent(rx), extent(ry), extent(rz)}, owner, {1, nx, nx * ny});
}

}  // namespace

void bindPackedBedGrid(nb::class_<Simulation>& cls) {
  cls.def(
         "get_sdf_grid",
         [](Simulation& sim, const Resolution& resolution) {
           const auto [rx, ry, rz] = resolution;
           const SdfCells cells = domainCells(usable(sim, "get_sdf_grid"), rx, ry, rz, "get_sdf_grid");
           return gridArray(packedBedSdf(sim, cells, throwIfInterrupted), rx, ry, rz);
         },
         "resolution"_a,
         "Reconstruct the packed-bed SDF (negative inside solid) over the domain on an (rx, ry, rz) grid; returns an "
         "(rx, ry, rz) array indexed [x, y, z].")
      .def(
          "export_sdf",
          [](Simulation& sim, const std::string& filename, const Resolution& resolution) {
            // The path is checked before the grid is built, so a refused one costs no sweeps.
            checkPath(filename);
            const auto [rx, ry, rz] = resolution;
            const SdfCells cells = domainCells(usable(sim, "export_sdf"), rx, ry, rz, "export_sdf");
            // These are cell centres, not box corners: a box from 0 to 10 with 5 cells gives 1 and
            // 9.
            const auto corners = sdfSampleCorners(cells);
            writeSdfVti(filename, packedBedSdf(sim, cells, throwIfInterrupted), rx, ry, rz, corners[0], corners[1]);
          },
          "filename"_a, "resolution"_a,
          "Reconstruct and write the packed-bed SDF on an (rx, ry, rz) grid to a VTI file.");
}

}  // namespace gralon::dem::python
