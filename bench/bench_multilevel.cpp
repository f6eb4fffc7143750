// Multilevel stabilisation on a resting lattice pile: nx x ny x nz unit
// bodies touching their six neighbours, the bottom layer on a floor, all
// falling at g dt. Per size: the levels built, and the best-of-several time of
// the hierarchy build, of the coarse buckets and of one coarse correction,
// each also as a ratio to one cold velocity colouring of the same manifolds
// (the stage runs once per substep at most, the correction once per cycle).
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/multilevel/CoarseBuckets.hpp"
#include "dem/multilevel/CoarseCycle.hpp"
#include "dem/multilevel/ContactHierarchy.hpp"
#include "dem/multilevel/MlEligibility.hpp"
#include "dem/multilevel/MultilevelStabilization.hpp"
#include "dem/state/Allocate.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

// Speed gained in one 1 ms step of free fall, 0.00981. It sets both the bodies' starting velocity
// and, times eight, the threshold handed to the hierarchy build.
constexpr float kFall = 9.81f * 1e-3f;

// Keeps the minimum, so a run slowed by other load does not count. With runs below 1 the loop is
// skipped and 1e30 comes back, so callers must ask for at least one.
template <class F>
double bestOf(int runs, F&& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

struct Pile {
  Particles p;
  int n = 0;
  int nManifolds = 0;
};

// Fills the views element by element from plain host loops, so they must be host accessible.
void buildPile(Pile& pile, int nx, int ny, int nz) {
  const int n = nx * ny * nz;
  Particles& p = pile.p;
  // 4 * n bounds the manifold count, since a body adds at most three forward neighbours and one
  // floor row. For 24 x 24 x 24 that is 55296 against the 40320 really added.
  allocateParticles(p, n, 64, 4 * n, 1, 1, 8);
  ensureMlNodeViews(p, n);
  p.numParticles = p.numTotal = n;
  // x runs fastest, then z, then y, so each horizontal layer is one contiguous block of nx * nz
  // slots and the floor layer comes first.
  auto id = [&](int x, int y, int z) { return (y * nz + z) * nx + x; };
  int m = 0;
  auto add = [&](int a, int b, float ny_, float armA, float armB) {
    ManifoldC& c = p.manifolds(m++);
    c.bodyA = a;
    c.bodyB = b;
    // With a count of one, the sums written below are the values of a single contact.
    c.count = 1;
    c.normalSum[1] = ny_;
    c.armASum[1] = armA;
    c.armBSum[1] = armB;
  };
  for (int y = 0; y < ny; ++y)
    for (int z = 0; z < nz; ++z)
      for (int x = 0; x < nx; ++x) {
        const int b = id(x, y, z);
        p.realIndices(b) = b;
        p.invMass(b) = 1.f;
        p.quat(b, 3) = 1.f;
        for (int k = 0; k < 3; ++k) p.invInertia(b, k) = 1.f;
        p.posPred(b, 0) = float(x), p.posPred(b, 1) = float(y), p.posPred(b, 2) = float(z);
        p.velPred(b, 1) = -kFall;
        // Body -1 stands for the floor. The neighbour tests that follow look only in the +
        // directions, which stores each touching pair once and keeps ids inside the lattice.
        if (y == 0) add(b, -1, 1.f, -0.5f, 0.f);
        if (x + 1 < nx) add(b, id(x + 1, y, z), 1.f, 0.f, 0.f);
        if (y + 1 < ny) add(b, id(x, y + 1, z), 1.f, 0.5f, -0.5f);
        if (z + 1 < nz) add(b, id(x, y, z + 1), 1.f, 0.f, 0.f);
      }
  pile.n = n;
  pile.nManifolds = m;
}

// The stages run in dependency order: the build reads the colours left by the last colouring run,
// the buckets need the last hierarchy built, and the bucketed correction needs the offsets filled
// with them.
void run(int nx, int ny, int nz, int runs) {
  Pile pile;
  buildPile(pile, nx, ny, nz);
  Particles& p = pile.p;
  const int n = pile.n, nm = pile.nManifolds;
  MlScratch scratch = mlScratchOf(p);
  const MlBodyViews bodies{p.posPred, p.angVelPred, p.quat, p.invInertia};

  int leftover = 0;
  const double tColor = bestOf(runs, [&] {
    colorManifoldsKokkos(p.manifolds, nm, p.realIndices, n, p.manifoldColor, p.bodyWinner, p.bodyColorMask, leftover,
                         {}, SlotOverride{}, true, 0, nullptr);
  });
  ContactHierarchy h;
  const double tBuild = bestOf(runs, [&] {
    h = buildContactHierarchyKokkos(p.manifolds, nm, p.realIndices, p.manifoldColor, p.vn0, p.vt0,
                                    p.manifoldPersistent, p.posPred, F3{0.f, -1.f, 0.f}, p.invMass, 8.f * kFall,
                                    kMlRequireTangentialRest, n, scratch, p.bodyWinner, p.bodyColorMask, false, {},
                                    bodies);
  });
  // Sized only now because it holds nm entries per level and the level count comes from the build;
  // 3 levels of 40320 manifolds need 120960. The lower bound of 1 covers a build that yields no
  // levels.
  p.mlBucketPerm = Vi("mlBucketPerm", std::max(1, h.numLevels * nm));
  std::vector<std::vector<int>> offsets;
  const double tBuckets = bestOf(runs, [&] {
    buildCoarseBucketsKokkos(h, scratch, nm, p.levelKey, p.mlBucketPerm, p.bucketCursor, offsets);
  });
  const double tCycle = bestOf(runs, [&] {
    multilevelCoarseCycleKokkos(p.manifolds, nm, p.realIndices, p.invMass, p.velPred, p.lambdaAcc, p.maxApproachQS,
                                n, h, scratch, bodies, {}, &offsets, p.mlBucketPerm, nullptr);
  });
  // A null offsets pointer selects the colour scan instead of the buckets. It gets half the runs,
  // and max keeps one when runs / 2 rounds down to zero.
  const double tFilter = bestOf(std::max(1, runs / 2), [&] {
    multilevelCoarseCycleKokkos(p.manifolds, nm, p.realIndices, p.invMass, p.velPred, p.lambdaAcc, p.maxApproachQS,
                                n, h, scratch, bodies, {}, nullptr, p.mlBucketPerm, nullptr);
  });

  std::string levels;
  for (int L = 0; L < h.numLevels; ++L)
    levels += " " + std::to_string(h.levelNodeCount[L]) + "/" + std::to_string(h.levelColorCount[L]) + "c";
  std::printf("%d bodies, %d manifolds, levels (aggregates/colours):%s\n", n, nm, levels.c_str());
  std::printf("  velocity colouring        %8.2f ms\n", 1e3 * tColor);
  // Seconds per build turn into millions of bodies per second: 13824 bodies in 2 ms print as 6.9.
  std::printf("  hierarchy build           %8.2f ms  (%.2f colourings, %.1f M bodies/s)\n", 1e3 * tBuild,
              tBuild / tColor, n / tBuild * 1e-6);
  std::printf("  coarse buckets            %8.2f ms  (%.2f colourings)\n", 1e3 * tBuckets, tBuckets / tColor);
  std::printf("  coarse correction         %8.2f ms  (%.2f colourings)\n", 1e3 * tCycle, tCycle / tColor);
  std::printf("  correction by colour scan %8.2f ms  (%.2f x the bucketed one)\n", 1e3 * tFilter, tFilter / tCycle);
}

}  // namespace

int main(int argc, char** argv) {
  // Must outlive every view; each Pile is local to run and so is released before Kokkos shuts down
  // here.
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("multilevel stabilisation on a lattice pile, %d threads, best of several runs\n",
              Kokkos::DefaultExecutionSpace().concurrency());
  run(24, 24, 24, 10);
  run(46, 46, 46, 5);
  return 0;
}
