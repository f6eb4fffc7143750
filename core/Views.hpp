#pragma once
// View aliases of the lowest layer, shared by every kernel signature above it.
// All state lives in host memory and every kernel runs on the default (OpenMP)
// execution space.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::core {

using ExecSpace = Kokkos::DefaultExecutionSpace;
using MemSpace = Kokkos::HostSpace;

template <class T>
using View = Kokkos::View<T, Kokkos::LayoutRight, MemSpace>;

using V3 = View<float* [3]>;
using V4 = View<float* [4]>;
using Vf = View<float*>;
using Vi = View<int*>;
using F3 = Kokkos::Array<float, 3>;

using Vu8 = View<std::uint8_t*>;
using Vu64 = View<std::uint64_t*>;
using Vi64 = View<std::int64_t*>;

}  // namespace gralon::core
