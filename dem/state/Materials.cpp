#include "dem/state/Materials.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace gralon::dem {
namespace {

// Material ids index 8-entry tables in the contact kernels: anything else is
// refused here rather than read out of bounds there.
void checkMaterial(int id) {
  if (id < 0 || id >= kMaterialCount) throw std::invalid_argument("material id out of range");
}

}  // namespace

void checkRestitution(const char* op, const char* what, float value, float lowest) {
  if (!std::isfinite(value)) throw std::invalid_argument(std::string(op) + ": " + what + " must be finite");
  if (!(value >= lowest && value <= 1.f))
    throw std::invalid_argument(std::string(op) + ": " + what + " must be in [" + (lowest < 0.f ? "-1" : "0") +
                                ", 1]");
}

void setMaterialIds(Particles& p, const std::vector<int>& ids) {
  const std::size_t n = std::min(ids.size(), static_cast<std::size_t>(p.numParticles));
  for (std::size_t i = 0; i < n; ++i) checkMaterial(ids[i]);
  for (std::size_t i = 0; i < n; ++i) p.materialId(i) = static_cast<std::uint8_t>(ids[i]);
}

void setHertzMaterial(Particles& p, int mat, float youngs, float poisson) {
  checkMaterial(mat);
  // The contact law divides by E, by 1 - nu^2 and by 1 + nu.
  if (!std::isfinite(youngs) || !(youngs > 0.f))
    throw std::invalid_argument("set_hertz_material: youngs must be finite and > 0");
  if (!(poisson > -1.f && poisson <= 0.5f))
    throw std::invalid_argument("set_hertz_material: poisson must be in (-1, 0.5]");
  p.hertzE(mat) = youngs;
  p.hertzNu(mat) = poisson;
}

void setPairMaterial(Particles& p, int a, int b, float restitution, float friction) {
  checkMaterial(a);
  checkMaterial(b);
  // Both engines read the pair table for every contact of the pair: a NaN or
  // infinite entry turns their impulses and forces into NaN.
  checkRestitution("set_pair_material", "restitution", restitution);
  if (!std::isfinite(friction)) throw std::invalid_argument("set_pair_material: friction must be finite");
  if (p.pairMaterials.extent(0) == 0) {
    // Seeded once from the global material; later global changes leave it alone.
    PairTableView table("pairMaterials", 2 * kMaterialCount * kMaterialCount);
    for (int e = 0; e < kMaterialCount * kMaterialCount; ++e) {
      table(2 * e) = p.restitutionNormal;
      table(2 * e + 1) = p.friction;
    }
    p.pairMaterials = table;
  }
  const std::pair<int, int> entries[] = {{a, b}, {b, a}};
  for (const auto& [first, second] : entries) {
    const int entry = second + kMaterialCount * first;
    p.pairMaterials(2 * entry) = restitution;
    p.pairMaterials(2 * entry + 1) = friction;
  }
}

void setWallMaterialId(Simulation& sim, int wid, int mat) {
  Particles& p = sim.particles;
  if (wid < 0 || wid >= p.numWalls) throw std::invalid_argument("wall index out of range");
  if (mat != -1) checkMaterial(mat);
  sim.hostWalls[wid].materialId = mat;
  p.walls(wid).materialId = mat;
}

}  // namespace gralon::dem
