/*
 * Writes two kinds of ASCII VTK XML file through TextFile: particle points with radius and
 * velocity, and a regular grid of sampled values. Both writers emit the header, stream the
 * numbers, close the file and only then announce it on stdout. A failure throws before the
 * announcement is reached.
 */
#include "python/VtkWriters.hpp"

#include "python/TextFile.hpp"

#include <cstdio>

namespace gralon::dem::python {

namespace {

constexpr const char* kArrayEnd = "\n        </DataArray>\n";

// Rows [0, n) of a three-component view, each value followed by a space.
template <class ViewType>
void writeTriples(TextFile& out, const ViewType& v, int n) {
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) out.general(v(i, d)).text(" ");
}

// "0 nx-1 0 ny-1 0 nz-1": the index range of the samples.
void writeExtent(TextFile& out, int nx, int ny, int nz) {
  // Extents are inclusive indices, hence the minus one: 3 samples along x give "0 2".
  out.text("0 ").integer(nx - 1).text(" 0 ").integer(ny - 1).text(" 0 ").integer(nz - 1);
}

// Prints once the file is complete on disk, so a failed write prints nothing.
void announce(const char* what, const std::string& path) {
  std::printf("Exported %s: %s\n", what, path.c_str());
  // Flushes at once so the line does not linger in stdout's buffer when output is redirected.
  std::fflush(stdout);
}

}  // namespace

void writeVtp(const Simulation& sim, const std::string& path) {
  const Particles& p = sim.particles;
  const int n = p.numParticles;
  // The loops below run on the host, so the views are brought into host memory first; where a view
  // is already host accessible, Kokkos returns it without a copy.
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
  // Uses the same n as NumberOfPoints in the header; the three arrays must all have that many rows
  // for the piece to be consistent.
  writeTriples(out, pos, n);
  out.text(kArrayEnd)
      .text("      </Points>\n"
            "      <PointData Scalars=\"Radius\">\n"
            "        <DataArray type=\"Float32\" Name=\"Radius\" NumberOfComponents=\"1\" format=\"ascii\">\n");
  // The stored scale is relative: a scale of 0.5, a globalScale of 2 and a bounding radius of 0.1
  // give a written radius of 0.1.
  for (int i = 0; i < n; ++i) out.general((scale(i) * p.globalScale) * sim.boundingRadius).text(" ");
  out.text(kArrayEnd)
      .text("        <DataArray type=\"Float32\" Name=\"Velocity\" NumberOfComponents=\"3\" format=\"ascii\">\n");
  writeTriples(out, vel, n);
  out.text(kArrayEnd)
      .text("      </PointData>\n"
            "    </Piece>\n"
            "  </PolyData>\n"
            "</VTKFile>\n");
  // Must come before announce, because the last buffered bytes reach the file only here and a
  // write error may first show up now.
  out.close();
  announce("VTP", path);
}

void writeSdfVti(const std::string& path, const std::vector<float>& values, int nx, int ny, int nz,
                 const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  const int counts[3] = {nx, ny, nz};
  double spacing[3];
  // The samples include both ends, so n samples span n - 1 intervals: 5 samples from -1 to 1 are
  // 0.5 apart. An axis with a single sample has no interval and gets 1.0, which avoids dividing by
  // zero.
  for (int d = 0; d < 3; ++d)
    spacing[d] = counts[d] > 1 ? (double(hi[d]) - double(lo[d])) / (counts[d] - 1) : 1.0;

  TextFile out(path);
  out.text("<?xml version=\"1.0\"?>\n"
           "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
           "  <ImageData WholeExtent=\"");
  writeExtent(out, nx, ny, nz);
  // Each name starts with the quote that closes the preceding attribute, so the order of calls
  // matters; the text after the last one closes Spacing.
  const auto attribute = [&out](const char* name, const auto& v) {
    out.text(name).general(v[0]).text(" ").general(v[1]).text(" ").general(v[2]);
  };
  attribute("\" Origin=\"", lo);
  attribute("\" Spacing=\"", spacing);
  out.text("\">\n"
           "    <Piece Extent=\"");
  writeExtent(out, nx, ny, nz);
  out.text("\">\n"
           "      <PointData Scalars=\"sdf\">\n"
           "        <DataArray type=\"Float32\" Name=\"sdf\" format=\"ascii\">\n");
  // Values go out in stored order, x fastest as VTK expects, and their number must match the
  // extent written above.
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
