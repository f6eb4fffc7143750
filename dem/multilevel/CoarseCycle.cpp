/*
 * Walks the contact hierarchy from the finest aggregates to the coarsest and corrects the body
 * velocities at each level. The bodies' momenta are gathered into one rigid motion per aggregate,
 * coloured Gauss-Seidel sweeps change that motion through impulses, and the change is added back
 * to the bodies before the next level starts. All levels reuse mlGrp, which is composed with the
 * parent table one level at a time, so levels cannot be reordered or skipped. The aggregate
 * masses, centres and inverse inertias are read from the scratch and must already match the
 * hierarchy.
 */
#include "dem/multilevel/CoarseCycle.hpp"

#include "dem/multilevel/BodyInertia.hpp"
#include "dem/multilevel/CoarseRow.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace gralon::dem {
namespace {

bool rowsAtLeast(std::size_t rows, std::int64_t need) { return static_cast<std::int64_t>(rows) >= need; }

// Every node view a level reads or writes covers its aggregate rows.
bool nodeRowsFit(const MlScratch& s, std::int64_t end) {
  return rowsAtLeast(s.mlVelG.extent(0), end) && rowsAtLeast(s.mlVelG0.extent(0), end) &&
         rowsAtLeast(s.mlAngG.extent(0), end) && rowsAtLeast(s.mlAngG0.extent(0), end) &&
         rowsAtLeast(s.mlMassG.extent(0), end) && rowsAtLeast(s.mlInvMassG.extent(0), end) &&
         rowsAtLeast(s.mlOriginG.extent(0), end) && rowsAtLeast(s.mlComOffG.extent(0), end) &&
         rowsAtLeast(s.mlInvIG.extent(0), end);
}

// One inelastic normal row between aggregates. Within a level colour no two
// manifolds share an aggregate, so the writes are plain stores.
struct CoarseRowSolve {
  MlCoarseRowViews rows;
  Vf lambda;
  int off;

  // Projected Gauss-Seidel step for manifold m. A positive W means the aggregates approach; W / K
  // is the multiplier that brings W to zero, and the total is clamped at zero so that a contact
  // never pulls. With W = 2, K = 4 and before = 0, after is 0.5. With W = -2 and before = 0.1, the
  // sum -0.4 is clamped to 0, so delta is -0.1 and only the impulse already given is taken back.
  KOKKOS_INLINE_FUNCTION void operator()(int m, float& largest) const {
    MlCoarseRow row;
    if (!rows.buildCoarseRow(m, off, row)) return;
    const float before = lambda(m);
    const float after = Kokkos::fmax(0.f, before + row.W / row.K);
    const float delta = after - before;
    if (delta == 0.f) return;
    lambda(m) = after;
    // The step changes W by delta x K, and W is scaled by the unnormalised normal, so dividing by
    // nNorm gives a speed: delta 0.5, K 4 and nNorm 2 report 1.
    const float change = Kokkos::fabs(delta) * row.K / row.nNorm;
    if (change > largest) largest = change;

    // A positive delta pushes A against n and B along it. The angular part uses the same p for
    // both sides because jB already carries B's opposite sign. A boundary manifold has b = -1 and
    // must not reach the second call, which would write the row before off.
    const float p = -delta;
    applyImpulse(off + row.a, p * row.wA, p, row.n, row.jA);
    if (row.b >= 0) applyImpulse(off + row.b, -p * row.wB, p, row.n, row.jB);
  }

  KOKKOS_INLINE_FUNCTION void applyImpulse(int g, float linear, float p, const float n[3],
                                           const float j[3]) const {
    const float J[6] = {rows.invIG(g, 0), rows.invIG(g, 1), rows.invIG(g, 2),
                        rows.invIG(g, 3), rows.invIG(g, 4), rows.invIG(g, 5)};
    const F3 Jj = ml::symMul(J, j);
    for (int k = 0; k < 3; ++k) {
      rows.velG(g, k) += linear * n[k];
      rows.angG(g, k) += p * Jj[k];
    }
  }
};

// Turns body velocities into aggregate velocities in three kernels: clear the sums, add up
// momenta, then divide. Angular momentum is taken about the aggregate's centre of mass and
// consists of r x p plus the body's own spin. The result is a mass-weighted mean, provided that
// mlMassG was summed from the same invMass and grouping: masses 1 and 3 moving at 4 and 0 give 4 /
// 4 = 1.
void restrictLevelKokkos(const MlScratch& s, int off, int count, int nBodies, View<const float*> invMass,
                         View<const float* [3]> velPred, const MlBodyViews& bodies) {
  const V3 velG = s.mlVelG, angG = s.mlAngG, velG0 = s.mlVelG0, angG0 = s.mlAngG0;
  const View<const int*> grp = s.mlGrp;
  const View<const float* [3]> origin = s.mlOriginG, comOff = s.mlComOffG;
  const View<const float*> massG = s.mlMassG;
  const View<const float* [6]> invIG = s.mlInvIG;
  const View<const float* [3]> posPred = bodies.posPred, angVel = bodies.angVelPred, invInertia = bodies.invInertia;
  const View<const float* [4]> quat = bodies.quat;

  Kokkos::parallel_for("gralon::dem::ml_restrict_reset", rangeOf(count), KOKKOS_LAMBDA(const std::int64_t a) {
    for (int k = 0; k < 3; ++k) velG(off + a, k) = angG(off + a, k) = 0.f;
  });
  Kokkos::parallel_for("gralon::dem::ml_restrict_accum", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
    const float m = ml::mlBodyMass(invMass(b));
    const int g = off + grp(b);
    float r[3], p[3];
    for (int k = 0; k < 3; ++k) {
      r[k] = posPred(b, k) - origin(g, k) - comOff(g, k);
      p[k] = m * velPred(b, k);
    }
    const float q[4] = {quat(b, 0), quat(b, 1), quat(b, 2), quat(b, 3)};
    const float inv[3] = {invInertia(b, 0), invInertia(b, 1), invInertia(b, 2)};
    const float w[3] = {angVel(b, 0), angVel(b, 1), angVel(b, 2)};
    const F3 spin = ml::worldAngularMomentum(q, inv, w);
    const F3 orbit = ml::cross3(r, p);
    for (int k = 0; k < 3; ++k) {
      // Bodies of one aggregate run in parallel and add to the same row, so plain additions would
      // lose contributions.
      Kokkos::atomic_add(&velG(g, k), p[k]);
      Kokkos::atomic_add(&angG(g, k), orbit[k] + spin[k]);
    }
  });
  Kokkos::parallel_for("gralon::dem::ml_restrict_norm", rangeOf(count), KOKKOS_LAMBDA(const std::int64_t a) {
    const int g = off + static_cast<int>(a);
    const float J[6] = {invIG(g, 0), invIG(g, 1), invIG(g, 2), invIG(g, 3), invIG(g, 4), invIG(g, 5)};
    const float L[3] = {angG(g, 0), angG(g, 1), angG(g, 2)};
    const F3 omega = ml::symMul(J, L);
    for (int k = 0; k < 3; ++k) {
      const float v = velG(g, k) / massG(g);
      // The copies in velG0 and angG0 hold the motion before the sweeps; prolongation subtracts
      // them to find what the sweeps changed.
      velG(g, k) = velG0(g, k) = v;
      angG(g, k) = angG0(g, k) = omega[k];
    }
  });
}

// Adds to each body the change of its aggregate's rigid motion, not the motion itself, so
// differences between bodies of one aggregate survive. If the aggregate goes from 1 to 0.2 without
// turning, a body at 1.3 ends at 0.5. Each body writes its own row, so no atomics are needed.
void prolongateLevelKokkos(const MlScratch& s, int off, int nBodies, V3 velPred, const MlBodyViews& bodies) {
  const View<const float* [3]> velG = s.mlVelG, angG = s.mlAngG, velG0 = s.mlVelG0, angG0 = s.mlAngG0;
  const View<const float* [3]> origin = s.mlOriginG, comOff = s.mlComOffG, posPred = bodies.posPred;
  const View<const int*> grp = s.mlGrp;
  const V3 angVel = bodies.angVelPred;
  Kokkos::parallel_for("gralon::dem::ml_prolongate", rangeOf(nBodies), KOKKOS_LAMBDA(const std::int64_t b) {
    const int g = off + grp(b);
    float r[3], dw[3];
    for (int k = 0; k < 3; ++k) {
      r[k] = posPred(b, k) - origin(g, k) - comOff(g, k);
      dw[k] = angG(g, k) - angG0(g, k);
    }
    const F3 spin = ml::cross3(dw, r);
    for (int k = 0; k < 3; ++k) {
      velPred(b, k) += velG(g, k) - velG0(g, k) + spin[k];
      angVel(b, k) += dw[k];
    }
  });
}

}  // namespace

void multilevelCoarseCycleKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                                 View<const float*> invMass, V3 velPred, Vf lambdaAcc, View<float> maxApproachQS,
                                 int nBodies, const ContactHierarchy& h, const MlScratch& scratch,
                                 const MlBodyViews& bodies, View<const float*> restRel,
                                 const std::vector<std::vector<int>>* bucketOffsets, View<const int*> bucketPerm,
                                 const MlFusedCtx* /*fused*/) {
  if (h.numLevels <= 0 || nBodies <= 0) return;
  const std::int64_t n = nManifolds > 0 ? nManifolds : 0;
  if (!rowsAtLeast(velPred.extent(0), nBodies) || !rowsAtLeast(invMass.extent(0), nBodies) ||
      !rowsAtLeast(bodies.posPred.extent(0), nBodies) || !rowsAtLeast(bodies.angVelPred.extent(0), nBodies) ||
      !rowsAtLeast(bodies.quat.extent(0), nBodies) || !rowsAtLeast(bodies.invInertia.extent(0), nBodies) ||
      !rowsAtLeast(scratch.mlGrp.extent(0), nBodies) || !rowsAtLeast(manifolds.extent(0), n) ||
      !rowsAtLeast(lambdaAcc.extent(0), n) || !rowsAtLeast(scratch.mlColorPacked.extent(0), n) ||
      (restRel.extent(0) > 0 && !rowsAtLeast(restRel.extent(0), n)))
    throw std::invalid_argument("multilevelCoarseCycleKokkos: body or manifold views hold too few rows");
  // A bucketPerm too short for all levels switches the whole cycle to filtering by colour instead
  // of failing.
  const bool buckets = bucketOffsets != nullptr && rowsAtLeast(bucketPerm.extent(0), n * h.numLevels);

  const Vi grp = scratch.mlGrp, parent = scratch.mlParent;
  const View<const std::int64_t*> packed = scratch.mlColorPacked;
  // Before the first level each body is its own node; this also discards the grouping an earlier
  // pass left in mlGrp.
  Kokkos::parallel_for("gralon::dem::ml_cycle_grp_init", rangeOf(nBodies),
                       KOKKOS_LAMBDA(const std::int64_t b) { grp(b) = static_cast<int>(b); });

  float largest = 0.f;
  int finerCount = nBodies;
  for (int level = 0; level < h.numLevels; ++level) {
    const int off = h.levelNodeOffset[level], count = h.levelNodeCount[level];
    const int po = h.levelParentOffset[level], nColors = h.levelColorCount[level];
    // Levels past rows the views do not hold cannot be corrected.
    if (!rowsAtLeast(parent.extent(0), std::int64_t(po) + finerCount) ||
        !nodeRowsFit(scratch, std::int64_t(off) + count))
      break;
    finerCount = count;

    // grp(b) goes from the body's node at the finer level to its aggregate at this one; the
    // restriction and the rows below read the new value.
    Kokkos::parallel_for("gralon::dem::ml_cycle_compose", rangeOf(nBodies),
                         KOKKOS_LAMBDA(const std::int64_t b) { grp(b) = parent(po + grp(b)); });
    restrictLevelKokkos(scratch, off, count, nBodies, invMass, velPred, bodies);

    const CoarseRowSolve solve{
        MlCoarseRowViews{manifolds, realIndices, grp, restRel, scratch.mlInvMassG, scratch.mlVelG, scratch.mlAngG,
                         scratch.mlOriginG, scratch.mlComOffG, scratch.mlInvIG, bodies.posPred},
        lambdaAcc, off};
    // The buckets of a level are used only if they have nColors + 1 starts; otherwise the colours
    // are filtered from the packed word.
    const std::vector<int>* colorStarts =
        buckets && static_cast<int>(bucketOffsets->size()) > level &&
                static_cast<int>((*bucketOffsets)[level].size()) == nColors + 1
            ? &(*bucketOffsets)[level]
            : nullptr;
    // Must match the block layout of buildCoarseBucketsKokkos, so nManifolds has to be the count
    // the buckets were built with.
    const std::int64_t blockStart = n * level;
    const int shift = levelFieldShift(level);
    for (int sweep = 0; sweep < 2; ++sweep) {
      // Colours run one after another, since each reduction into a host scalar blocks until it is
      // done; a later colour therefore sees the velocities the earlier ones stored.
      for (int c = 0; c < nColors; ++c) {
        float colorLargest = 0.f;
        if (colorStarts) {
          const int begin = (*colorStarts)[c], end = (*colorStarts)[c + 1];
          if (end <= begin) continue;
          Kokkos::parallel_reduce(
              "gralon::dem::ml_coarse_pgs",
              rangeOn(ExecSpace(), blockStart + begin, blockStart + end),
              KOKKOS_LAMBDA(const std::int64_t i, float& top) { solve(bucketPerm(i), top); },
              Kokkos::Max<float>(colorLargest));
        } else {
          Kokkos::parallel_reduce(
              "gralon::dem::ml_coarse_pgs", rangeOf(n),
              KOKKOS_LAMBDA(const std::int64_t i, float& top) {
                if (levelColorField(packed(i), shift) == c) solve(static_cast<int>(i), top);
              },
              Kokkos::Max<float>(colorLargest));
        }
        // A colour in which no row changed returns the lowest float, the identity of Max, which
        // this comparison ignores because largest starts at 0.
        if (colorLargest > largest) largest = colorLargest;
      }
    }
    prolongateLevelKokkos(scratch, off, nBodies, velPred, bodies);
  }
  // The host accesses maxApproachQS directly below, and the last prolongation may still be running
  // until this fence.
  Kokkos::fence("gralon::dem::ml_prolongate");
  if (maxApproachQS.data() != nullptr && largest > maxApproachQS()) maxApproachQS() = largest;
}

}  // namespace gralon::dem
