// Hub copy assignment on a large random graph: 10^6 vertices with three random
// edges each (a tenth of them boundary edges), plus 2000 hubs that together
// hold about 2 x 10^6 more ends, degrees 40 to 2000. Per size, the time of the
// degree count and of buildHubCopiesKokkos (best of several), on one thread
// and on the whole pool in the same run, and the speed-up between them.
#include "dem/copies/EdgeEnds.hpp"
#include "dem/copies/HubCopies.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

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

void run(int nVert, int nHubs, int runs) {
  std::mt19937 rng(7u + nVert);
  std::uniform_int_distribution<int> any(0, nVert - 1), hubDegree(40, 2000), tenth(0, 9);
  std::vector<int> a, b;
  for (int v = 0; v < nVert; ++v)
    for (int k = 0; k < 3; ++k) {
      a.push_back(v);
      b.push_back(tenth(rng) == 0 ? -1 : any(rng));
    }
  for (int h = 0; h < nHubs; ++h) {
    const int hub = any(rng);
    for (int d = hubDegree(rng); d > 0; --d) {
      a.push_back(any(rng));
      b.push_back(hub);
    }
  }
  const int nEdges = static_cast<int>(a.size());
  Vi eA("eA", nEdges), eB("eB", nEdges), degree("degree", nVert);
  for (int e = 0; e < nEdges; ++e) {
    eA(e) = a[e];
    eB(e) = b[e];
  }

  const double tDegree = bestSeconds(runs, [&] { vertexDegreeKokkos(eA, eB, nEdges, nVert, degree); });
  PhaseCopies one, all;
  const double tOne =
      bestSeconds(runs, [&] { buildHubCopiesKokkos(ExecSpace(1), eA, eB, nEdges, nVert, nVert, degree, one); });
  const double tAll =
      bestSeconds(runs, [&] { buildHubCopiesKokkos(ExecSpace(), eA, eB, nEdges, nVert, nVert, degree, all); });
  std::printf("%9d vertices %9d edges: %d hubs, %d extra slots, largest degree %d\n", nVert, nEdges, all.numHubs,
              all.numExtraSlots, all.maxHubDegree);
  std::printf("  degree count          : %8.3f ms\n", tDegree * 1e3);
  std::printf("  hub copies, 1 thread  : %8.3f ms\n", tOne * 1e3);
  std::printf("  hub copies, %2d threads: %8.3f ms  speed-up %.2f\n", ExecSpace().concurrency(), tAll * 1e3,
              tOne / tAll);
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("hub copy assignment, best of several runs\n");
  run(100000, 200, 10);
  run(1000000, 2000, 5);
  return 0;
}
