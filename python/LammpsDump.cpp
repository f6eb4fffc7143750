/*
 * Writes a particle snapshot as a LAMMPS text dump. exportLammps copies the simulation's views
 * into host vectors, turns scales into world radii and calls writeLammpsDump, which settles the
 * box, then writes the header and one line per particle. The values on each line must keep the
 * order of the column names in the ATOMS header.
 */
#include "python/LammpsDump.hpp"

#include "core/python/ArrayExchange.hpp"
#include "python/TextFile.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace gralon::dem::python {

namespace {

struct Box {
  std::array<float, 3> lo{0.f, 0.f, 0.f}, hi{0.f, 0.f, 0.f};
};

// The particles' extent (with their radii where given) padded by 5 % per axis.
Box particleBox(std::span<const float> pos, std::span<const float> radii, std::size_t n) {
  Box box;
  // Without particles the box stays at zero; the inverted start values below must not reach the
  // file.
  if (n == 0) return box;
  constexpr float big = 3.4028235e38f;
  // The bounds start inverted, so the first particle replaces both.
  box.lo = {big, big, big};
  box.hi = {-big, -big, -big};
  for (std::size_t i = 0; i < n; ++i) {
    const float r = i < radii.size() ? radii[i] : 0.f;
    for (int d = 0; d < 3; ++d) {
      box.lo[d] = std::min(box.lo[d], pos[3 * i + d] - r);
      box.hi[d] = std::max(box.hi[d], pos[3 * i + d] + r);
    }
  }
  for (int d = 0; d < 3; ++d) {
    // The pad is taken before either bound moves and applied on both sides: an extent from 2 to 4
    // gives 0.1 and becomes 1.9 to 4.1.
    const float pad = 0.05f * (box.hi[d] - box.lo[d]);
    box.lo[d] -= pad;
    box.hi[d] += pad;
  }
  return box;
}

}  // namespace

void writeLammpsDump(const std::string& path, int step, std::span<const float> pos, std::span<const float> vel,
                     std::span<const float> quat, std::span<const float> radii,
                     const std::optional<std::array<float, 3>>& boxLo,
                     const std::optional<std::array<float, 3>>& boxHi, bool periodic) {
  // Integer division: an incomplete trailing triple is not counted as a particle.
  const std::size_t n = pos.size() / 3;
  Box box;
  if (boxLo && boxHi) box = {*boxLo, *boxHi};
  else box = particleBox(pos, radii, n);

  TextFile out(path);
  out.text("ITEM: TIMESTEP\n").integer(step).text("\nITEM: NUMBER OF ATOMS\n").integer(static_cast<long long>(n));
  out.text(periodic ? "\nITEM: BOX BOUNDS pp pp pp\n" : "\nITEM: BOX BOUNDS ff ff ff\n");
  for (int d = 0; d < 3; ++d) out.general(box.lo[d]).text(" ").general(box.hi[d]).text("\n");
  out.text("ITEM: ATOMS id type x y z radius vx vy vz qw qx qy qz\n");

  for (std::size_t i = 0; i < n; ++i) {
    // Ids start at 1, and every particle gets type 1.
    out.integer(static_cast<long long>(i + 1)).text(" 1 ");
    out.fixed6(pos[3 * i]).text(" ").fixed6(pos[3 * i + 1]).text(" ").fixed6(pos[3 * i + 2]).text(" ");
    out.fixed6(i < radii.size() ? radii[i] : 1.f).text(" ");
    // Testing the row's last index keeps a partly filled row from being read: with 5 velocity
    // values, particle 1 needs index 5 and gets zeros.
    if (3 * i + 2 < vel.size())
      out.fixed6(vel[3 * i]).text(" ").fixed6(vel[3 * i + 1]).text(" ").fixed6(vel[3 * i + 2]).text(" ");
    else
      out.text("0.000000 0.000000 0.000000 ");
    // Stored x, y, z, w; the dump wants w first.
    if (4 * i + 3 < quat.size())
      out.fixed6(quat[4 * i + 3]).text(" ").fixed6(quat[4 * i]).text(" ").fixed6(quat[4 * i + 1]).text(" ")
          .fixed6(quat[4 * i + 2]).text("\n");
    else
      out.text("1.000000 0.000000 0.000000 0.000000\n");
  }
  out.close();
}

void exportLammps(const Simulation& sim, const std::string& filename, int step) {
  const Particles& p = sim.particles;
  const auto n = static_cast<std::size_t>(p.numParticles);
  const std::vector<float> pos = core::toVector(p.pos, n);
  const std::vector<float> vel = core::toVector(p.vel, n);
  const std::vector<float> quat = core::toVector(p.quat, n);
  std::vector<float> radii = core::toVector(p.scale, n);
  // A scale of 0.5 with globalScale 2 and a bounding radius of 1.5 gives a world radius of 1.5.
  for (float& r : radii) r = (r * p.globalScale) * sim.boundingRadius;
  const bool periodic = p.domain.periodic[0] || p.domain.periodic[1] || p.domain.periodic[2];
  writeLammpsDump(filename, step, pos, vel, quat, radii, std::nullopt, std::nullopt, periodic);
}

}  // namespace gralon::dem::python
