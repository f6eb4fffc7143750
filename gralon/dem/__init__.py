"""Importing gralon.dem starts the OpenMP runtime with waiting threads that sleep.

A substep of `Simulation.step` is a few hundred short parallel launches. With the
OpenMP runtime's default wait (its threads spin for milliseconds between launches),
every launch needs all of its threads on a core at the same moment; when other
programs share the cores those threads are descheduled in turn and a step that takes
milliseconds on an idle machine takes seconds. So, when neither OMP_WAIT_POLICY nor
GOMP_SPINCOUNT is set (an empty value counts as unset), the import sets
OMP_WAIT_POLICY=passive for the runtime's start and removes it again afterwards, so
that the processes the caller starts later see the environment it had.

To choose otherwise, set either variable before the first import, e.g.
OMP_WAIT_POLICY=active (spin between launches: a little faster on a machine that
runs nothing else) or GOMP_SPINCOUNT=N. The runtime reads them once, when it is
loaded: an OpenMP library already loaded by an earlier import keeps its own setting.
"""

import os as _os

_DEFAULT_WAIT = not _os.environ.get("OMP_WAIT_POLICY") and not _os.environ.get("GOMP_SPINCOUNT")
if _DEFAULT_WAIT:
    _os.environ["OMP_WAIT_POLICY"] = "passive"
try:
    # The compiled engine lives in gralon.dem._dem; its docstring is the package docstring.
    from ._dem import Diagnostics, Simulation, __doc__, execution_space, export_lammps, finalize
finally:
    if _DEFAULT_WAIT:
        _os.environ.pop("OMP_WAIT_POLICY", None)
    del _DEFAULT_WAIT, _os

__all__ = ["Diagnostics", "Simulation", "execution_space", "export_lammps", "finalize"]
