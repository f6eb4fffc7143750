// Runtime start at import: thread count, Kokkos, finalize and its atexit twin,
// and the mark that a forked child cannot use the runtime.
#include "core/python/Runtime.hpp"

#include "core/LiveObjects.hpp"
#include "core/ThreadCount.hpp"

#include <Kokkos_Core.hpp>

#include <cstdlib>

namespace nb = nanobind;

namespace gralon::core {

void initializeRuntime(nb::module_ module) {
  if (!Kokkos::is_initialized()) {
    // An empty thread variable counts as unset, but Kokkos aborts the process on
    // one it cannot parse: hide it from Kokkos.
    for (const char* name : {"KOKKOS_NUM_THREADS", "OMP_NUM_THREADS"}) {
      const char* value = std::getenv(name);
      if (value && !*value) unsetenv(name);
    }
    Kokkos::InitializationSettings settings;
    if (const auto threads = runtimeThreadCount()) settings.set_num_threads(*threads);
    Kokkos::initialize(settings);
  }
  module.def("finalize", [] { finalize(); },
             "Release every live object and zero-copy array of this module, then Kokkos::finalize() "
             "(deterministic teardown; also run automatically at interpreter exit). Idempotent. After it, the "
             "module's solver objects and *_view arrays must not be used.");
  module.attr("execution_space") = nb::str("OpenMP");
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { finalize(); }));
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") =
                                                          nb::cpp_function([] { markForkedChild(); }));
}

}  // namespace gralon::core
