/*
 * Copies arrays into std::vector buffers for C++ use and hands float buffers back to NumPy without
 * another copy. Each returned array holds a capsule that keeps alive the heap object its data
 * pointer refers to, either a moved vector or a ViewCapsule. View exports first narrow to the
 * leading rows, so that subview is what the capsule refers to.
 */
#include "core/python/ArrayExchange.hpp"

namespace gralon::core {

std::vector<int> ndarray_to_ints(const IntArrayC& array) {
  if (array.device_type() != nb::device::cpu::value)
    throw std::runtime_error("ndarray_to_vector: array is on an incompatible device for this build");
  std::vector<int> values(array.size());
  if (!values.empty()) std::copy_n(array.data(), values.size(), values.data());
  return values;
}

namespace {

void deleteOwnedVector(void* pointer) noexcept { delete static_cast<std::vector<float>*>(pointer); }

template <class V>
NumpyFloat exportView(const V& rowsView, std::initializer_list<std::size_t> shape) {
  auto* capsule = new python::ViewCapsule<V>(rowsView);
  nb::capsule owner(capsule, &python::destroyViewCapsule<V>);
  return NumpyFloat(rowsView.data(), shape, owner);
}

}  // namespace

NumpyFloat vectorToNdarray(std::vector<float>&& values, std::initializer_list<std::size_t> shape) {
  // The array points into this vector's buffer, so it must stay unresized until the capsule
  // deletes it.
  auto* owned = new std::vector<float>(std::move(values));
  nb::capsule owner(owned, &deleteOwnedVector);
  return NumpyFloat(owned->data(), shape, owner);
}

NumpyFloat viewToNdarray(const V3& view, std::size_t rows) {
  const V3 leading = Kokkos::subview(view, std::make_pair(std::size_t(0), rows), Kokkos::ALL);
  return exportView(leading, {rows, 3});
}

NumpyFloat viewToNdarray(const Vf& view, std::size_t rows) {
  const Vf leading = Kokkos::subview(view, std::make_pair(std::size_t(0), rows));
  return exportView(leading, {rows});
}

template <class V>
std::vector<float> toVector(const V& view, std::size_t rows) {
  // Floats per row: 10 rows of a view with second extent 3 copy 30 values.
  constexpr std::size_t k = V::rank == 1 ? 1 : V::static_extent(1);
  std::vector<float> values(rows * k);
  // Without storage the result is still rows * k zeros, not an empty vector.
  if (rows == 0 || view.data() == nullptr) return values;
  // Rows are contiguous in every per-particle view: one block copy.
  std::copy_n(view.data(), rows * k, values.data());
  return values;
}

template std::vector<float> toVector(const Vf&, std::size_t);
template std::vector<float> toVector(const V3&, std::size_t);
template std::vector<float> toVector(const V4&, std::size_t);

}  // namespace gralon::core
