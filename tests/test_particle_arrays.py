"""Per-particle arrays at the Python boundary: setters, copy getters, zero-copy views."""

import numpy as np
import pytest

import gralon.dem as dem

CAPACITY = 10
N = 4
ROWS_HINT = " (set_positions sizes the particle set; call it first)"

# Unit-mass inverse inertia of the default shape, a sphere of radius 1:
# I = 2/5 m r^2 with m = r = 1.
SPHERE_INV_INERTIA = np.float32(1.0 / (2.0 / 5.0))


def f32(values):
    return np.asarray(values, dtype=np.float32)


POSITIONS = f32(np.arange(3 * N).reshape(N, 3) * 0.5 + 0.1)
VELOCITIES = f32([[1, 2, 3], [-1, 0, 1], [0.25, 0.5, 0.75], [9, 8, 7]])
ANGULAR = f32([[0.1, 0, 0], [0, 0.2, 0], [0, 0, 0.3], [1, 1, 1]])
QUATERNIONS = f32([[0, 0, 0, 2], [1, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], [0, 0.6, 0, 0.8]])  # first is not normalised
INV_INERTIA = f32([[1, 2, 3], [4, 5, 6], [7, 8, 9], [0.5, 0.5, 0.5]])
INV_MASS = f32([1, 0.5, 0, 2])
SCALES = f32([1, 1.5, 2, 0.5])
FORCES = f32([[0, -1, 0], [3, 2, 1], [0, 0, 0], [-4, 5, -6]])
TORQUES = f32([[1, 1, 1], [0, 0, 0], [2, 0, 0], [0, 0, -3]])


def populated():
    """A simulation whose every readable per-particle field holds a non-reset value."""
    sim = dem.Simulation(CAPACITY)
    sim.set_positions(POSITIONS)
    sim.set_velocities(VELOCITIES)
    sim.set_angular_velocities(ANGULAR)
    sim.set_quaternions(QUATERNIONS)
    sim.set_inv_inertia(INV_INERTIA)
    sim.set_inv_mass(INV_MASS)
    sim.set_scales(SCALES)
    sim.set_external_forces(FORCES)
    sim.set_external_torques(TORQUES)
    return sim


@pytest.fixture
def sim():
    return populated()


def snapshot(sim):
    return {
        "num_particles": sim.num_particles,
        "positions": sim.get_positions(),
        "velocities": sim.get_velocities(),
        "angular": sim.get_angular_velocities(),
        "quaternions": sim.get_quaternions(),
        "inv_inertia": sim.get_inv_inertia(),
        "scales": sim.get_scales(),
        "masses": sim.get_masses(),
        "inv_mass": sim.get_inv_mass_view().copy(),
        "forces": sim.get_external_forces_view().copy(),
    }


def assert_same_state(before, after):
    assert before.keys() == after.keys()
    for key in before:
        np.testing.assert_array_equal(after[key], before[key], err_msg=key)


def assert_raises_exactly(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert str(info.value) == message


def rows_message(method, rows, n=N):
    return f"{method}: {rows} rows but num_particles = {n}{ROWS_HINT}"


def entries_message(method, entries, n=N):
    return f"{method}: {entries} entries but num_particles = {n}{ROWS_HINT}"


# ---------------------------------------------------------------- setters and getters

ROUND_TRIPS = [
    ("set_velocities", VELOCITIES[::-1], lambda s: s.get_velocities()),
    ("set_angular_velocities", ANGULAR[::-1], lambda s: s.get_angular_velocities()),
    ("set_inv_inertia", INV_INERTIA[::-1], lambda s: s.get_inv_inertia()),
    # Quaternions are stored as given: no normalisation.
    ("set_quaternions", f32([[0, 0, 3, 0], [1, 1, 1, 1], [0, 0, 0, -1], [0.1, 0.2, 0.3, 0.4]]),
     lambda s: s.get_quaternions()),
    ("set_external_forces", FORCES[::-1], lambda s: s.get_external_forces_view().copy()),
    ("set_external_forces", np.zeros((N, 3), np.float32), lambda s: s.get_external_forces_view().copy()),
    # 0 stays 0 (a fixed body), a negative inverse mass is stored as given.
    ("set_inv_mass", f32([0, 3, -1, 0.25]), lambda s: s.get_inv_mass_view().copy()),
    ("set_scales", f32([0.3, 2, 1, 7]), lambda s: s.get_scales()),
]


@pytest.mark.parametrize(("method", "values", "read"), ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_setters_store_values_exactly(sim, method, values, read):
    values = np.ascontiguousarray(values)
    assert getattr(sim, method)(values) is None
    result = read(sim)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, values)


REFUSALS = [
    # (N, k) setters: rank and column count, then row count.
    ("velocities (N, 4)", lambda s: s.set_velocities(np.zeros((N, 4), np.float32)),
     ValueError, "set_velocities: expected an (N, 3) array"),
    ("velocities 1-D", lambda s: s.set_velocities(np.zeros(3 * N, np.float32)),
     ValueError, "set_velocities: expected an (N, 3) array"),
    ("velocities N+1 rows", lambda s: s.set_velocities(np.zeros((N + 1, 3), np.float32)),
     ValueError, rows_message("set_velocities", N + 1)),
    ("angular N-1 rows", lambda s: s.set_angular_velocities(np.zeros((N - 1, 3), np.float32)),
     ValueError, rows_message("set_angular_velocities", N - 1)),
    ("inv_inertia 3-D", lambda s: s.set_inv_inertia(np.zeros((N, 3, 1), np.float32)),
     ValueError, "set_inv_inertia: expected an (N, 3) array"),
    ("quaternions (N, 3)", lambda s: s.set_quaternions(np.zeros((N, 3), np.float32)),
     ValueError, "set_quaternions: expected an (N, 4) array"),
    ("quaternions N+1 rows", lambda s: s.set_quaternions(np.zeros((N + 1, 4), np.float32)),
     ValueError, rows_message("set_quaternions", N + 1)),
    ("forces (N, 2)", lambda s: s.set_external_forces(np.zeros((N, 2), np.float32)),
     ValueError, "set_external_forces: expected an (N, 3) array"),
    ("forces 0 rows", lambda s: s.set_external_forces(np.zeros((0, 3), np.float32)),
     ValueError, rows_message("set_external_forces", 0)),
    ("torques (N, 4)", lambda s: s.set_external_torques(np.zeros((N, 4), np.float32)),
     ValueError, "set_external_torques: expected an (N, 3) array"),
    ("torques N+1 rows", lambda s: s.set_external_torques(np.zeros((N + 1, 3), np.float32)),
     ValueError, rows_message("set_external_torques", N + 1)),
    # (N,) setters.
    ("inv_mass (N, 1)", lambda s: s.set_inv_mass(np.zeros((N, 1), np.float32)),
     ValueError, "set_inv_mass: expected an (N,) array"),
    ("inv_mass rank 0", lambda s: s.set_inv_mass(np.array(1.0, np.float32)),
     ValueError, "set_inv_mass: expected an (N,) array"),
    ("inv_mass N+1", lambda s: s.set_inv_mass(np.ones(N + 1, np.float32)),
     ValueError, entries_message("set_inv_mass", N + 1)),
    ("scales (2, 2)", lambda s: s.set_scales(np.ones((2, 2), np.float32)),
     ValueError, "set_scales: expected an (N,) array"),
    ("scales N-1", lambda s: s.set_scales(np.ones(N - 1, np.float32)),
     ValueError, entries_message("set_scales", N - 1)),
    # set_positions: shape, capacity, finiteness.
    *[
        (f"positions {shape}", (lambda shape: lambda s: s.set_positions(np.zeros(shape, np.float32)))(shape),
         ValueError, "set_positions: expected an (N, 3) or (N, 4) array")
        for shape in [(N, 2), (N, 5), (3,), (), (1, 3, 1)]
    ],
    ("positions capacity+1 (3 columns)", lambda s: s.set_positions(np.zeros((CAPACITY + 1, 3), np.float32)),
     ValueError, f"set_positions: {CAPACITY + 1} particles exceed Simulation(capacity={CAPACITY})"),
    ("positions capacity+1 (4 columns)", lambda s: s.set_positions(np.zeros((CAPACITY + 1, 4), np.float32)),
     ValueError, f"set_positions: {CAPACITY + 1} particles exceed Simulation(capacity={CAPACITY})"),
    *[
        (f"positions with {bad}", (lambda bad: lambda s: s.set_positions(f32([[0, 0, 0], [1, bad, 1]])))(bad),
         ValueError, "set_positions: positions must be finite")
        for bad in (np.nan, np.inf, -np.inf)
    ],
    ("positions (N, 4) with nan in a position column",
     lambda s: s.set_positions(f32([[0, 0, 0, 1], [np.nan, 0, 0, 1]])),
     ValueError, "set_positions: positions must be finite"),
    # set_shape_ids: count, then range (default registry: one shape).
    ("shape ids N-1", lambda s: s.set_shape_ids(np.zeros(N - 1, np.int32)),
     RuntimeError, "set_shape_ids: expected one id per particle"),
    ("shape ids N+1", lambda s: s.set_shape_ids(np.zeros(N + 1, np.int32)),
     RuntimeError, "set_shape_ids: expected one id per particle"),
    ("shape ids rank 0", lambda s: s.set_shape_ids(np.array(0, np.int32)),
     RuntimeError, "set_shape_ids: expected one id per particle"),
    ("shape id == num_shapes", lambda s: s.set_shape_ids(np.array([0, 0, 1, 0], np.int32)),
     RuntimeError, "set_shape_ids: shape id out of range"),
    ("shape id -1", lambda s: s.set_shape_ids(np.array([0, -1, 0, 0], np.int32)),
     RuntimeError, "set_shape_ids: shape id out of range"),
]


@pytest.mark.parametrize(("call", "exc_type", "message"), [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refused_calls_raise_exact_message_and_write_nothing(sim, call, exc_type, message):
    before = snapshot(sim)
    assert_raises_exactly(exc_type, message, lambda: call(sim))
    assert_same_state(before, snapshot(sim))


# ---------------------------------------------------------------- set_positions

def test_set_positions_resets_particles_but_keeps_external_loads(sim):
    new = f32([[5, 6, 7], [-1, -2, -3], [0, 0, 0]])
    assert sim.set_positions(new) is None

    assert sim.num_particles == 3
    np.testing.assert_array_equal(sim.get_positions(), new)
    np.testing.assert_array_equal(sim.get_quaternions(), np.tile(f32([0, 0, 0, 1]), (3, 1)))
    np.testing.assert_array_equal(sim.get_scales(), np.ones(3, np.float32))
    np.testing.assert_array_equal(sim.get_velocities(), np.zeros((3, 3), np.float32))
    np.testing.assert_array_equal(sim.get_angular_velocities(), np.zeros((3, 3), np.float32))
    np.testing.assert_array_equal(sim.get_inv_inertia(), np.full((3, 3), SPHERE_INV_INERTIA))
    np.testing.assert_array_equal(sim.get_masses(), np.ones(3, np.float32))
    np.testing.assert_array_equal(sim.get_inv_mass_view(), np.ones(3, np.float32))
    # External forces are not part of the reset: the first rows still hold them,
    # and growing back to N shows the untouched last row as well.
    np.testing.assert_array_equal(sim.get_external_forces_view(), FORCES[:3])
    sim.set_positions(POSITIONS)
    np.testing.assert_array_equal(sim.get_external_forces_view(), FORCES)
    # Shape ids were reset to 0, so the only shape is the valid id for everyone.
    sim.set_shape_ids(np.zeros(N, np.int32))


def test_fourth_column_is_inverse_mass_with_zero_meaning_one(sim):
    column = f32([0.0, -0.0, 0.5, -2.0, np.nan, 4.0])
    xyz = f32(np.arange(18).reshape(6, 3))
    sim.set_positions(np.column_stack([xyz, column]))

    np.testing.assert_array_equal(sim.get_positions(), xyz)
    np.testing.assert_array_equal(sim.get_inv_mass_view(), f32([1, 1, 0.5, -2, np.nan, 4]))
    # Masses are 1 / inverse mass where that is positive, 0 otherwise (NaN included).
    np.testing.assert_array_equal(sim.get_masses(), f32([1, 1, 2, 0, 0, 0.25]))


def test_masses_are_zero_for_fixed_negative_and_nan_inverse_mass(sim):
    inv_mass = f32([0, -1, np.nan, 3])
    # set_inv_mass refuses NaN; the zero-copy array writes it unchecked.
    sim.get_inv_mass_view()[:] = inv_mass
    masses = sim.get_masses()
    assert masses.dtype == np.float32 and masses.shape == (N,)
    np.testing.assert_array_equal(masses, f32([0, 0, 0, np.float32(1) / np.float32(3)]))


@pytest.mark.parametrize("columns", [3, 4])
@pytest.mark.parametrize(("capacity", "rows"), [(CAPACITY, CAPACITY), (CAPACITY, CAPACITY + 1), (1, 1), (0, 0), (0, 1)])
def test_capacity_bounds_the_particle_count(capacity, rows, columns):
    s = dem.Simulation(capacity)
    positions = np.ones((rows, columns), np.float32)
    if rows <= capacity:
        s.set_positions(positions)
        assert s.num_particles == rows
        assert s.get_positions().shape == (rows, 3)
    else:
        assert_raises_exactly(
            ValueError,
            f"set_positions: {rows} particles exceed Simulation(capacity={capacity})",
            lambda: s.set_positions(positions),
        )
        assert s.num_particles == 0


# ---------------------------------------------------------------- empty particle set

@pytest.mark.parametrize("how", ["fresh", "shrunk to zero"])
def test_empty_particle_set(how):
    s = dem.Simulation(CAPACITY)
    if how == "shrunk to zero":
        s.set_positions(POSITIONS)
        s.set_positions(np.zeros((0, 3), np.float32))
    assert s.num_particles == 0

    shapes = {
        "get_positions": (0, 3), "get_velocities": (0, 3), "get_angular_velocities": (0, 3),
        "get_inv_inertia": (0, 3), "get_quaternions": (0, 4), "get_scales": (0,), "get_masses": (0,),
        "get_positions_view": (0, 3), "get_velocities_view": (0, 3), "get_external_forces_view": (0, 3),
        "get_inv_mass_view": (0,),
    }
    for getter, shape in shapes.items():
        result = getattr(s, getter)()
        assert isinstance(result, np.ndarray) and result.dtype == np.float32, getter
        assert result.shape == shape, getter

    for method, shape in [
        ("set_velocities", (0, 3)), ("set_angular_velocities", (0, 3)), ("set_inv_inertia", (0, 3)),
        ("set_quaternions", (0, 4)), ("set_external_forces", (0, 3)), ("set_external_torques", (0, 3)),
        ("set_inv_mass", (0,)), ("set_scales", (0,)),
    ]:
        assert getattr(s, method)(np.zeros(shape, np.float32)) is None, method
    s.set_shape_ids(np.zeros(0, np.int32))
    s.set_scales_uniform(2.0)
    s.clear_external_forces()
    s.clear_external_torques()

    assert_raises_exactly(ValueError, rows_message("set_velocities", 1, 0),
                          lambda: s.set_velocities(np.zeros((1, 3), np.float32)))
    assert_raises_exactly(ValueError, entries_message("set_scales", 1, 0),
                          lambda: s.set_scales(np.ones(1, np.float32)))


# ---------------------------------------------------------------- copies and zero-copy views

COPY_GETTERS = ["get_positions", "get_velocities", "get_angular_velocities", "get_inv_inertia",
                "get_quaternions", "get_scales", "get_masses"]


@pytest.mark.parametrize("getter", COPY_GETTERS)
def test_copies_are_independent_of_the_state(sim, getter):
    first = getattr(sim, getter)()
    second = getattr(sim, getter)()
    assert not np.shares_memory(first, second)
    kept = first.copy()

    first[...] = 123.0
    np.testing.assert_array_equal(getattr(sim, getter)(), kept)

    sim.set_positions(POSITIONS[::-1].copy())  # resets every copied field except positions, which change
    np.testing.assert_array_equal(second, kept)


# (view getter, write into the state, read the state, state value for a view value)
VIEWS = [
    ("get_positions_view", lambda s, v: s.set_positions(v), lambda s: s.get_positions(), lambda v: v),
    ("get_velocities_view", lambda s, v: s.set_velocities(v), lambda s: s.get_velocities(), lambda v: v),
    ("get_external_forces_view", lambda s, v: s.set_external_forces(v),
     lambda s: s.get_external_forces_view().copy(), lambda v: v),
    ("get_inv_mass_view", lambda s, v: s.set_inv_mass(v), lambda s: s.get_masses(), lambda v: np.float32(1) / v),
]


@pytest.mark.parametrize(("getter", "write_state", "read_state", "as_state"), VIEWS, ids=[v[0] for v in VIEWS])
def test_zero_copy_views_write_through_both_ways(sim, getter, write_state, read_state, as_state):
    view = getattr(sim, getter)()
    assert view.dtype == np.float32 and view.flags.c_contiguous and view.flags.writeable
    assert view.shape[0] == N
    assert np.shares_memory(view, getattr(sim, getter)())

    from_state = f32(np.arange(1, view.size + 1).reshape(view.shape) * 0.25)
    write_state(sim, from_state)
    np.testing.assert_array_equal(view, from_state)

    from_view = f32(np.arange(view.size, 0, -1).reshape(view.shape) * 0.5)
    view[...] = from_view
    np.testing.assert_array_equal(read_state(sim), as_state(from_view))


def test_view_keeps_its_rows_after_set_positions_with_fewer_rows(sim):
    positions = sim.get_positions_view()
    inv_mass = sim.get_inv_mass_view()
    new = f32([[9, 9, 9], [8, 8, 8]])
    sim.set_positions(new)

    assert positions.shape == (N, 3) and inv_mass.shape == (N,)
    np.testing.assert_array_equal(positions[:2], new)
    np.testing.assert_array_equal(positions[2:], POSITIONS[2:])  # rows past N keep their contents
    np.testing.assert_array_equal(inv_mass, f32([1, 1, INV_MASS[2], INV_MASS[3]]))
    # The array still shares the state's storage.
    positions[0] = (1, 2, 3)
    np.testing.assert_array_equal(sim.get_positions()[0], f32([1, 2, 3]))


# ---------------------------------------------------------------- shape ids, scales, external loads

@pytest.mark.parametrize("ids", [
    np.zeros(N, np.int32),
    np.zeros((2, 2), np.int32),                      # any shape with N elements
    np.zeros(N, np.int64),                           # converted to int32
    np.asfortranarray(np.zeros((2, 2), np.int32)),
], ids=["1-D", "2x2", "int64", "fortran"])
def test_shape_ids_refresh_inverse_inertia_with_the_unit_mass_value(sim, ids):
    # Neither the inverse mass nor the scale enters the refreshed value.
    sim.set_inv_mass(f32([2, 0, 4, 0.5]))
    sim.set_scales(f32([3, 0.5, 1, 2]))
    assert sim.set_shape_ids(ids) is None
    np.testing.assert_array_equal(sim.get_inv_inertia(), np.full((N, 3), SPHERE_INV_INERTIA))


@pytest.mark.parametrize(("scale", "expected"), [(2, 2.0), (0.3, np.float32(0.3)), (0.0, 0.0)])
def test_set_scales_uniform(sim, scale, expected):
    assert sim.set_scales_uniform(scale) is None
    np.testing.assert_array_equal(sim.get_scales(), np.full(N, expected, np.float32))


def test_external_load_setters_and_clearers(sim):
    forces = sim.get_external_forces_view()
    # Torques have their own storage: setting or clearing them leaves the forces.
    sim.set_external_torques(f32(np.full((N, 3), 7)))
    sim.clear_external_torques()
    np.testing.assert_array_equal(forces, FORCES)

    # Clearing zeroes every row, including rows past the current particle count.
    sim.set_positions(POSITIONS[:2].copy())
    assert sim.clear_external_forces() is None
    sim.set_positions(POSITIONS)
    np.testing.assert_array_equal(sim.get_external_forces_view(), np.zeros((N, 3), np.float32))

    sim.set_external_forces(FORCES)
    np.testing.assert_array_equal(forces, FORCES)


# ---------------------------------------------------------------- dtype and layout conversion

BASE = np.arange(3 * N).reshape(N, 3) * 0.1   # float64 values, not all float32-exact

CONVERSIONS = {
    "float64": lambda: BASE.copy(),
    "float64 fortran": lambda: np.asfortranarray(BASE),
    "float32 fortran": lambda: np.asfortranarray(BASE.astype(np.float32)),
    "int64": lambda: np.arange(3 * N, dtype=np.int64).reshape(N, 3),
    "int32": lambda: np.arange(3 * N, dtype=np.int32).reshape(N, 3),
    "strided": lambda: np.repeat(BASE, 2, axis=1)[:, ::2],
}


@pytest.mark.parametrize("make", CONVERSIONS.values(), ids=CONVERSIONS.keys())
@pytest.mark.parametrize(("method", "read"), [
    ("set_velocities", lambda s: s.get_velocities()),
    ("set_positions", lambda s: s.get_positions()),
])
def test_arrays_of_other_dtype_or_order_are_converted(sim, make, method, read):
    array = make()
    getattr(sim, method)(array)
    np.testing.assert_array_equal(read(sim), array.astype(np.float32))


def test_fortran_ordered_four_column_positions_keep_their_columns(sim):
    table = np.asfortranarray(np.column_stack([BASE, [0.5, 0.0, 2.0, 0.25]]))
    sim.set_positions(table)
    np.testing.assert_array_equal(sim.get_positions(), BASE.astype(np.float32))
    np.testing.assert_array_equal(sim.get_inv_mass_view(), f32([0.5, 1, 2, 0.25]))


def test_one_dimensional_setters_convert_too(sim):
    sim.set_scales(np.array([1, 2, 3, 4], np.int64))
    np.testing.assert_array_equal(sim.get_scales(), f32([1, 2, 3, 4]))
    sim.set_inv_mass((np.arange(8, dtype=np.float64) * 0.1)[::2])
    np.testing.assert_array_equal(sim.get_inv_mass_view(), f32(np.arange(8)[::2] * 0.1))


# ---------------------------------------------------------------- after finalize

def test_arrays_after_finalize(python_subprocess):
    result = python_subprocess(
        """
        import numpy as np
        import gralon.dem as dem

        sim = dem.Simulation(8)
        sim.set_positions(np.arange(12, dtype=np.float32).reshape(4, 3))
        sim.set_inv_mass(np.array([1, 0.5, 0, 2], np.float32))
        view = sim.get_positions_view()
        inv_mass = sim.get_inv_mass_view()
        copy = sim.get_positions()
        dem.finalize()

        # Copies own their memory; zero-copy arrays still read their last values.
        assert copy.tolist() == np.arange(12).reshape(4, 3).tolist()
        assert view.tolist() == copy.tolist()
        assert inv_mass.tolist() == [1, 0.5, 0, 2]
        assert sim.capacity == 0 and sim.num_particles == 0

        z3 = np.zeros((0, 3), np.float32)
        calls = {
            "set_positions": lambda: sim.set_positions(z3),
            "set_velocities": lambda: sim.set_velocities(z3),
            "set_angular_velocities": lambda: sim.set_angular_velocities(z3),
            "set_inv_inertia": lambda: sim.set_inv_inertia(z3),
            "set_quaternions": lambda: sim.set_quaternions(np.zeros((0, 4), np.float32)),
            "set_external_forces": lambda: sim.set_external_forces(z3),
            "set_external_torques": lambda: sim.set_external_torques(z3),
            "clear_external_forces": lambda: sim.clear_external_forces(),
            "clear_external_torques": lambda: sim.clear_external_torques(),
            "set_inv_mass": lambda: sim.set_inv_mass(np.zeros(0, np.float32)),
            "set_scales": lambda: sim.set_scales(np.zeros(0, np.float32)),
            "set_scales_uniform": lambda: sim.set_scales_uniform(1.0),
            "set_shape_ids": lambda: sim.set_shape_ids(np.zeros(0, np.int32)),
            "get_masses": sim.get_masses,
            "get_positions": sim.get_positions,
            "get_velocities": sim.get_velocities,
            "get_angular_velocities": sim.get_angular_velocities,
            "get_inv_inertia": sim.get_inv_inertia,
            "get_quaternions": sim.get_quaternions,
            "get_scales": sim.get_scales,
            "get_positions_view": sim.get_positions_view,
            "get_velocities_view": sim.get_velocities_view,
            "get_external_forces_view": sim.get_external_forces_view,
            "get_inv_mass_view": sim.get_inv_mass_view,
        }
        for name, call in calls.items():
            try:
                call()
            except RuntimeError as error:
                assert str(error).startswith(name + ": "), (name, str(error))
            else:
                raise AssertionError(name + " ran after finalize")
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------- views and capacity growth

GROWTH = {
    "compute_overlaps": lambda s: s.compute_overlaps(),
    "step": lambda s: s.step(1),
    "relax": lambda s: s.relax(1),
}
MASS_CHANGE = f32([2, 4, 0.5, 1])
# (view, a change made through the engine, a copy of the engine's values)
FOLLOWING = [
    ("get_positions_view", lambda s: s.step(3), lambda s: s.get_positions()),
    ("get_velocities_view", lambda s: (s.set_gravity((0, -9.81, 0)), s.step(3)), lambda s: s.get_velocities()),
    ("get_external_forces_view", lambda s: s.set_external_forces(FORCES * 2),
     lambda s: s.get_external_forces_view().copy()),
    ("get_inv_mass_view", lambda s: s.set_inv_mass(MASS_CHANGE), lambda s: np.float32(1) / s.get_masses()),
]


@pytest.mark.parametrize("grow", GROWTH.values(), ids=GROWTH.keys())
@pytest.mark.parametrize(("getter", "change", "read"), FOLLOWING, ids=[f[0] for f in FOLLOWING])
def test_views_taken_after_growth_follow_the_engine(getter, change, read, grow):
    # A closed box: the capacity grows all the same on the first call.
    sim = dem.Simulation(CAPACITY)
    sim.set_domain((-10, -10, -10), (20, 20, 20))
    sim.set_positions(POSITIONS)
    sim.set_velocities(VELOCITIES)
    sim.set_inv_mass(f32([1, 0.5, 0.25, 2]))
    sim.set_dt(1e-3)
    grow(sim)
    assert sim.capacity > CAPACITY
    view = getattr(sim, getter)()
    before = view.copy()
    change(sim)
    now = read(sim)
    assert not np.array_equal(now, before)
    np.testing.assert_array_equal(view, now)
    # And writes through it reach the engine.
    view[...] = before
    np.testing.assert_array_equal(read(sim), before)
