#pragma once
// Ctrl-C in long calls. The bindings keep the interpreter lock for the whole
// call, so Python's own handler only runs when the loop asks for it.
namespace gralon::dem::python {

// Runs the handlers of signals that arrived since the last check (with the
// interpreter lock held); throws nanobind::python_error carrying the handler's
// exception (KeyboardInterrupt for SIGINT). Call it only where the state is
// consistent: between sweeps or between whole steps.
void throwIfInterrupted();

}  // namespace gralon::dem::python
