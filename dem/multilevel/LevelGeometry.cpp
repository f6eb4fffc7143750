/*
 * Computes the centre of mass and inverse inertia of one level's aggregates in three passes over
 * the bodies, each adding the members' shares atomically into per-aggregate double sums. The
 * passes build on each other: the offset is measured from the origin just stored, and the inertia
 * about origin plus offset. The sums are indexed by local aggregate id and reused between passes,
 * while results go to rows shifted by the level's node offset.
 */
#include "dem/multilevel/LevelGeometry.hpp"

#include "dem/multilevel/BodyInertia.hpp"

#include <cfloat>
#include <cstdint>

namespace gralon::dem {

int buildMlLevelGeometryKokkos(const MlScratch& scratch, int nodeOffset, int nodeCount, int nBodies,
                               View<const float* [3]> posPred, View<const float*> invMass,
                               View<const float* [4]> quat, View<const float* [3]> invInertia) {
  const View<double* [7]> acc = scratch.mlAccD;
  const View<const int*> grp = scratch.mlGrp;
  const V3 origin = scratch.mlOriginG, comOff = scratch.mlComOffG;
  const View<float* [6]> invI = scratch.mlInvIG;

  Kokkos::parallel_for("gralon::dem::ml_geo_reset", rangeOf(nodeCount), KOKKOS_LAMBDA(const std::int64_t a) {
    for (int k = 0; k < 7; ++k) acc(a, k) = 0.0;
  });
  Kokkos::parallel_for("gralon::dem::ml_geo_origin_accum", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
    const int a = grp(b);
    const double m = ml::mlBodyMass(invMass(b));
    Kokkos::atomic_add(&acc(a, 0), m);
    for (int k = 0; k < 3; ++k) Kokkos::atomic_add(&acc(a, 1 + k), static_cast<double>(posPred(b, k)) * m);
  });
  Kokkos::parallel_for("gralon::dem::ml_geo_origin", rangeOf(nodeCount), KOKKOS_LAMBDA(const std::int64_t a) {
    for (int k = 0; k < 3; ++k) {
      origin(nodeOffset + a, k) = static_cast<float>(acc(a, 1 + k) / acc(a, 0));
      // Only the position sums are cleared; column 0 keeps the total mass, which also divides the
      // offset sums of the next pass.
      acc(a, 1 + k) = 0.0;
    }
  });
  Kokkos::parallel_for("gralon::dem::ml_geo_com_accum", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
    const int a = grp(b);
    const double m = ml::mlBodyMass(invMass(b));
    for (int k = 0; k < 3; ++k) {
      // The stored origin is rounded to float: near coordinate 1000, neighbouring floats lie about
      // 0.00006 apart. Averaging the members' distances from it recovers the remainder lost in
      // that rounding.
      const float d = posPred(b, k) - origin(nodeOffset + a, k);
      Kokkos::atomic_add(&acc(a, 1 + k), m * static_cast<double>(d));
    }
  });
  Kokkos::parallel_for("gralon::dem::ml_geo_com", rangeOf(nodeCount), KOKKOS_LAMBDA(const std::int64_t a) {
    for (int k = 0; k < 3; ++k) comOff(nodeOffset + a, k) = static_cast<float>(acc(a, 1 + k) / acc(a, 0));
    for (int k = 1; k < 7; ++k) acc(a, k) = 0.0;
  });
  Kokkos::parallel_for(
      "gralon::dem::ml_geo_inertia_accum", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
        const int a = grp(b);
        const int g = nodeOffset + a;
        const double m = ml::mlBodyMass(invMass(b));
        double r[3];
        for (int k = 0; k < 3; ++k) {
          const float rk = posPred(b, k) - origin(g, k) - comOff(g, k);
          r[k] = rk;
        }
        const float q[4] = {quat(b, 0), quat(b, 1), quat(b, 2), quat(b, 3)};
        const float inv[3] = {invInertia(b, 0), invInertia(b, 1), invInertia(b, 2)};
        double I[6];
        ml::worldInertia(q, inv, I);
        const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        // Parallel-axis term: a member of mass 2 at r = (0, 3, 0) has r2 = 9, so it adds 18 to xx
        // and zz and nothing to yy.
        I[0] += m * (r2 - r[0] * r[0]);
        I[1] += m * (r2 - r[1] * r[1]);
        I[2] += m * (r2 - r[2] * r[2]);
        I[3] -= m * r[0] * r[1];
        I[4] -= m * r[0] * r[2];
        I[5] -= m * r[1] * r[2];
        for (int k = 0; k < 6; ++k) Kokkos::atomic_add(&acc(a, 1 + k), I[k]);
      });

  int singular = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::ml_geo_invert", rangeOf(nodeCount),
      KOKKOS_LAMBDA(const std::int64_t a, int& count) {
        const double xx = acc(a, 1), yy = acc(a, 2), zz = acc(a, 3);
        const double xy = acc(a, 4), xz = acc(a, 5), yz = acc(a, 6);
        // Cofactors of the symmetric matrix; divided by the determinant they give the inverse in
        // the same component order as the sums.
        const double cxx = yy * zz - yz * yz, cxy = xz * yz - zz * xy, cxz = xy * yz - yy * xz;
        const double det = xx * cxx + xy * cxy + xz * cxz;
        const int g = nodeOffset + static_cast<int>(a);
        // A NaN determinant fails both comparisons and an infinite one fails the second, so
        // neither reaches the division.
        if (det > 0.0 && det <= DBL_MAX) {
          const double out[6] = {cxx, xx * zz - xz * xz, xx * yy - xy * xy, cxy, cxz, xy * xz - xx * yz};
          for (int k = 0; k < 6; ++k) invI(g, k) = static_cast<float>(out[k] / det);
        } else {
          for (int k = 0; k < 6; ++k) invI(g, k) = 0.f;
          ++count;
        }
      },
      singular);
  return singular;
}

}  // namespace gralon::dem
