#pragma once
// Conversions of arrays at the Python boundary: NumPy inputs to flat float
// vectors, view rows to owned NumPy copies, and view rows to zero-copy arrays.
#include "core/Views.hpp"
#include "core/python/ViewCapsule.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <utility>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace gralon::core {

namespace nb = nanobind;

// An input array that the operation only reads: read-only arrays (a frozen
// array, np.frombuffer, np.broadcast_to) are accepted like writable ones, and
// the signature shows the plain array type.
template <class Scalar, class... Constraints>
struct ReadOnlyArray : nb::ndarray<const Scalar, Constraints...> {
  ReadOnlyArray() = default;
  explicit ReadOnlyArray(nb::ndarray<const Scalar, Constraints...>&& array)
      : nb::ndarray<const Scalar, Constraints...>(std::move(array)) {}
};

// The device is not part of the accepted types: arrays in other memory reach
// the conversion below, which refuses them with a clear message.
using FloatArrayC = ReadOnlyArray<float, nb::c_contig>;
using IntArrayC = ReadOnlyArray<int, nb::c_contig>;
using GridArrayF = ReadOnlyArray<float, nb::ndim<3>, nb::f_contig>;
using NumpyFloat = nb::ndarray<nb::numpy, float>;

// The elements of a contiguous float32 host array, in memory order.
template <class Array>
std::vector<float> ndarray_to_vector(const Array& array) {
  if (!array.is_valid() || array.dtype() != nb::dtype<float>())
    throw std::runtime_error("ndarray_to_vector: array dtype does not match the expected scalar");
  std::vector<float> values(array.size());
  if (array.device_type() != nb::device::cpu::value)
    throw std::runtime_error("ndarray_to_vector: array is on an incompatible device for this build");
  if (!values.empty()) std::copy_n(array.data(), values.size(), values.data());
  return values;
}

// The elements of a contiguous int32 host array, in memory order.
std::vector<int> ndarray_to_ints(const IntArrayC& array);

// The first `rows` rows of a per-particle view, packed row after row.
template <class V>
std::vector<float> toVector(const V& view, std::size_t rows);

// A float32 NumPy array that owns `values` (moved, not copied).
NumpyFloat vectorToNdarray(std::vector<float>&& values, std::initializer_list<std::size_t> shape);

// A writable float32 NumPy array over the first `rows` rows of a per-particle
// view, sharing its storage until finalize releases it.
NumpyFloat viewToNdarray(const V3& view, std::size_t rows);
NumpyFloat viewToNdarray(const Vf& view, std::size_t rows);

}  // namespace gralon::core

namespace nanobind::detail {

template <class Scalar, class... Constraints>
struct type_caster<gralon::core::ReadOnlyArray<Scalar, Constraints...>> {
  using Array = gralon::core::ReadOnlyArray<Scalar, Constraints...>;
  using Inner = make_caster<ndarray<const Scalar, Constraints...>>;
  // The name of the writable array type: read-only is an implementation detail.
  using Named = make_caster<ndarray<Scalar, Constraints...>>;
  NB_TYPE_CASTER(Array, Named::Name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    Inner inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    value = Value(std::move(inner.value));
    return true;
  }
};

}  // namespace nanobind::detail
