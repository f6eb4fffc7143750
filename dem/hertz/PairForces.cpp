#include "dem/hertz/PairForces.hpp"

#include "core/geom/Quat.hpp"

#include <cstddef>

namespace gralon::dem {

namespace {

using core::geom::quatRotate;
using core::geom::quatRotateConj;

KOKKOS_INLINE_FUNCTION F3 cross(const float a[3], const float b[3]) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Velocity of body b's material point at arm r from its centre (world-frame
// angular velocity).
KOKKOS_INLINE_FUNCTION F3 pointVelocity(const View<const float* [3]>& vel, const View<const float* [3]>& angVel,
                                        int b, const float r[3]) {
  const float w[3] = {angVel(b, 0), angVel(b, 1), angVel(b, 2)};
  const F3 wr = cross(w, r);
  return {vel(b, 0) + wr[0], vel(b, 1) + wr[1], vel(b, 2) + wr[2]};
}

KOKKOS_INLINE_FUNCTION bool shapeIdInTable(int s, std::size_t tableRows) {
  return s >= 0 && static_cast<std::size_t>(s) < tableRows;
}

// The material part of the law for every ordered pair of material ids
// (entry 8a + b), computed once per launch with the law's own functions: the
// per-row work is then two byte loads instead of a logarithm and six
// divisions, with bit-identical values.
struct PairLawTable {
  float Estar[kHertzMaterials * kHertzMaterials];
  float Gstar[kHertzMaterials * kHertzMaterials];
  float damping[kHertzMaterials * kHertzMaterials];
  float friction[kHertzMaterials * kHertzMaterials];

  KOKKOS_INLINE_FUNCTION static int entry(int materialI, int materialJ) {
    return entryOfRows(hertzMaterialIndex(materialI), hertzMaterialIndex(materialJ));
  }
  // Entry of two material rows (hertzMaterialIndex values).
  KOKKOS_INLINE_FUNCTION static int entryOfRows(int rowI, int rowJ) { return kHertzMaterials * rowI + rowJ; }
};

PairLawTable makePairLawTable(View<const float*> hertzE, View<const float*> hertzNu, PairTableView pairMaterials,
                              float restitution, float friction) {
  PairLawTable t{};
  const int rows = static_cast<int>(hertzE.extent(0) < hertzNu.extent(0) ? hertzE.extent(0) : hertzNu.extent(0));
  if (rows == 0) return t;  // no moduli: E* = G* = 0, no force
  const auto row = [&](int m) { return m < rows ? m : rows - 1; };
  for (int a = 0; a < kHertzMaterials; ++a)
    for (int b = 0; b < kHertzMaterials; ++b) {
      const int k = PairLawTable::entry(a, b), ra = row(a), rb = row(b);
      float e = restitution, mu = friction;
      pairRestitutionFriction(pairMaterials, a, b, restitution, friction, e, mu);
      t.Estar[k] = effectiveModulus(hertzE(ra), hertzNu(ra), hertzE(rb), hertzNu(rb));
      t.Gstar[k] = effectiveShearModulus(hertzE(ra), hertzNu(ra), hertzE(rb), hertzNu(rb));
      t.damping[k] = restitutionDamping(e);
      t.friction[k] = mu;
    }
  return t;
}

KOKKOS_INLINE_FUNCTION void storeRowLoads(const HertzPairLoads& loads, int k, const float F[3], const float Ti[3],
                                          const float Tj[3]) {
  for (int d = 0; d < 3; ++d) {
    loads.force(k, d) = F[d];
    loads.torqueI(k, d) = Ti[d];
    loads.torqueJ(k, d) = Tj[d];
  }
}

// Every row is gathered, so a row without force stores zero loads.
KOKKOS_INLINE_FUNCTION void clearRowLoads(const HertzPairLoads& loads, int k) {
  const float zero[3] = {0.f, 0.f, 0.f};
  storeRowLoads(loads, k, zero, zero, zero);
}

// Sphere law over rows of the pair list.
struct SpherePairRows {
  View<const int* [2]> pairs;
  View<const HertzBody*> bodies;
  PairLawTable law;
  float dt;
  V3 xi;
  HertzPairLoads loads;

  KOKKOS_INLINE_FUNCTION void operator()(int k) const {
    const int i = pairs(k, 0), j = pairs(k, 1);
    const HertzBody& bi = bodies(i);
    const HertzBody& bj = bodies(j);
    if (!bi.shapeKnown || !bj.shapeKnown) {
      clearRowLoads(loads, k);
      return;
    }
    const float Ri = bi.radius, Rj = bj.radius;

    const float d[3] = {bi.pos[0] - bj.pos[0], bi.pos[1] - bj.pos[1], bi.pos[2] - bj.pos[2]};
    const float dist = Kokkos::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const float overlap = Ri + Rj - dist;
    if (overlap <= 0.0f || dist < 1e-12f) {
      // Most listed pairs are apart with a spring already at zero: no store.
      if (xi(k, 0) != 0.0f || xi(k, 1) != 0.0f || xi(k, 2) != 0.0f) xi(k, 0) = xi(k, 1) = xi(k, 2) = 0.0f;
      clearRowLoads(loads, k);
      return;
    }
    const float n[3] = {d[0] / dist, d[1] / dist, d[2] / dist};
    const float armI = -(Ri - 0.5f * overlap), armJ = Rj - 0.5f * overlap;
    const float ri[3] = {armI * n[0], armI * n[1], armI * n[2]};
    const float rj[3] = {armJ * n[0], armJ * n[1], armJ * n[2]};
    const F3 wri = cross(bi.angVel, ri), wrj = cross(bj.angVel, rj);
    const float vrel[3] = {bi.vel[0] + wri[0] - (bj.vel[0] + wrj[0]), bi.vel[1] + wri[1] - (bj.vel[1] + wrj[1]),
                           bi.vel[2] + wri[2] - (bj.vel[2] + wrj[2])};

    const int m = PairLawTable::entryOfRows(bi.material, bj.material);
    const float mStar = effectiveMass(bi.invMass, bj.invMass);
    float spring[3] = {xi(k, 0), xi(k, 1), xi(k, 2)};
    const F3 F = hertzMindlinForce(n, overlap, effectiveRadius(Ri, Rj), law.Estar[m], law.Gstar[m], mStar,
                                   law.damping[m], law.friction[m], vrel, dt, spring);
    xi(k, 0) = spring[0];
    xi(k, 1) = spring[1];
    xi(k, 2) = spring[2];

    const float Fv[3] = {F[0], F[1], F[2]}, negF[3] = {-F[0], -F[1], -F[2]};
    const F3 Ti = cross(ri, Fv), Tj = cross(rj, negF);
    storeRowLoads(loads, k, Fv, Ti.data(), Tj.data());
  }
};

// Shape law over rows of the pair list.
struct ShapePairRows {
  View<const int* [2]> pairs;
  View<const float* [3]> pos;
  View<const float* [4]> quat;
  View<const float* [3]> vel, angVel;
  View<const float*> invMass, scale;
  View<const float* [3]> invInertia;
  ScalarI shapeId;
  View<const ShapeDesc*> shapes;
  ShellView shell;
  const float* samples;
  const NodeF* nodes;
  MatIdView materialId;
  PairLawTable law;
  float globalScale, shellRadiusFactor, dt;
  V3 xi;
  Vf snPair;
  HertzPairLoads loads;

  // World normal of shape sj (of orientation qj) at u, a point of its unit
  // body frame; (0, 1, 0) in the body frame where the shape gives none.
  KOKKOS_INLINE_FUNCTION F3 surfaceNormal(const ShapeDesc& sj, const float qj[4], const float u[3]) const {
    return worldNormal(shapeNormal(sj, samples, nodes, u), qj);
  }

  // A body-frame direction of orientation qj made unit and turned to the world;
  // (0, 1, 0) in the body frame where it vanishes.
  KOKKOS_INLINE_FUNCTION static F3 worldNormal(F3 nb, const float qj[4]) {
    const float len = Kokkos::sqrt(nb[0] * nb[0] + nb[1] * nb[1] + nb[2] * nb[2]);
    if (len > 1e-9f)
      for (int d = 0; d < 3; ++d) nb[d] /= len;
    else
      nb = {0.f, 1.f, 0.f};
    return quatRotate(qj, nb);
  }

  // Whether a sphere (centre pi, radius rp) meets shape sj (centre pj,
  // orientation qj, scale scaleJ) on opposite sides: some point of sj's shell
  // within a tenth of rp of the sphere's surface lies more than 60 degrees
  // away, seen from the sphere's centre, from the way to sj's nearest surface. Only a shape whose
  // centre lies outside its own solid (a ring, a concave grain) can hold a
  // sphere so.
  KOKKOS_INLINE_FUNCTION bool sphereMeetsAround(const float pi[3], float rp, const ShapeDesc& sj, const float pj[3],
                                                const float qj[4], float scaleJ) const {
    const float origin[3] = {0.f, 0.f, 0.f};
    if (shapeSdf(sj, samples, nodes, origin) < 0.f) return false;
    F3 u = quatRotateConj(qj, F3{pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]});
    for (int d = 0; d < 3; ++d) u[d] /= scaleJ;
    const F3 out = surfaceNormal(sj, qj, u.data());  // from sj towards the sphere's centre
    const int shellRows = static_cast<int>(shell.extent(0));
    const int last = sj.shellOffset + sj.shellCount < shellRows ? sj.shellOffset + sj.shellCount : shellRows;
    for (int p = sj.shellOffset; p < last; ++p) {
      const float local[3] = {scaleJ * shell(p, 0), scaleJ * shell(p, 1), scaleJ * shell(p, 2)};
      const F3 arm = quatRotate(qj, local);
      const float v[3] = {pj[0] + arm[0] - pi[0], pj[1] + arm[1] - pi[1], pj[2] + arm[2] - pi[2]};
      const float len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      if (!(len2 < 1.21f * rp * rp)) continue;
      if (-(v[0] * out[0] + v[1] * out[1] + v[2] * out[2]) < 0.5f * Kokkos::sqrt(len2)) return true;
    }
    return false;
  }

  KOKKOS_INLINE_FUNCTION void operator()(int k) const {
    const int i = pairs(k, 0), j = pairs(k, 1);
    const int shapeI = shapeId(i), shapeJ = shapeId(j);
    const std::size_t numShapes = shapes.extent(0);
    if (!shapeIdInTable(shapeI, numShapes) || !shapeIdInTable(shapeJ, numShapes)) {
      clearRowLoads(loads, k);
      return;
    }
    const ShapeDesc& si = shapes(shapeI);
    const ShapeDesc& sj = shapes(shapeJ);
    const float scaleI = globalScale * scale(i), scaleJ = globalScale * scale(j);

    const int m = PairLawTable::entry(materialId(i), materialId(j));
    const float Estar = law.Estar[m], c = law.damping[m];
    const float mStar = effectiveMass(invMass(i), invMass(j));
    // The dashpots are sized by m* but held at the dashpotCap of their contact
    // point's mass, where a turning body gives way (a sphere is pushed through
    // its centre and turns none, a fixed body none).
    const float invMassSum = invMass(i) + invMass(j);
    const bool turnI = invMass(i) > 0.f && si.type != ShapeSphere;
    const bool turnJ = invMass(j) > 0.f && sj.type != ShapeSphere;
    const float ki[3] = {invInertia(i, 0), invInertia(i, 1), invInertia(i, 2)};
    const float kj[3] = {invInertia(j, 0), invInertia(j, 1), invInertia(j, 2)};
    const float kMaxI = turnI ? Kokkos::fmax(ki[0], Kokkos::fmax(ki[1], ki[2])) : 0.f;
    const float kMaxJ = turnJ ? Kokkos::fmax(kj[0], Kokkos::fmax(kj[1], kj[2])) : 0.f;
    // Local radii: the sphere radius, or a fraction of a non-sphere's size
    // (its surface points touch with a curvature well below its bounding one).
    const float localI = (si.type == ShapeSphere ? 1.0f : shellRadiusFactor) * si.dims[0] * scaleI;
    const float localJ = (sj.type == ShapeSphere ? 1.0f : shellRadiusFactor) * sj.dims[0] * scaleJ;
    const float Rstar = effectiveRadius(localI, localJ);
    const float sqrtMStar = Kokkos::sqrt(mStar);
    const float snPrev = snPair(k);

    const float pi[3] = {pos(i, 0), pos(i, 1), pos(i, 2)};
    const float pj[3] = {pos(j, 0), pos(j, 1), pos(j, 2)};
    const float qi[4] = {quat(i, 0), quat(i, 1), quat(i, 2), quat(i, 3)};
    const float qj[4] = {quat(j, 0), quat(j, 1), quat(j, 2), quat(j, 3)};
    // The mass of the contact at arms ri, rj pushed along u.
    const auto contactMass = [&](const float ri[3], const float rj[3], const float u[3]) {
      float s = invMassSum;
      if (turnI) s += turningInverseMass(ri, u, qi, ki);
      if (turnJ) s += turningInverseMass(rj, u, qj, kj);
      return massOfInverse(s);
    };

    // Running sums over the penetrating points: no per-point storage.
    float sumF[3], sumTi[3], sumTj[3], sumFe, sumFeC[3], sumFeN[3], sumSn, maxSn, maxOverlap;
    int touching;
    float shareFloor = snPrev;
    // The springs of many points are softened alike (elasticScale) where the
    // pair's total is stiffer than the step resolves on its lightest mass:
    // each body's turning about its softest axis at its bounding radius. (One
    // point, as between spheres, stiffens only with the root of its overlap.)
    float elasticScale = 1.0f;
    const float reachI = turnI ? shapeBoundingRadius(si) * scaleI : 0.f;
    const float reachJ = turnJ ? shapeBoundingRadius(sj) * scaleJ : 0.f;
    const float resolvedMass = massOfInverse(invMassSum + reachI * reachI * kMaxI + reachJ * reachJ * kMaxJ);

    // One penetrating point of normal n (out of j) and contact point cp; the
    // arm on j reaches the point pushed back onto j's surface. Each point's
    // damping is weighted by its share of the total stiffness of the points
    // in touch (the last evaluation's stands in for it), so a resting k-point
    // contact is damped like one contact of the summed stiffness; the share
    // of the cap is weighted alike.
    const auto pointLaw = [&](const F3& n, float overlap, const float cp[3], const float ri[3],
                              const float rjBase[3]) {
      const float rj[3] = {rjBase[0] + overlap * n[0], rjBase[1] + overlap * n[1], rjBase[2] + overlap * n[2]};
      const F3 vi = pointVelocity(vel, angVel, i, ri), vj = pointVelocity(vel, angVel, j, rj);
      const float vn = (vi[0] - vj[0]) * n[0] + (vi[1] - vj[1]) * n[1] + (vi[2] - vj[2]) * n[2];
      const float a = contactPatchRadius(Rstar, overlap);
      const float Sn = elasticScale * normalStiffness(Estar, a);
      const float fe = elasticScale * hertzSecantStiffness(Estar, a) * overlap;
      const float share = Kokkos::fmax(shareFloor, Sn);
      float damp = c * sqrtMStar * (Sn / Kokkos::sqrt(share));
      // The point's mass is at least that of arms turning about the body's
      // softest axis: only a dashpot beyond that bound needs the exact mass.
      const float r2i = ri[0] * ri[0] + ri[1] * ri[1] + ri[2] * ri[2];
      const float r2j = rj[0] * rj[0] + rj[1] * rj[1] + rj[2] * rj[2];
      const float lightest = massOfInverse(invMassSum + r2i * kMaxI + r2j * kMaxJ);
      if ((turnI || turnJ) && damp > (Sn / share) * dashpotCap(lightest, dt))
        damp = Kokkos::fmin(damp, (Sn / share) * dashpotCap(contactMass(ri, rj, n.data()), dt));
      const float Fn = fe - damp * vn;
      const float Fvec[3] = {Fn * n[0], Fn * n[1], Fn * n[2]};
      const float negF[3] = {-Fvec[0], -Fvec[1], -Fvec[2]};
      const F3 ti = cross(ri, Fvec), tj = cross(rj, negF);
      for (int d = 0; d < 3; ++d) {
        sumF[d] += Fvec[d];
        sumTi[d] += ti[d];
        sumTj[d] += tj[d];
        sumFeC[d] += fe * cp[d];
        sumFeN[d] += fe * n[d];
      }
      sumFe += fe;
      sumSn += Sn;
      ++touching;
      maxSn = Kokkos::fmax(maxSn, Sn);
      maxOverlap = Kokkos::fmax(maxOverlap, overlap);
    };

    const auto sumPoints = [&] {
      if (si.shellCount > 0) {
        // i's surface points against j's distance, evaluated in j's unit body frame.
        const int shellRows = static_cast<int>(shell.extent(0));
        const int firstPoint = si.shellOffset;
        const int lastPoint = firstPoint + si.shellCount < shellRows ? firstPoint + si.shellCount : shellRows;
        // Points outside j's bounding sphere cannot penetrate it; most of i's
        // points are there (its far side), and j's distance is the costly part.
        // (An unrecognised type has a negative bound and is far outside everywhere.)
        const float boundJ = shapeBoundingRadius(sj);
        const float reach2 = boundJ >= 0.0f ? (1.001f * boundJ * scaleJ) * (1.001f * boundJ * scaleJ) : -1.0f;
        const float tieTol = kFaceTieFraction * shapeSmallestHalfExtent(sj);
        for (int p = firstPoint; p < lastPoint; ++p) {
          const float local[3] = {scaleI * shell(p, 0), scaleI * shell(p, 1), scaleI * shell(p, 2)};
          const F3 arm = quatRotate(qi, local);
          const float x[3] = {pi[0] + arm[0], pi[1] + arm[1], pi[2] + arm[2]};
          const float rel[3] = {x[0] - pj[0], x[1] - pj[1], x[2] - pj[2]};
          if (rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2] > reach2) continue;
          F3 u = quatRotateConj(qj, rel);
          for (int d = 0; d < 3; ++d) u[d] /= scaleJ;
          const float sdf = shapeSdf(sj, samples, nodes, u.data());
          if (sdf < tieTol || sdf < 0.0f) {
            // A near tie of j's flat faces goes to the face that i's surface
            // faces: the edge points of a face resting on an aligned face lie on
            // the side planes below (distance 0) and carry their share.
            const auto toward = [&] {
              const float own[3] = {shell(p, 0), shell(p, 1), shell(p, 2)};
              const F3 out = quatRotateConj(qj, quatRotate(qi, surfacePointNormal(si, samples, nodes, own)));
              return F3{-out[0], -out[1], -out[2]};
            };
            const ProbeExit exit = probeExit(sj, samples, nodes, u.data(), sdf, tieTol, toward);
            if (exit.distance < 0.0f) {
              const float ri[3] = {arm[0], arm[1], arm[2]};
              pointLaw(worldNormal(exit.normal, qj), -exit.distance * scaleJ, x, ri, rel);
            }
          }
        }
      } else if (si.type == ShapeSphere && sj.shellCount > 0 &&
                 sphereMeetsAround(pi, si.dims[0] * scaleI, sj, pj, qj, scaleJ)) {
        // A sphere pressing into j on opposite sides (a ball in a ring's hole,
        // on the whole circle of its rim): its centre's one nearest point would
        // hold it on one side only, tilted, so it sank and spun. j's surface
        // points probe the sphere instead; each point's normal out of j is the
        // sphere's inward one, its contact point on the sphere.
        const float rp = si.dims[0] * scaleI;
        const int shellRows = static_cast<int>(shell.extent(0));
        const int lastPoint = sj.shellOffset + sj.shellCount < shellRows ? sj.shellOffset + sj.shellCount : shellRows;
        for (int p = sj.shellOffset; p < lastPoint; ++p) {
          const float local[3] = {scaleJ * shell(p, 0), scaleJ * shell(p, 1), scaleJ * shell(p, 2)};
          const F3 arm = quatRotate(qj, local);
          const float d[3] = {pj[0] + arm[0] - pi[0], pj[1] + arm[1] - pi[1], pj[2] + arm[2] - pi[2]};
          const float len = Kokkos::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          if (!(len < rp) || !(len > 1e-9f)) continue;
          const F3 n{-d[0] / len, -d[1] / len, -d[2] / len};
          const float ri[3] = {-rp * n[0], -rp * n[1], -rp * n[2]};
          const float cp[3] = {pi[0] + ri[0], pi[1] + ri[1], pi[2] + ri[2]};
          const float rjBase[3] = {cp[0] - pj[0], cp[1] - pj[1], cp[2] - pj[2]};
          pointLaw(n, rp - len, cp, ri, rjBase);
        }
      } else {
        // No surface points: i's centre probes j, as a sphere or as a point.
        const float rp = si.type == ShapeSphere ? si.dims[0] * scaleI : 0.0f;
        const float rel[3] = {pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]};
        F3 u = quatRotateConj(qj, rel);
        for (int d = 0; d < 3; ++d) u[d] /= scaleJ;
        const float dist = shapeSdf(sj, samples, nodes, u.data()) * scaleJ - rp;
        if (dist < 0.0f) {
          const F3 n = surfaceNormal(sj, qj, u.data());
          const float cp[3] = {pi[0] - rp * n[0], pi[1] - rp * n[1], pi[2] - rp * n[2]};
          const float ri[3] = {-rp * n[0], -rp * n[1], -rp * n[2]};
          const float rjBase[3] = {cp[0] - pj[0], cp[1] - pj[1], cp[2] - pj[2]};
          pointLaw(n, -dist, cp, ri, rjBase);
        }
      }
    };
    // When the points in touch now are much stiffer together than the last
    // evaluation's total (a face landing flat on a face, many points at once),
    // every share would be sized as if its point stood alone, and the summed
    // dashpots, many times the pair's, would throw the bodies apart; when they
    // are much softer (a face leaving), the dashpots would fall short of the
    // law's. Then the points are summed again with the total they have now.
    for (int pass = 0; pass < 3; ++pass) {
      for (int d = 0; d < 3; ++d) sumF[d] = sumTi[d] = sumTj[d] = sumFeC[d] = sumFeN[d] = 0.f;
      sumFe = sumSn = maxSn = maxOverlap = 0.f;
      touching = 0;
      sumPoints();
      if (sharesSettled(sumSn, maxSn, touching > 1, resolvedMass, dt, elasticScale, shareFloor)) break;
    }

    if (sumFe <= 0.0f) {
      xi(k, 0) = xi(k, 1) = xi(k, 2) = 0.0f;
      snPair(k) = 0.0f;
      clearRowLoads(loads, k);
      return;
    }
    float nBar[3] = {sumFeN[0], sumFeN[1], sumFeN[2]};
    const float nLen = Kokkos::sqrt(nBar[0] * nBar[0] + nBar[1] * nBar[1] + nBar[2] * nBar[2]);
    if (nLen > 1e-9f)
      for (int d = 0; d < 3; ++d) nBar[d] /= nLen;
    const float cBar[3] = {sumFeC[0] / sumFe, sumFeC[1] / sumFe, sumFeC[2] / sumFe};
    const float ri[3] = {cBar[0] - pi[0], cBar[1] - pi[1], cBar[2] - pi[2]};
    const float rj[3] = {cBar[0] - pj[0], cBar[1] - pj[1], cBar[2] - pj[2]};
    snPair(k) = sumSn;

    // One spring per pair, at the force-weighted contact point.
    const F3 vi = pointVelocity(vel, angVel, i, ri), vj = pointVelocity(vel, angVel, j, rj);
    const float v[3] = {vi[0] - vj[0], vi[1] - vj[1], vi[2] - vj[2]};
    const float vn = nBar[0] * v[0] + nBar[1] * v[1] + nBar[2] * v[2];
    const float vt[3] = {v[0] - vn * nBar[0], v[1] - vn * nBar[1], v[2] - vn * nBar[2]};
    const float St = tangentialStiffness(law.Gstar[m], contactPatchRadius(Rstar, maxOverlap));
    // The tangential dashpot acts along the slip: the cap of the contact's mass there.
    float maxDamp = Kokkos::Experimental::infinity_v<float>;
    if (turnI || turnJ) {
      float slip[3];
      slipDirection(vt, nBar, slip);
      maxDamp = dashpotCap(contactMass(ri, rj, slip), dt);
    }
    float spring[3] = {xi(k, 0), xi(k, 1), xi(k, 2)};
    const F3 Ft =
        tangentialSpring(spring, nBar, vt, dt, St, c, mStar, coulombLimit(law.friction[m], sumFe), maxDamp);
    xi(k, 0) = spring[0];
    xi(k, 1) = spring[1];
    xi(k, 2) = spring[2];

    const float ftv[3] = {Ft[0], Ft[1], Ft[2]}, negFt[3] = {-Ft[0], -Ft[1], -Ft[2]};
    const F3 tti = cross(ri, ftv), ttj = cross(rj, negFt);
    const float F[3] = {sumF[0] + Ft[0], sumF[1] + Ft[1], sumF[2] + Ft[2]};
    const float Ti[3] = {sumTi[0] + tti[0], sumTi[1] + tti[1], sumTi[2] + tti[2]};
    const float Tj[3] = {sumTj[0] + ttj[0], sumTj[1] + ttj[1], sumTj[2] + ttj[2]};
    storeRowLoads(loads, k, F, Ti, Tj);
  }
};

}  // namespace

void hertzPairForcesKokkos(View<const int* [2]> pairs, int count, View<const HertzBody*> bodies,
                           PairTableView pairMaterials, float restitution, float friction, View<const float*> hertzE,
                           View<const float*> hertzNu, float dt, V3 xi, const HertzPairLoads& loads) {
  const SpherePairRows rows{pairs, bodies, makePairLawTable(hertzE, hertzNu, pairMaterials, restitution, friction),
                            dt, xi, loads};
  Kokkos::parallel_for("gralon::dem::hertz_pairs", rangeOf(count), rows);
  Kokkos::fence("gralon::dem::hertz_pairs");
}

void hertzShapePairForcesKokkos(View<const int* [2]> pairs, int count, View<const float* [3]> pos,
                                View<const float* [4]> quat, View<const float* [3]> vel,
                                View<const float* [3]> angVel, View<const float*> invMass,
                                View<const float* [3]> invInertia, ScalarI shapeId,
                                View<const ShapeDesc*> shapes, ShellView shell, GridView sdfGrid,
                                View<const NodeF*> shapeNodes, float globalScale, float shellRadiusFactor,
                                View<const float*> scale, MatIdView materialId, PairTableView pairMaterials,
                                float restitution, float friction, View<const float*> hertzE,
                                View<const float*> hertzNu, float dt, V3 xi, Vf snPair,
                                const HertzPairLoads& loads) {
  const ShapePairRows rows{pairs,
                           pos,
                           quat,
                           vel,
                           angVel,
                           invMass,
                           scale,
                           invInertia,
                           shapeId,
                           shapes,
                           shell,
                           sdfGrid.data(),
                           shapeNodes.data(),
                           materialId,
                           makePairLawTable(hertzE, hertzNu, pairMaterials, restitution, friction),
                           globalScale,
                           shellRadiusFactor,
                           dt,
                           xi,
                           snPair,
                           loads};
  Kokkos::parallel_for("gralon::dem::hertz_shape_pairs", rangeOf(count), rows);
  Kokkos::fence("gralon::dem::hertz_shape_pairs");
}

}  // namespace gralon::dem
