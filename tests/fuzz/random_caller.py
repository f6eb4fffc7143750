"""Random caller of the whole gralon.dem Python surface.

Builds seeded random sequences of calls (valid arguments mixed with hostile
ones: NaN, infinities, huge and tiny numbers, wrong shapes, dtypes and
memory orders, read-only arrays, stale indices, NUL bytes in paths) and runs
each sequence in its own interpreter with a timeout. A sequence fails when its
interpreter hangs, dies (a signal or an unexpected exit status), raises
anything but the documented error kinds (TypeError, ValueError, RuntimeError,
IndexError, OverflowError, MemoryError), or when a result (a read-back, a
property, a packed-bed grid) holds NaN although every value put in so far was
finite and of moderate size. Methods the module does not have (yet) are skipped, so the table can
name the whole planned surface. Between the calls, scenario checks run small scenes of their own
with known answers (a sleeping body written to, grains far outside a grid wall, plane normals of
any length, shaped grains in a closed box and in a head-on pair, a sleeper whose floor moves away,
a kicked ball landing, the memory of a few shelled grains and of grid walls around many, a fast
grain in a periodic box, grains scaled to nothing) and fail the sequence on a silent wrong result.

    python3 tests/fuzz/random_caller.py --sequences 300 --seed 1
    python3 tests/fuzz/random_caller.py --sequences 20000 --jobs 8 --out /tmp/fuzz

Only the standard library and NumPy are used. Exit status 0 when every
sequence passed; the failing sequences are written to --out as runnable
scripts (their first line names the failure).
"""

import argparse
import concurrent.futures
import math
import os
import random
import subprocess
import sys
import tempfile
import time

F = float
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-3, 1e-30, 1e30, 3e38, -3e38, 1e-45, math.nan, math.inf, -math.inf]
SIZES = [-1.0, 0.0, 0.05, 0.5, 1.0, 2.0, 10.0, 1e6, 1e30, math.nan, math.inf]
INDICES = [-1, 0, 1, 2, 7, 8, 2**31 - 1, -2**31]
COUNTS = [-1, 0, 1, 2, 5, 17, 40]
WORDS = ["sphere", "hollow_cylinder", "box", "cube", "", "sphere\x00", "newton", "poisson", "one_way", "two_way",
         "none", "one_sided", "multilevel", "escalating", "ordered", "jacobi", "pgs", "auto", "on", "off"]
PATH_NAMES = ["out.vtp", "out.vti", "out.dump", "p\x00.vtp", "missing/dir/out.vtp", ""]


class Gen:
    """Argument generators: each returns Python source text."""

    def __init__(self, rng, n):
        self.rng = rng
        self.n = n  # the particle count the sequence is built around

    def choice(self, values):
        return self.rng.choice(values)

    def float(self, hostile=0.3):
        if self.rng.random() < hostile:
            return lit(self.choice(FLOATS))
        return lit(round(self.rng.uniform(-2, 2), 3))

    def size(self):
        if self.rng.random() < 0.3:
            return lit(self.choice(SIZES))
        return lit(round(self.rng.uniform(0.1, 2), 3))

    def count(self):
        return lit(self.choice(COUNTS))

    def index(self):
        return lit(self.choice(INDICES) if self.rng.random() < 0.3 else self.rng.randrange(0, 3))

    def word(self):
        return repr(self.choice(WORDS))

    def vec(self, k=3):
        if self.rng.random() < 0.05:
            return "[" + ", ".join(self.float() for _ in range(k + self.choice([-1, 1]))) + "]"  # wrong length
        return "[" + ", ".join(self.float() for _ in range(k)) + "]"

    def bools(self):
        if self.rng.random() < 0.05:
            return "[1, 0, 0]"
        return "[" + ", ".join(self.choice(["True", "False"]) for _ in range(3)) + "]"

    def boolean(self):
        return self.choice(["True", "False", "True", "False", "1"])

    def rows(self, k, dtype="float32", hostile=0.1):
        """An (N, k) array (sometimes another shape, dtype, order or flag)."""
        r = self.rng.random()
        n = self.n if r < 0.85 else self.choice([0, self.n + 1, max(self.n - 1, 0)])
        shape = (n, k) if self.rng.random() < 0.9 else self.choice([(n,), (n, k + 1), (n * k,), (1, n, k)])
        return array_src(self.rng, shape, dtype, hostile)

    def entries(self, dtype="float32", hostile=0.1):
        n = self.n if self.rng.random() < 0.85 else self.choice([0, self.n + 1])
        shape = (n,) if self.rng.random() < 0.9 else self.choice([(n, 1), (1, n)])
        return array_src(self.rng, shape, dtype, hostile)

    def grid(self):
        n = [self.choice([1, 2, 3, 5]) if self.rng.random() < 0.2 else 5 for _ in range(3)]
        return f"sphere_grid({n[0]}, {n[1]}, {n[2]}, {self.choice(['True', 'False'])})"

    def shell(self):
        m = self.choice([0, 0, 1, 4])
        return array_src(self.rng, (m, 3), "float32", 0.1)

    def nodes(self):
        count = self.choice([1, 1, 2])
        ints = [self.choice([0, 1, 2, 3, 5, -1]) if self.rng.random() < 0.2 else 1 for _ in range(count)]
        flat = ", ".join(f"{t}, -1, -1" for t in ints)
        reals = ", ".join(lit(v) for v in tree_reals(self.rng, count))
        return f"np.array([{flat}], np.int32)", f"np.array([{reals}], np.float32)"

    def resolution(self):
        return "(" + ", ".join(str(self.choice([-1, 0, 1, 2, 4, 7, 12])) for _ in range(3)) + ")"

    def path(self):
        return f"os.path.join(TMP, {self.choice(PATH_NAMES)!r})"


def lit(value):
    if isinstance(value, float):
        if math.isnan(value):
            return "math.nan"
        if math.isinf(value):
            return "math.inf" if value > 0 else "-math.inf"
    return repr(value)


def tree_reals(rng, count):
    values = []
    for _ in range(count):
        params = [rng.choice([0.5, 1.0, 0.0, -1.0, math.nan]) if rng.random() < 0.1 else 0.5 for _ in range(8)]
        values += params + [0.0, 0.0, 0.0] + [0.0, 0.0, 0.0, 1.0] + [1.0]
    return values


def array_src(rng, shape, dtype, hostile):
    """Source of an array of `shape`: finite values, sometimes a hostile one, a
    float64 or Fortran copy, a read-only or non-contiguous view."""
    count = math.prod(shape)
    if dtype == "int32":
        values = [rng.choice([0, 0, 0, 1, -1, 2**31 - 1]) if rng.random() < hostile else 0 for _ in range(count)]
    else:
        values = [lit(rng.choice(FLOATS)) if rng.random() < hostile else lit(round(rng.uniform(-3, 3), 3))
                  for _ in range(count)]
    form = rng.choice(["plain"] * 6 + ["f64", "fortran", "readonly", "strided", "list"])
    return f"arr([{', '.join(map(str, values))}], {shape!r}, {dtype!r}, {form!r})"


def sim_calls(g):
    """(method, args source) of Simulation, weighted by repetition."""
    return [
        ("initialize_shape", f"{g.word()}, {g.size()}, {g.size()}, {g.size()}"),
        ("add_shape", f"{g.word()}, {g.size()}, {g.size()}, {g.size()}"),
        ("add_shape", f"'sphere', {g.size()}"),
        ("set_sdf_shape", f"{g.grid()}, [-1, -1, -1], {g.vec()}, {g.shell()}, {g.vec()}, {g.size()}"),
        ("add_sdf_shape", f"{g.grid()}, [-1, -1, -1], [0.5, 0.5, 0.5], {g.shell()}, [2.5, 2.5, 2.5], {g.size()}"),
        ("add_scene_shape", "{0}, {1}, {2}, {3}, [2.5, 2.5, 2.5], {4}".format(*g.nodes(), g.index(), g.shell(),
                                                                            g.size())),
        ("set_shape_ids", g.entries("int32", 0.2)),
        ("set_domain", f"{g.vec()}, {g.vec()}"),
        ("set_domain", f"{g.vec()}, {g.vec()}, {g.bools()}"),
        ("set_domain", "[4, 4, 4], [-2, -2, -2], [False, False, False]"),
        ("set_periodic", f"{g.boolean()}, {g.boolean()}, {g.boolean()}"),
        ("set_gravity", g.vec()),
        ("set_thermostat", f"{g.float()}, {g.float()}"),
        ("set_solver_iterations", f"{g.count()}, {g.count()}"),
        ("set_hertz_material", f"{g.index()}, {g.choice(['1e6', '1e9', g.float()])}, {g.float()}"),
        ("set_stabilization", g.word()),
        ("set_restitution_model", g.word()),
        ("set_global_scale", g.size()),
        ("set_dt", g.choice(["1e-4", "1e-3", g.float()])),
        ("set_dt", "1e-4"),
        ("set_material_params", f"{g.float()}, {g.float()}, {g.float()}"),
        ("set_material_ids", "[" + ", ".join(g.index() for _ in range(g.n)) + "]"),
        ("set_pair_material", f"{g.index()}, {g.index()}, {g.float()}, {g.float()}"),
        ("set_wall_material_id", f"{g.index()}, {g.index()}"),
        ("add_analytic_wall", "{0}, {1}, {2}, {3}".format(*g.nodes(), g.index(), g.boolean())),
        ("add_plane", f"{g.vec()}, {g.vec()}"),
        ("add_sdf_wall", f"{g.grid()}, [-3, -3, -3], [1.5, 1.5, 1.5], {g.float()}, {g.float()}"),
        ("set_wall_velocity", f"{g.index()}, {g.vec()}, {g.vec()}, {g.vec()}"),
        ("set_wall_transform", f"{g.index()}, {g.vec()}, {g.vec(4)}"),
        ("set_positions", g.rows(3, hostile=0.05)),
        ("set_positions", g.rows(4, hostile=0.05)),
        ("set_velocities", g.rows(3)),
        ("set_external_forces", g.rows(3)),
        ("clear_external_forces", ""),
        ("set_external_torques", g.rows(3)),
        ("clear_external_torques", ""),
        ("set_quaternions", g.rows(4)),
        ("set_angular_velocities", g.rows(3)),
        ("set_inv_inertia", g.rows(3)),
        ("set_inv_mass", g.entries()),
        ("set_scales_uniform", g.size()),
        ("set_scales", g.entries()),
        ("set_growth_params", f"{g.float()}, {g.float()}"),
        ("get_masses", ""), ("get_positions", ""), ("get_velocities", ""), ("get_angular_velocities", ""),
        ("get_inv_inertia", ""), ("get_quaternions", ""), ("get_scales", ""), ("get_positions_view", ""),
        ("get_velocities_view", ""), ("get_external_forces_view", ""), ("get_inv_mass_view", ""),
        ("step", g.count()), ("step", g.count()), ("relax", g.count()),
        ("step_hertz", f"{g.count()}, {g.choice(['0.3', g.float()])}"),
        ("step_hertz", g.count()),
        ("compute_overlaps", ""),
        ("get_sdf_grid", g.resolution()),
        ("get_sdf_grid", "(6, 6, 6)"),
        ("export_sdf", f"{g.path()}, {g.resolution()}"),
        ("write_vtp", g.path()),
        ("export_lammps", f"{g.path()}, {g.index()}"),
        ("set_sleeping", f"{g.boolean()}, {g.float()}, {g.count()}, {g.float()}"),
        ("set_verlet_skin", g.float()),
        ("set_incremental_coloring", g.boolean()),
        ("set_shell_detection", g.word()),
        ("finalize", ""),
    ]


def check_calls(g):
    """(check, args source) of the scenario checks in HEADER: small scenes of
    their own with known answers, so a silent wrong result fails the sequence."""
    return [
        ("check_sleeper_written", f"{g.choice(SLEEPER_WRITES)!r}, {g.choice([0.5, 1.0, 3.0, 5.0])}"),
        ("check_far_grains", "[" + ", ".join(
            f"[{g.choice(FAR)}, {g.choice(FAR)}, {g.choice(FAR)}]" for _ in range(g.choice([1, 2, 3]))) + "]"),
        ("check_plane_normal", f"{g.choice([1e-3, 0.5, 2.0, 10.0, 1e4])}, {g.choice([0.0, 0.3, -0.6])}"),
        ("check_shaped_grains", f"{g.choice(SHAPES)}, {g.choice([1e-3, 2e-3, 1e-2])}, {g.choice(['True', 'False'])}, "
                                f"{g.choice(['None', repr('two_way')])}, {g.choice([0.0, 2.0])}, {g.rng.randrange(1000)}"),
        ("check_shaped_pair", f"{g.choice(SHAPES).rsplit(',', 2)[0]}, {g.choice([0.3, 0.5, 0.65, 1.1])}, "
                              f"{g.choice([1e-3, 2e-3])}"),
        ("check_wall_moved_sleeper", f"{g.choice([1, 2, 3, 4, 64])}"),
        ("check_kicked_ball", f"{g.choice([0.2, 0.5, 1.0])}"),
        ("check_contact_memory", f"{g.choice([200, 2000])}, {g.choice(['one_way', 'two_way'])!r}, "
                                 f"{g.choice([0, 1, 2])}"),
        ("check_periodic_wrap", f"{g.choice([0.5, 1.0, 2.5, 5.0, 100.0])}"),
        ("check_zero_scale_grid", g.choice(["True", "False"])),
        ("check_grid_wall_memory", f"{g.choice([1, 6])}, {g.choice(['True', 'False'])}"),
        ("check_refused_wall_node", repr(g.choice(BAD_NODE_KINDS))),
        ("check_refused_setting", repr(g.choice(REFUSED_SETTING_CALLS))),
        ("check_zero_scale_pair", f"{g.choice(['(1, 0)', '(0, 1)', '(0, 0)'])}, {g.choice(['step', 'relax'])!r}"),
        ("check_fast_spin", f"{g.choice(SPINNERS)}, {g.choice([0.1, 0.3, 1.0, 3.0])}"),
        ("check_periodic_fast_rings", f"{g.choice([0.1, 0.5, 2.0])}, {g.rng.randrange(1000)}"),
        ("check_hop_sleep", f"{g.choice([0.05, 0.1, 0.2, 0.3, 1.0])}, {g.choice([2.0, 10.0, 50.0])}, "
                            f"{g.choice([1, 2, 4, 8])}"),
        ("check_side_wall_ball", f"{g.choice([2.0, 10.0, 50.0])}, {g.choice([1, 16, 64])}"),
        ("check_moved_container", f"{g.choice([-0.125, -0.075, 0.15])}, {g.choice([2.0, 10.0, 50.0])}, "
                                  f"{g.choice([1, 2, 4])}"),
    ]


# Grains of unequal inertias for the free-spin check.
SPINNERS = ["('hollow_cylinder', 0.32, 0.4, 0.12)", "('hollow_cylinder', 0.5, 1.0, 0.05)"]
# What the sleeping-body check writes once the body sleeps.
SLEEPER_WRITES = ["set_velocities", "velocities_view", "set_positions", "sleeping_toggled", "gravity_reversed"]
# Coordinates of grains around a grid container of [0, 6]^3: mostly far outside.
FAR = ["3.0", "-50.0", "1e4", "-1e4", "1e5", "1e7", "-1e12", "1e30"]
# Shapes for the shaped-grain check: (shape word, dimensions), grain count,
# substeps; thin large grains are costly, so fewer of them.
SHAPES = ["('box', 0.3), 64, 250", "('box', 0.3), 8, 100", "('hollow_cylinder', 0.32, 0.4, 0.12), 64, 250",
          "('hollow_cylinder', 0.32, 0.4, 0.12), 27, 100", "('hollow_cylinder', 0.5, 1.0, 0.05), 8, 150",
          "('sphere', 0.3), 64, 250"]
# Unusable node reals offered to add_analytic_wall (BAD_NODES in HEADER).
BAD_NODE_KINDS = ["all_zero", "zero_rotation", "zero_scale", "negative_scale", "nan_param", "inf_translation",
                  "inf_scale"]
# Calls on a scene `b` with a value no engine can use, each refused with a ValueError.
REFUSED_SETTING_CALLS = ["b.set_solver_iterations(-5, -5)", "b.set_material_params(1e30)",
                         "b.set_pair_material(0, 0, 1e30, 0.0)", "b.set_domain((0.25, -1, 1e6))",
                         "b.set_domain((-math.inf, -1, 0.1))", "b.set_domain([1, 1, 1], [0, 0, 0])",
                         "b.add_sdf_wall(np.ones((2, 2, 2), np.float32), [0, 0, 0], [1, 1, 1], 1e30)"]


def diag_calls(g):
    return [
        ("set_stabilization", g.word()), ("set_velocity_solver", g.word()), ("set_cuda_graphs", g.boolean()),
        ("set_fused_sweeps", g.word()), ("coloring_conflicts", ""), ("coloring_leftovers", ""),
        ("multilevel_coloring_conflicts", ""), ("split_stats", ""), ("rest_orphan_stats", ""),
        ("rest_bank_stats", ""), ("wall_sdf_at", f"{g.index()}, {g.rows(3)}"), ("profiling_info", ""),
    ]


PROPERTIES = ["capacity", "num_shapes", "origin", "extent", "periodic", "gravity", "stabilization",
              "restitution_model", "global_scale", "dt", "growth_factor", "growth_rate", "num_particles",
              "num_contacts", "num_manifolds", "max_overlap", "sleeping", "verlet_skin", "incremental_coloring",
              "shell_detection", "num_asleep"]

HEADER = '''\
import math, os, sys, tempfile
import numpy as np
import gralon.dem as d

ALLOWED = (TypeError, ValueError, RuntimeError, IndexError, OverflowError, MemoryError)
TMP = tempfile.mkdtemp()
state = {"finite": True, "finalized": False}


def arr(values, shape, dtype, form):
    a = np.array(values, dtype).reshape(shape)
    if form == "f64":
        return a.astype(np.float64)
    if form == "fortran":
        return np.asfortranarray(a)
    if form == "readonly":
        a.setflags(write=False)
        return a
    if form == "strided":
        wide = np.repeat(a[..., None], 2, axis=-1)
        return wide[..., 0]
    if form == "list":
        return a.tolist()
    return a


def sphere_grid(nx, ny, nz, fortran):
    axes = [np.linspace(-1, 1, n) for n in (nx, ny, nz)]
    g = (np.sqrt(sum(x * x for x in np.meshgrid(*axes, indexing="ij"))) - 0.5).astype(np.float32)
    return np.asfortranarray(g) if fortran else g


def nan_free(value):
    if isinstance(value, np.ndarray):
        return not np.isnan(value).any()
    if isinstance(value, tuple):
        return all(nan_free(v) for v in value)
    if isinstance(value, float):
        return not math.isnan(value)
    return True


def call(target, name, args, step):
    if state["finalized"]:
        return
    owner = d if target == "module" else s if target == "sim" else s.diagnostics
    fn = getattr(owner, name, None)
    if fn is None:
        return
    if not callable(fn):
        value = fn
    else:
        try:
            value = fn(*args)
        except ALLOWED:
            return
    if name == "finalize":
        state["finalized"] = True
    if state["finite"] and not nan_free(value):
        raise SystemExit(f"step {step}: {target}.{name} returned NaN after finite input")


def hostile(*values):
    state["finite"] = False
    return values


def check(name, args, step):
    if state["finalized"]:
        return
    failure = globals()[name](*args)
    if failure:
        raise SystemExit(f"step {step}: {name}{args!r}: {failure}")


G = 9.81
DT = 1e-3


def resting_ball(z=0.5):
    """A sphere of radius 0.5 at height z above a floor plane, sleeping on."""
    b = d.Simulation(4)
    b.initialize_shape("sphere", 0.5)
    b.set_positions(np.float32([[5, 5, z]]))
    b.set_gravity([0, 0, -G])
    b.set_dt(DT)
    b.set_solver_iterations(10, 10)
    b.add_plane([0, 0, 0], [0, 0, 1])
    return b


def check_sleeper_written(write, speed):
    """A body the caller writes to is awake at the next substep and moves as
    written: free flight from the written state, z = z0 + v t - g t^2 / 2."""
    b = resting_ball()
    b.step(150)  # 64 quiet substeps put it to sleep
    if write in ("set_velocities", "velocities_view"):
        if write == "set_velocities":
            b.set_velocities(np.float32([[0, 0, speed]]))
        else:
            b.get_velocities_view()[0, 2] = speed
        b.step(10)
        t, z0, v0 = 0.01, 0.5, speed
    elif write == "set_positions":
        b.set_positions(np.float32([[5, 5, 5.0]]))
        b.step(100)
        t, z0, v0 = 0.1, 5.0, 0.0
    elif write == "sleeping_toggled":
        b.set_sleeping(False)
        b.set_velocities(np.float32([[0, 0, speed]]))
        b.step(100)
        b.set_sleeping(True)
        b.step(100)
        t, z0, v0 = 0.2, 0.5, speed
        if v0 * t - G * t * t / 2 < 0:  # landed again: only require it to have left
            return None if np.isfinite(b.get_positions()).all() else "not finite"
    else:  # gravity reversed: it falls up
        b.set_gravity([0, 0, G])
        b.step(100)
        t, z0, v0 = 0.1, 0.5, 0.0
    expected = z0 + v0 * t + (G if write == "gravity_reversed" else -G) * t * t / 2
    z = float(b.get_positions()[0, 2])
    if not abs(z - expected) <= 0.002 + 0.05 * abs(expected - z0):
        return f"z = {z}, free flight gives {expected:.4f}"
    return None


def check_far_grains(starts):
    """Grains (radius 1) far outside a grid container of [0, 6]^3 are pushed
    back in, never launched: finite, and inside after 60 substeps."""
    h = 6 / 16
    ax = np.arange(-2, 19) * h
    x, y, z = np.meshgrid(ax, ax, ax, indexing="ij")
    grid = np.asfortranarray(np.minimum.reduce([x, 6 - x, y, 6 - y, z, 6 - z]).astype(np.float32))
    b = d.Simulation(len(starts))
    b.set_positions(np.float32(starts))
    b.set_dt(DT)
    b.add_sdf_wall(grid, [-2 * h] * 3, [h] * 3)
    b.step(60)
    pos = b.get_positions()
    if not np.isfinite(pos).all() or not np.isfinite(b.get_velocities()).all():
        return f"not finite: {pos.tolist()}"
    if not ((pos > -0.5) & (pos < 6.5)).all():
        return f"outside the container: {pos.tolist()}"
    return None


def check_plane_normal(length, tilt):
    """A plane normal of any length means its direction: the ball dropped from
    0.1 above rests with its centre 0.5 (its radius) from the plane."""
    b = d.Simulation(4)
    b.initialize_shape("sphere", 0.5)
    n = np.array([tilt, 0.0, 1.0]) / math.hypot(tilt, 1.0)
    b.set_positions(np.float32([[0, 5, 0] + 0.6 * n]))  # (0, 5, 0) lies in the plane
    b.set_gravity(list(-G * n))  # gravity along the normal: no sliding on a tilted plane
    b.set_dt(DT)
    b.set_solver_iterations(10, 10)
    b.add_plane([0, 0, 0], list(length * n))
    b.step(300)
    c = b.get_positions()[0].astype(np.float64)
    dist = float(c @ n)
    if not abs(dist - 0.5) <= 0.01:
        return f"centre {dist} from the plane, radius 0.5"
    return None


def check_shaped_pair(shape, dx, dt):
    """Two grains head-on at speed 1 with their centres dx apart, maybe
    overlapping, no gravity or walls: removing an overlap of depth o within a
    substep takes at most o / dt, so no speed exceeds 1 + o / dt (5 % slack)."""
    b = d.Simulation(2)
    b.initialize_shape(*shape)
    b.set_positions(np.float32([[2, 2, 1], [2 + dx, 2, 1]]))
    b.set_velocities(np.float32([[1, 0, 0], [-1, 0, 0]]))
    b.set_dt(dt)
    b.set_solver_iterations(10, 10)
    limit = 1.05 * (1.0 + b.compute_overlaps() / dt) + 1e-3
    b.step(100)
    top = float(np.abs(b.get_velocities()).max())
    if not top <= limit:
        return f"speed {top:.4g} above {limit:.4g}"
    return None


def check_wall_moved_sleeper(consecutive):
    """A ball (radius 0.4) asleep on the floor of an inverted box (side 6), with
    any quiet count, falls freely once the box is moved 3 down: 0.4 - g t^2 / 2."""
    b = d.Simulation(4)
    b.initialize_shape("sphere", 0.4)
    b.set_positions(np.float32([[0, 0, 0.6]]))
    b.set_gravity([0, 0, -G])
    b.set_dt(DT)
    b.set_solver_iterations(10, 10)
    reals = np.zeros(16, np.float32)
    reals[0:3], reals[10], reals[14], reals[15] = 3.0, 3.0, 1.0, 1.0  # floor at z = 0
    b.add_analytic_wall(np.int32([3, -1, -1]), reals, 0, True)
    b.set_sleeping(True, 2.0, consecutive)
    b.step(300)
    if b.num_asleep != 1:
        return f"not asleep on the floor ({b.num_asleep} asleep)"
    b.set_wall_transform(0, [0, 0, -3.0])
    b.step(200)
    z, expected = float(b.get_positions()[0, 2]), 0.4 - G * 0.2 ** 2 / 2
    if not abs(z - expected) <= 1e-3:
        return f"z = {z} ({b.num_asleep} asleep), free fall gives {expected:.4f}"
    return None


def check_kicked_ball(speed):
    """A ball asleep on a floor plane, kicked up, lands and falls asleep again
    touching the floor (its centre one radius, 0.5, above it), not hovering."""
    b = resting_ball()
    b.step(150)
    b.set_velocities(np.float32([[0, 0, speed]]))
    b.step(1000)
    z = float(b.get_positions()[0, 2])
    if b.num_asleep != 1 or not abs(z - 0.5) <= 1e-5:
        return f"{b.num_asleep} asleep at {z - 0.5:.3g} above the floor"
    return None


def resident_mb():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    except (OSError, ValueError):
        return None


def check_contact_memory(points, detection, walls):
    """Eight grid grains with `points` shell points, stepped once in a closed
    domain (which grows the particle slots by a spare of thousands), then a
    detection mode set and sampled-grid walls added: the contact buffers are
    sized for the eight, so it all costs megabytes, not gigabytes."""
    before = resident_mb()
    if before is None:
        return None
    n = 12
    ax = np.linspace(-1.2, 1.2, n)
    x, y, z = np.meshgrid(ax, ax, ax, indexing="ij")
    grid = (np.sqrt(x * x + y * y + z * z) - 1.0).astype(np.float32)
    rng = np.random.default_rng(points)
    shell = rng.normal(size=(points, 3))
    shell /= np.linalg.norm(shell, axis=1)[:, None]
    b = d.Simulation(8)
    b.set_sdf_shape(grid, [-1.2] * 3, [2.4 / (n - 1)] * 3, shell.astype(np.float32), [2.5] * 3, 1.0)
    b.set_positions(np.float32([[i * 3, j * 3, k * 3] for i in range(2) for j in range(2) for k in range(2)]))
    b.set_domain([-3, -3, -3], [8, 8, 8])
    b.set_dt(DT)
    b.step(1)
    b.set_shell_detection(detection)
    for _ in range(walls):
        b.add_sdf_wall(np.ones((4, 4, 4), np.float32), [-5, -5, -5], [6, 6, 6])
    b.step(1)
    grown = resident_mb() - before
    if not grown <= 64:
        return f"{grown:.0f} MB resident for eight grains"
    return None


def check_periodic_wrap(lengths):
    """A grain crossing `lengths` box lengths of a periodic [0, 1)^3 per substep
    (along +x and -y) ends inside the box, where its flight puts it."""
    b = d.Simulation(4)
    b.initialize_shape("sphere", 0.05)
    b.set_domain([1, 1, 1], [0, 0, 0], [True, True, True])
    b.set_positions(np.float32([[0.5, 0.5, 0.5]]))
    b.set_gravity([0, 0, 0])
    b.set_dt(DT)
    b.set_velocities(np.float32([[lengths / DT, -lengths / DT, 0]]))
    b.step(3)
    p = b.get_positions()[0].astype(np.float64)
    expected = np.array([0.5 + 3 * lengths, 0.5 - 3 * lengths, 0.5]) % 1.0
    off = np.abs((p - expected + 0.5) % 1.0 - 0.5)
    if not (((p >= 0) & (p < 1)).all() and (off <= 1e-3).all()):
        return f"at {p.tolist()}, its flight gives {expected.tolist()}"
    return None


def check_zero_scale_grid(periodic):
    """Grains scaled to nothing have no surface: the packed-bed grid stays finite."""
    b = d.Simulation(4)
    b.set_domain([2, 2, 2], [0, 0, 0], [periodic] * 3)
    b.set_positions(np.float32([[1, 1, 1], [0.1, 0.1, 0.1], [1.95, 1, 1]]))
    b.set_scales_uniform(0.0)
    grid = b.get_sdf_grid((8, 8, 8))
    if not np.isfinite(grid).all():
        return f"{int((~np.isfinite(grid)).sum())} cells not finite"
    return None


def check_grid_wall_memory(walls, periodic):
    """64 grid grains (2000 shell points, none touching a wall) stepped once,
    then `walls` sampled-grid walls added around them and stepped again, in a
    closed box one way or a periodic one two way: the walls hold no contact,
    so they cost no more than a few megabytes."""
    n = 12
    ax = np.linspace(-1.2, 1.2, n)
    x, y, z = np.meshgrid(ax, ax, ax, indexing="ij")
    grid = (np.sqrt(x * x + y * y + z * z) - 1.0).astype(np.float32)
    rng = np.random.default_rng(7)
    shell = rng.normal(size=(2000, 3))
    shell /= np.linalg.norm(shell, axis=1)[:, None]
    b = d.Simulation(64)
    b.set_sdf_shape(grid, [-1.2] * 3, [2.4 / (n - 1)] * 3, shell.astype(np.float32), [2.5] * 3, 1.0)
    b.set_positions(np.float32([[i * 3, j * 3, k * 3] for i in range(4) for j in range(4) for k in range(4)]))
    if periodic:
        b.set_domain([12, 12, 12], [-1.5, -1.5, -1.5], [True, True, True])
        b.set_shell_detection("two_way")
    else:
        b.set_domain([-3, -3, -3], [14, 14, 14])
    b.set_dt(DT)
    b.step(1)
    before = resident_mb()
    if before is None:
        return None
    for _ in range(walls):
        b.add_sdf_wall(np.ones((4, 4, 4), np.float32), [-5, -5, -5], [20, 20, 20])
    b.step(1)
    grown = resident_mb() - before
    if not grown <= 8:
        return f"{grown:.0f} MB more resident for {walls} walls"
    return None

# Node reals of a sphere leaf no evaluation can use, by name: (index, value) pairs written over a valid record.
BAD_NODES = {"all_zero": [(14, 0.0), (15, 0.0)], "zero_rotation": [(14, 0.0)], "zero_scale": [(15, 0.0)],
             "negative_scale": [(15, -1.0)], "nan_param": [(0, math.nan)], "inf_translation": [(9, math.inf)],
             "inf_scale": [(15, math.inf)]}


def check_refused_wall_node(kind):
    """A ball (radius 2.5 mm) falling onto an analytic floor while a second
    analytic wall, a sphere whose node reals are unusable, is offered: the
    second is refused with a RuntimeError naming the node, no wall is added,
    and the ball rests on the floor, its centre one radius above it."""
    b = d.Simulation(4)
    b.set_positions(np.float32([[0, 0, 0.02]]))
    b.set_global_scale(0.0025)
    b.set_gravity((0, 0, -G))
    b.set_dt(DT)
    b.set_solver_iterations(10, 10)
    floor = np.zeros(16, np.float32)
    floor[0:3], floor[10], floor[14], floor[15] = (1.0, 1.0, 0.5), -0.5, 1.0, 1.0  # top face at z = 0
    b.add_analytic_wall(np.int32([3, -1, -1]), floor, 0, False)
    reals = np.zeros(16, np.float32)
    reals[0], reals[14], reals[15] = 0.01, 1.0, 1.0
    for index, value in BAD_NODES[kind]:
        reals[index] = value
    try:
        b.add_analytic_wall(np.int32([[1, -1, -1]]), reals.reshape(1, 16), 0, False, 0.5, 0.5)
    except RuntimeError as e:
        if not str(e).startswith("add_analytic_wall: node 0 "):
            return f"refused with {e}"
    else:
        return "accepted"
    try:
        b.diagnostics.wall_sdf_at(1, np.float32([[0, 0, 0]]))
        return "a second wall was added"
    except RuntimeError:
        pass
    b.step(200)
    z = float(b.get_positions()[0, 2])
    if not abs(z - 0.0025) <= 1e-4:
        return f"ball at z = {z}, the floor holds it at 0.0025"
    return None



def check_refused_setting(call):
    """A ball (radius 0.5, restitution 0.5, 10 + 10 iterations, in a closed
    domain) thrown down at 1 m/s onto a floor plane from 0.02 above it, after
    a refused call: it rebounds at half its impact speed, never sinks below
    its floor, and the domain reads as before."""
    b = resting_ball(0.52)
    b.set_material_params(0.5)
    b.set_domain([-10, -10, -10], [20, 20, 20])
    try:
        eval(call, {"b": b, "np": np, "math": math})
    except ValueError:
        pass
    else:
        return "accepted"
    if b.extent != (30.0, 30.0, 30.0) or b.origin != (-10.0, -10.0, -10.0):
        return f"domain now {b.origin} + {b.extent}"
    b.set_velocities(np.float32([[0, 0, -1]]))
    impact = math.sqrt(1 + 2 * G * 0.02)
    rebound, lowest = 0.0, 1.0
    for _ in range(200):
        b.step(1)
        rebound = max(rebound, float(b.get_velocities()[0, 2]))
        lowest = min(lowest, float(b.get_positions()[0, 2]))
    if not abs(rebound - 0.5 * impact) <= 0.05 * impact or lowest < 0.49:
        return f"rebound {rebound:.3f} (expected {0.5 * impact:.3f}), lowest centre {lowest:.3f}"
    return None

def energy_bounds(b):
    """Translational energy plus a lower bound of the rotational one."""
    m = b.get_masses().astype(np.float64)
    v = b.get_velocities().astype(np.float64)
    w = b.get_angular_velocities().astype(np.float64)
    inv_i = b.get_inv_inertia().astype(np.float64).max(axis=1)
    rot = np.where(inv_i > 0, 0.5 * (w * w).sum(axis=1) / np.where(inv_i > 0, inv_i, 1), 0)
    return float((0.5 * m * (v * v).sum(axis=1)).sum() + rot.sum())


def check_shaped_grains(shape, count, substeps, dt, gravity, detection, speed, seed):
    """Shaped grains poured in a closed box of six planes [0, 6]^3 under `step`,
    from a lattice of spacing 1.15 without overlaps: the energy never grows
    (kinetic, plus potential under gravity; restitution <= 1) and every centre
    stays in the box."""
    rng = np.random.default_rng(seed)
    b = d.Simulation(count)
    b.initialize_shape(*shape)
    if detection:
        b.set_shell_detection(detection)
    cells = rng.permutation(64)[:count]
    pos = np.stack([cells % 4, cells // 4 % 4, cells // 16], axis=1) * 1.15 + 0.6
    b.set_positions(np.float32(pos))
    b.set_velocities(np.float32(rng.uniform(-speed, speed, (count, 3))))
    g = np.array([0.0, 0.0, -G if gravity else 0.0])
    b.set_gravity(list(g))
    b.set_dt(dt)
    b.set_solver_iterations(20, 20)
    for k in range(3):
        lo, hi = [0.0] * 3, [0.0] * 3
        lo[k], hi[k] = 1.0, -1.0
        b.add_plane([0, 0, 0], lo)
        b.add_plane([6, 6, 6], hi)

    def total():
        m = b.get_masses().astype(np.float64)
        return energy_bounds(b) - float((m * (b.get_positions().astype(np.float64) @ g)).sum())

    before = total()  # no spin yet: exact
    b.step(substeps)
    after = total()
    pos = b.get_positions()
    if not np.isfinite(pos).all():
        return "not finite"
    if not ((pos > -0.05) & (pos < 6.05)).all():
        return f"left the box: {pos[((pos <= -0.05) | (pos >= 6.05)).any(axis=1)].tolist()}"
    if after > 1.05 * before + 1e-3:
        return f"energy grew from {before:.4g} to at least {after:.4g}"
    return None

def check_zero_scale_pair(scales, how):
    """Two boxes of half-edge 0.28 side by side (0.56 apart) with one or both
    scaled to nothing: a grain of zero size has no surface, takes no contact,
    and both fall freely under gravity."""
    b = d.Simulation(2)
    b.initialize_shape("box", 0.28)
    b.set_positions(np.float32([[0, 0, 0], [0.56, 0, 0]]))
    b.set_gravity([0, 0, -G])
    b.set_dt(DT)
    b.set_scales(np.float32(scales))
    getattr(b, how)(3)
    p = b.get_positions().astype(np.float64)
    if not np.isfinite(p).all() or not np.isfinite(b.get_velocities()).all():
        return f"not finite: {p.tolist()}"
    if b.num_contacts:
        return f"{b.num_contacts} contacts with a grain of zero size"
    drop = 0.0 if how == "relax" else 4.5 * G * DT * DT  # three substeps of the trapezoidal fall
    if np.abs(p - [[0, 0, -drop], [0.56, 0, -drop]]).max() > 1e-6:
        return f"moved to {p.tolist()}"
    return None


def body_spin(q, w):
    """R(q)^T w for quaternions stored (x, y, z, w), row by row."""
    u, s = -q[:, :3], q[:, 3:]
    t = 2 * np.cross(u, w)
    return w + s * t + np.cross(u, t)


def spin_energy(b):
    """Kinetic energy of rotation of every grain, in float64."""
    q = b.get_quaternions().astype(np.float64)
    wb = body_spin(q, b.get_angular_velocities().astype(np.float64))
    return 0.5 * (wb * wb / b.get_inv_inertia().astype(np.float64)).sum(axis=1)


def check_fast_spin(shape, turn):
    """A lone grain of unequal inertias spinning freely, `turn` radians per
    substep, for 200 substeps under `step`: its rotational energy and its
    world-frame angular momentum stay put."""
    b = d.Simulation(1)
    b.initialize_shape(*shape)
    b.set_positions(np.float32([[0, 0, 0]]))
    b.set_gravity([0, 0, 0])
    b.set_dt(DT)
    b.set_angular_velocities(np.float32([[3, 4, 5]]) * (turn / DT / np.sqrt(50)))

    def momentum():
        q = b.get_quaternions().astype(np.float64)
        lb = body_spin(q, b.get_angular_velocities().astype(np.float64)) / b.get_inv_inertia()
        return body_spin(q * [-1, -1, -1, 1], lb)[0]

    e0, l0 = spin_energy(b)[0], momentum()
    b.step(200)
    e, l = spin_energy(b)[0], momentum()
    if not (np.isfinite(e) and np.isfinite(l).all()):
        return "not finite"
    if not 1 - 1e-4 < e / e0 < 1 + 1e-5 or np.linalg.norm(l - l0) > 1e-4 * np.linalg.norm(l0):
        return f"energy ratio {e / e0:.6g}, momentum moved by {np.linalg.norm(l - l0) / np.linalg.norm(l0):.3g}"
    return None


def check_periodic_fast_rings(turn, seed):
    """Eight rings in a periodic box [0, 2)^3, thrown at up to 3 m/s and
    spinning `turn` radians per substep, for 400 substeps without gravity:
    everything stays finite and the energy does not grow (restitution 0.5)."""
    rng = np.random.default_rng(seed)
    b = d.Simulation(8)
    b.initialize_shape("hollow_cylinder", 0.32, 0.4, 0.12)
    b.set_domain([2, 2, 2], [0, 0, 0], [True, True, True])
    k = np.arange(8)
    b.set_positions(np.float32(np.stack([k % 2, k // 2 % 2, k // 4], axis=1) + 0.5))
    b.set_velocities(np.float32(rng.uniform(-3, 3, (8, 3))))
    w = rng.normal(size=(8, 3))
    b.set_angular_velocities(np.float32(w * (turn / DT) / np.linalg.norm(w, axis=1)[:, None]))
    b.set_material_params(0.5)
    b.set_gravity([0, 0, 0])
    b.set_dt(DT)

    def total():
        m = b.get_masses().astype(np.float64)
        v = b.get_velocities().astype(np.float64)
        return float((0.5 * m * (v * v).sum(axis=1)).sum() + spin_energy(b).sum())

    before = total()
    b.step(400)
    after = total()
    if not (np.isfinite(b.get_positions()).all() and np.isfinite(after)):
        return "not finite"
    if after > 1.05 * before:
        return f"energy grew from {before:.4g} to {after:.4g}"

def check_hop_sleep(speed, threshold, consecutive):
    """A ball asleep on a floor plane, kicked up at `speed` under
    set_sleeping(True, threshold, consecutive): it is never asleep off the
    floor (beyond what a quiet body covers in a substep, and the held gap's
    pull) and it is asleep on it 0.5 s later."""
    b = resting_ball()
    b.set_sleeping(True, threshold, consecutive)
    b.step(200)
    b.set_velocities(np.float32([[0, 0, speed]]))
    reach = 2.0 * threshold * DT * G * DT + G * DT * DT
    for k in range(500):
        b.step(1)
        gap = float(b.get_positions()[0, 2]) - 0.5
        if b.num_asleep and not gap < reach:
            return f"asleep {gap:.3g} above the floor {k + 1} substeps after the kick"
    if consecutive <= 8 and b.num_asleep != 1:
        return "not asleep back on the floor"
    return None


def check_side_wall_ball(threshold, consecutive):
    """A ball released at rest touching a side plane (x = 0), nothing under
    it: it falls freely, asleep never, 3 - g t^2 / 2 after 0.5 s."""
    b = d.Simulation(4)
    b.initialize_shape("sphere", 0.5)
    b.set_positions(np.float32([[0.5, 5, 3.0]]))
    b.set_gravity([0, 0, -G])
    b.set_dt(DT)
    b.set_solver_iterations(10, 10)
    b.add_plane([0, 0, 0], [1, 0, 0])
    b.set_sleeping(True, threshold, consecutive)
    b.step(500)
    z, expected = float(b.get_positions()[0, 2]), 3.0 - G * 0.5 ** 2 / 2
    if b.num_asleep or not abs(z - expected) <= 2e-3:
        return f"z = {z} ({b.num_asleep} asleep), free fall gives {expected:.4f}"
    return None


def check_moved_container(shift, threshold, consecutive):
    """Three balls (radius 0.4) asleep in an inverted analytic box: one by a
    side wall and a column of two in the middle. The box is moved `shift` up
    or down and every ball follows it (falling after it, or lifted)."""
    b = d.Simulation(4)
    b.initialize_shape("sphere", 0.4)
    b.set_positions(np.float32([[-2.6, 0, 0.4], [0, 0, 0.4], [0, 0, 1.2]]))
    b.set_gravity([0, 0, -G])
    b.set_dt(DT)
    b.set_solver_iterations(10, 10)
    reals = np.zeros(16, np.float32)
    reals[0:3], reals[10], reals[14], reals[15] = 3.0, 3.0, 1.0, 1.0  # floor at z = 0
    b.add_analytic_wall(np.int32([3, -1, -1]), reals, 0, True)
    b.set_sleeping(True, threshold, consecutive)
    b.step(300)
    if b.num_asleep != 3:
        return f"{b.num_asleep} of 3 asleep before the move"
    before = b.get_positions()[:, 2].copy()
    b.set_wall_transform(0, [0, 0, shift])
    b.step(400)
    moved = b.get_positions()[:, 2] - before
    if not np.all(np.abs(moved - shift) <= 2e-3):
        return f"moved {moved.tolist()} with a box moved {shift}"
    return None


def check_heavy_rod_landing(ratio, seed):
    """A two-ball rod `ratio` times heavier than seven light ones (inertia
    raised alike) dropped at 4 m/s onto them in a box of planes, 150
    substeps of 2 ms under `step`: everything stays finite, the total energy
    never rises above the start and no rod gets faster than 16 m/s."""
    b = d.Simulation(8)
    b.initialize_shape("sphere", 0.2)
    reals = np.zeros((3, 16), np.float32)
    reals[:2, 0] = 0.2
    reals[0, 8], reals[1, 8] = -0.2, 0.2
    reals[:, 14] = reals[:, 15] = 1
    k = np.arange(32) + 0.5
    polar, azimuth = np.arccos(1 - 2 * k / 32), np.pi * (1 + 5 ** 0.5) * k
    unit = np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], 1)
    centres = np.array([[-0.2, 0, 0], [0.2, 0, 0]])
    points = np.concatenate([unit * 0.2 + c for c in centres])
    points = points[(np.linalg.norm(points[:, None] - centres, axis=2) > 0.2 - 1e-4).all(axis=1)]
    rod = b.add_scene_shape(np.int32([[1, -1, -1], [1, -1, -1], [32, 0, 1]]), reals, 2,
                            np.float32(points), (1 / 0.016, 1 / 0.056, 1 / 0.056), 0.4)
    k = np.arange(8)
    pos = np.stack([0.5 + 0.9 * (k % 2), 0.5 + 0.5 * (k // 2 % 2), 0.3 + 0.5 * (k // 4)], 1)
    pos[0] = [0.95, 0.75, 1.6]
    b.set_positions(np.float32(pos))
    b.set_shape_ids(np.full(8, rod, np.int32))
    v = np.random.default_rng(seed).uniform(-0.5, 0.5, (8, 3))
    v[0] = [0, 0, -4]
    b.set_velocities(np.float32(v))
    inv_mass = np.ones(8)
    inv_mass[0] = 1 / ratio
    b.set_inv_mass(np.float32(inv_mass))
    inv_i = b.get_inv_inertia()
    inv_i[0] /= ratio
    b.set_inv_inertia(inv_i)
    for at, normal in [((0, 0, 0), (0, 0, 1)), ((0, 0, 0), (1, 0, 0)), ((1.9, 0, 0), (-1, 0, 0)),
                       ((0, 0, 0), (0, 1, 0)), ((0, 1.5, 0), (0, -1, 0))]:
        b.add_plane(at, normal)
    b.set_material_params(0.0, 0.0, 0.5)
    b.set_gravity([0, 0, -9.81])
    b.set_dt(2e-3)
    b.set_solver_iterations(10, 10)
    b.set_sleeping(False)

    def total():
        m = 1 / inv_mass
        v = b.get_velocities().astype(np.float64)
        z = b.get_positions()[:, 2].astype(np.float64)
        return float((m * (0.5 * (v * v).sum(axis=1) + 9.81 * z)).sum() + spin_energy(b).sum())

    before = total()
    for i in range(150):
        b.step(1)
        speed, now = np.linalg.norm(b.get_velocities(), axis=1).max(), total()
        if not (np.isfinite(speed) and np.isfinite(now)):
            return f"not finite at substep {i}"
        if now > (1 + 1e-3) * before or speed > 16:
            return f"substep {i}: energy {now / before:.4g} times the start, a rod at {speed:.4g} m/s"
    return None


def check_hertz_heavy_grain(seed, heavy, E, dt):
    """Eight unit-mass grains (spheres, boxes, rings drawn from `seed`) in a
    closed analytic box [0, 3]^3 under `step_hertz` for 1 s, grain 0 (of kind
    `heavy`, 0 sphere, 1 box, 2 ring) a million times heavier with a light
    inertia: every light grain stays finite, in the box and under 100 m/s."""
    rng = np.random.default_rng(seed)
    b = d.Simulation(8)
    b.initialize_shape("sphere", 0.3)
    ids = [0, b.add_shape("box", 0.3), b.add_shape("hollow_cylinder", 0.4, 0.5, 0.15)]
    kinds = rng.integers(0, 3, 8)
    kinds[0] = heavy
    cells = rng.permutation(27)[:8]
    b.set_positions(np.float32(0.5 + np.stack([cells % 3, cells // 3 % 3, cells // 9], 1)))
    b.set_shape_ids(np.int32([ids[k] for k in kinds]))
    b.set_velocities(np.float32(rng.uniform(-1, 1, (8, 3))))
    inv_mass = np.ones(8, np.float32)
    inv_mass[0] = 1e-6
    b.set_inv_mass(inv_mass)
    reals = np.zeros(16, np.float32)
    reals[0:3] = reals[8:11] = 1.5
    reals[14] = reals[15] = 1.0
    b.add_analytic_wall(np.int32([3, -1, -1]), reals, 0, True, 0.5, 0.5)
    b.set_hertz_material(0, E, 0.3)
    b.set_material_params(0.5, 0.0, 0.5)
    b.set_gravity([0, 0, -G])
    b.set_dt(dt)
    for i in range(int(round(1.0 / dt / 100))):
        b.step_hertz(100)
        p, v = b.get_positions()[1:], b.get_velocities()[1:]
        if not (np.isfinite(p).all() and np.isfinite(v).all()):
            return f"not finite after {100 * (i + 1)} steps"
        speed = float(np.linalg.norm(v, axis=1).max())
        if speed > 100 or p.min() < -0.1 or p.max() > 3.1:
            return f"after {100 * (i + 1)} steps: a light grain at {speed:.4g} m/s, {p.min():.4g} to {p.max():.4g}"
    return None
'''


def build_sequence(seed, calls):
    """Source text of one sequence of `calls` calls."""
    rng = random.Random(seed)
    n = rng.choice([0, 1, 2, 5, 16])
    g = Gen(rng, n)
    capacity = rng.choice([0, 1, n, n, n + 4, 64]) if n else rng.choice([0, 1, 8])
    lines = [f"# seed {seed}", HEADER, f"s = d.Simulation({capacity})"]
    lines.append("s.set_domain([4, 4, 4], [-2, -2, -2], [False, False, False]); s.set_dt(1e-4)")
    if n and capacity >= n:
        positions = ", ".join(lit(round(rng.uniform(-1.5, 1.5), 2)) for _ in range(3 * n))
        lines.append(f"s.set_positions(np.array([{positions}], np.float32).reshape({n}, 3))")
    for step in range(calls):
        r = rng.random()
        if r < 0.08:
            name = rng.choice(PROPERTIES)
            lines.append(f"call('sim', {name!r}, (), {step})")
            continue
        if r < 0.16:
            name, args = rng.choice(diag_calls(g))
            target = "diag"
        elif r < 0.165:
            name, args = rng.choice(check_calls(g))
            lines.append(f"check({name!r}, ({args},), {step})")
            continue
        elif r < 0.18:
            name = "export_lammps"
            args = f"{g.path()}, {g.index()}, {g.rows(3)}, {g.rows(3)}, {g.rows(4)}, {g.entries()}, " \
                   f"{g.choice(['None', g.vec()])}, {g.choice(['None', g.vec()])}, {g.boolean()}"
            target = "module"
        else:
            name, args = rng.choice(sim_calls(g))
            target = "module" if name == "finalize" else "sim"
        # Calls with a non-finite or overflowing literal may legitimately
        # produce NaN later: the NaN check is off from there on.
        hostile = any(word in args for word in ("math.nan", "math.inf", "e+", "e-"))
        wrapped = f"hostile({args})" if hostile else f"({args}{',' if args else ''})"
        lines.append(f"call({target!r}, {name!r}, {wrapped}, {step})")
    lines.append("print('done')")
    return "\n".join(lines) + "\n"


def run_sequence(seed, calls, timeout, threads):
    source = build_sequence(seed, calls)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="false", OMP_WAIT_POLICY="passive")
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, f"seq_{seed}.py")
        with open(script, "w") as f:
            f.write(source)
        try:
            result = subprocess.run([sys.executable, script], env=env, capture_output=True, text=True,
                                    timeout=timeout, cwd=tmp)
        except subprocess.TimeoutExpired:
            return seed, f"hang (no exit within {timeout} s)", source
    if result.returncode == 0 and result.stdout.strip().endswith("done"):
        return seed, None, source
    if result.returncode < 0:
        return seed, f"killed by signal {-result.returncode}", source
    tail = (result.stderr.strip().splitlines() or ["(no output)"])[-1]
    return seed, f"exit status {result.returncode}: {tail}", source


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sequences", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1, help="first seed; sequence k uses seed + k")
    parser.add_argument("--calls", type=int, default=20, help="calls per sequence")
    parser.add_argument("--jobs", type=int, default=2, help="interpreters run at once")
    parser.add_argument("--threads", type=int, default=1, help="OpenMP threads of each interpreter")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per sequence")
    parser.add_argument("--out", default=None, help="folder for the scripts of failing sequences")
    args = parser.parse_args(argv)

    start = time.time()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_sequence, args.seed + k, args.calls, args.timeout, args.threads)
                   for k in range(args.sequences)]
        for future in concurrent.futures.as_completed(futures):
            seed, failure, source = future.result()
            if failure:
                failures.append((seed, failure, source))
                print(f"seed {seed}: {failure}", flush=True)
    if failures and args.out:
        os.makedirs(args.out, exist_ok=True)
        for seed, failure, source in failures:
            with open(os.path.join(args.out, f"seq_{seed}.py"), "w") as f:
                f.write(f"# {failure}\n" + source)
    passed = args.sequences - len(failures)
    print(f"{args.sequences} sequences of {args.calls} calls in {time.time() - start:.1f} s: "
          f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
