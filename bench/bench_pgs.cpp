// Projected Gauss-Seidel velocity solve on a settled-looking bed: unit spheres
// on a jittered simple cubic lattice, spacing just under one diameter, so that
// every sphere presses on its six neighbours; the bottom layer rests on a
// floor. Velocities are small and random, every manifold carries a warm
// multiplier, friction is on (the full row runs).
//
// Per size: colours of a cold colouring, then the time (best of several) of
// the pre-solve rates, the warm start, one colour sweep through the colour
// buckets and one through the colour filter, as nanoseconds per manifold;
// the filter form scans every manifold once per colour, so its ratio to the
// bucket form grows with the colour count. The smallest bed fits in cache:
// its rate against the larger ones shows what the row's memory traffic costs.
#include "dem/coloring/ColorBuckets.hpp"
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/velocity/PgsSweeps.hpp"
#include "dem/velocity/PgsWarmStart.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

struct Bed {
  int nBodies = 0;
  int nManifolds = 0;
  View<ManifoldC*> manifolds;
  Vf invMass;
  V3 invInertia;
  V4 quat;
  V3 vel, angVel;
  Vi slotMap;
  Vf lambdaAcc, vn0, posImpulse;
  V3 lambdaT, vt0;
  Vu8 sideFlags;
};

Bed makeBed(int side, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.01f, 0.01f), small(-0.01f, 0.01f), load(0.f, 0.1f);
  Bed b;
  b.nBodies = side * side * side;
  const float spacing = 0.99f;
  std::vector<float> x(3 * static_cast<std::size_t>(b.nBodies));
  auto id = [side](int i, int j, int k) { return (i * side + j) * side + k; };
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      for (int k = 0; k < side; ++k) {
        const int s = id(i, j, k);
        x[3 * s] = i * spacing + jitter(rng);
        x[3 * s + 1] = j * spacing + jitter(rng);
        x[3 * s + 2] = k * spacing + jitter(rng);
      }
  std::vector<ManifoldC> list;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      for (int k = 0; k < side; ++k) {
        const int a = id(i, j, k);
        const int nb[3] = {i + 1 < side ? id(i + 1, j, k) : -1, j + 1 < side ? id(i, j + 1, k) : -1,
                           k + 1 < side ? id(i, j, k + 1) : -1};
        for (const int c : nb) {
          if (c < 0) continue;
          float d[3], len2 = 0.f;
          for (int e = 0; e < 3; ++e) {
            d[e] = x[3 * c + e] - x[3 * a + e];
            len2 += d[e] * d[e];
          }
          const float len = std::sqrt(len2);
          ContactC ct;
          ct.bodyA = a;
          ct.bodyB = c;
          for (int e = 0; e < 3; ++e) {
            ct.normal[e] = -d[e] / len;  // from B's surface towards A
            ct.armA[e] = 0.5f * d[e] / len;
            ct.armB[e] = -0.5f * d[e] / len;
          }
          ct.gap = len - 1.f;
          ManifoldC m;
          m.bodyA = a;
          m.bodyB = c;
          accumulateContact(m, ct);
          list.push_back(m);
        }
        if (k == 0) {
          ContactC ct;
          ct.bodyA = a;
          ct.bodyB = ~0;
          ct.normal[2] = 1.f;
          ct.armA[2] = -0.5f;
          ct.armB[0] = x[3 * a];
          ct.armB[1] = x[3 * a + 1];
          ct.armB[2] = x[3 * a + 2] - 0.5f;
          ManifoldC m;
          m.bodyA = a;
          m.bodyB = -1;
          accumulateContact(m, ct);
          list.push_back(m);
        }
      }
  b.nManifolds = static_cast<int>(list.size());
  b.manifolds = View<ManifoldC*>("manifolds", b.nManifolds);
  for (int m = 0; m < b.nManifolds; ++m) b.manifolds(m) = list[m];
  b.invMass = Vf("invMass", b.nBodies);
  b.invInertia = V3("invInertia", b.nBodies);
  b.quat = V4("quat", b.nBodies);
  b.vel = V3("vel", b.nBodies);
  b.angVel = V3("angVel", b.nBodies);
  b.slotMap = Vi("slotMap", b.nBodies);
  for (int s = 0; s < b.nBodies; ++s) {
    b.invMass(s) = 1.f;
    b.quat(s, 3) = 1.f;
    b.slotMap(s) = s;
    for (int e = 0; e < 3; ++e) {
      b.invInertia(s, e) = 10.f;
      b.vel(s, e) = small(rng);
      b.angVel(s, e) = small(rng);
    }
  }
  b.lambdaAcc = Vf("lambdaAcc", b.nManifolds);
  b.vn0 = Vf("vn0", b.nManifolds);
  b.posImpulse = Vf("posImpulse", b.nManifolds);
  b.lambdaT = V3("lambdaT", b.nManifolds);
  b.vt0 = V3("vt0", b.nManifolds);
  b.sideFlags = Vu8("sideFlags", b.nManifolds);
  for (int m = 0; m < b.nManifolds; ++m) {
    b.lambdaAcc(m) = load(rng);
    b.posImpulse(m) = load(rng);
  }
  return b;
}

double bestSeconds(int reps, const std::function<void()>& f) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void run(int side) {
  Bed b = makeBed(side, 17u);
  Vi colour("manifoldColor", b.nManifolds);
  Vi64 winners("bodyWinner", b.nBodies);
  Vu64 masks("bodyColorMask", b.nBodies);
  int leftover = 0;
  const int nColors = colorManifoldsKokkos(b.manifolds, b.nManifolds, b.slotMap, b.nBodies, colour, winners, masks,
                                           leftover, {}, {}, true, 0);
  Vi perm("velPerm", b.nManifolds), cursor("bucketCursor", 64);
  std::vector<int> offsets;
  buildColorBucketsKokkos(colour, b.nManifolds, nColors, perm, cursor, offsets);
  View<float> residual("maxApproach");
  const float restThreshold = 2.f * 1e-3f * 9.81f;

  auto sweep = [&](const std::vector<int>* off) {
    solveVelocityPGSKokkos(b.manifolds, b.nManifolds, colour, nColors, b.invMass, b.invInertia, b.quat, b.vel,
                           b.angVel, b.slotMap, 0.f, 0.3f, restThreshold, residual, b.lambdaAcc, b.vn0, b.sideFlags,
                           b.lambdaT, 0.5f, b.vt0, 0.f, b.posImpulse, {}, {}, {}, {}, {}, {}, perm, off, nullptr,
                           nullptr, {});
  };
  const int reps = 7;
  const double tVn0 = bestSeconds(reps, [&] {
    computeVn0Kokkos(b.manifolds, b.nManifolds, b.vel, b.angVel, b.slotMap, 0.f, b.vn0, b.vt0, true);
  });
  const double tWarm = bestSeconds(reps, [&] {
    warmStartApplyKokkos(b.manifolds, b.nManifolds, b.lambdaAcc, b.lambdaT, b.quat, b.vel, b.angVel, b.slotMap,
                         b.invMass, b.invInertia, true);
  });
  const double tOffsets = bestSeconds(reps, [&] { sweep(&offsets); });
  const double tFilter = bestSeconds(reps, [&] { sweep(nullptr); });
  const double perM = 1e9 / b.nManifolds;
  std::printf("%9d bodies %9d manifolds %2d colours | ns/manifold: vn0 %.2f  warm start %.2f  sweep (buckets) %.2f  "
              "sweep (filter) %.2f | filter/buckets %.2f | %.1f M rows/s\n",
              b.nBodies, b.nManifolds, nColors, tVn0 * perM, tWarm * perM, tOffsets * perM, tFilter * perM,
              tFilter / tOffsets, b.nManifolds / tOffsets * 1e-6);
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard guard(argc, argv);
  std::printf("bench_pgs: %d threads\n", Kokkos::DefaultExecutionSpace().concurrency());
  for (const int side : {16, 32, 64}) run(side);
  return 0;
}
