#pragma once
#include <nanobind/nanobind.h>

namespace gralon::core {

// Starts Kokkos (unless something else did), defines `finalize`, sets
// `execution_space` and registers the teardown with atexit.
void initializeRuntime(nanobind::module_ module);

}  // namespace gralon::core
