#pragma once
// VTK XML writers (ASCII): the particles as PolyData, a sampled field as ImageData.
#include "dem/state/Simulation.hpp"

#include <array>
#include <string>
#include <vector>

namespace gralon::dem::python {

void writeVtp(const Simulation& sim, const std::string& path);

// values: nx * ny * nz samples, x fastest; lo and hi: first and last sample positions per axis.
void writeSdfVti(const std::string& path, const std::vector<float>& values, int nx, int ny, int nz,
                 const std::array<float, 3>& lo, const std::array<float, 3>& hi);

}  // namespace gralon::dem::python
