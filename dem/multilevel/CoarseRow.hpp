#pragma once
// The coarse row of one manifold at one hierarchy level: the manifold's normal
// constraint between two aggregates (or an aggregate and a boundary), with each
// aggregate moving as one rigid body about its centre of mass.
#include "dem/collision/ManifoldC.hpp"
#include "dem/multilevel/BodyInertia.hpp"
#include "dem/multilevel/MlRecords.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::dem {

struct MlCoarseRow {
  int a = -1;  // level-local aggregates; b = -1 for a boundary manifold
  int b = -1;
  float n[3] = {0.f, 0.f, 0.f};  // summed normal, not normalised
  float nNorm = 0.f;
  float W = 0.f;  // row velocity
  float jA[3] = {0.f, 0.f, 0.f};
  float jB[3] = {0.f, 0.f, 0.f};
  float wA = 0.f;
  float wB = 0.f;
  float K = 0.f;  // effective mass of the row
};

// What the coarse rows read; copies share the views.
struct MlCoarseRowViews {
  View<const ManifoldC*> manifolds;
  View<const int*> realIndices;
  View<const int*> grp;  // aggregate of each body at the level
  View<const float*> restRel;  // empty unless Poisson restitution runs
  View<const float*> invMassG;
  V3 velG;
  V3 angG;
  View<const float* [3]> originG;
  View<const float* [3]> comOffG;
  View<const float* [6]> invIG;
  View<const float* [3]> posPred;  // per real body

  // Position of body r relative to the centre of mass of aggregate row g.
  KOKKOS_INLINE_FUNCTION void armFromCom(int r, int g, float out[3]) const {
    for (int k = 0; k < 3; ++k) out[k] = posPred(r, k) - originG(g, k) - comOffG(g, k);
  }

  // False when the row is skipped: a released Poisson row, a vanishing normal
  // or no effective mass. A boundary manifold has no body B, so its slot is
  // never looked up.
  KOKKOS_INLINE_FUNCTION bool buildCoarseRow(int m, int off, MlCoarseRow& row) const {
    if (restRel.extent(0) > 0 && restRel(m) > 0.f) return false;
    const ManifoldC& c = manifolds(m);
    const bool pair = c.bodyB >= 0;
    const int rA = realIndices(c.bodyA);
    const int rB = pair ? realIndices(c.bodyB) : -1;
    row.a = grp(rA);
    row.b = pair ? grp(rB) : -1;
    for (int k = 0; k < 3; ++k) row.n[k] = c.normalSum[k];
    const float n2 = ml::dot3(row.n, row.n);
    row.nNorm = Kokkos::sqrt(n2);
    if (row.nNorm < 1e-9f) return false;
    const float inv = 1.f / static_cast<float>(c.count);

    float uB[3];
    for (int k = 0; k < 3; ++k) uB[k] = pair ? velG(off + row.b, k) : inv * c.wallVelSum[k];
    const int gA = off + row.a;
    row.wA = invMassG(gA);
    row.wB = pair ? invMassG(off + row.b) : 0.f;

    float arm[3];
    armFromCom(rA, gA, arm);
    const F3 armA = ml::cross3(arm, row.n);
    for (int k = 0; k < 3; ++k) row.jA[k] = armA[k] + c.angASum[k];
    if (pair) {
      armFromCom(rB, off + row.b, arm);
      const F3 armB = ml::cross3(arm, row.n);
      for (int k = 0; k < 3; ++k) row.jB[k] = c.angBSum[k] - armB[k];
    }

    const float uA[3] = {velG(gA, 0), velG(gA, 1), velG(gA, 2)};
    const float omegaA[3] = {angG(gA, 0), angG(gA, 1), angG(gA, 2)};
    const float du[3] = {uA[0] - uB[0], uA[1] - uB[1], uA[2] - uB[2]};
    row.W = ml::dot3(du, row.n) + ml::dot3(row.jA, omegaA);
    const float JA[6] = {invIG(gA, 0), invIG(gA, 1), invIG(gA, 2), invIG(gA, 3), invIG(gA, 4), invIG(gA, 5)};
    const F3 JjA = ml::symMul(JA, row.jA);
    row.K = (row.wA + row.wB) * n2 + ml::dot3(row.jA, JjA.data());
    if (pair) {
      const int gB = off + row.b;
      const float omegaB[3] = {angG(gB, 0), angG(gB, 1), angG(gB, 2)};
      row.W += ml::dot3(row.jB, omegaB);
      const float JB[6] = {invIG(gB, 0), invIG(gB, 1), invIG(gB, 2), invIG(gB, 3), invIG(gB, 4), invIG(gB, 5)};
      const F3 JjB = ml::symMul(JB, row.jB);
      row.K += ml::dot3(row.jB, JjB.data());
    }
    return row.K > 0.f;
  }
};

}  // namespace gralon::dem
