"""Teardown of the runtime: finalize and interpreter exit, in fresh interpreters."""


def assert_clean(result):
    assert result.returncode == 0, result.stderr
    assert "Kokkos" not in result.stderr, result.stderr


def test_exit_with_live_simulations_and_diagnostics(python_subprocess):
    result = python_subprocess(
        """
        import gralon.dem as dem
        sims = [dem.Simulation(1000) for _ in range(3)]
        diag = sims[0].diagnostics
        """
    )
    assert_clean(result)


def test_finalize_releases_state_and_is_idempotent(python_subprocess):
    result = python_subprocess(
        """
        import gralon.dem as dem
        sim = dem.Simulation(100)
        diag = sim.diagnostics
        assert dem.finalize() is None
        assert sim.capacity == 0
        assert sim.num_shapes == 1          # the shape registry survives the release
        assert dem.finalize() is None       # second call: nothing left to stop
        try:
            dem.Simulation(10)
        except RuntimeError as error:
            assert str(error).startswith("Simulation: "), error
        else:
            raise AssertionError("construction after finalize must fail")
        del sim
        print("ok")
        """
    )
    assert_clean(result)
    assert result.stdout.strip() == "ok"


def test_simulation_freed_before_finalize(python_subprocess):
    result = python_subprocess(
        """
        import gc
        import gralon.dem as dem
        sim = dem.Simulation(100)
        del sim
        gc.collect()
        dem.finalize()
        """
    )
    assert_clean(result)
