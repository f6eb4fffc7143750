#pragma once
// The wall law applied to one particle: what it reads of the walls, the
// particle records and the wall history, and the loads of each candidate wall.
// The wall kernel runs it once per particle; the step loop's fused body update
// runs it inline, between the pair loads and the integration.
#include "core/geom/Quat.hpp"
#include "dem/hertz/HertzBodies.hpp"
#include "dem/hertz/WallForces.hpp"
#include "dem/shapes/ShapeDistance.hpp"

#include <cstdint>

namespace gralon::dem {

// Material constants of one particle-wall contact, but for the effective mass.
struct WallContactMaterial {
  float Estar = 0.f;
  float Gstar = 0.f;
  float damping = 0.f;  // c of restitutionDamping
  float mu = 0.f;
};

// The constants of every (wall, particle material) combination, computed once
// per launch: a logarithm and six divisions less per candidate.
struct WallLawTable {
  WallContactMaterial entry[kWallHistorySlots][kHertzMaterials];
};

// The wall contacts of one particle, with everything they read.
struct WallContacts {
  View<const WallSdf*> walls;
  const NodeF* nodes;
  const float* samples;
  View<const HertzBody*> bodies;
  WallLawTable law;
  float dt;
  V3 xiWall;
  int slotsPerParticle;
  View<const float* [4]> quat;
  View<const float*> scale;
  ScalarI shapeId;
  View<const ShapeDesc*> shapes;
  ShellView shell;
  float globalScale, shellRadiusFactor;
  bool anyShell;
  Vf snWall;
  int numWallRecords;
  std::int64_t numSlots, numSnSlots, numShell;
  bool haveScale;
  // Body-frame inverse inertias; empty: the dashpots see the masses alone.
  View<const float* [3]> invInertia;

  // Loads of wall w on particle i into Fout / Tout; false (outputs untouched)
  // without contact.
  KOKKOS_INLINE_FUNCTION bool operator()(int i, int w, float Fout[3], float Tout[3]) const {
    if (w >= numWallRecords || w >= slotsPerParticle) return false;
    const std::int64_t slot = static_cast<std::int64_t>(i) * slotsPerParticle + w;
    if (slot >= numSlots) return false;

    // Unknown shapes get no force: their radius and shell cannot be trusted.
    const HertzBody& b = bodies(i);
    if (!b.shapeKnown) return false;
    const int sid = shapes.extent(0) > 0 ? shapeId(i) : -1;

    const WallSdf wall = walls(w);
    const float R = b.radius;
    const WallContactMaterial& mat = law.entry[w][b.material];
    const float mStar = b.invMass > 0.f ? 1.f / b.invMass : 0.f;  // the wall adds no inverse mass
    const float* x = b.pos;
    const float* v = b.vel;
    const float* om = b.angVel;

    const bool multiPoint = anyShell && sid >= 0 && shapes(sid).shellCount > 0;
    if (!multiPoint) {
      // ---- one contact at the particle's contact radius
      const float d = evalWallSdf(wall, nodes, samples, x);
      const float overlap = R - d;
      if (!(overlap > 0.f)) {
        xiWall(slot, 0) = 0.f;
        xiWall(slot, 1) = 0.f;
        xiWall(slot, 2) = 0.f;
        return false;
      }
      float nrm[3];
      if (!wallNormal(wall, nodes, samples, x, nrm)) return false;
      const float arm = R - 0.5f * overlap;
      const float r[3] = {-arm * nrm[0], -arm * nrm[1], -arm * nrm[2]};
      const float cp[3] = {x[0] + r[0], x[1] + r[1], x[2] + r[2]};
      float vrel[3];
      relativeVelocity(v, om, r, wall, cp, vrel);
      float xi[3] = {xiWall(slot, 0), xiWall(slot, 1), xiWall(slot, 2)};
      const F3 Fv =
          hertzMindlinForce(nrm, overlap, R, mat.Estar, mat.Gstar, mStar, mat.damping, mat.mu, vrel, dt, xi);
      xiWall(slot, 0) = xi[0];
      xiWall(slot, 1) = xi[1];
      xiWall(slot, 2) = xi[2];
      for (int dd = 0; dd < 3; ++dd) Fout[dd] = Fv[dd];
      cross(r, Fout, Tout);
      return true;
    }

    // ---- one normal force per penetrating surface point, one spring at
    // their force-weighted centre
    const ShapeDesc& shape = shapes(sid);
    const float s = globalScale * (haveScale ? scale(i) : 1.f);
    const float Reff = shape.dims[0] * shellRadiusFactor * s;
    const float snPrev = slot < numSnSlots ? snWall(slot) : 0.f;
    const float q[4] = {quat(i, 0), quat(i, 1), quat(i, 2), quat(i, 3)};
    // The dashpots are sized by the body's mass but held at the dashpotCap of
    // their contact point's mass: at arm r pushed along u the point is lighter
    // than the body by what its turn gives way (a sphere is pushed through its
    // centre and turns none).
    const bool turns = b.invMass > 0.f && shape.type != ShapeSphere &&
                       invInertia.extent(0) > static_cast<std::size_t>(i);
    const float k[3] = {turns ? invInertia(i, 0) : 0.f, turns ? invInertia(i, 1) : 0.f,
                        turns ? invInertia(i, 2) : 0.f};
    const auto contactMass = [&](const float r[3], const float u[3]) {
      return massOfInverse(b.invMass + turningInverseMass(r, u, q, k));
    };
    const float kMax = Kokkos::fmax(k[0], Kokkos::fmax(k[1], k[2]));
    const float sqrtM = Kokkos::sqrt(mStar);

    float sumF[3], sumT[3], sumFe, sumFeP[3], sumFeN[3], sumSn, maxSn, maxOverlap;
    const std::int64_t first = shape.shellOffset;
    const std::int64_t last = Kokkos::min(first + static_cast<std::int64_t>(shape.shellCount), numShell);
    // Each point's dashpot is its share, by stiffness, of the dashpot of the
    // slot's total stiffness, which the last step's total stands in for. When
    // the points in touch now are much stiffer together (a face landing flat,
    // many points at once), every share would be sized as if its point stood
    // alone, and the summed dashpots, tens of times the body's, would throw it
    // back up; when they are much softer (the face leaving), the dashpots would
    // fall short of the law's. Then the points are summed again with the total
    // they have now.
    float shareFloor = snPrev;
    // The springs of the points are softened alike (elasticScale) where the
    // slot's total is stiffer than the step resolves on the body's lightest
    // mass: its turning about its softest axis at its bounding radius.
    float elasticScale = 1.0f;
    const float reach = shapeBoundingRadius(shape) * s;
    const float resolvedMass = massOfInverse(b.invMass + reach * reach * kMax);
    for (int pass = 0; pass < 3; ++pass) {
      for (int dd = 0; dd < 3; ++dd) sumF[dd] = sumT[dd] = sumFeP[dd] = sumFeN[dd] = 0.f;
      sumFe = sumSn = maxSn = maxOverlap = 0.f;
      for (std::int64_t kk = first < 0 ? 0 : first; kk < last; ++kk) {
        const F3 body = core::geom::quatRotate(q, F3{s * shell(kk, 0), s * shell(kk, 1), s * shell(kk, 2)});
        const float p[3] = {x[0] + body[0], x[1] + body[1], x[2] + body[2]};
        const float d = evalWallSdf(wall, nodes, samples, p);
        if (!(d < 0.f)) continue;
        float nrm[3];
        if (!wallNormal(wall, nodes, samples, p, nrm)) continue;
        const float delta = -d;
        const float r[3] = {body[0], body[1], body[2]};
        float vrel[3];
        relativeVelocity(v, om, r, wall, p, vrel);
        const float vn = vrel[0] * nrm[0] + vrel[1] * nrm[1] + vrel[2] * nrm[2];
        const float a = contactPatchRadius(Reff, delta);
        const float sn = elasticScale * normalStiffness(mat.Estar, a);
        const float fe = elasticScale * hertzSecantStiffness(mat.Estar, a) * delta;
        // The damping of the slot's total stiffness, shared out by stiffness.
        const float share = Kokkos::max(shareFloor, sn);
        float dashpot = share > 0.f ? mat.damping * sqrtM * (sn / Kokkos::sqrt(share)) : 0.f;
        // Only a dashpot beyond the bound of the softest axis needs the exact mass.
        const float r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        if (turns && dashpot > (sn / share) * dashpotCap(massOfInverse(b.invMass + r2 * kMax), dt))
          dashpot = Kokkos::fmin(dashpot, (sn / share) * dashpotCap(contactMass(r, nrm), dt));
        const float damp = dashpot * vn;
        const float fn = fe - damp;
        const float Fp[3] = {fn * nrm[0], fn * nrm[1], fn * nrm[2]};
        float Tp[3];
        cross(r, Fp, Tp);
        for (int dd = 0; dd < 3; ++dd) {
          sumF[dd] += Fp[dd];
          sumT[dd] += Tp[dd];
          sumFeP[dd] += fe * p[dd];
          sumFeN[dd] += fe * nrm[dd];
        }
        sumFe += fe;
        sumSn += sn;
        maxSn = Kokkos::max(maxSn, sn);
        maxOverlap = Kokkos::max(maxOverlap, delta);
      }
      if (sharesSettled(sumSn, maxSn, true, resolvedMass, dt, elasticScale, shareFloor)) break;
    }

    if (!(sumFe > 0.f)) {
      xiWall(slot, 0) = 0.f;
      xiWall(slot, 1) = 0.f;
      xiWall(slot, 2) = 0.f;
      if (slot < numSnSlots) snWall(slot) = 0.f;
      return false;
    }

    float nbar[3] = {sumFeN[0], sumFeN[1], sumFeN[2]};
    const float nLen = Kokkos::sqrt(nbar[0] * nbar[0] + nbar[1] * nbar[1] + nbar[2] * nbar[2]);
    if (nLen > 1e-9f)
      for (int dd = 0; dd < 3; ++dd) nbar[dd] /= nLen;
    const float cbar[3] = {sumFeP[0] / sumFe, sumFeP[1] / sumFe, sumFeP[2] / sumFe};
    const float r[3] = {cbar[0] - x[0], cbar[1] - x[1], cbar[2] - x[2]};
    if (slot < numSnSlots) snWall(slot) = sumSn;

    float vrel[3];
    relativeVelocity(v, om, r, wall, cbar, vrel);
    const float vn = nbar[0] * vrel[0] + nbar[1] * vrel[1] + nbar[2] * vrel[2];
    const float vt[3] = {vrel[0] - vn * nbar[0], vrel[1] - vn * nbar[1], vrel[2] - vn * nbar[2]};
    const float St = tangentialStiffness(mat.Gstar, contactPatchRadius(Reff, maxOverlap));
    // The tangential dashpot acts along the slip: the cap of the point's mass there.
    float maxDamp = Kokkos::Experimental::infinity_v<float>;
    if (turns) {
      float slip[3];
      slipDirection(vt, nbar, slip);
      maxDamp = dashpotCap(contactMass(r, slip), dt);
    }
    float xi[3] = {xiWall(slot, 0), xiWall(slot, 1), xiWall(slot, 2)};
    const F3 Ft =
        tangentialSpring(xi, nbar, vt, dt, St, mat.damping, mStar, coulombLimit(mat.mu, sumFe), maxDamp);
    xiWall(slot, 0) = xi[0];
    xiWall(slot, 1) = xi[1];
    xiWall(slot, 2) = xi[2];
    const float Fta[3] = {Ft[0], Ft[1], Ft[2]};
    float Tt[3];
    cross(r, Fta, Tt);
    for (int dd = 0; dd < 3; ++dd) {
      Fout[dd] = sumF[dd] + Fta[dd];
      Tout[dd] = sumT[dd] + Tt[dd];
    }
    return true;
  }

  // Summed loads on particle i of the walls whose bits are set in `mask`, in
  // wall order (so the sum does not depend on the thread count); false
  // (outputs untouched) when none of them touches.
  KOKKOS_INLINE_FUNCTION bool sum(int i, int mask, float F[3], float T[3]) const {
    float Fs[3] = {0.f, 0.f, 0.f}, Ts[3] = {0.f, 0.f, 0.f};
    bool any = false;
    for (int w = 0; w < kWallHistorySlots; ++w) {
      if (!(mask & (1 << w))) continue;
      float Fw[3], Tw[3];
      if (!(*this)(i, w, Fw, Tw)) continue;
      for (int d = 0; d < 3; ++d) {
        Fs[d] += Fw[d];
        Ts[d] += Tw[d];
      }
      any = true;
    }
    if (!any) return false;
    for (int d = 0; d < 3; ++d) {
      F[d] = Fs[d];
      T[d] = Ts[d];
    }
    return true;
  }

  static KOKKOS_INLINE_FUNCTION void cross(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
  }

  // Velocity of the particle's material at arm r from its centre, relative to the
  // wall surface at the world point x.
  static KOKKOS_INLINE_FUNCTION void relativeVelocity(const float v[3], const float w[3], const float r[3],
                                                      const WallSdf& wall, const float x[3], float out[3]) {
    float wr[3];
    cross(w, r, wr);
    const F3 vw = wallSurfaceVelocity(wall, x);
    for (int d = 0; d < 3; ++d) out[d] = v[d] + wr[d] - vw[d];
  }
};

// The contacts of `walls` (at most four) with the particles of `bodies` for a
// step of dt; the material constants of every (wall, particle material) pair
// are tabled here, once.
WallContacts makeWallContacts(View<const WallSdf*> walls, GridView wallGrid, View<const NodeF*> wallNodes,
                              View<const HertzBody*> bodies, PairTableView pairMaterials, View<const float*> hertzE,
                              View<const float*> hertzNu, float dt, V3 xiWall, int slotsPerParticle,
                              View<const float* [4]> quat, View<const float*> scale, ScalarI shapeId,
                              View<const ShapeDesc*> shapes, ShellView shell, float globalScale,
                              float shellRadiusFactor, bool anyShell, Vf snWall,
                              View<const float* [3]> invInertia = {});

// The same for the state's walls, records and wall history.
WallContacts hertzWallContacts(Particles& state, bool anyShell, float dt);

}  // namespace gralon::dem
