/*
 * Gathers body state from the separate particle arrays into one record per body, and scatters the
 * moving part back. Unpacking returns only pos, vel and angVel, because radius, mass and material
 * come from the arrays anyway. The carry has no array of its own: it lives on in the records
 * between calls, so packing must read the old record before replacing it.
 */
#include "dem/hertz/HertzBodies.hpp"

#include "dem/hertz/HertzLaw.hpp"
#include "dem/state/Particles.hpp"

#include <cstddef>
#include <limits>

namespace gralon::dem {

void packHertzBodiesKokkos(int n, View<const float* [3]> pos, View<const float* [3]> vel,
                           View<const float* [3]> angVel, View<const float*> rad, View<const float*> invMass,
                           MatIdView materialId, View<const float*> scale, ScalarI shapeId,
                           View<const ShapeDesc*> shapes, float globalScale, HertzBodies bodies) {
  const std::size_t numShapes = shapes.extent(0);
  Kokkos::parallel_for(
      "gralon::dem::hertz_pack", rangeOf(n), KOKKOS_LAMBDA(int i) {
        const HertzBody old = bodies(i);
        // The comparison is exact on purpose, since a carry belongs to one particular float
        // position. A NaN coordinate never matches and resets the carry.
        const bool samePos = old.pos[0] == pos(i, 0) && old.pos[1] == pos(i, 1) && old.pos[2] == pos(i, 2);
        HertzBody b{};
        for (int d = 0; d < 3; ++d) {
          b.carry[d] = samePos ? old.carry[d] : 0.f;
          b.pos[d] = pos(i, d);
          b.vel[d] = vel(i, d);
          b.angVel[d] = angVel(i, d);
        }
        b.radius = contactRadius(shapes, shapeId, scale, rad, globalScale, i);
        b.invMass = invMass(i);
        b.material = hertzMaterialIndex(materialId(i));
        // With an empty shape table shapeId is not read and the body counts as known. With 3
        // shapes, ids 0 to 2 are known, while -1 and 3 are not.
        const int s = numShapes > 0 ? shapeId(i) : 0;
        b.shapeKnown = numShapes == 0 || (s >= 0 && static_cast<std::size_t>(s) < numShapes) ? 1 : 0;
        bodies(i) = b;
      });
  Kokkos::fence("gralon::dem::hertz_pack");
}

float unpackHertzBodiesKokkos(int n, View<const HertzBody*> bodies, V3 pos, V3 vel, V3 angVel,
                              View<const float* [3]> ref) {
  float maxD2 = -std::numeric_limits<float>::infinity();
  Kokkos::parallel_reduce(
      "gralon::dem::hertz_unpack", rangeOf(n),
      KOKKOS_LAMBDA(int i, float& m) {
        const HertzBody& b = bodies(i);
        float d2 = 0.f;
        for (int d = 0; d < 3; ++d) {
          pos(i, d) = b.pos[d];
          vel(i, d) = b.vel[d];
          angVel(i, d) = b.angVel[d];
          const float delta = b.pos[d] - ref(i, d);
          d2 += delta * delta;
        }
        // The distance stays squared, so a move of (3, 0, 4) yields 25. A NaN distance compares
        // false and leaves the maximum as it was.
        m = d2 > m ? d2 : m;
      },
      Kokkos::Max<float>(maxD2));
  return maxD2;
}

void packHertzBodies(Particles& s) {
  const int n = s.numParticles;
  // The null test catches n = 0 on a view never allocated, which then gets one row. Growing drops
  // the old records, so every carry restarts at zero.
  if (s.hertzBodies.extent(0) < static_cast<std::size_t>(n) || s.hertzBodies.data() == nullptr)
    // Zeroed: the pack reads a record's carry before it writes the record.
    s.hertzBodies = HertzBodies("hertzBodies", static_cast<std::size_t>(n > 0 ? n : 1));
  packHertzBodiesKokkos(n, s.pos, s.vel, s.angVel, s.rad, s.invMass, s.materialId, s.scale, s.shapeId, s.shapes,
                        s.globalScale, s.hertzBodies);
}

}  // namespace gralon::dem
