// Velocity-graph colouring of a dense random sphere packing, 10^5 and 10^6
// spheres: a face-centred cubic lattice, spacing 1 % above one diameter, with
// every centre shifted at random so that about half of the twelve lattice
// neighbours touch; spheres touching the box walls get a boundary manifold.
// Manifolds are built straight from the touching pairs (a cell list), one per
// pair plus one per wall-touching sphere, in ascending pair-key order.
//
// Per size: rounds, colours and leftovers of a cold colouring, and the time per
// colouring (best of several) cold, warm on the unchanged graph, and warm with
// 2 % of the pairs new (missing from the previous keys). The warm colouring of
// an unchanged graph is expected to cost less than a third of the cold one.
#include "dem/coloring/ManifoldColoring.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

struct Packing {
  int n = 0;
  std::vector<int> bodyA, bodyB;  // one row per manifold, ascending pair key
};

// Jittered FCC lattice of unit-diameter spheres in a cube, touching pairs by a
// cell list of cell size 1 (the contact distance).
Packing densePacking(int target, unsigned seed) {
  const double spacing = 1.01;       // nearest-neighbour distance of the lattice
  const double a = spacing * std::sqrt(2.0);  // cubic cell edge
  const int cells = std::max(1, int(std::ceil(std::cbrt(target / 4.0))));
  const double jitter = 0.03;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(-jitter, jitter);
  const double basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  std::vector<double> x;
  for (int i = 0; i < cells && int(x.size() / 3) < target; ++i)
    for (int j = 0; j < cells && int(x.size() / 3) < target; ++j)
      for (int k = 0; k < cells && int(x.size() / 3) < target; ++k)
        for (int b = 0; b < 4 && int(x.size() / 3) < target; ++b) {
          x.push_back(0.5 + (i + basis[b][0]) * a + uni(rng));
          x.push_back(0.5 + (j + basis[b][1]) * a + uni(rng));
          x.push_back(0.5 + (k + basis[b][2]) * a + uni(rng));
        }
  Packing p;
  p.n = int(x.size() / 3);
  const double box = cells * a + 0.5 - a / 2;  // upper wall just above the last layer
  const int nc = int(std::ceil(box + 1.0));
  std::vector<std::vector<int>> grid(std::size_t(nc) * nc * nc);
  auto cellOf = [&](double v) { return std::clamp(int(v), 0, nc - 1); };
  for (int s = 0; s < p.n; ++s)
    grid[(std::size_t(cellOf(x[3 * s])) * nc + cellOf(x[3 * s + 1])) * nc + cellOf(x[3 * s + 2])].push_back(s);

  std::vector<int> partners;
  for (int s = 0; s < p.n; ++s) {
    partners.clear();
    const int cx = cellOf(x[3 * s]), cy = cellOf(x[3 * s + 1]), cz = cellOf(x[3 * s + 2]);
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          const int gx = cx + dx, gy = cy + dy, gz = cz + dz;
          if (gx < 0 || gy < 0 || gz < 0 || gx >= nc || gy >= nc || gz >= nc) continue;
          for (int t : grid[(std::size_t(gx) * nc + gy) * nc + gz]) {
            if (t <= s) continue;
            double d2 = 0;
            for (int c = 0; c < 3; ++c) d2 += (x[3 * s + c] - x[3 * t + c]) * (x[3 * s + c] - x[3 * t + c]);
            if (d2 < 1.0) partners.push_back(t);
          }
        }
    std::sort(partners.begin(), partners.end());
    for (int t : partners) {
      p.bodyA.push_back(s);
      p.bodyB.push_back(t);
    }
    bool wall = false;  // floor and side walls at 0, ceiling at box
    for (int c = 0; c < 3; ++c) wall = wall || x[3 * s + c] < 0.5 || x[3 * s + c] > box - 0.5;
    if (wall) {
      p.bodyA.push_back(s);
      p.bodyB.push_back(-1);
    }
  }
  return p;
}

template <class F>
double bestSeconds(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Kokkos::fence();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void run(int target, int runs) {
  const Packing p = densePacking(target, 12345u + target);
  const int m = int(p.bodyA.size());
  View<ManifoldC*> manifolds("manifolds", m);
  Vu64 keys("prevPairKeys", m);
  for (int i = 0; i < m; ++i) {
    manifolds(i).bodyA = p.bodyA[i];
    manifolds(i).bodyB = p.bodyB[i];
    manifolds(i).count = 1;
    keys(i) = pairKey(p.bodyA[i], p.bodyB[i]);
  }
  Vi realIndices("realIndices", p.n);
  for (int i = 0; i < p.n; ++i) realIndices(i) = i;
  Vi colours("manifoldColor", m);
  Vi prevColours("prevManifoldColor", m);
  Vi64 winners("bodyWinner", p.n);
  Vu64 masks("bodyColorMask", p.n);
  const View<const std::uint8_t*> noSleep;

  int leftover = 0, rounds = 0, result = 0;
  const double cold = bestSeconds(runs, [&] {
    result = colorManifoldsKokkos(manifolds, m, realIndices, p.n, colours, winners, masks, leftover, noSleep,
                                  SlotOverride{}, true, 0, &rounds);
  });
  std::printf("%9d spheres %9d manifolds (%.2f per sphere)\n", p.n, m, 2.0 * m / p.n);
  std::printf("  cold            : %8.3f ms  rounds %3d  colours %2d  leftover %d\n", cold * 1e3, rounds, result,
              leftover);
  Kokkos::deep_copy(prevColours, colours);

  int wRounds = 0, wResult = 0, wLeftover = 0;
  const double warm = bestSeconds(runs, [&] {
    wResult = colorManifoldsIncrementalKokkos(manifolds, m, realIndices, p.n, keys, prevColours, m, colours,
                                              winners, masks, wLeftover, false, noSleep, true, &wRounds);
  });
  std::printf("  warm, unchanged : %8.3f ms  rounds %3d  colours %2d  leftover %d  warm/cold %.3f %s\n",
              warm * 1e3, wRounds, wResult, wLeftover, warm / cold,
              warm < cold / 3 ? "(below 1/3)" : "(NOT below 1/3)");

  // Every fiftieth previous entry gets a key no manifold has: those pairs are new.
  Vu64 keysNew("prevPairKeys", m);
  Kokkos::deep_copy(keysNew, keys);
  for (int i = 0; i < m; i += 50) keysNew(i) = (std::uint64_t(std::uint32_t(p.bodyA[i])) << 32) | 0xFFFFFFFEull;
  std::vector<std::pair<std::uint64_t, int>> rows(m);
  for (int i = 0; i < m; ++i) rows[i] = {keysNew(i), prevColours(i)};
  std::sort(rows.begin(), rows.end());
  Vi prevColoursNew("prevManifoldColor", m);
  for (int i = 0; i < m; ++i) {
    keysNew(i) = rows[i].first;
    prevColoursNew(i) = rows[i].second;
  }
  const double warmNew = bestSeconds(runs, [&] {
    wResult = colorManifoldsIncrementalKokkos(manifolds, m, realIndices, p.n, keysNew, prevColoursNew, m, colours,
                                              winners, masks, wLeftover, false, noSleep, true, &wRounds);
  });
  std::printf("  warm, 2%% new    : %8.3f ms  rounds %3d  colours %2d  leftover %d  warm/cold %.3f\n",
              warmNew * 1e3, wRounds, wResult, wLeftover, warmNew / cold);
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("velocity-graph colouring, %d threads, best of several runs\n",
              Kokkos::DefaultExecutionSpace().concurrency());
  run(100000, 20);
  run(1000000, 5);
  return 0;
}
