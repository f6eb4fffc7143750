// Copy groups and folding at 10^5 and 10^6 particles in a periodic bed: 15 %
// of the slots are ghost images, in the body order ghost generation gives
// them, and 1 % of the bodies are hubs with two extra slots. The group build
// runs once per substep and phase; next to it stands the sort of one key per
// enumerated slot, which it avoids by sorting only the grouped slots. The fold
// runs after every sweep: next to its time stands a deep_copy of the bytes it
// must move, and the same fold on one thread.
#include "dem/collision/detail/RadixSort.hpp"
#include "dem/copies/CopyFolding.hpp"
#include "dem/copies/CopyGroups.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

template <class F>
double best(F&& f, int runs = 5) {
  double t = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Kokkos::fence();
    t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("threads: %d\n", ExecSpace().concurrency());
  std::printf("%-22s %9s %9s %10s %10s %7s\n", "operation", "n", "entries", "best ms", "ref ms", "ratio");
  for (int n : {100000, 1000000}) {
    const int nGhost = n * 15 / 100, nTotal = n + nGhost, nHubs = n / 100, nExtra = 2 * nHubs;
    std::mt19937 rng(11);
    Vi map("map", nTotal), degree("degree", nTotal), base("base", nExtra);
    V3 shift("imageShift", nTotal);
    // Ghost generation hands out image slots in body order, chunk by chunk.
    std::vector<int> imaged(nGhost);
    for (int& b : imaged) b = static_cast<int>(rng() % n);
    std::sort(imaged.begin(), imaged.end());
    for (int s = 0; s < nTotal; ++s) {
      map(s) = s < n ? s : imaged[s - n];
      degree(s) = 1 + static_cast<int>(rng() % 6);
      if (s >= n) shift(s, 0) = 40.f;
    }
    for (int h = 0; h < nHubs; ++h) base(2 * h) = base(2 * h + 1) = static_cast<int>(rng() % nTotal);
    PhaseCopies pc;
    pc.firstExtraSlot = nTotal;
    pc.numExtraSlots = nExtra;
    pc.base = base;

    const double tBuild = best([&] { buildCopyGroupsKokkos(map, nTotal, n, degree, shift, pc, false); });
    const int entries = pc.gstart(pc.numGroups);
    // What sorting one 64-bit key per enumerated slot costs on its own.
    const int slots = nTotal + nExtra;
    Vu64 keys("keys", slots);
    Vi values("values", slots);
    const double tSortAll = best([&] {
      Kokkos::parallel_for(
          "bench::all_keys", rangeOf(slots), KOKKOS_LAMBDA(const std::int64_t t) {
            keys(t) = t % 7 == 0 ? ~std::uint64_t(0) : (static_cast<std::uint64_t>(t % 100003) << 32) | t;
            values(t) = static_cast<int>(t);
          });
      detail::radixSortKokkos(ExecSpace(), keys, values, 64);
    });
    std::printf("%-22s %9d %9d %10.3f %10.3f %7.2f\n", "build_copy_groups", n, entries, tBuild * 1e3, tSortAll * 1e3,
                tBuild / tSortAll);

    // Fold of predicted positions: reads x, gshift, gslot, gact per entry and
    // the seed, gk, gstart per group; writes x per entry.
    const int rows = pc.groupSlotEnd;
    V3 x("x", rows), xRef("xRef", rows);
    View<float> residual("residual");
    for (int s = 0; s < rows; ++s) x(s, 0) = static_cast<float>(s % 13);
    const double bytes = entries * (12.0 + 12 + 4 + 1 + 12) + pc.numGroups * (12.0 + 4 + 4);
    const double tFold = best([&] { foldCopiesKokkos(CpExec{}, pc, x, {}, {}, {}, residual); }, 20);
    const int copyRows = static_cast<int>(bytes / 24);
    const auto src = Kokkos::subview(x, std::make_pair(0, std::min(rows, copyRows)), Kokkos::ALL);
    const auto dst = Kokkos::subview(xRef, std::make_pair(0, std::min(rows, copyRows)), Kokkos::ALL);
    const double tCopy = best([&] { Kokkos::deep_copy(dst, src); }, 20);
    std::printf("%-22s %9d %9d %10.3f %10.3f %7.2f   (%.1f GB/s; reference deep_copy of %.1f MB)\n", "fold_copies",
                n, entries, tFold * 1e3, tCopy * 1e3, tFold / tCopy, bytes / tFold * 1e-9,
                24.0 * std::min(rows, copyRows) * 1e-6);
    const double tFoldOne =
        best([&] { foldCopiesKokkos(CpExec{Kokkos::OpenMP(1)}, pc, x, {}, {}, {}, residual); }, 10);
    std::printf("%-22s %9d %9d %10.3f %10.3f %7.2f   (speed-up over one thread)\n", "fold_copies 1 thread", n,
                entries, tFoldOne * 1e3, tFold * 1e3, tFoldOne / tFold);
  }
  return 0;
}
