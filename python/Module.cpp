// Entry point of the extension module _dem (multi-phase initialisation).
#include "core/LiveObjects.hpp"
#include "python/Bindings.hpp"
#include "python/OutputBindings.hpp"

#include <exception>

namespace nb = nanobind;

namespace {

void defineModule(nb::module_ m) {
  m.doc() = "gralon.dem (Kokkos + ArborX): performance-portable XPBD granular dynamics";
  // Registered before the runtime starts, so every finalize resets the live
  // simulations' views before Kokkos stops.
  gralon::core::teardownHooks().push_back(gralon::dem::releaseLiveSimulations);
  // The definitions follow only once the runtime has started; an exception from any of these calls
  // ends in moduleExec, which fails the import.
  gralon::core::initializeRuntime(m);
  gralon::dem::python::defineDiagnostics(m);
  gralon::dem::python::defineSimulation(m);
  gralon::dem::python::defineExportLammps(m);
}

// Follows the C convention of an exec slot: 0 on success, -1 with a Python exception set. C++
// exceptions are caught here because they must not unwind into the interpreter.
int moduleExec(PyObject* module) {
  nb::detail::nb_module_exec(NB_DOMAIN_STR, module);
  if (PyErr_Occurred()) return -1;
  try {
    defineModule(nb::borrow<nb::module_>(module));
    return 0;
  } catch (nb::python_error& e) {
    // Makes the caught error current again, so that chain_error can attach it as the cause of the
    // ImportError.
    e.restore();
    nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

// The interpreter reads the slots up to the zero entry, which must stay last.
PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, "_dem", nullptr, 0, nullptr, moduleSlots, nullptr, nullptr, nb::detail::nb_module_free,
};

}  // namespace

// Returns only the definition; the interpreter then creates the module and runs moduleExec through
// its slot.
extern "C" NB_EXPORT PyObject* PyInit__dem() { return PyModuleDef_Init(&moduleDefinition); }
