// Allocation and growth of the simulation state at 10^4 .. 10^6 particle slots.
// Prints the best of three runs per size and the ratio to the smallest size.
#include "dem/state/Allocate.hpp"
#include "dem/state/Simulation.hpp"

#include <Kokkos_Core.hpp>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace gralon::dem;

// Times building a Simulation, then growing a fresh one in two steps: particle slots first,
// contact capacity second. Building goes through bestOf3, while growth has its own loop so that
// set-up stays off the clock.
template <class F>
double bestOf3(F&& f) {
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("%10s %12s %8s %14s %8s %14s\n", "slots", "allocate s", "x base", "grow 1.5x s", "x base",
              "contacts 2x s");
  double baseAlloc = 0, baseGrow = 0;
  for (int n : {10000, 100000, 1000000}) {
    // The temporary dies inside the callable, so the time covers construction and destruction.
    const double alloc = bestOf3([n] { Simulation sim(n); });
    double grow = 1e30, contacts = 1e30;
    for (int r = 0; r < 3; ++r) {
      Simulation sim(n);
      auto t0 = std::chrono::steady_clock::now();
      ensureParticleCapacity(sim, n + n / 2);
      auto t1 = std::chrono::steady_clock::now();
      // The capacity is read after the particle growth, so the doubling starts from whatever that
      // step left.
      ensureContactCapacity(sim, 0, 2 * static_cast<std::int64_t>(sim.particles.contactCapacity));
      auto t2 = std::chrono::steady_clock::now();
      grow = std::min(grow, std::chrono::duration<double>(t1 - t0).count());
      contacts = std::min(contacts, std::chrono::duration<double>(t2 - t1).count());
    }
    // Zero means no base yet, so the 10000 row becomes the base; cost linear in slots would print
    // 100.0 at 1000000.
    if (baseAlloc == 0) baseAlloc = alloc, baseGrow = grow;
    std::printf("%10d %12.4f %8.1f %14.4f %8.1f %14.4f\n", n, alloc, alloc / baseAlloc, grow, grow / baseGrow,
                contacts);
  }
  return 0;
}
