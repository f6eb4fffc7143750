import gc
import importlib
import weakref

import pytest

import gralon.dem as dem
from gralon.dem import _dem


def test_import_is_idempotent_and_module_attributes_are_exact():
    again = importlib.import_module("gralon.dem._dem")
    assert again is _dem
    assert importlib.import_module("gralon.dem") is dem
    assert _dem.__doc__ == "gralon.dem (Kokkos + ArborX): performance-portable XPBD granular dynamics"
    # The package's docstring is the extension's, then how threads are used and set.
    assert dem.__doc__.startswith(_dem.__doc__ + "\n\n")
    assert "OMP_WAIT_POLICY" in dem.__doc__ and "OMP_NUM_THREADS" in dem.__doc__
    assert _dem.execution_space == "OpenMP"
    assert _dem.finalize.__doc__.endswith(
        "Release every live object and zero-copy array of this module, then Kokkos::finalize() "
        "(deterministic teardown; also run automatically at interpreter exit). Idempotent. "
        "After it, the module's solver objects and *_view arrays must not be used."
    )
    assert _dem.finalize.__doc__.startswith("finalize() -> None")


def test_class_docstrings():
    assert dem.Simulation.__doc__.startswith("One granular-dynamics simulation (XPBD impulse engine")
    assert dem.Diagnostics.__doc__.startswith("Developer tier of a Simulation, reached as `sim.diagnostics`")


def test_diagnostics_has_no_constructor():
    with pytest.raises(TypeError):
        dem.Diagnostics()


def test_diagnostics_handles_are_distinct_and_keep_the_simulation_alive():
    sim = dem.Simulation(4)
    alive = weakref.ref(sim)
    first, second = sim.diagnostics, sim.diagnostics
    assert first is not second
    del sim
    gc.collect()
    assert alive() is not None and alive().capacity == 4
    del first
    gc.collect()
    assert alive() is not None
    del second
    gc.collect()
    assert alive() is None


def test_new_simulation_has_capacity_and_the_default_sphere():
    sim = dem.Simulation(10)
    assert sim.capacity == 10
    assert sim.num_shapes == 1
    assert dem.Simulation(0).capacity == 0


@pytest.mark.parametrize("capacity", [-1, 33_554_432, 2**31 - 1])
def test_capacity_out_of_range_is_refused(capacity):
    with pytest.raises(ValueError, match=r"^Simulation: "):
        dem.Simulation(capacity)


@pytest.mark.parametrize("capacity", [1.0, 2**40, None])
def test_capacity_of_wrong_type_is_a_type_error(capacity):
    with pytest.raises(TypeError):
        dem.Simulation(capacity)
