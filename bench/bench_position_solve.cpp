// Coloured Gauss-Seidel position sweep on a jittered simple-cubic bed of unit
// spheres, 10^5 and 10^6 bodies, about three contacts per body: every lattice
// neighbour pair overlaps slightly, the bottom layer sinks into the floor.
// Colours come from the lattice (axis and parity: 6 colours, the floor a 7th).
//
// Per size: time of one sweep (best of 5, state reset between runs) in the
// bucket form and in the filter form, contacts per second, and the ratio. The
// filter form also reads every unit's colour once per colour; with 7 colours
// that costs little beside the corrections (1.05 to 1.25 times the bucket
// form's time measured serially). Run with --kokkos-num-threads=N for other
// thread counts.
#include "dem/coloring/ColorBuckets.hpp"
#include "dem/step/PositionSolveGS.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

struct Bed {
  int bodies = 0;
  std::vector<ContactC> contacts;
  std::vector<int> colours;
  std::vector<float> x;  // 3 per body
};

Bed latticeBed(int side, unsigned seed) {
  Bed bed;
  bed.bodies = side * side * side;
  bed.x.resize(3 * static_cast<std::size_t>(bed.bodies));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.005f, 0.005f);
  auto id = [side](int i, int j, int k) { return (k * side + j) * side + i; };
  for (int k = 0; k < side; ++k)
    for (int j = 0; j < side; ++j)
      for (int i = 0; i < side; ++i) {
        float* p = &bed.x[3 * id(i, j, k)];
        p[0] = 0.99f * i + jitter(rng);
        p[1] = 0.99f * j + jitter(rng);
        p[2] = 0.49f + 0.99f * k + jitter(rng);
      }
  for (int k = 0; k < side; ++k)
    for (int j = 0; j < side; ++j)
      for (int i = 0; i < side; ++i) {
        const int a = id(i, j, k);
        const int coord[3] = {i, j, k};
        for (int axis = 0; axis < 3; ++axis) {
          if (coord[axis] + 1 >= side) continue;
          const int b = axis == 0 ? id(i + 1, j, k) : axis == 1 ? id(i, j + 1, k) : id(i, j, k + 1);
          ContactC c;
          c.bodyA = b;
          c.bodyB = a;
          const float* pa = &bed.x[3 * b];
          const float* pb = &bed.x[3 * a];
          const float d[3] = {pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]};
          const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          for (int e = 0; e < 3; ++e) {
            c.normal[e] = d[e] / len;
            c.armA[e] = -0.5f * c.normal[e];
            c.armB[e] = 0.5f * c.normal[e];
          }
          bed.contacts.push_back(c);
          bed.colours.push_back(2 * axis + coord[axis] % 2);
        }
        if (k == 0) {
          ContactC c;
          c.bodyA = a;
          c.bodyB = ~0;
          c.normal[2] = 1.f;
          c.armA[2] = -0.5f;
          c.armB[0] = bed.x[3 * a];
          c.armB[1] = bed.x[3 * a + 1];
          bed.contacts.push_back(c);
          bed.colours.push_back(6);
        }
      }
  return bed;
}

void run(int side) {
  const Bed bed = latticeBed(side, 11);
  const int n = bed.bodies;
  const int nc = static_cast<int>(bed.contacts.size());
  View<ContactC*> contacts("contacts", nc);
  Vi colours("unitColor", nc), perm("posPerm", nc), cursor("bucketCursor", 64);
  for (int c = 0; c < nc; ++c) {
    contacts(c) = bed.contacts[c];
    colours(c) = bed.colours[c];
  }
  V3 start("start", n), posPred("posPred", n);
  V4 quat("quat", n), quatPred("quatPred", n);
  Vf invMass("invMass", n), lambda("posLambdaContact", nc);
  for (int i = 0; i < n; ++i) {
    for (int d = 0; d < 3; ++d) start(i, d) = bed.x[3 * i + d];
    quat(i, 3) = quatPred(i, 3) = 1.f;
    invMass(i) = 1.f;
  }
  View<float> maxOverlap("maxOverlap"), residual("posResidual");
  std::vector<int> offsets;
  buildColorBucketsKokkos(colours, nc, 7, perm, cursor, offsets);

  auto best = [&](bool buckets) {
    double t = 1e30;
    for (int r = 0; r < 5; ++r) {
      Kokkos::deep_copy(posPred, start);
      Kokkos::deep_copy(lambda, 0.f);
      Kokkos::fence();
      const auto t0 = std::chrono::steady_clock::now();
      solvePositionColoredGSKokkos(contacts, {}, nc, colours, 7, invMass, posPred, quatPred, quat, {}, maxOverlap,
                                   lambda, perm, buckets ? &offsets : nullptr, nullptr, nullptr, {}, residual, 1.5f);
      t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return t;
  };
  const double bucket = best(true), filter = best(false);
  std::printf("%8d bodies %8d contacts, %d threads: bucket %.3f ms (%.1f M contacts/s), filter %.3f ms "
              "(%.1f M contacts/s), filter / bucket %.2f\n",
              n, nc, ExecSpace().concurrency(), bucket * 1e3, nc / bucket * 1e-6, filter * 1e3, nc / filter * 1e-6,
              filter / bucket);
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("position sweep (coloured Gauss-Seidel), one sweep, best of 5\n");
  run(47);   // about 10^5 bodies
  run(100);  // 10^6 bodies
  return 0;
}
