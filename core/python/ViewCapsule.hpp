#pragma once
#include "core/LiveObjects.hpp"

namespace gralon::core::python {

// Owner of the storage behind one zero-copy NumPy array: a counted reference to
// a view, emptied by release() when the runtime is torn down.
//
// The NumPy array keeps pointing at the storage after the release, and Kokkos
// aborts the process if storage is freed after it stops. So release() hands the
// reference to a holder that is never destroyed: a script that reads an array
// after finalize sees stale values instead of freed memory, and the storage is
// returned with the process.
template <class V>
class ViewCapsule final : public Releasable {
 public:
  explicit ViewCapsule(const V& v) : view(v) {}
  void release() override {
    if (view.data() != nullptr) new V(std::move(view));  // retained for the life of the process
    view = V();
  }

  V view;
};

// Cleanup function of the Python capsule that owns a zero-copy array.
template <class V>
void destroyViewCapsule(void* pointer) noexcept {
  delete static_cast<ViewCapsule<V>*>(pointer);
}

}  // namespace gralon::core::python
