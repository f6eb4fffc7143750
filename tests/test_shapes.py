"""The particle shape registry at the Python boundary.

Shapes are seen from Python through `num_shapes`, the indices the add methods
return, the refusals, and the unit-mass inverse inertia that set_positions
(shape 0) and set_shape_ids (any shape) copy into the particles."""

import math

import numpy as np
import pytest

import gralon.dem as dem

SPHERE, UNION = 1, 32
KIND_HINT = ": expected 'sphere', 'hollow_cylinder' or 'box', got '"


def assert_raises_exactly(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert str(info.value) == message


def sphere_inv(r):
    return [2.5 / r**2] * 3  # I = 2/5 m r^2 with m = 1


def box_inv(a):
    return [6.0 / (2 * a) ** 2] * 3  # I = m (2a)^2 / 6 for a cube of side 2a


def hollow_cylinder_inv(radius, height, thickness):
    inner = max(radius - thickness, 0.0)
    s = radius**2 + inner**2
    across = (3 * s + height**2) / 12  # (m/12)(3(R^2 + r^2) + H^2)
    axial = s / 2  # (m/2)(R^2 + r^2), about y
    return [1 / across, 1 / axial, 1 / across]


def inertia_of_shape_zero(sim):
    """What set_positions gives every particle: the inverse inertia of shape 0."""
    sim.set_positions(np.zeros((1, 3), np.float32))
    return sim.get_inv_inertia()[0]


def inertia_of_shapes(sim, ids):
    sim.set_positions(np.zeros((len(ids), 3), np.float32))
    sim.set_shape_ids(np.asarray(ids, np.int32))
    return sim.get_inv_inertia()


def close(actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=1e-6)


def sphere_field(n=9, half=1.5, radius=1.0):
    """|p| - radius sampled on an n^3 grid over [-half, half]^3, indexed [x, y, z]."""
    axis = np.linspace(-half, half, n)
    x, y, z = np.meshgrid(axis, axis, axis, indexing="ij")
    grid = np.asfortranarray((np.sqrt(x * x + y * y + z * z) - radius).astype(np.float32))
    return grid, (-half, -half, -half), (2 * half / (n - 1),) * 3


def one_sphere_tree(radius=0.5):
    ints = np.array([SPHERE, -1, -1], np.int32)
    reals = np.zeros(16, np.float32)
    reals[0] = radius
    reals[14] = 1.0  # quat w
    reals[15] = 1.0  # scale
    return ints, reals


def union_tree():
    """Nodes: union(0: sphere, 2: sphere) with the root in the middle."""
    ints = np.array([SPHERE, -1, -1, UNION, 0, 2, SPHERE, -1, -1], np.int32)
    reals = np.zeros((3, 16), np.float32)
    reals[:, 14] = reals[:, 15] = 1.0
    reals[0, 0], reals[0, 8] = 0.5, -0.3
    reals[2, 0], reals[2, 8] = 0.5, 0.3
    return ints, reals.ravel(), 1


SHELL = np.array([[0.5, 0, 0], [-0.5, 0, 0], [0, 0.5, 0], [0, -0.5, 0], [0, 0, 0.5], [0, 0, -0.5]], np.float32)


# ---------------------------------------------------------------- analytic shapes

ANALYTIC = [
    ("sphere r=2", ("sphere", 2.0), sphere_inv(2.0)),
    ("sphere r=0", ("sphere", 0.0), [1.0, 1.0, 1.0]),
    ("box a=0.5", ("box", 0.5), [6.0, 6.0, 6.0]),
    ("box a=1", ("box", 1.0), box_inv(1.0)),
    ("hollow cylinder 1/2/0.2", ("hollow_cylinder", 1.0, 2.0, 0.2), [1 / 0.7433333, 1 / 0.82, 1 / 0.7433333]),
    ("hollow cylinder thicker than its radius", ("hollow_cylinder", 1.0, 2.0, 1.5), hollow_cylinder_inv(1, 2, 1.5)),
    # Height 0 gives one ring of shell points at the mid-plane.
    ("hollow cylinder of height 0", ("hollow_cylinder", 1.0, 0.0, 0.2), hollow_cylinder_inv(1, 0, 0.2)),
    ("hollow cylinder, only a radius", ("hollow_cylinder", 1.0), hollow_cylinder_inv(1, 0, 0)),
]


@pytest.mark.parametrize(("args", "expected"), [c[1:] for c in ANALYTIC], ids=[c[0] for c in ANALYTIC])
def test_analytic_shapes_carry_their_unit_mass_inverse_inertia(args, expected):
    sim = dem.Simulation(8)
    assert sim.initialize_shape(*args) is None
    assert sim.num_shapes == 1
    inv = inertia_of_shape_zero(sim)
    assert np.all(np.isfinite(inv))
    close(inv, expected)
    # The same shape appended to a mixture, assigned by set_shape_ids.
    mixed = dem.Simulation(8)
    assert mixed.add_shape(*args) == 1
    rows = inertia_of_shapes(mixed, [1, 0, 1])
    close(rows, [expected, sphere_inv(1.0), expected])


def test_new_simulation_holds_the_unit_sphere():
    sim = dem.Simulation(4)
    assert sim.num_shapes == 1
    close(inertia_of_shape_zero(sim), sphere_inv(1.0))


@pytest.mark.parametrize("word", ["cube", "Sphere", "", "box "])
def test_unknown_kind_word_is_refused_and_changes_nothing(word):
    sim = dem.Simulation(4)
    sim.initialize_shape("box", 0.5)
    sim.add_shape("sphere", 2.0)
    assert_raises_exactly(ValueError, "initialize_shape" + KIND_HINT + word + "'",
                          lambda: sim.initialize_shape(word, 1.0))
    assert_raises_exactly(ValueError, "add_shape" + KIND_HINT + word + "'", lambda: sim.add_shape(word, 1.0, 2.0, 0.1))
    assert sim.num_shapes == 2
    close(inertia_of_shapes(sim, [0, 1]), [box_inv(0.5), sphere_inv(2.0)])


def test_num_shapes_and_returned_indices():
    grid, origin, spacing = sphere_field()
    ints, reals = one_sphere_tree()
    sim = dem.Simulation(8)
    assert sim.add_shape("box", 1.0) == 1
    assert sim.add_shape("hollow_cylinder", 1.0, 2.0, 0.2) == 2
    assert sim.add_sdf_shape(grid, origin, spacing, SHELL, (1, 2, 3), 1.0) == 3
    assert sim.add_scene_shape(ints, reals, 0, SHELL, (4, 5, 6), 0.5) == 4
    assert sim.add_shape("sphere", 0.5) == 5
    assert sim.num_shapes == 6
    # initialize_shape and set_sdf_shape reset the registry to one shape.
    assert sim.initialize_shape("sphere", 1.0) is None
    assert sim.num_shapes == 1
    assert sim.add_scene_shape(ints, reals, 0, SHELL, (4, 5, 6), 0.5) == 1
    assert sim.add_sdf_shape(grid, origin, spacing, SHELL, (1, 2, 3), 1.0) == 2
    assert sim.set_sdf_shape(grid, origin, spacing, SHELL, (1, 2, 3), 1.0) is None
    assert sim.num_shapes == 1
    assert sim.add_shape("box", 0.5) == 1
    assert sim.num_shapes == 2
    assert type(sim.num_shapes) is int


def test_set_shape_ids_copies_each_shape_inverse_inertia():
    grid, origin, spacing = sphere_field()
    ints, reals = one_sphere_tree()
    sim = dem.Simulation(8)
    box = sim.add_shape("box", 0.5)
    cylinder = sim.add_shape("hollow_cylinder", 1.0, 2.0, 0.2)
    sdf = sim.add_sdf_shape(grid, origin, spacing, SHELL, (1.0, 2.0, 3.0), 1.0)
    scene = sim.add_scene_shape(ints, reals, 0, SHELL, (7.0, 8.0, 9.0), 0.5)
    ids = [cylinder, box, 0, sdf, scene, box]
    expected = [[1 / 0.7433333, 1 / 0.82, 1 / 0.7433333], [6.0] * 3, sphere_inv(1.0), [1, 2, 3], [7, 8, 9], [6.0] * 3]
    rows = inertia_of_shapes(sim, ids)
    close(rows, expected)

    # An id equal to num_shapes, or negative, is refused and changes nothing.
    for bad in (sim.num_shapes, -1):
        assert_raises_exactly(RuntimeError, "set_shape_ids: shape id out of range",
                              lambda: sim.set_shape_ids(np.array([0, 0, 0, 0, 0, bad], np.int32)))
        np.testing.assert_array_equal(sim.get_inv_inertia(), rows)
    # set_positions puts every particle back on shape 0.
    sim.set_positions(np.zeros((2, 3), np.float32))
    close(sim.get_inv_inertia(), [sphere_inv(1.0)] * 2)
    # After a reset, the ids of the old mixture no longer name shapes.
    sim.initialize_shape("box", 0.5)
    assert_raises_exactly(RuntimeError, "set_shape_ids: shape id out of range",
                          lambda: sim.set_shape_ids(np.array([0, 1], np.int32)))
    sim.set_shape_ids(np.array([0, 0], np.int32))
    close(sim.get_inv_inertia(), [[6.0] * 3] * 2)


# ---------------------------------------------------------------- grid shapes

EMPTY_SHELLS = {
    "(0, 3)": np.zeros((0, 3), np.float32),
    "(0,)": np.zeros(0, np.float32),
}


@pytest.mark.parametrize("shell", list(EMPTY_SHELLS.values()), ids=list(EMPTY_SHELLS))
def test_empty_shell_is_baked_from_the_field(shell):
    grid, origin, spacing = sphere_field()
    sim = dem.Simulation(8)
    sim.add_shape("box", 0.5)
    assert sim.set_sdf_shape(grid, origin, spacing, shell, (0.5, 1.5, 2.5), 1.0) is None
    assert sim.num_shapes == 1
    close(inertia_of_shape_zero(sim), [0.5, 1.5, 2.5])
    assert sim.add_sdf_shape(grid, origin, spacing, shell, (3.0, 2.0, 1.0), 1.0) == 1
    close(inertia_of_shapes(sim, [1, 0]), [[3.0, 2.0, 1.0], [0.5, 1.5, 2.5]])


GRID_LAYOUTS = {
    "C-ordered float32": lambda g: np.ascontiguousarray(g),
    "F-ordered float64": lambda g: np.asfortranarray(g.astype(np.float64)),
    "C-ordered float64": lambda g: np.ascontiguousarray(g.astype(np.float64)),
}


@pytest.mark.parametrize("layout", list(GRID_LAYOUTS), ids=list(GRID_LAYOUTS))
def test_grid_shapes_accept_other_layouts(layout):
    grid, origin, spacing = sphere_field()
    converted = GRID_LAYOUTS[layout](grid)
    sim = dem.Simulation(4)
    assert sim.add_sdf_shape(converted, origin, spacing, np.zeros((0, 3)), (1, 1, 1), 1.0) == 1
    assert sim.set_sdf_shape(converted, origin, spacing, SHELL.astype(np.float64), (2, 2, 2), 1.0) is None
    assert sim.num_shapes == 1


def grid_refusals():
    """(name, grid, spacing, shell, message tail) for both grid-shape methods."""
    grid, _, spacing = sphere_field()
    positive = np.ones((9, 9, 9), np.float32, order="F")
    cases = [
        ("1x4x4", np.zeros((1, 4, 4), np.float32, order="F"), spacing, SHELL, "grid dims must be >= 2 on each axis"),
        ("4x1x4", np.zeros((4, 1, 4), np.float32, order="F"), spacing, SHELL, "grid dims must be >= 2 on each axis"),
        ("4x4x1", np.zeros((4, 4, 1), np.float32, order="F"), spacing, SHELL, "grid dims must be >= 2 on each axis"),
        ("4x4x0", np.zeros((4, 4, 0), np.float32, order="F"), spacing, SHELL, "grid dims must be >= 2 on each axis"),
        ("all-positive field, empty shell", positive, spacing, np.zeros((0, 3), np.float32),
         "surface point shell is empty and could not be generated from the field"),
        ("shell of 2 values holds no point", grid, spacing, np.zeros(2, np.float32),
         "surface point shell is empty and could not be generated from the field"),
    ]
    for axis in range(3):
        for bad in (0.0, -0.375, math.nan, math.inf):
            s = list(spacing)
            s[axis] = bad
            cases.append((f"spacing[{axis}]={bad}", grid, tuple(s), SHELL,
                          "grid spacing must be finite and > 0 on each axis"))
    return cases


GRID_REFUSALS = grid_refusals()


@pytest.mark.parametrize(("name", "grid", "spacing", "shell", "tail"), GRID_REFUSALS,
                         ids=[c[0] for c in GRID_REFUSALS])
def test_refused_grid_shapes_change_nothing(name, grid, spacing, shell, tail):
    origin = (-1.5, -1.5, -1.5)
    sim = dem.Simulation(4)
    sim.initialize_shape("box", 0.5)
    sim.add_shape("sphere", 2.0)
    assert_raises_exactly(RuntimeError, "setSdfShape: " + tail,
                          lambda: sim.set_sdf_shape(grid, origin, spacing, shell, (9, 9, 9), 1.0))
    assert_raises_exactly(RuntimeError, "add_sdf_shape: " + tail,
                          lambda: sim.add_sdf_shape(grid, origin, spacing, shell, (9, 9, 9), 1.0))
    # Neither reset nor appended.
    assert sim.num_shapes == 2
    close(inertia_of_shapes(sim, [0, 1]), [box_inv(0.5), sphere_inv(2.0)])
    good, good_origin, good_spacing = sphere_field()
    assert sim.add_sdf_shape(good, good_origin, good_spacing, SHELL, (1, 1, 1), 1.0) == 2


# ---------------------------------------------------------------- composed shapes

def scene_refusals():
    ints, reals = one_sphere_tree()
    grid_leaf_ints = np.array([SPHERE, -1, -1, UNION, 0, 2, 0, 0, -1], np.int32)
    three = np.tile(reals, 3)
    zero_scale = reals.copy()
    zero_scale[15] = 0.0
    union_ints, nan_root, _ = union_tree()
    nan_root[16 + 9] = np.nan  # the root's translation y
    return [
        ("ints not whole records", np.zeros(4, np.int32), reals, 0, SHELL,
         "node arrays are not a whole number of records"),
        ("reals not whole records", ints, reals[:15], 0, SHELL, "node arrays are not a whole number of records"),
        ("6 ints + 16 reals", np.tile(ints, 2), reals, 0, SHELL, "node int/real counts disagree"),
        ("no node", np.zeros(0, np.int32), np.zeros(0, np.float32), 0, SHELL, "node int/real counts disagree"),
        ("root 1 of 1 node", ints, reals, 1, SHELL, "root out of range"),
        ("root -1", ints, reals, -1, SHELL, "root out of range"),
        ("grid leaf after valid nodes", grid_leaf_ints, three, 1, SHELL,
         "grid leaves are not supported in particle trees (use set_sdf_shape for sampled shapes)"),
        ("zero scale", ints, zero_scale, 0, SHELL, "node 0 scale must be finite and > 0"),
        ("NaN translation of the root", union_ints, nan_root, 1, SHELL, "node 1 translation must be finite"),
        ("shell of 4 values", ints, reals, 0, np.zeros(4, np.float32), "shell must be (M,3)"),
        ("shell (2, 2)", ints, reals, 0, np.zeros((2, 2), np.float32), "shell must be (M,3)"),
        ("empty shell", ints, reals, 0, np.zeros((0, 3), np.float32),
         "an empty shell would make the body invisible to contacts -- bake the tree and generate one "
         "(SceneBuilder.bake + the marching-cubes shell path)"),
    ]


SCENE_REFUSALS = scene_refusals()


@pytest.mark.parametrize(("name", "ints", "reals", "root", "shell", "tail"), SCENE_REFUSALS,
                         ids=[c[0] for c in SCENE_REFUSALS])
def test_refused_scene_shapes_change_nothing(name, ints, reals, root, shell, tail):
    tree = union_tree()
    sim = dem.Simulation(4)
    assert sim.add_scene_shape(*tree, SHELL, (1, 2, 3), 0.8) == 1
    assert_raises_exactly(RuntimeError, "add_scene_shape: " + tail,
                          lambda: sim.add_scene_shape(ints, reals, root, shell, (9, 9, 9), 1.0))
    assert sim.num_shapes == 2
    assert sim.add_scene_shape(*tree, SHELL, (4, 5, 6), 0.8) == 2
    close(inertia_of_shapes(sim, [2, 1, 0]), [[4, 5, 6], [1, 2, 3], sphere_inv(1.0)])


def test_scene_node_arrays_of_any_shape_are_read_flat():
    ints, reals, root = union_tree()
    sim = dem.Simulation(8)
    forms = [(ints, reals), (ints.reshape(-1, 3), reals), (ints, reals.reshape(-1, 16)),
             (ints.reshape(-1, 3), reals.reshape(-1, 16)), (ints.astype(np.int64), reals.astype(np.float64))]
    for k, (ni, nr) in enumerate(forms):
        assert sim.add_scene_shape(ni, nr, root, SHELL.reshape(-1), (k + 1.0, 1, 1), 0.8) == k + 1
    close(inertia_of_shapes(sim, range(1, len(forms) + 1))[:, 0], np.arange(1, len(forms) + 1))


CONVERSION_ERRORS = [
    ("inv_inertia of 2", lambda s, g, o, sp: s.add_sdf_shape(g, o, sp, SHELL, (1, 1), 1.0)),
    ("origin of 4", lambda s, g, o, sp: s.set_sdf_shape(g, (0, 0, 0, 0), sp, SHELL, (1, 1, 1), 1.0)),
    ("grid of 2 dimensions", lambda s, g, o, sp: s.set_sdf_shape(g[:, :, 0], o, sp, SHELL, (1, 1, 1), 1.0)),
    ("grid of 4 dimensions", lambda s, g, o, sp: s.add_sdf_shape(g[..., None], o, sp, SHELL, (1, 1, 1), 1.0)),
    ("scene inv_inertia of 4", lambda s, g, o, sp: s.add_scene_shape(*one_sphere_tree(), 0, SHELL, (1, 1, 1, 1), 1.0)),
    ("scene root as a float", lambda s, g, o, sp: s.add_scene_shape(*one_sphere_tree(), 0.0, SHELL, (1, 1, 1), 1.0)),
    ("shell as a list", lambda s, g, o, sp: s.add_scene_shape(*one_sphere_tree(), 0, [[1, 0, 0]], (1, 1, 1), 1.0)),
    ("kind as bytes", lambda s, g, o, sp: s.add_shape(b"box", 1.0)),
    ("kind missing", lambda s, g, o, sp: s.initialize_shape(radius=1.0)),
]


@pytest.mark.parametrize("call", [c[1] for c in CONVERSION_ERRORS], ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_failures_are_type_errors_and_change_nothing(call):
    grid, origin, spacing = sphere_field()
    sim = dem.Simulation(4)
    sim.initialize_shape("box", 0.5)
    with pytest.raises(TypeError):
        call(sim, grid, origin, spacing)
    assert sim.num_shapes == 1
    close(inertia_of_shape_zero(sim), box_inv(0.5))


# ---------------------------------------------------------------- signatures and docstrings

ND_INT = "ndarray[dtype=int32, order='C']"
ND_FLOAT = "ndarray[dtype=float32, order='C']"
ND_GRID = "ndarray[dtype=float32, shape=(*, *, *), order='F']"
SEQ = "collections.abc.Sequence[float]"
GRID_ARGS = (f"grid: {ND_GRID}, origin: {SEQ}, spacing: {SEQ}, shell: {ND_FLOAT}, inv_inertia: {SEQ}, "
             "bounding_radius: float")

SIGNATURES = {
    "initialize_shape": "initialize_shape(self, shape: str, radius: float, height: float = 0.0, "
                        "thickness: float = 0.0) -> None",
    "add_shape": "add_shape(self, shape: str, radius: float, height: float = 0.0, thickness: float = 0.0) -> int",
    "set_sdf_shape": f"set_sdf_shape(self, {GRID_ARGS}) -> None",
    "add_sdf_shape": f"add_sdf_shape(self, {GRID_ARGS}) -> int",
    "add_scene_shape": f"add_scene_shape(self, node_ints: {ND_INT}, node_reals: {ND_FLOAT}, root: int, "
                       f"shell: {ND_FLOAT}, inv_inertia: {SEQ}, bounding_radius: float) -> int",
    "set_shape_ids": f"set_shape_ids(self, ids: {ND_INT}) -> None",
}


@pytest.mark.parametrize("name", list(SIGNATURES), ids=list(SIGNATURES))
def test_shape_signatures(name):
    assert getattr(dem.Simulation, name).__doc__.split("\n")[0] == SIGNATURES[name]


DOCSTRINGS = {
    "initialize_shape": "Select the single particle shape and its dimensions: 'sphere' (radius), 'hollow_cylinder' "
                        "(radius, height, thickness) or 'box' (half-extent = radius). RESETS the shape registry to "
                        "this one shape (use add_shape for a mixture) and records the unit-mass inverse inertia that "
                        "set_positions applies to every particle -- so call it BEFORE set_positions.",
    "add_shape": "Append an analytic shape ('sphere' | 'hollow_cylinder' | 'box', dimensions as initialize_shape) to "
                 "the registry and return its index, for a simulation with a MIXTURE of shapes. initialize_shape "
                 "stays the single-shape entry point (it RESETS the registry). Assign the returned index with "
                 "set_shape_ids.",
    "add_sdf_shape": "Append a grid-SDF shape (arguments as set_sdf_shape) and return its index. set_sdf_shape stays "
                     "the single-shape entry point (it RESETS the registry).",
    "set_shape_ids": "Per-particle shape index (one int per particle, each < num_shapes). Refreshes each particle's "
                     "inverse inertia from its new shape. Call it AFTER set_positions: set_positions resets every "
                     "particle to shape 0 (and sizes the particle set this call is checked against).",
}
SET_SDF_SHAPE_FIRST = (
    "Import a general particle: `grid` is the body-frame signed distance on an (nx, ny, nz) array indexed [x, y, z] "
    "(negative inside), sampled at nodes origin + (x, y, z) * spacing; `shell` the (M,3) surface point shell (EMPTY = "
    "sample the field's own zero level set); `inv_inertia` the unit-mass principal diagonal inverse inertia; "
    "`bounding_radius` the canonical enclosing radius. RESETS the registry to this one shape.")


def doc_body(name):
    return getattr(dem.Simulation, name).__doc__.split("\n", 1)[1].strip()


@pytest.mark.parametrize("name", list(DOCSTRINGS), ids=list(DOCSTRINGS))
def test_shape_docstrings_are_exact(name):
    # The size limits of the analytic shapes are in the README, not in these texts.
    assert doc_body(name) == DOCSTRINGS[name]


def test_grid_and_scene_docstrings_state_their_rules():
    assert doc_body("set_sdf_shape").startswith(SET_SDF_SHAPE_FIRST)
    scene = doc_body("add_scene_shape")
    for words in ["principal inertia frame", "diagonal inverse inertia", "(M, 3)", "inv_inertia", "bounding_radius",
                  "set_shape_ids"]:
        assert words in scene, words
