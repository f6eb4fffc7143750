#pragma once
// Fixtures shared by the C++ tests.
#include "dem/state/Views.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

namespace gralon::test {

// An instance of the execution space restricted to one thread, to compare a
// kernel's result with the one of the whole pool.
template <class E = dem::ExecSpace>
E singleThread() {
  if constexpr (std::is_same_v<E, Kokkos::OpenMP>)
    return E(1);
  else
    return E();
}

// |p| - r sampled on an n^3 grid over [-half, half]^3, x fastest.
struct SphereField {
  int n;
  dem::F3 origin;
  dem::F3 spacing;
  std::vector<float> samples;
};

inline SphereField sphereField(int n, float half, float r) {
  SphereField f{n, {-half, -half, -half}, {}, {}};
  const float s = 2.f * half / static_cast<float>(n - 1);
  f.spacing = {s, s, s};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double x = -half + i * s, y = -half + j * s, z = -half + k * s;
        f.samples.push_back(static_cast<float>(std::sqrt(x * x + y * y + z * z) - r));
      }
  return f;
}

}  // namespace gralon::test
