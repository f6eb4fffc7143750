"""Scalar settings, mode words and materials of a Simulation."""

import math

import numpy as np
import pytest

import gralon.dem as dem

PROPERTIES = ["capacity", "num_particles", "num_shapes", "dt", "gravity", "global_scale", "growth_factor",
              "growth_rate", "sleeping", "verlet_skin", "incremental_coloring", "shell_detection",
              "restitution_model", "origin", "extent", "periodic"]


def f32(x):
    """The Python float of the float32 nearest to x."""
    return float(np.float32(x))


def settings(sim):
    return {name: getattr(sim, name) for name in PROPERTIES}


def assert_raises_exactly(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert str(info.value) == message


@pytest.fixture
def sim():
    s = dem.Simulation(16)
    s.set_positions(np.zeros((3, 3), np.float32))
    return s


# ---------------------------------------------------------------- defaults and stored values

def test_defaults_of_a_new_simulation():
    expected = {
        "capacity": 16, "num_particles": 0, "num_shapes": 1,
        "dt": f32(0.001), "gravity": (0.0, 0.0, 0.0), "global_scale": 1.0,
        "growth_factor": -1.0, "growth_rate": 0.0,
        "sleeping": True, "verlet_skin": 0.0, "incremental_coloring": True,
        "shell_detection": "one_way", "restitution_model": "newton",
        "origin": (0.0, 0.0, 0.0), "extent": (0.0, 0.0, 0.0), "periodic": (False, False, False),
    }
    actual = settings(dem.Simulation(16))
    assert actual == expected
    # Equality alone would let 1 pass for True and 0 for 0.0.
    for name, value in expected.items():
        assert type(actual[name]) is type(value), name
        if isinstance(value, tuple):
            assert [type(v) for v in actual[name]] == [type(v) for v in value], name


STORED = [
    ("dt", lambda s: s.set_dt(2.5e-4), f32(2.5e-4)),
    ("dt given an int", lambda s: s.set_dt(1), 1.0),
    ("global_scale", lambda s: s.set_global_scale(0.3), f32(0.3)),
    ("global_scale negative", lambda s: s.set_global_scale(-2), -2.0),
    ("global_scale zero", lambda s: s.set_global_scale(0.0), 0.0),
    ("verlet_skin", lambda s: s.set_verlet_skin(0.2), f32(0.2)),
    ("verlet_skin above one", lambda s: s.set_verlet_skin(2.5), 2.5),
    ("gravity", lambda s: s.set_gravity((0.0, -9.81, 0.0)), (0.0, f32(-9.81), 0.0)),
    ("gravity from ints in a list", lambda s: s.set_gravity([1, -2, 3]), (1.0, -2.0, 3.0)),
    ("gravity from an array", lambda s: s.set_gravity(np.array([0.1, 0.2, 0.3])), (f32(0.1), f32(0.2), f32(0.3))),
    ("incremental_coloring", lambda s: s.set_incremental_coloring(False), False),
    ("sleeping", lambda s: s.set_sleeping(False), False),
    ("periodic", lambda s: s.set_periodic(True, False, True), (True, False, True)),
    ("periodic by keyword", lambda s: s.set_periodic(z=True, y=True, x=False), (False, True, True)),
]


@pytest.mark.parametrize(("prop", "call", "expected"), [(r[0].split()[0], r[1], r[2]) for r in STORED],
                         ids=[r[0] for r in STORED])
def test_setters_store_float32_values(sim, prop, call, expected):
    before = settings(sim)
    assert call(sim) is None
    after = settings(sim)
    assert after[prop] == expected
    assert type(after[prop]) is type(expected)
    # Nothing else moved.
    del before[prop], after[prop]
    assert after == before


# ---------------------------------------------------------------- time step

@pytest.mark.parametrize("dt", [0.0, -1e-3, math.nan, -math.inf, 0], ids=["0.0", "-1e-3", "nan", "-inf", "int 0"])
def test_set_dt_refuses_non_positive_and_keeps_dt(sim, dt):
    sim.set_dt(0.002)
    assert_raises_exactly(ValueError, "set_dt: dt must be > 0 (relax() is the dynamics-free substep)",
                          lambda: sim.set_dt(dt))
    assert sim.dt == f32(0.002)


# ---------------------------------------------------------------- island sleeping

@pytest.mark.parametrize(("args", "kwargs", "expected"), [
    # Arguments failing their tests are skipped silently: no error, enabled still stored.
    ((True, 0.0, -5, math.nan), {"immovable_frac": -1.0}, True),
    ((False,), {}, False),
    ((), {"enabled": True, "threshold_scale": 3, "consecutive": 10, "wake_scale": 5,
          "wake_on_lost_contact": True, "immovable_frac": 0}, True),
])
def test_set_sleeping_stores_enabled_whatever_the_thresholds(sim, args, kwargs, expected):
    sim.set_sleeping(not expected)
    assert sim.set_sleeping(*args, **kwargs) is None
    assert sim.sleeping is expected


# ---------------------------------------------------------------- domain

DOMAIN_CASES = [
    # (min, max) form: periodicity kept.
    ("two positional sequences", lambda s: s.set_domain((0, 0, 0), (2, 3, 4)),
     (0.0, 0.0, 0.0), (2.0, 3.0, 4.0), None),
    ("min/max keywords, arbitrary origin", lambda s: s.set_domain(min=[-1, 0.5, 2], max=[1, 3, 3]),
     (-1.0, 0.5, 2.0), (2.0, 2.5, 1.0), None),
    # (extent, origin, periodic) form.
    ("one positional sequence", lambda s: s.set_domain((2, 3, 4)),
     (0.0, 0.0, 0.0), (2.0, 3.0, 4.0), (True, True, False)),
    ("extent and origin keywords", lambda s: s.set_domain(extent=[2, 3, 4], origin=[1, -1, 0.5]),
     (1.0, -1.0, 0.5), (2.0, 3.0, 4.0), (True, True, False)),
    ("three positional", lambda s: s.set_domain((2, 3, 4), (1, 1, 1), [True, False, False]),
     (1.0, 1.0, 1.0), (2.0, 3.0, 4.0), (True, False, False)),
    ("extent keyword, periodic bools", lambda s: s.set_domain(extent=(1, 1, 1), periodic=[True, False, False]),
     (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (True, False, False)),
    ("two positional plus periodic keyword", lambda s: s.set_domain((5, 6, 7), (1, 2, 3), periodic=(False, True, True)),
     (1.0, 2.0, 3.0), (5.0, 6.0, 7.0), (False, True, True)),
    # The extent is stored as given: with origin 1e8 a float32 difference of the
    # corners would read 16 on x.
    ("extent not recomputed from the corners", lambda s: s.set_domain(extent=(20, 3, 4), origin=(1e8, 0, 0)),
     (1e8, 0.0, 0.0), (20.0, 3.0, 4.0), (True, True, False)),
]


@pytest.mark.parametrize(("call", "origin", "extent", "periodic"), [c[1:] for c in DOMAIN_CASES],
                         ids=[c[0] for c in DOMAIN_CASES])
def test_set_domain_forms(sim, call, origin, extent, periodic):
    sim.set_periodic(False, False, True)
    assert call(sim) is None
    assert sim.origin == tuple(f32(v) for v in origin)
    assert sim.extent == extent
    assert sim.periodic == (periodic or (False, False, True))


# ---------------------------------------------------------------- mode words

MODES = [
    ("set_restitution_model", "restitution_model", ("newton", "poisson"),
     "set_restitution_model: expected 'newton' or 'poisson'"),
    ("set_shell_detection", "shell_detection", ("one_way", "two_way"),
     "set_shell_detection: expected 'one_way' or 'two_way'"),
]


@pytest.mark.parametrize(("setter", "prop", "words", "message"), MODES, ids=[m[0] for m in MODES])
def test_mode_words_round_trip(sim, setter, prop, words, message):
    for word in (words[1], words[0], words[1]):
        assert getattr(sim, setter)(word) is None
        assert getattr(sim, prop) == word


@pytest.mark.parametrize("bad", ["Newton", "POISSON", "newton ", "", "two-way", "Two_way", "one way"])
@pytest.mark.parametrize(("setter", "prop", "words", "message"), MODES, ids=[m[0] for m in MODES])
def test_mode_words_are_exact(sim, setter, prop, words, message, bad):
    getattr(sim, setter)(words[1])
    before = settings(sim)
    assert_raises_exactly(ValueError, message, lambda: getattr(sim, setter)(bad))
    assert settings(sim) == before
    assert getattr(sim, prop) == words[1]


# ---------------------------------------------------------------- materials

@pytest.mark.parametrize("ids", [
    [1, 2],                 # shorter than the particle set
    [1, 2, 3, 4],           # surplus id ignored
    [0, 0, 0, 99],          # a surplus id is not written, so not checked
    [],
    (7, 0, 7),
    range(3),
    np.array([5, 6, 7]),
], ids=["shorter", "longer", "surplus out of range", "empty", "tuple", "range", "ndarray"])
def test_set_material_ids_accepts_sequences_of_any_length(sim, ids):
    assert sim.set_material_ids(ids) is None


def test_set_material_ids_without_particles_writes_nothing():
    dem.Simulation(4).set_material_ids([99, -1])


@pytest.mark.parametrize("ids", [[8], [0, -1], [0, 0, 256], [0, 0, -256]])
def test_set_material_ids_refuses_ids_outside_0_to_7(sim, ids):
    # 256 and -256 would pass as 0 if only their low byte were looked at.
    assert_raises_exactly(ValueError, "material id out of range", lambda: sim.set_material_ids(ids))


@pytest.mark.parametrize(("a", "b"), [(2, 5), (3, 3), (0, 7), (7, 0), (8, 0), (0, 8), (-1, 3), (3, -1)])
def test_pair_material_ids_are_0_to_7(sim, a, b):
    call = lambda: sim.set_pair_material(a, b, 0.3, 1)  # noqa: E731
    if 0 <= a <= 7 and 0 <= b <= 7:
        assert call() is None
    else:
        assert_raises_exactly(ValueError, "material id out of range", call)


@pytest.mark.parametrize("mat", [0, 7, -1, 8])
def test_hertz_material_id_is_0_to_7(sim, mat):
    call = lambda: sim.set_hertz_material(mat, 2e11, 0)  # noqa: E731
    if 0 <= mat <= 7:
        assert call() is None
    else:
        assert_raises_exactly(ValueError, "material id out of range", call)


@pytest.mark.parametrize(("wid", "mat"), [(0, 0), (0, -1), (-1, 0), (0, 99)])
def test_wall_material_id_without_walls(sim, wid, mat):
    assert_raises_exactly(ValueError, "wall index out of range", lambda: sim.set_wall_material_id(wid, mat))


@pytest.mark.parametrize("call", [
    lambda s: s.set_material_params(0.5),
    lambda s: s.set_material_params(1, 0, 1),
    lambda s: s.set_material_params(restitution_normal=0.4, friction=0.3),
    lambda s: s.set_thermostat(1, 0.5),
    lambda s: s.set_thermostat(temperature=2.0, tau=0, kB=1.38e-23),
    lambda s: s.set_solver_iterations(20, 5),
    lambda s: s.set_solver_iterations(0, 0),
], ids=["restitution only", "ints", "keywords", "thermostat", "thermostat keywords", "iterations",
        "no iterations"])
def test_unvalidated_setters_accept_their_values(sim, call):
    before = settings(sim)
    assert call(sim) is None
    assert settings(sim) == before


# ---------------------------------------------------------------- argument types

TYPE_MISMATCHES = {
    "bool given 1": lambda s: s.set_incremental_coloring(1),
    "bool given numpy bool": lambda s: s.set_incremental_coloring(np.False_),
    "periodic given ints": lambda s: s.set_periodic(1, 0, 0),
    "sleeping given 0": lambda s: s.set_sleeping(0),
    "wake_on_lost_contact given 1": lambda s: s.set_sleeping(True, wake_on_lost_contact=1),
    "int given 1.0": lambda s: s.set_solver_iterations(1.0, 0),
    "consecutive given 64.0": lambda s: s.set_sleeping(True, consecutive=64.0),
    "int beyond 32 bits": lambda s: s.set_solver_iterations(10, 2**31),
    "material id given 1.0": lambda s: s.set_hertz_material(1.0, 1e9, 0.25),
    "pair id given 0.0": lambda s: s.set_pair_material(0.0, 1, 0.5, 0.5),
    "material ids given floats": lambda s: s.set_material_ids([1.0, 2.0]),
    "material ids given an int": lambda s: s.set_material_ids(1),
    "material id beyond 32 bits": lambda s: s.set_material_ids([2**31]),
    "float given a str": lambda s: s.set_dt("0.1"),
    "float given None": lambda s: s.set_global_scale(None),
    "gravity of 2": lambda s: s.set_gravity([0, -9.81]),
    "gravity of 4": lambda s: s.set_gravity((0, 0, 0, 0)),
    "gravity given a str": lambda s: s.set_gravity("xyz"),
    "gravity given a float": lambda s: s.set_gravity(9.81),
    "domain with periodic ints": lambda s: s.set_domain(extent=[1, 1, 1], periodic=[1, 0, 0]),
    "domain with numpy bools": lambda s: s.set_domain(extent=[1, 1, 1], periodic=np.array([True, False, False])),
    "domain with 2 periodic flags": lambda s: s.set_domain(extent=[1, 1, 1], periodic=[True, False]),
    "domain corners of 2": lambda s: s.set_domain((0, 0), (1, 1)),
    "domain positional periodic ints": lambda s: s.set_domain((1, 1, 1), (0, 0, 0), (1, 0, 0)),
    "domain without arguments": lambda s: s.set_domain(),
    "mode given bytes": lambda s: s.set_restitution_model(b"newton"),
    "mode given an int": lambda s: s.set_shell_detection(1),
}


@pytest.mark.parametrize("call", TYPE_MISMATCHES.values(), ids=TYPE_MISMATCHES.keys())
def test_type_mismatches_are_type_errors_and_change_nothing(sim, call):
    sim.set_domain((2, 3, 4), (1, 1, 1), [False, True, False])
    before = settings(sim)
    with pytest.raises(TypeError):
        call(sim)
    assert settings(sim) == before


def test_constructor_capacity_refuses_a_float():
    with pytest.raises(TypeError):
        dem.Simulation(10.0)


# ---------------------------------------------------------------- after finalize

def test_settings_after_finalize(python_subprocess):
    result = python_subprocess(
        """
        import math
        import gralon.dem as dem

        sim = dem.Simulation(8)
        sim.set_dt(0.01)
        sim.set_gravity((0, -9.81, 0))
        sim.set_domain((2, 3, 4))
        sim.set_global_scale(3)
        sim.set_sleeping(False)
        sim.set_verlet_skin(0.2)
        sim.set_incremental_coloring(False)
        sim.set_shell_detection("two_way")
        sim.set_restitution_model("poisson")
        dem.finalize()

        # Properties still read: the released state has its construction defaults.
        assert sim.capacity == 0 and sim.num_particles == 0
        assert math.isclose(sim.dt, 0.001, rel_tol=1e-7)
        assert sim.gravity == (0, 0, 0) and sim.global_scale == 1
        assert sim.origin == (0, 0, 0) and sim.extent == (0, 0, 0) and sim.periodic == (False, False, False)
        assert sim.sleeping is True and sim.verlet_skin == 0 and sim.incremental_coloring is True
        assert sim.shell_detection == "one_way" and sim.restitution_model == "newton"
        assert sim.growth_factor == -1 and sim.growth_rate == 0

        calls = {
            "set_dt": lambda: sim.set_dt(0.1),
            "set_gravity": lambda: sim.set_gravity((0, 0, 0)),
            "set_domain": lambda: sim.set_domain((0, 0, 0), (1, 1, 1)),
            "set_periodic": lambda: sim.set_periodic(True, True, True),
            "set_global_scale": lambda: sim.set_global_scale(1.0),
            "set_thermostat": lambda: sim.set_thermostat(1.0, 1.0),
            "set_solver_iterations": lambda: sim.set_solver_iterations(1, 1),
            "set_material_params": lambda: sim.set_material_params(0.5),
            "set_material_ids": lambda: sim.set_material_ids([]),
            "set_pair_material": lambda: sim.set_pair_material(0, 0, 0.5, 0.5),
            "set_hertz_material": lambda: sim.set_hertz_material(0, 1e9, 0.25),
            "set_wall_material_id": lambda: sim.set_wall_material_id(0, 0),
            "set_restitution_model": lambda: sim.set_restitution_model("newton"),
            "set_sleeping": lambda: sim.set_sleeping(True),
            "set_verlet_skin": lambda: sim.set_verlet_skin(0.1),
            "set_incremental_coloring": lambda: sim.set_incremental_coloring(True),
            "set_shell_detection": lambda: sim.set_shell_detection("one_way"),
        }
        calls["set_domain (extent form)"] = lambda: sim.set_domain((1, 1, 1))
        for name, call in calls.items():
            try:
                call()
            except RuntimeError as error:
                assert str(error).startswith(name.split()[0] + ": "), (name, str(error))
            else:
                raise AssertionError(name + " ran after finalize")
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------- solver words and diagnostics

def test_stabilization_and_solver_words():
    sim = dem.Simulation(4)
    d = sim.diagnostics
    assert sim.stabilization == "onesided" and d.velocity_solver == "gauss_seidel" and d.fused_sweeps == "auto"
    with pytest.raises(ValueError) as err:
        sim.set_stabilization("escalate")
    assert str(err.value) == ("set_stabilization: expected 'off', 'onesided' or 'multilevel', got 'escalate' "
                              "('escalate' / 'ordered' are measurement modes: diagnostics.set_stabilization)")
    assert sim.stabilization == "onesided"
    for word in ("off", "multilevel", "escalate", "ordered", "onesided"):
        d.set_stabilization(word)
        assert sim.stabilization == word
    with pytest.raises(ValueError, match=r"^set_stabilization: expected 'off', 'onesided', 'multilevel', "
                                         r"'escalate' or 'ordered'$"):
        d.set_stabilization("Ordered")
    with pytest.raises(ValueError) as err:
        d.set_velocity_solver("pgs")
    assert str(err.value) == "set_velocity_solver: expected 'gauss_seidel' or 'jacobi', got 'pgs'"
    d.set_velocity_solver("jacobi")
    assert d.velocity_solver == "jacobi"
    with pytest.raises(ValueError, match=r"^set_fused_sweeps: expected 'auto', 'on' or 'off'$"):
        d.set_fused_sweeps("yes")
    d.set_fused_sweeps("off")
    assert d.fused_sweeps == "off"
    assert d.cuda_graphs is True
    for not_a_bool in (1, 0, None, np.True_):
        with pytest.raises(TypeError):
            d.set_cuda_graphs(not_a_bool)
        assert d.cuda_graphs is True
    d.set_cuda_graphs(False)
    assert d.cuda_graphs is False


# (owner, setter, property, accepted words, message for a refused word)
SOLVER_WORDS = [
    ("sim", "set_stabilization", "stabilization", ("off", "onesided", "multilevel"),
     lambda w: f"set_stabilization: expected 'off', 'onesided' or 'multilevel', got '{w}' ('escalate' / 'ordered' "
               "are measurement modes: diagnostics.set_stabilization)"),
    ("diagnostics", "set_stabilization", None, ("off", "onesided", "multilevel", "escalate", "ordered"),
     lambda w: "set_stabilization: expected 'off', 'onesided', 'multilevel', 'escalate' or 'ordered'"),
    ("diagnostics", "set_velocity_solver", "velocity_solver", ("gauss_seidel", "jacobi"),
     lambda w: f"set_velocity_solver: expected 'gauss_seidel' or 'jacobi', got '{w}'"),
    ("diagnostics", "set_fused_sweeps", "fused_sweeps", ("auto", "on", "off"),
     lambda w: "set_fused_sweeps: expected 'auto', 'on' or 'off'"),
]


@pytest.mark.parametrize(("owner", "setter", "prop", "words", "message"), SOLVER_WORDS,
                         ids=[f"{w[0]}.{w[1]}" for w in SOLVER_WORDS])
def test_solver_words_are_exact_and_refusals_keep_the_word(owner, setter, prop, words, message):
    sim = dem.Simulation(2)
    target = sim if owner == "sim" else sim.diagnostics
    read = (lambda: getattr(target, prop)) if prop else (lambda: sim.stabilization)
    for word in words[::-1]:
        assert getattr(target, setter)(word) is None
        assert read() == word
    for bad in ("Jacobi", "OFF", "on ", "", "multi-level", "gauss-seidel"):
        if bad in words:
            continue
        assert_raises_exactly(ValueError, message(bad), lambda: getattr(target, setter)(bad))
        assert read() == words[0]
    # A word with a NUL inside is refused too (its message ends at the NUL).
    with pytest.raises(ValueError):
        getattr(target, setter)(words[1] + "\0")
    assert read() == words[0]
    with pytest.raises(TypeError):
        getattr(target, setter)(b"off")


def test_diagnostics_of_a_new_simulation():
    d = dem.Simulation(4).diagnostics
    stats = d.split_stats()
    assert list(stats) == ["vel_hub_copies", "pos_hub_copies", "light_hubs", "split_bodies_vel", "split_bodies_pos",
                           "unfired_split_contacts", "drift_migrations", "ml_hub_aggregated", "vel_iters_used",
                           "pos_iters_used", "orphan_clamps"]
    assert set(stats.values()) == {0} and {type(v) for v in stats.values()} == {int}
    info = d.profiling_info()
    assert list(info.items()) == [("num_particles", 0), ("num_contacts", 0), ("num_manifolds", 0),
                                  ("max_overlap", 0.0)]
    assert [type(v) for v in info.values()] == [int, int, int, float]
    for stats in (d.rest_bank_stats(), d.rest_orphan_stats()):
        assert stats == (0.0, 0.0, 0) and [type(v) for v in stats] == [float, float, int]
    assert d.coloring_leftovers() == (0, 0) and d.coloring_conflicts() == (0, 0)
    assert d.multilevel_coloring_conflicts() == 0


@pytest.mark.parametrize("name, returns", [("origin", "tuple[float, float, float]"),
                                           ("extent", "tuple[float, float, float]"),
                                           ("periodic", "tuple[bool, bool, bool]"),
                                           ("gravity", "tuple[float, float, float]")])
def test_triple_properties_are_typed(name, returns):
    assert getattr(dem.Simulation, name).fget.__doc__.splitlines()[0] == f"(self) -> {returns}"


@pytest.mark.parametrize("skin", [-0.1, float("nan"), float("inf")])
def test_step_hertz_refuses_a_skin_that_drops_contacts(skin):
    sim = dem.Simulation(2)
    sim.set_positions(np.zeros((1, 3), np.float32))
    sim.set_dt(1e-3)
    with pytest.raises(ValueError, match=r"^step_hertz: skin_frac must be finite and >= 0$"):
        sim.step_hertz(1, skin)
    assert (sim.get_positions() == 0).all() and (sim.get_velocities() == 0).all()


# ---------------------------------------------------------------- values no engine can use

# One sphere of radius 2 in the flat node encoding (3 ints and 16 reals per node).
SPHERE_LEAF = (np.array([1, -1, -1], np.int32), np.float32([2.0] + [0] * 7 + [0, 0, 0, 0, 0, 0, 1, 1]))
UNIT_GRID = np.ones((2, 2, 2), np.float32, order="F")
PROBES = np.float32([[0, 0, 0], [1.5, 0, 0], [0, 3, 0]])


def wall_count(s):
    count = 0
    while True:
        try:
            s.diagnostics.wall_sdf_at(count, PROBES[:1])
        except RuntimeError:
            return count
        count += 1


def growth(s):
    return s.growth_rate, s.growth_factor, s.get_scales().tolist()


def wall_field(s):
    return s.diagnostics.wall_sdf_at(0, PROBES).tolist()


NAN, INF = math.nan, math.inf
# (call with a value no engine can use, the message, what must read the same afterwards). Each of these values
# made the next step's positions NaN, stopped every particle, or switched a thermostat off without a word.
UNUSABLE = [
    (lambda s: s.set_thermostat(NAN, 0.1), "set_thermostat: temperature must be finite and >= 0", None),
    (lambda s: s.set_thermostat(-5.0, 0.1), "set_thermostat: temperature must be finite and >= 0", None),
    (lambda s: s.set_thermostat(INF, 0.1), "set_thermostat: temperature must be finite and >= 0", None),
    (lambda s: s.set_thermostat(1.0, NAN), "set_thermostat: tau must be finite and >= 0", None),
    (lambda s: s.set_thermostat(1.0, -0.1), "set_thermostat: tau must be finite and >= 0", None),
    (lambda s: s.set_thermostat(1.0, 0.1, 0.0), "set_thermostat: kB must be finite and > 0", None),
    (lambda s: s.set_thermostat(1.0, 0.1, -INF), "set_thermostat: kB must be finite and > 0", None),
    (lambda s: s.set_material_params(NAN), "set_material_params: restitution_normal must be finite", None),
    (lambda s: s.set_material_params(INF, 0.0, 0.5), "set_material_params: restitution_normal must be finite", None),
    (lambda s: s.set_material_params(0.5, NAN), "set_material_params: restitution_tangent must be finite", None),
    (lambda s: s.set_material_params(0.5, 0.0, -INF), "set_material_params: friction must be finite", None),
    (lambda s: s.set_verlet_skin(NAN), "set_verlet_skin: skin_frac must be finite and >= 0", None),
    (lambda s: s.set_verlet_skin(-1.0), "set_verlet_skin: skin_frac must be finite and >= 0", None),
    (lambda s: s.set_verlet_skin(INF), "set_verlet_skin: skin_frac must be finite and >= 0", None),
    (lambda s: s.set_pair_material(0, 1, NAN, 0.5), "set_pair_material: restitution must be finite", None),
    (lambda s: s.set_pair_material(0, 1, 0.5, INF), "set_pair_material: friction must be finite", None),
    (lambda s: s.set_growth_params(NAN, 0.5), "set_growth_params: rate must be finite", growth),
    (lambda s: s.set_growth_params(INF), "set_growth_params: rate must be finite", growth),
    (lambda s: s.set_growth_params(0.1, INF), "set_growth_params: new_factor must be finite", growth),
    (lambda s: s.set_wall_velocity(0, (NAN, 0, 0)), "setWallVelocity: lin_vel must be finite", None),
    (lambda s: s.set_wall_velocity(0, ang_vel=(0, INF, 0)), "setWallVelocity: ang_vel must be finite", None),
    (lambda s: s.set_wall_velocity(0, (1, 0, 0), (0, 0, 1), (0, 0, NAN)), "setWallVelocity: center must be finite",
     None),
    (lambda s: s.set_wall_transform(0, (0, NAN, 0)), "setWallTransform: translation must be finite", wall_field),
    (lambda s: s.set_wall_transform(0, quat=(0, 0, INF, 1)), "setWallTransform: quat must be finite", wall_field),
    (lambda s: s.set_wall_transform(0, quat=(0, 0, 0, 0)), "setWallTransform: quat must be non-zero", wall_field),
    (lambda s: s.add_sdf_wall(UNIT_GRID, (0, NAN, 0), (1, 1, 1)), "addSdfWall: origin must be finite", wall_count),
    (lambda s: s.add_sdf_wall(UNIT_GRID, (0, 0, 0), (1, 1, 1), INF), "addSdfWall: restitution must be finite",
     wall_count),
    (lambda s: s.add_sdf_wall(UNIT_GRID, (0, 0, 0), (1, 1, 1), 0.5, NAN), "addSdfWall: friction must be finite",
     wall_count),
    (lambda s: s.add_analytic_wall(*SPHERE_LEAF, 0, True, NAN), "add_analytic_wall: restitution must be finite",
     wall_count),
    (lambda s: s.add_plane((0, 0, INF), (0, 0, 1)), "add_plane: point must be finite", None),
    (lambda s: s.add_plane((0, 0, 0), (NAN, 0, 1)), "add_plane: normal must be finite", None),
    (lambda s: s.add_plane((0, 0, 0), (0, 0, 0)), "add_plane: normal must be non-zero", None),
    (lambda s: s.add_plane((0, 0, 0), (0, -0.0, 0)), "add_plane: normal must be non-zero", None),
    (lambda s: s.add_analytic_wall(*SPHERE_LEAF, 0, True, 0.5, -INF), "add_analytic_wall: friction must be finite",
     wall_count),
    # Counts below 0 run no sweep, as 0 does: a ball then fell through its floor.
    (lambda s: s.set_solver_iterations(-5, -5), "set_solver_iterations: pos must be >= 0", None),
    (lambda s: s.set_solver_iterations(10, -1), "set_solver_iterations: vel must be >= 0", None),
    # A restitution above 1 returns more speed than the contact took: a ball at 1e30 flew off to 8.8e29.
    (lambda s: s.set_material_params(1e30), "set_material_params: restitution_normal must be in [0, 1]", None),
    (lambda s: s.set_material_params(-0.5), "set_material_params: restitution_normal must be in [0, 1]", None),
    (lambda s: s.set_material_params(0.5, 1.5), "set_material_params: restitution_tangent must be in [-1, 1]", None),
    (lambda s: s.set_material_params(0.5, -1.01), "set_material_params: restitution_tangent must be in [-1, 1]",
     None),
    (lambda s: s.set_pair_material(0, 1, 1.01, 0.5), "set_pair_material: restitution must be in [0, 1]", None),
    (lambda s: s.add_sdf_wall(UNIT_GRID, (0, 0, 0), (1, 1, 1), 1e30), "addSdfWall: restitution must be in [0, 1]",
     wall_count),
    (lambda s: s.add_analytic_wall(*SPHERE_LEAF, 0, True, -0.1), "add_analytic_wall: restitution must be in [0, 1]",
     wall_count),
    # A box without extent wraps a periodic axis onto one face; a negative one is inside out.
    (lambda s: s.set_domain((0.25, -1, 1e6)), "set_domain: extent must be finite and > 0 on every axis", None),
    (lambda s: s.set_domain((-INF, -1, 0.1)), "set_domain: extent must be finite and > 0 on every axis", None),
    (lambda s: s.set_domain((1, 1, 0), periodic=[False] * 3), "set_domain: extent must be finite and > 0 on every axis",
     None),
    (lambda s: s.set_domain((1, 1, NAN)), "set_domain: extent must be finite and > 0 on every axis", None),
    (lambda s: s.set_domain((1, 1, 1), (0, INF, 0)), "set_domain: min and max must be finite", None),
    (lambda s: s.set_domain(extent=(1, 1, 1), origin=(0, NAN, 0)), "set_domain: origin must be finite", None),
    (lambda s: s.set_domain(extent=(1, 1, 1), origin=(1e8, 0, 0)),
     "set_domain: origin + extent must be finite and above origin on every axis", None),
    (lambda s: s.set_domain([1, 1, 1], [0, 0, 0]), "set_domain: max - min must be finite and > 0 on every axis",
     None),
    (lambda s: s.set_domain([0, 0, 0], [1, 1, 0]), "set_domain: max - min must be finite and > 0 on every axis",
     None),
    (lambda s: s.set_domain([-3e38, 0, 0], [3e38, 1, 1]), "set_domain: max - min must be finite and > 0 on every axis",
     None),
    (lambda s: s.set_domain([0, 0, NAN], [1, 1, 1]), "set_domain: min and max must be finite", None),
]


@pytest.mark.parametrize(("call", "message", "read"), UNUSABLE, ids=[u[1] + f" #{i}" for i, u in
                                                                      enumerate(UNUSABLE)])
def test_values_no_engine_can_use_are_refused(sim, call, message, read):
    sim.add_analytic_wall(*SPHERE_LEAF, 0, True)
    sim.set_growth_params(0.5, 0.25)
    before = (settings(sim), read(sim) if read else None)
    assert_raises_exactly(ValueError, message, lambda: call(sim))
    assert (settings(sim), read(sim) if read else None) == before


def test_boundary_values_stay_accepted(sim):
    # Zero temperature and coupling time (thermostat off), a tiny kB, the ends of the restitution ranges,
    # negative friction (no engine divides by it), thresholds that set_sleeping skips silently keeping only
    # its two flags, and no iterations (no sweep).
    sim.set_thermostat(0.0, 0.0, 1e-30)
    sim.set_material_params(1.0, 1.0, -0.1)
    sim.set_material_params(0.0, -1.0, -0.1)
    sim.set_pair_material(2, 3, 0.0, 0.0)
    sim.set_pair_material(2, 3, 1.0, 0.0)
    sim.set_growth_params(-1.0, 0.0)
    sim.set_sleeping(True, -1.0, 0, math.nan, True, -0.5)
    assert sim.sleeping is True
    sim.set_solver_iterations(0, 0)
    sim.set_dt(1e-3)
    sim.step(2)
    assert np.isfinite(sim.get_positions()).all()
    assert sim.diagnostics.split_stats()["pos_iters_used"] == 0
