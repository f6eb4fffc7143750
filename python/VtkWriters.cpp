#include "python/VtkWriters.hpp"

#include "python/TextFile.hpp"

#include <cstdio>

namespace gralon::dem::python {

namespace {

constexpr const char* kArrayEnd = "\n        </DataArray>\n";

// Prints once the file is complete on disk, so a failed write prints nothing.
void announce(const char* what, const std::string& path) {
  std::printf("Exported %s: %s\n", what, path.c_str());
  std::fflush(stdout);
}

}  // namespace

void writeVtp(const Simulation& sim, const std::string& path) {
  const Particles& p = sim.particles;
  const int n = p.numParticles;
  const auto pos = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, p.pos);
  const auto vel = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, p.vel);
  const auto scale = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, p.scale);

  TextFile out(path);
  out.text("<?xml version=\"1.0\"?>\n"
           "<VTKFile type=\"PolyData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
           "  <PolyData>\n"
           "    <Piece NumberOfPoints=\"")
      .integer(n)
      .text("\" NumberOfVerts=\"0\" NumberOfLines=\"0\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n"
            "      <Points>\n"
            "        <DataArray type=\"Float32\" Name=\"Position\" NumberOfComponents=\"3\" format=\"ascii\">\n");
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) out.general(pos(i, d)).text(" ");
  out.text(kArrayEnd)
      .text("      </Points>\n"
            "      <PointData Scalars=\"Radius\">\n"
            "        <DataArray type=\"Float32\" Name=\"Radius\" NumberOfComponents=\"1\" format=\"ascii\">\n");
  for (int i = 0; i < n; ++i) out.general((scale(i) * p.globalScale) * sim.boundingRadius).text(" ");
  out.text(kArrayEnd)
      .text("        <DataArray type=\"Float32\" Name=\"Velocity\" NumberOfComponents=\"3\" format=\"ascii\">\n");
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) out.general(vel(i, d)).text(" ");
  out.text(kArrayEnd)
      .text("      </PointData>\n"
            "    </Piece>\n"
            "  </PolyData>\n"
            "</VTKFile>\n");
  out.close();
  announce("VTP", path);
}

void writeSdfVti(const std::string& path, const std::vector<float>& values, int nx, int ny, int nz,
                 const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  const int counts[3] = {nx, ny, nz};
  double spacing[3];
  for (int d = 0; d < 3; ++d)
    spacing[d] = counts[d] > 1 ? (double(hi[d]) - double(lo[d])) / (counts[d] - 1) : 1.0;

  TextFile out(path);
  out.text("<?xml version=\"1.0\"?>\n"
           "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
           "  <ImageData WholeExtent=\"0 ")
      .integer(nx - 1)
      .text(" 0 ")
      .integer(ny - 1)
      .text(" 0 ")
      .integer(nz - 1)
      .text("\" Origin=\"")
      .general(lo[0])
      .text(" ")
      .general(lo[1])
      .text(" ")
      .general(lo[2])
      .text("\" Spacing=\"")
      .general(spacing[0])
      .text(" ")
      .general(spacing[1])
      .text(" ")
      .general(spacing[2])
      .text("\">\n"
            "    <Piece Extent=\"0 ")
      .integer(nx - 1)
      .text(" 0 ")
      .integer(ny - 1)
      .text(" 0 ")
      .integer(nz - 1)
      .text("\">\n"
            "      <PointData Scalars=\"sdf\">\n"
            "        <DataArray type=\"Float32\" Name=\"sdf\" format=\"ascii\">\n");
  for (const float v : values) out.general(v).text(" ");
  out.text(kArrayEnd)
      .text("      </PointData>\n"
            "    </Piece>\n"
            "  </ImageData>\n"
            "</VTKFile>\n");
  out.close();
  announce("SDF VTI", path);
}

}  // namespace gralon::dem::python
