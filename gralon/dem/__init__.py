"""Importing gralon.dem loads the engine; it leaves the OpenMP runtime's settings alone.

A substep of `Simulation.step` is a few hundred short parallel launches, and a launch on
the thread pool ends only when every pool thread has had a core. On an idle machine that
takes microseconds; when other programs hold the cores it can take milliseconds. So the
engine runs a launch with little work (under a few hundred items) on the calling thread
alone, and `step` and `relax` time their substeps (`step_hertz` its blocks of steps):
while a substep on the pool is slower than one on the calling thread, they run on the
calling thread and try the pool again after a growing number of substeps, but not while
other threads hold every core. An idle machine keeps the whole pool.

Thread count and waiting are the OpenMP runtime's own settings: OMP_NUM_THREADS (or
KOKKOS_NUM_THREADS) sets the pool size, OMP_WAIT_POLICY or GOMP_SPINCOUNT how idle
threads wait. Set them before the first import; the runtime reads them once, when it is
loaded.
"""

from . import _dem
from ._dem import Diagnostics, Simulation, execution_space, export_lammps, finalize

# The extension's own docstring leads; the note above on threads follows it.
__doc__ = _dem.__doc__ + "\n\n" + __doc__

__all__ = ["Diagnostics", "Simulation", "execution_space", "export_lammps", "finalize"]
