#pragma once
// Fixtures shared by the C++ tests.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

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

// A host view holding the values of `v`, in order.
template <class T>
dem::View<T*> makeView(const std::vector<T>& v, const std::string& label = "test") {
  dem::View<T*> out(label, v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return out;
}

// A contact record between two bodies, every other field at its default.
inline dem::ContactC contact(int a, int b) {
  dem::ContactC c;
  c.bodyA = a;
  c.bodyB = b;
  return c;
}

// A manifold record between two bodies (bodyB -1 for a boundary) with `count` points.
inline dem::ManifoldC manifold(int a, int b, int count = 1) {
  dem::ManifoldC m;
  m.bodyA = a;
  m.bodyB = b;
  m.count = count;
  return m;
}

// Three floats against a double-precision reference, component by component.
inline void expectNear3(const float* got, const std::array<double, 3>& want, double tol, const std::string& what) {
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(got[d], want[d], tol) << what << " [" << d << "]";
}

}  // namespace gralon::test
