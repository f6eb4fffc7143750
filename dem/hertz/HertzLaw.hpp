#pragma once
// The Hertz-Mindlin contact law of the explicit soft-particle engine: Hertz
// normal force with viscous damping derived from a coefficient of restitution,
// a Mindlin tangential spring with history, and a Coulomb limit on the
// tangential force. The particle-pair kernels and the wall kernel all build
// their forces from these quantities, so they are defined once here.
//
// Everything is single precision, device-callable, allocation-free and
// exception-free.
#include "core/geom/Quat.hpp"
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

// Force-law policy of the explicit step loop: pair stage plus wall stage of this
// header's law. No data; the loop reads nothing from it.
struct HertzMindlinLaw {};

// Hooks policy of the explicit step loop: no data, no behaviour.
struct SoloForceHooks {};

// Rows of hertzE / hertzNu; pairMaterials holds kHertzMaterials^2 (e, mu) entries.
inline constexpr int kHertzMaterials = 8;
inline constexpr int kHertzPairTableFloats = 2 * kHertzMaterials * kHertzMaterials;

// 2 sqrt(5/6), the damping ratio factor of a fully plastic (e -> 0) contact,
// kept one unit in the last place below the nearest float.
inline constexpr float kHertzDampingMax = 1.82574177f;
inline constexpr float kHertzPiSquared = 9.869604f;

// Material ids are unchecked bytes: ids above the table are read as the last
// row, so no lookup ever leaves the 8-row tables.
KOKKOS_INLINE_FUNCTION int hertzMaterialIndex(int id) {
  return id < 0 ? 0 : (id < kHertzMaterials ? id : kHertzMaterials - 1);
}

// E* = 1 / ((1 - nu_i^2)/E_i + (1 - nu_j^2)/E_j).
KOKKOS_INLINE_FUNCTION float effectiveModulus(float Ei, float nui, float Ej, float nuj) {
  return 1.0f / ((1.0f - nui * nui) / Ei + (1.0f - nuj * nuj) / Ej);
}

// G* = 1 / (2 (2 - nu_i)(1 + nu_i)/E_i + 2 (2 - nu_j)(1 + nu_j)/E_j).
KOKKOS_INLINE_FUNCTION float effectiveShearModulus(float Ei, float nui, float Ej, float nuj) {
  return 1.0f / (2.0f * (2.0f - nui) * (1.0f + nui) / Ei + 2.0f * (2.0f - nuj) * (1.0f + nuj) / Ej);
}

// m* = 1 / (invMass_i + invMass_j); 0 when both bodies are fixed, which turns
// the damping off.
KOKKOS_INLINE_FUNCTION float effectiveMass(float invMassI, float invMassJ) {
  const float s = invMassI + invMassJ;
  return s > 0.0f ? 1.0f / s : 0.0f;
}

// (r × u) · I⁻¹ (r × u): the inverse mass that a body's turning adds to its
// material point at arm r when pushed along the unit direction u, with k the
// body-frame inverse inertia and q the orientation. A point off the line of
// the centre moves with the turn: with a heavy body of small inertia (a dense
// core) it is far lighter than the body, and a dashpot sized by the body's
// mass would reverse its velocity in one step and grow tenfold per step.
KOKKOS_INLINE_FUNCTION float turningInverseMass(const float r[3], const float u[3], const float q[4],
                                                const float k[3]) {
  const float c[3] = {r[1] * u[2] - r[2] * u[1], r[2] * u[0] - r[0] * u[2], r[0] * u[1] - r[1] * u[0]};
  const Kokkos::Array<float, 3> b = core::geom::quatRotateConj(q, c);
  return k[0] * b[0] * b[0] + k[1] * b[1] * b[1] + k[2] * b[2] * b[2];
}

// The mass of a contact whose inverse masses sum to s: 1 / s, 0 when nothing
// can move.
KOKKOS_INLINE_FUNCTION float massOfInverse(float s) { return s > 0.0f ? 1.0f / s : 0.0f; }

// The unit direction of the slip vt, n where there is none.
KOKKOS_INLINE_FUNCTION void slipDirection(const float vt[3], const float n[3], float u[3]) {
  const float len = Kokkos::sqrt(vt[0] * vt[0] + vt[1] * vt[1] + vt[2] * vt[2]);
  for (int d = 0; d < 3; ++d) u[d] = len > 1e-20f ? vt[d] / len : n[d];
}

// A contact of many points whose points in touch are together stiffer or
// softer than the last step's total by more than this factor has its dashpots
// shared out again from the present total.
inline constexpr float kShareSlack = 1.1f;

// An explicit step resolves a spring of stiffness S on a mass m while
// S dt^2 / m stays below 4, and a grain has more than one contact: a contact
// of many points stiffer than a quarter of that bound (a light grain pressed
// far into another and into the floor by a much heavier one, its many surface
// points all deep) is not resolved, and the step would feed its oscillation
// until the grain flew off or turned NaN.
inline constexpr float kResolvedStiffness = 1.0f;

// The factor, at most 1, that brings a contact of summed tangent stiffness
// sumSn on a mass m down to the stiffness a step of dt resolves; 1 where
// nothing can move (m = 0). A function of the overlaps alone, the softened
// force stays conservative.
KOKKOS_INLINE_FUNCTION float resolvedElasticScale(float sumSn, float m, float dt) {
  const float most = kResolvedStiffness * m / (dt * dt);
  return m > 0.f && sumSn > most ? most / sumSn : 1.0f;
}

// Whether one pass over a contact's points stands: its summed stiffness
// sumSn is resolved on the mass (when the contact can be softened at all) and
// each point's dashpot share was sized from a total within kShareSlack of the
// present one. Otherwise the softening and the share floor are set for another
// pass over the points.
KOKKOS_INLINE_FUNCTION bool sharesSettled(float sumSn, float maxSn, bool softenable, float m, float dt,
                                          float& elasticScale, float& shareFloor) {
  const float full = sumSn / elasticScale;
  const float resolved = softenable ? resolvedElasticScale(full, m, dt) : 1.0f;
  if (resolved < 0.999f * elasticScale) {
    elasticScale = resolved;
    shareFloor = full * resolved;
    return false;
  }
  // Every share was at least max(shareFloor, maxSn).
  const float used = Kokkos::fmax(shareFloor, maxSn);
  if (!(sumSn > kShareSlack * used) && !(kShareSlack * sumSn < used)) return true;
  shareFloor = sumSn;
  return false;
}

// The strongest dashpot on a contact point of this mass: one that takes half
// of the point's velocity in a step. An explicit dashpot above mass / dt
// reverses the velocity it damps, and the points of one body share its turn,
// so half of that bound leaves them room.
KOKKOS_INLINE_FUNCTION float dashpotCap(float mass, float dt) { return 0.5f * mass / dt; }

// R* = R_i R_j / (R_i + R_j).
KOKKOS_INLINE_FUNCTION float effectiveRadius(float Ri, float Rj) { return Ri * Rj / (Ri + Rj); }

// a = sqrt(R* delta).
KOKKOS_INLINE_FUNCTION float contactPatchRadius(float Rstar, float overlap) { return Kokkos::sqrt(Rstar * overlap); }

// Sn = 2 E* a: the tangent stiffness of the Hertz force, used for damping.
KOKKOS_INLINE_FUNCTION float normalStiffness(float Estar, float a) { return 2.0f * Estar * a; }

// St = 8 G* a.
KOKKOS_INLINE_FUNCTION float tangentialStiffness(float Gstar, float a) { return 8.0f * Gstar * a; }

// kn = 4/3 E* a: the elastic normal force is kn delta.
KOKKOS_INLINE_FUNCTION float hertzSecantStiffness(float Estar, float a) { return (4.0f / 3.0f) * Estar * a; }

// Damping factor c from the restitution e: c sqrt(S m*) is the dashpot of a
// spring S. 2 sqrt(5/6) at e <= 0, 0 at e >= 1.
KOKKOS_INLINE_FUNCTION float restitutionDamping(float e) {
  if (e <= 0.0f) return kHertzDampingMax;
  if (e >= 1.0f) return 0.0f;
  const float lnE = Kokkos::log(e);
  return -kHertzDampingMax * lnE / Kokkos::sqrt(lnE * lnE + kHertzPiSquared);
}

// Coulomb bound of the tangential force: mu times the elastic normal force
// (the damping part of the normal force does not raise or lower it).
KOKKOS_INLINE_FUNCTION float coulombLimit(float mu, float elasticNormalForce) {
  return mu * Kokkos::fabs(elasticNormalForce);
}

// Mindlin spring step. xi holds the stored spring on entry and the new one on
// return; n is the unit contact normal, vt the tangential relative velocity.
// The increment dt vt is added before the spring is projected onto the tangent
// plane (so a rotated contact does not keep a normal component). When the
// force exceeds the limit it is scaled onto the limit and the spring alone is
// set to carry the limited force: a spring that also stored the dashpot force
// would, while sliding fast, hold many times the limit, and any change of St,
// vt or the normal between steps would let that stored force point forwards.
// Returns the tangential force Ft = -St xi + Fd with Fd = -c sqrt(St m*) vt.
// The dashpot is held at maxDamp (dashpotCap of the contact point's mass).
KOKKOS_INLINE_FUNCTION F3 tangentialSpring(float xi[3], const float n[3], const float vt[3], float dt, float St,
                                           float c, float mStar, float limit,
                                           float maxDamp = Kokkos::Experimental::infinity_v<float>) {
  for (int d = 0; d < 3; ++d) xi[d] += dt * vt[d];
  const float xn = n[0] * xi[0] + n[1] * xi[1] + n[2] * xi[2];
  for (int d = 0; d < 3; ++d) xi[d] -= xn * n[d];

  const float free = c * Kokkos::sqrt(St * mStar);
  const float damp = free > maxDamp ? maxDamp : free;
  F3 fd, ft;
  for (int d = 0; d < 3; ++d) {
    fd[d] = -damp * vt[d];
    ft[d] = -St * xi[d] + fd[d];
  }
  const float ftLen = Kokkos::sqrt(ft[0] * ft[0] + ft[1] * ft[1] + ft[2] * ft[2]);
  if (ftLen > limit) {
    const float s = ftLen > 1e-20f ? limit / ftLen : 0.0f;
    for (int d = 0; d < 3; ++d) ft[d] *= s;
    if (St > 1e-20f)
      for (int d = 0; d < 3; ++d) xi[d] = -ft[d] / St;
  }
  return ft;
}

// The full single-contact law: force on body i at a contact of unit normal n
// (pointing from the other body towards i), overlap delta > 0, effective
// radius R*, relative contact velocity vrel = v_i(contact) - v_j(contact).
// Updates the spring xi in place (see tangentialSpring). The normal force
// kn delta - c sqrt(Sn m*) vn is not clamped at zero: a fast-separating
// contact pulls until the overlap ends.
KOKKOS_INLINE_FUNCTION F3 hertzMindlinForce(const float n[3], float overlap, float Rstar, float Estar, float Gstar,
                                            float mStar, float c, float mu, const float vrel[3], float dt,
                                            float xi[3]) {
  const float vn = n[0] * vrel[0] + n[1] * vrel[1] + n[2] * vrel[2];
  const float vt[3] = {vrel[0] - vn * n[0], vrel[1] - vn * n[1], vrel[2] - vn * n[2]};
  const float a = contactPatchRadius(Rstar, overlap);
  const float Sn = normalStiffness(Estar, a);
  const float St = tangentialStiffness(Gstar, a);
  const float kn = hertzSecantStiffness(Estar, a);
  const float elastic = kn * overlap;
  const float Fn = elastic - c * Kokkos::sqrt(Sn * mStar) * vn;
  const F3 ft = tangentialSpring(xi, n, vt, dt, St, c, mStar, coulombLimit(mu, elastic));
  return {Fn * n[0] + ft[0], Fn * n[1] + ft[1], Fn * n[2] + ft[2]};
}

// (restitution, friction) of a material pair (a, b): the pair table entry when
// the table exists (a full 8 x 8 table), the global values otherwise.
template <class TableView>
KOKKOS_INLINE_FUNCTION void pairRestitutionFriction(const TableView& table, int a, int b, float eGlobal,
                                                    float muGlobal, float& e, float& mu) {
  if (table.extent(0) >= static_cast<std::size_t>(kHertzPairTableFloats)) {
    const int at = 2 * (kHertzMaterials * hertzMaterialIndex(a) + hertzMaterialIndex(b));
    e = table(at);
    mu = table(at + 1);
  } else {
    e = eGlobal;
    mu = muGlobal;
  }
}

// Contact radius of body b: the exact sphere radius (globalScale x scale x
// radius) when b's shape is a sphere of positive radius, the world radius rad
// otherwise (and whenever the shape table or the scale view is empty, or the
// shape id is outside the table).
template <class ShapeTable, class IdView, class ScaleView, class RadView>
KOKKOS_INLINE_FUNCTION float contactRadius(const ShapeTable& shapes, const IdView& shapeId, const ScaleView& scale,
                                           const RadView& rad, float globalScale, int b) {
  if (shapes.extent(0) > 0 && scale.extent(0) > 0) {
    const int s = shapeId(b);
    if (s >= 0 && static_cast<std::size_t>(s) < shapes.extent(0)) {
      const ShapeDesc& shape = shapes(s);
      if (shape.type == ShapeSphere && shape.dims[0] > 0.0f) return globalScale * scale(b) * shape.dims[0];
    }
  }
  return rad(b);
}

}  // namespace gralon::dem
