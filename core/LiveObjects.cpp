/*
 * Constructors and destructors keep a set of live pointers current, and finalize empties it in a
 * fixed order: releases first, then hooks, then Kokkos, unless the process was marked as a forked
 * child.
 */
#include "core/LiveObjects.hpp"

#include <Kokkos_Core.hpp>

namespace gralon::core::python {

std::set<Releasable*>& liveObjects() {
  static auto* objects = new std::set<Releasable*>();
  return *objects;
}

Releasable::Releasable() { liveObjects().insert(this); }

Releasable::~Releasable() { liveObjects().erase(this); }

}  // namespace gralon::core::python

namespace gralon::core {

std::vector<std::function<void()>>& teardownHooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}

namespace {
bool forkedChild = false;
}  // namespace

void markForkedChild() { forkedChild = true; }

bool runtimeForked() { return forkedChild; }

void finalize() {
  if (forkedChild) return;
  auto& objects = python::liveObjects();
  // Iterates over a copy because a release that destroys objects erases them from the set, which
  // could invalidate a live iterator.
  const std::vector<python::Releasable*> snapshot(objects.begin(), objects.end());
  for (python::Releasable* object : snapshot) {
    if (objects.empty()) break;
    // A release may free other registered objects; only touch those still alive.
    if (objects.count(object)) object->release();
  }
  for (const auto& hook : teardownHooks()) hook();
  // Kokkos treats finalizing twice or before initialization as an error, so both states are
  // checked.
  if (Kokkos::is_initialized() && !Kokkos::is_finalized()) Kokkos::finalize();
}

bool runtimeFinalized() { return Kokkos::is_finalized(); }

}  // namespace gralon::core
