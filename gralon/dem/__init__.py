# The compiled engine lives in gralon.dem._dem; its docstring is the package docstring.
from ._dem import Diagnostics, Simulation, __doc__, execution_space, finalize

__all__ = ["Diagnostics", "Simulation", "execution_space", "finalize"]
