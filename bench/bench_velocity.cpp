// Velocity-stage kernels of a zero-gravity substep on a simple cubic lattice
// of touching unit spheres over a floor (about three manifolds per particle):
// one plain coloured Gauss-Seidel sweep over its seven colours, the friction
// pass steps, and the Poisson bank update. Each row is compared with a plain
// Kokkos::deep_copy of the records the kernel walks (manifolds or contacts),
// the floor of any pass over them; the ratio says how far above that floor a
// kernel stays. Run once with OMP_NUM_THREADS=1 and once with all threads to
// read the scaling.
#include "bench/BenchTiming.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/velocity/ColoredGaussSeidel.hpp"
#include "dem/velocity/FrictionPass.hpp"
#include "dem/velocity/RestitutionBank.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;
using gralon::bench::bestOf5;
using gralon::bench::seconds;

namespace {

void report(const char* kernel, int n, int items, double t, double copy) {
  std::printf("%-22s %9d %9d %10.3f %10.2f %10.3f %7.2f\n", kernel, n, items, t * 1e3, t * 1e9 / items, copy * 1e3,
              t / copy);
}

ContactC contactOf(int a, int b, int axis) {
  ContactC c;
  c.bodyA = a;
  c.bodyB = b;
  c.normal[axis] = -1.f;  // b lies on the + side of a
  c.armA[axis] = 1.f;
  c.armB[axis] = -1.f;
  c.gap = -0.02f;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("threads: %d\n", ExecSpace().concurrency());
  std::printf("%-22s %9s %9s %10s %10s %10s %7s\n", "kernel", "bodies", "items", "best ms", "ns/item", "copy ms",
              "ratio");
  for (int side : {48, 100}) {
    const int n = side * side * side;
    auto id = [side](int x, int y, int z) { return (z * side + y) * side + x; };
    std::vector<ContactC> list;
    list.reserve(4 * static_cast<std::size_t>(n));
    for (int z = 0; z < side; ++z)
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          const int i = id(x, y, z);
          if (x + 1 < side) list.push_back(contactOf(i, id(x + 1, y, z), 0));
          if (y + 1 < side) list.push_back(contactOf(i, id(x, y + 1, z), 1));
          if (z + 1 < side) list.push_back(contactOf(i, id(x, y, z + 1), 2));
          if (z == 0) {
            ContactC floor;
            floor.bodyA = i;
            floor.bodyB = ~0;
            floor.normal[2] = 1.f;
            floor.armA[2] = -1.f;
            floor.gap = -0.01f;
            list.push_back(floor);
          }
        }
    const int nContacts = static_cast<int>(list.size());
    View<ContactC*> contacts("contacts", nContacts);
    for (int c = 0; c < nContacts; ++c) contacts(c) = list[c];
    View<ManifoldC*> manifolds("manifolds", nContacts);
    View<int> count("manifoldCount");
    Vi slot("contactSlot", nContacts);
    reduceContactsToManifoldsKokkos(contacts, nContacts, manifolds, count, slot);
    const int nManifolds = count();

    // Lattice edge colouring: axis k and the parity of the lower end's
    // coordinate along it; the floor manifold of a body takes colour 6.
    Vi colours("manifoldColor", nManifolds);
    for (int m = 0; m < nManifolds; ++m) {
      const ManifoldC& mf = manifolds(m);
      if (mf.bodyB < 0) {
        colours(m) = 6;
        continue;
      }
      const int d = mf.bodyB - mf.bodyA;
      const int axis = d == 1 ? 0 : d == side ? 1 : 2;
      const int coord = axis == 0 ? mf.bodyA % side : axis == 1 ? (mf.bodyA / side) % side : mf.bodyA / (side * side);
      colours(m) = 2 * axis + coord % 2;
    }

    Vf invMass("invMass", n);
    V3 invInertia("invInertia", n), vel("vel", n), angVel("angVel", n), deltaVel("deltaVel", n),
        deltaAngVel("deltaAngVel", n);
    V4 quat("quat", n);
    Vi map("realIndices", n);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (int i = 0; i < n; ++i) {
      invMass(i) = 1.f;
      map(i) = i;
      quat(i, 3) = 1.f;
      for (int d = 0; d < 3; ++d) {
        invInertia(i, d) = 2.5f;
        vel(i, d) = u(gen);
        angVel(i, d) = u(gen);
      }
    }
    V3 vel0("vel0", n);
    Kokkos::deep_copy(vel0, vel);
    View<float> residual("maxApproach");
    FrManifoldCounts counts("planeFriction", n);

    View<ManifoldC*> manifoldCopy("manifoldCopy", nManifolds);
    View<ContactC*> contactCopy("contactCopy", nContacts);
    auto copyManifolds = [&] {
      Kokkos::deep_copy(manifoldCopy, Kokkos::subview(manifolds, std::make_pair(0, nManifolds)));
    };
    auto copyContacts = [&] { Kokkos::deep_copy(contactCopy, contacts); };

    auto sweep = [&] {
      Kokkos::deep_copy(vel, vel0);
      solveVelocityColoredGSKokkos(manifolds, nManifolds, colours, 7, invMass, invInertia, quat, vel, angVel, map, 0.f,
                                   0.5f, 0.f, residual, {}, {}, F3{0.f, 0.f, 0.f}, {}, {}, {});
    };
    auto sweepRef = [&] {
      Kokkos::deep_copy(vel, vel0);
      copyManifolds();
    };
    const auto [tSweep, cSweep] = bestOf5(sweep, sweepRef);
    report("solve_velocity_gs", n, nManifolds, tSweep, cSweep);

    auto accum = [&] {
      Kokkos::deep_copy(vel, vel0);
      accumulateNormalImpulseKokkos(contacts, nContacts, invMass, invInertia, vel, angVel, map, 0.f, true);
    };
    auto contactRef = [&] {
      Kokkos::deep_copy(vel, vel0);
      copyContacts();
    };
    const auto [tAccum, cAccum] = bestOf5(accum, contactRef);
    report("fric_accum", n, nContacts, tAccum, cAccum);

    auto friction = [&] {
      Kokkos::deep_copy(vel, vel0);
      Kokkos::deep_copy(counts, 0.f);
      countFrictionContactsKokkos(contacts, nContacts, map, counts);
      solveContactFrictionKokkos(contacts, nContacts, invMass, invInertia, quat, vel, angVel, map, counts, 0.5f,
                                 deltaVel, deltaAngVel);
      applyVelocityDeltasKokkos(n, vel, angVel, deltaVel, deltaAngVel);
    };
    const auto [tFriction, cFriction] = bestOf5(friction, contactRef);
    report("fric_count_solve_apply", n, nContacts, tFriction, cFriction);

    Vf vn0("vn0", nManifolds), lambda("lambdaAcc", nManifolds), rel("restRel", nManifolds),
        bank("restBank", nManifolds), peak("restVPeak", nManifolds);
    Kokkos::deep_copy(lambda, 1.f);
    Kokkos::deep_copy(peak, 1.f);
    auto bankUpdate = [&] {
      updateRestitutionBankKokkos(manifolds, nManifolds, invMass, invInertia, quat, vel, angVel, map, 0.f, 0.5f, 0.01f,
                                  vn0, lambda, rel, bank, peak, true);
    };
    const auto [tBank, cBank] = bestOf5(bankUpdate, copyManifolds);
    report("rest_bank_update", n, nManifolds, tBank, cBank);
  }
  return 0;
}
