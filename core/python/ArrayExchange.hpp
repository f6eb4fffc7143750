#pragma once
// Conversions of arrays at the Python boundary: NumPy inputs to flat float
// vectors, view rows to owned NumPy copies, and view rows to zero-copy arrays.
#include "core/python/ViewCapsule.hpp"
#include "dem/state/Views.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace gralon::core {

namespace nb = nanobind;

// The device is not part of the accepted types: arrays in other memory reach
// the conversion below, which refuses them with a clear message.
using FloatArrayC = nb::ndarray<float, nb::c_contig>;
using IntArrayC = nb::ndarray<int, nb::c_contig>;
using GridArrayF = nb::ndarray<float, nb::ndim<3>, nb::f_contig>;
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
NumpyFloat viewToNdarray(const dem::V3& view, std::size_t rows);
NumpyFloat viewToNdarray(const dem::Vf& view, std::size_t rows);

}  // namespace gralon::core
