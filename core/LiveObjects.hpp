#pragma once
// Process-wide registries of the objects that must be emptied before the
// parallel runtime stops, and the teardown that empties them.
#include <functional>
#include <set>
#include <vector>

namespace gralon::core::python {

// Base of every object handed to Python that finalize must be able to empty.
// Instances live on the heap and register themselves for their whole life.
class Releasable {
 public:
  Releasable();
  virtual ~Releasable();
  virtual void release() = 0;

  Releasable(const Releasable&) = delete;
  Releasable& operator=(const Releasable&) = delete;
};

// Created on first use and never destroyed, so that objects freed during
// interpreter shutdown can still unregister themselves.
std::set<Releasable*>& liveObjects();

}  // namespace gralon::core::python

namespace gralon::core {

std::vector<std::function<void()>>& teardownHooks();

// Releases every live object, runs the teardown hooks in registration order,
// then stops Kokkos if it runs. A second call stops nothing again.
void finalize();

// True once finalize has stopped (or found stopped) the runtime.
bool runtimeFinalized();

}  // namespace gralon::core
