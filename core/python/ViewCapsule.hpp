#pragma once
#include "core/LiveObjects.hpp"

namespace gralon::core::python {

// Owner of the storage behind one zero-copy NumPy array: a counted reference to
// a view, dropped early by release() when the runtime is torn down.
template <class V>
class ViewCapsule final : public Releasable {
 public:
  explicit ViewCapsule(const V& v) : view(v) {}
  void release() override { view = V(); }

  V view;
};

// Cleanup function of the Python capsule that owns a zero-copy array.
template <class V>
void destroyViewCapsule(void* pointer) noexcept {
  delete static_cast<ViewCapsule<V>*>(pointer);
}

}  // namespace gralon::core::python
