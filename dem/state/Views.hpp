#pragma once
// View aliases shared by every kernel signature of the engine: the generic ones
// come from core/, the names of the particle state are given here.
#include "core/LaunchSpace.hpp"
#include "core/Views.hpp"

#include <cstdint>

namespace gralon::dem {

using core::deepCopyOn;
using core::ExecSpace;
using core::launchSpace;
using core::rangeOn;
using core::MemSpace;
using core::View;

using core::F3;
using core::V3;
using core::V4;
using core::Vf;
using core::Vi;
using core::Vi64;
using core::Vu64;
using core::Vu8;

using PosView = V3;
using QuatView = V4;
using ScalarF = Vf;
using ScalarI = Vi;
using ShellView = V3;
using GridView = Vf;
using MatIdView = View<std::uint8_t*>;
using PairTableView = Vf;

// The value of a 0-D view, on the host.
template <class T>
T readScalar(const View<T>& v) {
  T value{};
  Kokkos::deep_copy(value, v);
  return value;
}

// [0, n) on the default instance, or on the calling thread when n is small.
inline Kokkos::RangePolicy<ExecSpace> rangeOf(std::int64_t n) {
  return rangeOn(ExecSpace(), 0, n > 0 ? n : 0);
}

}  // namespace gralon::dem
