# The compiled engine lives in gralon.dem._dem; its docstring is the package docstring.
from ._dem import Diagnostics, Simulation, __doc__, execution_space, export_lammps, finalize

__all__ = ["Diagnostics", "Simulation", "execution_space", "export_lammps", "finalize"]
