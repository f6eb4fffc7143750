/*
 * Brings the slots of each copy group back together: by averaging their change, by pushing the
 * first slot's value out to the others, or by summing budgets into the first slot. The kernels run
 * over groups in parallel and write slots without atomics, which relies on a slot belonging to one
 * group at most. The fold measures change against seedx and seedw, so markCopySeedsKokkos has to
 * fill them before the sweeps whose result is folded.
 */
#include "dem/copies/CopyFolding.hpp"

#include "dem/copies/CopyGroups.hpp"

#include <cstdint>

namespace gralon::dem {

// Each group is walked up to three times: sum the changes, measure the spread, write back. The
// write must come last because the other two read the values it replaces. With seed 10, no shift
// and two active copies at 10.4 and 10.2, dX is 0.6, the mean 0.3, the new value 10.3 and the
// residual 0.1.
void foldCopiesKokkos(CpExec exec, const PhaseCopies& pc, View<float* [3]> x, View<float* [3]> w, View<float*> a,
                      View<float*> b, View<float> residual) {
  if (pc.numGroups <= 0) return;
  constexpr const char* op = "foldCopiesKokkos";
  const bool withW = w.extent(0) > 0;
  // The rows of a decide for both scalars: once a has rows, an empty b fails its check.
  const bool withScalars = a.extent(0) > 0;
  const bool withResidual = residual.data() != nullptr;
  // Folds run after every sweep: these are compares of extents, nothing more.
  requireCopySlotRows(pc, x.extent(0), op, "x");
  if (withW) requireCopySlotRows(pc, w.extent(0), op, "w");
  if (withScalars) {
    requireCopySlotRows(pc, a.extent(0), op, "a");
    requireCopySlotRows(pc, b.extent(0), op, "b");
  }

  const View<const int*> gstart = pc.gstart, gslot = pc.gslot, gk = pc.gk;
  const View<const float* [3]> gshift = pc.gshift, seedx = pc.seedx, seedw = pc.seedw;
  const View<const std::uint8_t*> gact = pc.gact;
  // Groups meet only in the residual: a maximum reduced over the pool and
  // raised once, since one atomic per group on a shared float serialises the
  // threads on its cache line.
  float largest = 0.f;
  Kokkos::parallel_reduce(
      "gralon::dem::copies_fold", rangeOn(exec.exec, 0, pc.numGroups),
      KOKKOS_LAMBDA(const std::int64_t g, float& rmax) {
        const int j0 = gstart(g), j1 = gstart(g + 1);
        if (j1 <= j0) return;
        // gk is at least 1 as built, so the divisions are defined; a group without active entries
        // has zero sums, and its x and w return to the seed.
        const float k = static_cast<float>(gk(g));
        float dX[3] = {0.f, 0.f, 0.f}, dW[3] = {0.f, 0.f, 0.f};
        float sumA = 0.f, maxB = 0.f;
        for (int j = j0; j < j1; ++j) {
          // gk counts active entries alone, so the sums must skip the same slots.
          if (!gact(j)) continue;
          const int s = gslot(j);
          for (int c = 0; c < 3; ++c) {
            // Taking the shift off leaves pure motion: seed 1, shift 10 and x = 11.2 count as 0.2.
            dX[c] += x(s, c) - (seedx(g, c) + gshift(j, c));
            if (withW) dW[c] += w(s, c) - seedw(g, c);
          }
          if (withScalars) {
            sumA += a(s);
            maxB = Kokkos::fmax(b(s), maxB);
          }
        }
        const float meanX[3] = {dX[0] / k, dX[1] / k, dX[2] / k};

        if (withResidual) {
          // Largest distance of an active copy from the consensus, before the write-back.
          float r = 0.f;
          for (int j = j0; j < j1; ++j) {
            if (!gact(j)) continue;
            const int s = gslot(j);
            float e2 = 0.f;
            for (int c = 0; c < 3; ++c) {
              const float e = meanX[c] - (x(s, c) - (seedx(g, c) + gshift(j, c)));
              e2 += e * e;
            }
            r = Kokkos::fmax(r, Kokkos::sqrt(e2));
          }
          if (r > rmax) rmax = r;
        }

        float newX[3], newW[3];
        for (int c = 0; c < 3; ++c) {
          newX[c] = seedx(g, c) + meanX[c];
          newW[c] = withW ? seedw(g, c) + dW[c] / k : 0.f;
        }
        // Averaging levels the shares but keeps their sum over the active entries: 3 and 1 become
        // 2 and 2.
        const float meanA = sumA / k;
        // Inactive entries are written too, so the body's own slot receives the result even when
        // no edge touched it.
        for (int j = j0; j < j1; ++j) {
          const int s = gslot(j);
          for (int c = 0; c < 3; ++c) {
            x(s, c) = gshift(j, c) + newX[c];
            if (withW) w(s, c) = newW[c];
          }
          if (withScalars) {
            a(s) = meanA;
            b(s) = maxB;
          }
        }
      },
      Kokkos::Max<float>(largest));
  exec.exec.fence("gralon::dem::copies_fold");
  // The residual is only ever raised here, so it holds the maximum over successive folds until a
  // caller resets it. It is read and written on the host.
  if (withResidual && largest > 0.f && largest > residual()) residual() = largest;
}

// While active is false even the row checks are skipped. Each call feeds the same maxConsensus,
// which thus gathers the largest spread over the sweeps.
void FoldCopiesIfActive::operator()() const {
  if (!active) return;
  foldCopiesKokkos(exec, copies, state.velPred, state.angVelPred, a, b, state.maxConsensus);
}

// Unlike in the fold, w is not optional: an empty w throws as soon as there are groups. Activity
// is ignored, so idle slots are refreshed as well.
void reseedCopiesKokkos(CpExec exec, const PhaseCopies& pc, View<float* [3]> x, View<float* [3]> w) {
  if (pc.numGroups <= 0) return;
  constexpr const char* op = "reseedCopiesKokkos";
  requireCopySlotRows(pc, x.extent(0), op, "x");
  requireCopySlotRows(pc, w.extent(0), op, "w");

  const View<const int*> gstart = pc.gstart, gslot = pc.gslot;
  const View<const float* [3]> gshift = pc.gshift;
  Kokkos::parallel_for(
      "gralon::dem::copies_reseed", rangeOn(exec.exec, 0, pc.numGroups),
      KOKKOS_LAMBDA(const std::int64_t g) {
        const int j0 = gstart(g), j1 = gstart(g + 1);
        if (j1 <= j0) return;
        const int body = gslot(j0);
        for (int j = j0 + 1; j < j1; ++j) {
          const int s = gslot(j);
          for (int c = 0; c < 3; ++c) {
            x(s, c) = x(body, c) + gshift(j, c);
            w(s, c) = w(body, c);
          }
        }
      });
  exec.exec.fence("gralon::dem::copies_reseed");
}

void unfoldOrphanKokkos(const PhaseCopies& pc, View<float*> budget) {
  if (pc.numGroups <= 0 || budget.extent(0) == 0) return;
  requireCopySlotRows(pc, budget.extent(0), "unfoldOrphanKokkos", "budget");

  const View<const int*> gstart = pc.gstart, gslot = pc.gslot;
  const View<const std::uint8_t*> gact = pc.gact;
  Kokkos::parallel_for(
      "gralon::dem::copies_unfold", rangeOf(pc.numGroups), KOKKOS_LAMBDA(const std::int64_t g) {
        const int j0 = gstart(g), j1 = gstart(g + 1);
        if (j1 <= j0) return;
        float sum = 0.f;
        for (int j = j0; j < j1; ++j)
          if (gact(j)) sum += budget(gslot(j));
        // The body's own share is part of the sum it is replaced by, and the copies keep theirs. A
        // second call would therefore count them again: 2 and 2 become 4 and 2, then 6 and 2.
        budget(gslot(j0)) = sum;
      });
  Kokkos::fence("gralon::dem::copies_unfold");
}

}  // namespace gralon::dem
