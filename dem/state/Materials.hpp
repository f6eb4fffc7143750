#pragma once
// Material tables: per-particle and per-wall material ids, the Hertz constants
// per material and the symmetric 8 x 8 pair table of (restitution, friction).
#include "dem/state/Simulation.hpp"

#include <vector>

namespace gralon::dem {

inline constexpr int kMaterialCount = 8;

void setMaterialIds(Particles& p, const std::vector<int>& ids);
// Refuses (std::invalid_argument) a Young's modulus that is not finite and
// > 0 and a Poisson ratio outside (-1, 0.5], for which the law has no meaning.
void setHertzMaterial(Particles& p, int mat, float youngs, float poisson);
// Refuses (std::invalid_argument) a restitution that is not finite, or outside
// [lowest, 1]: a normal restitution above 1 returns more speed than a contact
// took (lowest 0), a tangential one of magnitude above 1 more sliding speed
// (lowest -1). The message reads "<op>: <what> must be finite" or
// "<op>: <what> must be in [<lowest>, 1]".
void checkRestitution(const char* op, const char* what, float value, float lowest = 0.f);

// Refuses a restitution that checkRestitution refuses, and a friction that
// is not finite.
void setPairMaterial(Particles& p, int a, int b, float restitution, float friction);
void setWallMaterialId(Simulation& sim, int wid, int mat);

}  // namespace gralon::dem
