#pragma once
// View aliases shared by every kernel signature of the engine. All state lives in
// host memory and every kernel runs on the default (OpenMP) execution space.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

using ExecSpace = Kokkos::DefaultExecutionSpace;
using MemSpace = Kokkos::HostSpace;

template <class T>
using View = Kokkos::View<T, Kokkos::LayoutRight, MemSpace>;

using V3 = View<float* [3]>;
using V4 = View<float* [4]>;
using Vf = View<float*>;
using Vi = View<int*>;
using F3 = Kokkos::Array<float, 3>;

using PosView = V3;
using QuatView = V4;
using ScalarF = Vf;
using ScalarI = Vi;
using ShellView = V3;
using GridView = Vf;
using MatIdView = View<std::uint8_t*>;
using PairTableView = Vf;

using Vu8 = View<std::uint8_t*>;
using Vu64 = View<std::uint64_t*>;
using Vi64 = View<std::int64_t*>;

// The value of a 0-D view, on the host.
template <class T>
T readScalar(const View<T>& v) {
  T value{};
  Kokkos::deep_copy(value, v);
  return value;
}

inline Kokkos::RangePolicy<ExecSpace> rangeOf(std::int64_t n) {
  return Kokkos::RangePolicy<ExecSpace>(0, n > 0 ? n : 0);
}

}  // namespace gralon::dem
