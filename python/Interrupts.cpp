/*
 * Lets long C++ loops run Python's pending signal handlers on request.
 */
#include "python/Interrupts.hpp"

#include <nanobind/nanobind.h>

namespace gralon::dem::python {

void throwIfInterrupted() {
  nanobind::gil_scoped_acquire lock;
  // A non-zero result means a handler raised; python_error takes over that pending exception.
  if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
}

}  // namespace gralon::dem::python
