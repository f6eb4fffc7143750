#pragma once
// Wall-clock timing shared by the C++ benchmarks.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace gralon::bench {

// Seconds taken by f, its parallel launches included.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  Kokkos::fence();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of 5 runs of a kernel and of its deep-copy reference, alternated so that
// both see the same conditions of a shared machine.
template <class K, class C>
std::pair<double, double> bestOf5(K&& kernel, C&& copy) {
  double k = 1e30, c = 1e30;
  for (int r = 0; r < 5; ++r) {
    k = std::min(k, seconds(kernel));
    c = std::min(c, seconds(copy));
  }
  return {k, c};
}

}  // namespace gralon::bench
