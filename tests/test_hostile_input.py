"""Hostile input and long calls: nothing hangs, nothing gives a silent wrong
result, Ctrl-C stops long calls. Cases that used to hang run in a subprocess
with a timeout, so that a regression fails instead of stalling the suite."""

import math
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import gralon.dem as dem

PRELUDE = "import os, sys, math, numpy as np, gralon.dem as d\n"


def run_script(code, timeout=60, threads="2"):
    """Runs `code` after the prelude in a fresh interpreter; a hang fails the
    test through the timeout."""
    env = dict(os.environ, OMP_PROC_BIND="false", OMP_NUM_THREADS=threads)
    try:
        return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"did not finish within {timeout} s:\n{textwrap.dedent(code)}")


def f32(values):
    return np.asarray(values, np.float32)


# ---------------------------------------------------------------------------
# Packed-bed grid: windows spanning many periods, huge particles, huge cells
# ---------------------------------------------------------------------------

# Each script prints the largest deviation of the grid from the sphere's
# nearest-image distance |c - p| - r (relative to r) in the cells the splat
# freezes, which a window capped at one period still gives exactly.
WIDE_WINDOWS = [
    ("1e-3 periodic box, unit sphere",
     "s = d.Simulation(1); s.set_domain([1e-3]*3, [0, 0, 0], [True]*3)\n"
     "s.set_positions(np.zeros((1, 3), np.float32)); g = s.get_sdf_grid((4, 4, 4)); r = 1.0; L = 1e-3; res = 4"),
    ("12-wide periodic box, scale 1e5, one cell",
     "s = d.Simulation(1); s.set_domain([12]*3, [0, 0, 0], [True]*3)\n"
     "s.set_positions(np.full((1, 3), 5.0, np.float32)); s.set_scales_uniform(1e5)\n"
     "g = s.get_sdf_grid((1, 1, 1)); r = 1e5; L = 12.0; res = 1"),
    ("12-wide periodic box, scale 1e5, exported",
     "s = d.Simulation(1); s.set_domain([12]*3, [0, 0, 0], [True]*3)\n"
     "s.set_positions(np.full((1, 3), 5.0, np.float32)); s.set_scales_uniform(1e5)\n"
     "import tempfile; path = os.path.join(tempfile.mkdtemp(), 'bed.vti'); s.export_sdf(path, (3, 3, 3))\n"
     "text = open(path).read().split('format=\"ascii\">')[1].split('<')[0]\n"
     "g = np.array(text.split(), np.float64).reshape(3, 3, 3, order='F'); r = 1e5; L = 12.0; res = 3"),
    ("scale 1e30 on a periodic box",
     "s = d.Simulation(1); s.set_domain([12]*3, [0, 0, 0], [True]*3)\n"
     "s.set_positions(np.full((1, 3), 5.0, np.float32)); s.set_scales_uniform(1e30)\n"
     "g = s.get_sdf_grid((4, 4, 4)); r = 1e30; L = 12.0; res = 4"),
    ("scale 1e30 on a closed box",
     "s = d.Simulation(1); s.set_domain([12]*3, [0, 0, 0], [False]*3)\n"
     "s.set_positions(np.full((1, 3), 5.0, np.float32)); s.set_scales_uniform(1e30)\n"
     "g = s.get_sdf_grid((4, 4, 4)); r = 1e30; L = 12.0; res = 4"),
    ("particle 1e10 periods away",
     "s = d.Simulation(1); s.set_domain([1]*3, [0, 0, 0], [True]*3)\n"
     "s.set_positions(np.full((1, 3), 1e10, np.float32)); s.set_scales_uniform(0.25)\n"
     "g = s.get_sdf_grid((8, 8, 8)); r = 0.25; L = 1.0; res = 8"),
]


@pytest.mark.parametrize("setup", [c[1] for c in WIDE_WINDOWS], ids=[c[0] for c in WIDE_WINDOWS])
def test_packed_bed_grid_caps_windows_at_one_period(setup):
    result = run_script(setup + textwrap.dedent("""
        p = s.get_positions()[0].astype(np.float64)
        lo = s.origin[0]  # the same on every axis here
        c = lo + (np.arange(res) + 0.5) * (L / res)
        v = np.stack(np.meshgrid(c, c, c, indexing='ij'), -1) - p
        if all(s.periodic):
            v -= L * np.round(v / L)
        exact = np.linalg.norm(v, axis=-1) - r
        # Splatted and frozen: inside the window, below its half-width.
        band = (np.abs(v) <= 1.2 * r).all(axis=-1) & (exact < 1.2 * r)
        print(bool(np.isfinite(g).all()), int(band.sum()), float(np.abs(g - exact)[band].max() / r))
    """), timeout=60)
    assert result.returncode == 0, result.stderr
    finite, in_band, error = result.stdout.splitlines()[-1].split()
    assert finite == "True" and int(in_band) > 0
    assert float(error) < 1e-5


def test_huge_and_tiny_cells_give_finite_distances():
    # Squares of cells above about 1e19 (and fourth powers above 1e9) leave
    # float's range inside the upwind update.
    for size in (1e22, 1e12, 1e-12):
        sim = dem.Simulation(1)
        sim.set_domain([0, 0, 0], [16 * size] * 3)
        sim.set_positions(f32([[8 * size] * 3]))
        sim.set_scales_uniform(2 * size)
        grid = sim.get_sdf_grid((16, 16, 16))
        assert np.isfinite(grid).all(), size
        # The centre cell lies half a cell diagonal from the particle, inside it.
        assert grid[8, 8, 8] == pytest.approx((math.sqrt(3) / 2 - 2) * size, rel=1e-5)
        assert (grid < 0).sum() > 0 and grid.max() > 0


@pytest.mark.parametrize("method", ["get_sdf_grid", "export_sdf"])
def test_packed_bed_grid_refuses_stale_shape_ids(tmp_path, method):
    sim = dem.Simulation(2)
    sim.set_domain([0, 0, 0], [4, 4, 4])
    sim.set_positions(f32([[1, 1, 1], [3, 3, 3]]))
    sim.set_shape_ids(np.array([0, sim.add_shape("sphere", 0.5)], np.int32))
    sim.initialize_shape("sphere", 1.0)  # the registry forgets shape 1
    path = tmp_path / "bed.vti"
    call = {"get_sdf_grid": lambda: sim.get_sdf_grid((4, 4, 4)),
            "export_sdf": lambda: sim.export_sdf(str(path), (4, 4, 4))}[method]
    with pytest.raises(RuntimeError, match=f"^{method}: particle shape id out of range$"):
        call()
    assert not path.exists()
    # The same state is refused by the engines with the same words.
    with pytest.raises(RuntimeError, match="^compute_overlaps: particle shape id out of range$"):
        sim.compute_overlaps()


# ---------------------------------------------------------------------------
# Ctrl-C in long calls
# ---------------------------------------------------------------------------

INTERRUPTIBLE = [
    ("packed-bed grid", """
        s = d.Simulation(1); s.set_domain([12]*3, [0, 0, 0], [False]*3)
        s.set_positions(np.full((1, 3), 6.0, np.float32))
        call = lambda: s.get_sdf_grid((300, 300, 300))
        def check():
            assert s.get_sdf_grid((2, 2, 2)).shape == (2, 2, 2)
    """),
    ("packed-bed export", """
        import tempfile
        s = d.Simulation(1); s.set_domain([12]*3, [0, 0, 0], [False]*3)
        s.set_positions(np.full((1, 3), 6.0, np.float32))
        path = os.path.join(tempfile.mkdtemp(), 'bed.vti')
        call = lambda: s.export_sdf(path, (300, 300, 300))
        def check():
            assert not os.path.exists(path)
    """),
    ("step_hertz", """
        # One free particle: v = k g dt after k steps, exactly (powers of two).
        s = d.Simulation(1); s.set_positions(np.zeros((1, 3), np.float32))
        s.set_gravity([0, -0.5, 0]); s.set_dt(2.0**-10)
        call = lambda: s.step_hertz(2**31 - 1)
        def check():
            k = -s.get_velocities()[0, 1] / 2.0**-11
            assert k > 0 and k == int(k) and int(k) % 16 == 0, k
            y = s.get_positions()[0, 1]
            assert abs(y + 2.0**-21 * k * (k + 1) / 2) <= 1e-4 * abs(y), (y, k)
            s.step_hertz(16)
            assert -s.get_velocities()[0, 1] / 2.0**-11 == k + 16
    """),
    ("step", """
        # One free particle: v = k g dt after k substeps, exactly (powers of two).
        s = d.Simulation(1); s.set_positions(np.zeros((1, 3), np.float32))
        s.set_gravity([0, -0.5, 0]); s.set_dt(2.0**-10)
        call = lambda: s.step(2**31 - 1)
        def check():
            k = -s.get_velocities()[0, 1] / 2.0**-11
            assert k > 0 and k == int(k), k
            s.step(3)
            assert -s.get_velocities()[0, 1] / 2.0**-11 == k + 3
    """),
] + [
    # A huge iteration count inside one substep: the interrupt undoes that
    # substep, so the state read back is the one before the call (3 whole
    # substeps of a ball resting on a floor; a plane 0.8 above the floor then
    # presses it in by 0.2, so the Gauss-Seidel position solve never
    # converges), and the run goes on.
    (name, """
        s = d.Simulation(4); s.initialize_shape('sphere', 0.5)
        s.set_positions(np.float32([[5, 5, 0.5]])); s.set_gravity([0, 0, -9.81]); s.set_dt(1e-3)
        s.set_solver_iterations(10, 10); s.add_plane([0, 0, 0], [0, 0, 1])
        s.step(3)
        """ + setup + """
        before = [s.get_positions(), s.get_velocities(), s.get_angular_velocities(), s.get_quaternions()]
        asleep = s.num_asleep
        s.set_solver_iterations(""" + counts + """)
        call = lambda: s.""" + method + """(1)
        def check():
            after = [s.get_positions(), s.get_velocities(), s.get_angular_velocities(), s.get_quaternions()]
            for a, b in zip(after, before):
                np.testing.assert_array_equal(a, b)
            assert s.num_asleep == asleep and s.dt == np.float32(1e-3)
            s.set_solver_iterations(10, 10); s.step(2)
            assert np.isfinite(s.get_positions()).all()
    """) for name, setup, counts, method in [
        ("jacobi velocity iterations", "s.diagnostics.set_velocity_solver('jacobi')", "10, 2**31 - 1", "step"),
        ("jacobi position iterations", "s.diagnostics.set_velocity_solver('jacobi')", "2**31 - 1, 10", "step"),
        ("gauss-seidel position iterations", "s.add_plane([0, 0, 0.8], [0, 0, -1])", "2**31 - 1, 10", "step"),
        ("gauss-seidel in relax", "s.add_plane([0, 0, 0.8], [0, 0, -1])", "2**31 - 1, 10", "relax"),
    ]
] + [
    ("relax", """
        s = d.Simulation(2)
        s.set_positions(np.array([[0, 0, 0], [0, 0, 1.5]], np.float32))
        s.set_dt(2.0**-10)
        call = lambda: s.relax(2**31 - 1)
        def check():
            assert s.dt == 2.0**-10  # restored on the way out
            assert np.isfinite(s.get_positions()).all()
    """),
]


@pytest.mark.parametrize("setup", [c[1] for c in INTERRUPTIBLE], ids=[c[0] for c in INTERRUPTIBLE])
def test_ctrl_c_stops_long_calls(setup):
    # A child started with SIGINT ignored (a background job of a script) would
    # inherit that; Ctrl-C must reach it as KeyboardInterrupt.
    code = PRELUDE + "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + textwrap.dedent(
        setup) + textwrap.dedent("""
        print('ready', flush=True)
        try:
            call()
            print('finished')
        except KeyboardInterrupt:
            check()
            print('interrupted')
    """)
    env = dict(os.environ, OMP_PROC_BIND="false", OMP_NUM_THREADS="2")
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        # Let the call get going, then interrupt it.
        try:
            child.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the call ignored SIGINT")
    assert child.returncode == 0, err
    assert out.strip() == "interrupted"


# ---------------------------------------------------------------------------
# Fork
# ---------------------------------------------------------------------------

FORK_MESSAGE = "the parallel runtime cannot be used after fork"


def test_forked_child_is_refused_instead_of_hanging():
    result = run_script("""
        d.Simulation(4).compute_overlaps()  # the parent's pool is running
        pid = os.fork()
        if pid == 0:
            try:
                d.Simulation(10).compute_overlaps()
                print('child ran')
            except RuntimeError as e:
                print('child:', e)
            sys.stdout.flush()
            sys.exit(0)  # a normal exit runs the atexit teardown
        _, status = os.waitpid(pid, 0)
        print('status', os.waitstatus_to_exitcode(status))
        print('parent', d.Simulation(10).compute_overlaps())
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("child: Simulation: " + FORK_MESSAGE) and "'spawn'" in lines[0]
    assert lines[1:] == ["status 0", "parent 0.0"]


def test_forked_child_refuses_methods_of_inherited_simulations():
    result = run_script("""
        s = d.Simulation(4); s.set_positions(np.zeros((2, 3), np.float32))
        pid = os.fork()
        if pid == 0:
            try:
                s.compute_overlaps()
            except RuntimeError as e:
                print(e)
            sys.stdout.flush()
            sys.exit(0)  # the teardown at exit must not wait on the parent's threads either
        _, status = os.waitpid(pid, 0)
        print('status', os.waitstatus_to_exitcode(status))
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    message, status = result.stdout.splitlines()
    assert message.startswith("compute_overlaps: " + FORK_MESSAGE)
    assert status == "status 0"


def test_multiprocessing_pools_fail_under_fork_and_work_under_spawn(tmp_path):
    # spawn imports the main module in the worker: it must be a file.
    script = tmp_path / "pools.py"
    script.write_text(textwrap.dedent("""
        import multiprocessing as mp
        import gralon.dem as d

        def work(n):
            return d.Simulation(n).compute_overlaps()

        if __name__ == '__main__':
            with mp.get_context('fork').Pool(1) as pool:
                try:
                    pool.apply(work, (10,))
                except RuntimeError as e:
                    print('fork:', e)
            with mp.get_context('spawn').Pool(1) as pool:
                print('spawn:', pool.apply(work, (10,)))
    """))
    env = dict(os.environ, OMP_PROC_BIND="false", OMP_NUM_THREADS="2")
    result = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    fork_line, spawn_line = result.stdout.splitlines()
    assert fork_line.startswith("fork: Simulation: " + FORK_MESSAGE)
    assert spawn_line == "spawn: 0.0"


# ---------------------------------------------------------------------------
# Shapes
# ---------------------------------------------------------------------------


def test_huge_hollow_cylinder_is_refused_before_allocating():
    result = run_script("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        s = d.Simulation(1)
        try:
            s.add_shape('hollow_cylinder', 1e6, 2.0, 1e-3)
        except ValueError as e:
            print(e)
        print(s.num_shapes)
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    message, count = result.stdout.splitlines()
    assert message.startswith("add_shape: this hollow_cylinder needs more than 1000000 surface points")
    assert count == "1"


SHAPE_REFUSALS = [
    (("box", math.inf), "radius must be finite"),
    (("sphere", math.nan), "radius must be finite"),
    (("hollow_cylinder", 1.0, math.inf, 0.1), "height must be finite"),
    (("hollow_cylinder", 1.0, 2.0, -math.inf), "thickness must be finite"),
    (("box", 3e38), "radius must be at most 1e18 in magnitude"),
    (("hollow_cylinder", 1.0, -1e30, 0.1), "height must be at most 1e18 in magnitude"),
    (("sphere", 1e-30), "radius is too small"),
    # Thickness far beyond the radius: few points, but 1e12 cap rings to walk.
    (("hollow_cylinder", 1.0, 0.0, 1e9), "this hollow_cylinder needs more than 1000000 surface points"),
]


@pytest.mark.parametrize("method", ["add_shape", "initialize_shape"])
@pytest.mark.parametrize(("args", "text"), SHAPE_REFUSALS, ids=[repr(c[0]) for c in SHAPE_REFUSALS])
def test_analytic_shapes_refuse_sizes_without_meaning(method, args, text):
    sim = dem.Simulation(1)
    sim.add_shape("box", 0.5)
    with pytest.raises(ValueError) as info:
        getattr(sim, method)(*args)
    assert str(info.value).startswith(f"{method}: {text}")
    assert sim.num_shapes == 2


def ball_grid():
    axes = np.meshgrid(*[np.linspace(-1, 1, 5)] * 3, indexing="ij")
    return np.asfortranarray(np.sqrt(sum(x * x for x in axes)) - 0.5, dtype=np.float32)


SHELL = f32([[0.5, 0, 0], [-0.5, 0, 0]])
LEAF_INTS = np.array([1, -1, -1], np.int32)
LEAF_REALS = f32([0.5] + [0] * 7 + [0, 0, 0] + [0, 0, 0, 1] + [1])
BODY_REFUSALS = [
    ("add_sdf_shape", "bounding_radius must be finite",
     lambda s: s.add_sdf_shape(ball_grid(), [-1] * 3, [0.5] * 3, SHELL, [2.5] * 3, math.inf)),
    ("add_sdf_shape", "bounding_radius must be at most 1e18 in magnitude",
     lambda s: s.add_sdf_shape(ball_grid(), [-1] * 3, [0.5] * 3, SHELL, [2.5] * 3, 1e30)),
    ("add_sdf_shape", "inv_inertia must be finite",
     lambda s: s.add_sdf_shape(ball_grid(), [-1] * 3, [0.5] * 3, SHELL, [2.5, math.nan, 2.5], 0.5)),
    ("add_sdf_shape", "origin must be finite",
     lambda s: s.add_sdf_shape(ball_grid(), [-1, -math.inf, -1], [0.5] * 3, SHELL, [2.5] * 3, 0.5)),
    ("setSdfShape", "bounding_radius must be finite",
     lambda s: s.set_sdf_shape(ball_grid(), [-1] * 3, [0.5] * 3, SHELL, [2.5] * 3, math.nan)),
    ("add_scene_shape", "bounding_radius must be finite",
     lambda s: s.add_scene_shape(LEAF_INTS, LEAF_REALS, 0, SHELL, [2.5] * 3, math.nan)),
    ("add_scene_shape", "inv_inertia must be finite",
     lambda s: s.add_scene_shape(LEAF_INTS, LEAF_REALS, 0, SHELL, [math.inf, 2.5, 2.5], 0.5)),
]


@pytest.mark.parametrize(("op", "text", "call"), BODY_REFUSALS, ids=[f"{c[0]}: {c[1]}" for c in BODY_REFUSALS])
def test_grid_and_scene_shapes_refuse_mass_properties_without_meaning(op, text, call):
    # Such a body turned every contact of it into NaN, or vanished from the packed-bed grid.
    sim = dem.Simulation(1)
    with pytest.raises(ValueError, match=f"^{op}: {text}$"):
        call(sim)
    assert sim.num_shapes == 1
    # Zero inverse inertia (infinite inertia) keeps its meaning.
    assert sim.add_scene_shape(LEAF_INTS, LEAF_REALS, 0, SHELL, [0, 0, 0], 0.5) == 1


def test_shape_limits_keep_ordinary_shapes():
    sim = dem.Simulation(1)
    # Near the limit and at the documented corner cases: all accepted.
    assert sim.add_shape("hollow_cylinder", 30.0, 30.0, 0.5) == 1
    assert sim.add_shape("box", 1e18) == 2
    assert sim.add_shape("sphere", 0.0) == 3
    assert sim.add_shape("sphere", -1.0) == 4
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    assert "1,000,000 points" in readme and "1e18" in readme


# ---------------------------------------------------------------------------
# File names with an embedded NUL
# ---------------------------------------------------------------------------

WRITERS = {
    "write_vtp": lambda s, p: s.write_vtp(p),
    "export_sdf": lambda s, p: s.export_sdf(p, (2, 2, 2)),
    "export_lammps": lambda s, p: s.export_lammps(p, 0),
    "module export_lammps": lambda s, p: dem.export_lammps(p, 0, np.zeros((1, 3), np.float32),
                                                           np.zeros((1, 3), np.float32),
                                                           np.zeros((1, 4), np.float32), np.ones(1, np.float32)),
}


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_paths_with_a_nul_are_refused(tmp_path, writer, capfd):
    sim = dem.Simulation(1)
    sim.set_domain([0, 0, 0], [1, 1, 1])
    sim.set_positions(f32([[0.5, 0.5, 0.5]]))
    with pytest.raises(ValueError, match="^embedded null character in path$"):
        writer(sim, str(tmp_path / "p") + "\x00.vtp")
    assert list(tmp_path.iterdir()) == []
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# Non-finite settings and per-particle values
# ---------------------------------------------------------------------------

N = 3
ROWS3 = f32(np.ones((N, 3)))
BAD = (math.nan, math.inf, -math.inf)


def with_bad(array, value):
    array = array.copy()
    array.flat[array.size // 2] = value
    return array


# (method, argument name in the message, call with a bad value, read-back that must not change)
NON_FINITE = [
    ("set_velocities", "velocities", lambda s, b: s.set_velocities(with_bad(ROWS3, b)), "get_velocities"),
    ("set_angular_velocities", "angular_velocities",
     lambda s, b: s.set_angular_velocities(with_bad(ROWS3, b)), "get_angular_velocities"),
    ("set_inv_inertia", "inv_inertia", lambda s, b: s.set_inv_inertia(with_bad(ROWS3, b)), "get_inv_inertia"),
    ("set_quaternions", "quaternions", lambda s, b: s.set_quaternions(with_bad(f32(np.ones((N, 4))), b)),
     "get_quaternions"),
    ("set_external_forces", "forces", lambda s, b: s.set_external_forces(with_bad(ROWS3, b)),
     "get_external_forces_view"),
    ("set_external_torques", "torques", lambda s, b: s.set_external_torques(with_bad(ROWS3, b)), None),
    ("set_inv_mass", "inv_mass", lambda s, b: s.set_inv_mass(with_bad(f32(np.ones(N)), b)), "get_masses"),
    ("set_scales", "scales", lambda s, b: s.set_scales(with_bad(f32(np.ones(N)), b)), "get_scales"),
    ("set_scales_uniform", "scale", lambda s, b: s.set_scales_uniform(b), "get_scales"),
    ("set_gravity", "gravity", lambda s, b: s.set_gravity([0, b, 0]), "gravity"),
    ("set_global_scale", "scale", lambda s, b: s.set_global_scale(b), "global_scale"),
]


@pytest.mark.parametrize("bad", BAD, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize(("method", "what", "call", "read"), NON_FINITE, ids=[c[0] for c in NON_FINITE])
def test_non_finite_values_are_refused(method, what, call, read, bad):
    sim = dem.Simulation(N)
    sim.set_positions(f32(np.arange(3 * N).reshape(N, 3)))
    before = None if read is None else np.array(getattr(sim, read)() if callable(getattr(sim, read)) else
                                                getattr(sim, read))
    with pytest.raises(ValueError, match=f"^{method}: {what} must be finite$"):
        call(sim, bad)
    if read is not None:
        after = getattr(sim, read)
        np.testing.assert_array_equal(np.array(after() if callable(after) else after), before)


def test_zero_inverse_mass_and_inertia_keep_their_meaning():
    sim = dem.Simulation(N)
    sim.set_positions(f32(np.zeros((N, 3))))
    sim.set_inv_mass(f32([0, -0.0, 1]))
    sim.set_inv_inertia(f32(np.zeros((N, 3))))
    np.testing.assert_array_equal(sim.get_masses(), f32([0, 0, 1]))
    np.testing.assert_array_equal(sim.get_inv_inertia(), np.zeros((N, 3), np.float32))


@pytest.mark.parametrize(("call", "text"), [
    (lambda s: s.set_dt(math.inf), "set_dt: dt must be finite"),
    (lambda s: s.set_hertz_material(0, 1e9, 1.0), "set_hertz_material: poisson must be in (-1, 0.5]"),
    (lambda s: s.set_hertz_material(0, 1e9, -1.0), "set_hertz_material: poisson must be in (-1, 0.5]"),
    (lambda s: s.set_hertz_material(0, 1e9, 0.51), "set_hertz_material: poisson must be in (-1, 0.5]"),
    (lambda s: s.set_hertz_material(0, 1e9, math.nan), "set_hertz_material: poisson must be in (-1, 0.5]"),
    (lambda s: s.set_hertz_material(0, 0.0, 0.3), "set_hertz_material: youngs must be finite and > 0"),
    (lambda s: s.set_hertz_material(0, -1e9, 0.3), "set_hertz_material: youngs must be finite and > 0"),
    (lambda s: s.set_hertz_material(0, math.inf, 0.3), "set_hertz_material: youngs must be finite and > 0"),
    (lambda s: s.set_hertz_material(9, 0.0, 2.0), "material id out of range"),
], ids=["dt inf", "nu 1", "nu -1", "nu 0.51", "nu nan", "E 0", "E negative", "E inf", "bad id first"])
def test_scalar_settings_without_meaning_are_refused(call, text):
    sim = dem.Simulation(1)
    with pytest.raises(ValueError) as info:
        call(sim)
    assert str(info.value) == text
    # The boundaries of the admitted ranges stay accepted.
    sim.set_hertz_material(0, 1e-30, 0.5)
    sim.set_hertz_material(0, 3e38, -0.999)
    sim.set_dt(3e38)


def test_hertz_contacts_stay_finite_with_extreme_admitted_poisson_ratios():
    sim = dem.Simulation(2)
    sim.set_domain([-4, -4, -4], [4, 4, 4])
    sim.set_periodic(False, False, False)
    sim.set_positions(f32([[0, 0, 0], [1.9, 0, 0]]))
    sim.set_velocities(f32([[1, 0, 0], [-1, 0, 0]]))
    sim.set_dt(1e-4)
    for nu in (0.5, -0.99):
        sim.set_hertz_material(0, 1e6, nu)
        sim.step_hertz(20)
        assert np.isfinite(sim.get_positions()).all() and np.isfinite(sim.get_velocities()).all()


# ---------------------------------------------------------------------------
# Read-only input arrays
# ---------------------------------------------------------------------------


def read_only(array):
    array = np.array(array)
    array.setflags(write=False)
    return array


READ_ONLY_CALLS = {
    "set_positions (frozen)": lambda s: s.set_positions(read_only(f32([[0, 0, 0], [3, 0, 0]]))),
    "set_velocities (broadcast)": lambda s: s.set_velocities(np.broadcast_to(f32([1, 2, 3]), (2, 3))),
    "set_scales (frombuffer)": lambda s: s.set_scales(np.frombuffer(f32([1, 2]).tobytes(), np.float32)),
    "set_shape_ids (frozen)": lambda s: s.set_shape_ids(read_only(np.zeros(2, np.int32))),
    "set_quaternions (frozen)": lambda s: s.set_quaternions(read_only(f32([[0, 0, 0, 1]] * 2))),
    "add_sdf_shape (frozen grid)": lambda s: s.add_sdf_shape(
        read_only(np.asfortranarray(np.linalg.norm(np.stack(np.meshgrid(*[np.linspace(-1, 1, 5)] * 3,
                                                                        indexing="ij")), axis=0) - 0.5,
                                    dtype=np.float32)),
        [-1, -1, -1], [0.5, 0.5, 0.5], read_only(f32([[0.5, 0, 0]])), [10, 10, 10], 0.5),
    "wall_sdf_at (frozen)": lambda s: s.diagnostics.wall_sdf_at(0, read_only(f32([[0, 0, 0]]))),
    "export_lammps (frozen)": lambda s: dem.export_lammps(os.devnull, 0, read_only(f32([[0, 0, 0]])),
                                                         read_only(f32([[0, 0, 0]])),
                                                         read_only(f32([[0, 0, 0, 1]])), read_only(f32([1]))),
}


@pytest.mark.parametrize("call", READ_ONLY_CALLS.values(), ids=READ_ONLY_CALLS.keys())
def test_read_only_arrays_are_accepted(call):
    sim = dem.Simulation(2)
    sim.set_positions(f32([[0, 0, 0], [3, 0, 0]]))
    sim.add_sdf_wall(np.ones((2, 2, 2), np.float32, order="F"), [-1, -1, -1], [2, 2, 2])
    call(sim)


def test_read_only_values_arrive_unchanged_and_signatures_name_plain_arrays():
    sim = dem.Simulation(2)
    sim.set_positions(f32([[0, 0, 0], [3, 0, 0]]))
    sim.set_velocities(np.broadcast_to(f32([1, 2, 3]), (2, 3)))
    np.testing.assert_array_equal(sim.get_velocities(), f32([[1, 2, 3], [1, 2, 3]]))
    assert "velocities: ndarray[dtype=float32, order='C']" in dem.Simulation.set_velocities.__doc__
    assert "writable" not in dem.Simulation.set_velocities.__doc__
