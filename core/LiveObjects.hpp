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
// then stops Kokkos if it runs. A second call stops nothing again. In a forked
// child it does nothing: stopping the runtime there would wait on the parent's
// threads.
void finalize();

// True once finalize has stopped (or found stopped) the runtime.
bool runtimeFinalized();

// Called in the child of a fork: the OpenMP pool of the parent has no threads
// there, so the first parallel launch would wait for them forever.
void markForkedChild();

// True in a process forked from the one that started the runtime.
bool runtimeForked();

}  // namespace gralon::core
