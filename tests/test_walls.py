"""Walls and planes at the Python boundary, read back through Diagnostics.wall_sdf_at.

Every analytic value is checked against a NumPy evaluation of the same tree
written here from the closed forms (float64), never against the engine."""

import math
from collections import namedtuple

import numpy as np
import pytest

import gralon.dem as dem

BROKEN = 1e9  # what a tree with an operand outside its table reads

SPHERE, HOLLOW_CYLINDER, BOX, CAPSULE, TORUS, ELLIPSOID = 1, 2, 3, 5, 6, 8
UNION, INTERSECTION, DIFFERENCE = 32, 33, 34
IDENTITY = (0.0, 0.0, 0.0, 1.0)

Node = namedtuple("Node", "kind params a b t q s")


def node(kind, params=(), a=-1, b=-1, t=(0.0, 0.0, 0.0), q=IDENTITY, s=1.0):
    return Node(kind, tuple(params), a, b, tuple(t), tuple(q), s)


def encode(nodes):
    """The flat node encoding: 3 ints and 16 reals per node."""
    ints = np.array([[n.kind, n.a, n.b] for n in nodes], np.int32).ravel()
    reals = np.zeros((len(nodes), 16), np.float32)
    for row, n in zip(reals, nodes):
        row[:len(n.params)] = n.params
        row[8:11] = n.t
        row[11:15] = n.q
        row[15] = n.s
    return ints, reals.ravel()


def quat(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    half = math.radians(degrees) / 2
    return tuple(float(v) for v in np.float32([*(math.sin(half) * axis), math.cos(half)]))


def rotation(q):
    x, y, z, w = (float(v) for v in q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def as32(values):
    return np.float32(values).astype(float)


def leaf_distance(n, p):
    x, y, z = p.T
    k = as32(list(n.params) + [0.0] * 8)
    if n.kind == SPHERE:
        return np.linalg.norm(p, axis=1) - k[0]
    if n.kind == HOLLOW_CYLINDER:
        radius, height, wall = k[0], k[1], k[2]
        dr = np.abs(np.hypot(x, z) - (radius - wall / 2)) - wall / 2
        dy = np.abs(y) - height / 2
        return np.hypot(np.maximum(dr, 0), np.maximum(dy, 0)) + np.minimum(np.maximum(dr, dy), 0)
    if n.kind == BOX:
        q = np.abs(p) - k[:3]
        return np.linalg.norm(np.maximum(q, 0), axis=1) + np.minimum(q.max(axis=1), 0)
    if n.kind == CAPSULE:
        c = np.clip(y, -k[1], k[1])
        return np.sqrt(x * x + (y - c) ** 2 + z * z) - k[0]
    if n.kind == TORUS:
        return np.hypot(y, np.hypot(x, z) - k[0]) - k[1]
    if n.kind == ELLIPSOID:
        k0 = np.linalg.norm(p / k[:3], axis=1)
        k1 = np.linalg.norm(p / k[:3] ** 2, axis=1)
        return k0 * (k0 - 1) / k1
    raise AssertionError(f"no reference for leaf {n.kind}")


def tree_distance(nodes, index, p):
    """Signed distance of the subtree at `index`, p in its parent's frame."""
    n = nodes[index]
    local = (p - as32(n.t)) @ rotation(n.q) / float(np.float32(n.s))
    if n.kind < 32:
        value = leaf_distance(n, local)
    else:
        first = tree_distance(nodes, n.a, local)
        second = tree_distance(nodes, n.b, local)
        if n.kind == UNION:
            value = np.minimum(first, second)
        elif n.kind == INTERSECTION:
            value = np.maximum(first, second)
        else:
            value = np.maximum(first, -second)
    return float(np.float32(n.s)) * value


def probe(sim, wall, points):
    return sim.diagnostics.wall_sdf_at(wall, np.asarray(points, np.float32))


def assert_raises_exactly(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert str(info.value) == message


def close(actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=2e-5, atol=2e-5)


POINTS = np.random.default_rng(7).uniform(-2.5, 2.5, (400, 3)).astype(np.float32)
POINTS64 = POINTS.astype(float)

Q_TILT = quat((1, 2, 3), 37)
Q_Z90 = quat((0, 0, 1), 90)

# Each case: the nodes and the root. Roots are not always the last node, and
# operators sit before and after their operands, so the rebasing is exercised.
TREES = {
    "sphere placed": ([node(SPHERE, [0.8], t=(0.3, -0.2, 0.5))], 0),
    "box rotated": ([node(BOX, [0.5, 1.0, 1.5], t=(0.2, 0.1, -0.3), q=Q_TILT)], 0),
    "capsule about z": ([node(CAPSULE, [0.4, 0.9], t=(-0.5, 0.0, 0.2), q=Q_Z90)], 0),
    "torus scaled": ([node(TORUS, [1.2, 0.3], s=1.5, q=quat((1, 0, 0), 20))], 0),
    "ellipsoid rotated": ([node(ELLIPSOID, [1.2, 0.6, 0.9], q=Q_TILT, t=(0.1, 0.2, 0.3))], 0),
    "hollow cylinder": ([node(HOLLOW_CYLINDER, [1.0, 1.5, 0.3], t=(0.0, 0.4, 0.0))], 0),
    "union, root last": ([node(SPHERE, [0.7], t=(-0.6, 0.0, 0.0)),
                          node(BOX, [0.4, 0.4, 0.9], t=(0.6, 0.2, 0.0), q=Q_Z90),
                          node(UNION, a=0, b=1)], 2),
    "intersection, root first": ([node(INTERSECTION, a=1, b=2, t=(0.2, 0.0, -0.1)),
                                  node(BOX, [1.0, 1.0, 1.0]),
                                  node(SPHERE, [1.3])], 0),
    "difference, scaled and rotated operator": ([node(BOX, [1.0, 0.6, 0.8]),
                                                 node(DIFFERENCE, a=0, b=2, s=0.7, q=Q_TILT, t=(0.3, 0.0, 0.0)),
                                                 node(SPHERE, [0.5], t=(0.9, 0.5, 0.0))], 1),
    "operator type 40 is a difference": ([node(40, a=1, b=2), node(SPHERE, [1.5]), node(ELLIPSOID, [1.0, 0.5, 2.0])],
                                         0),
    "nested, scales multiply": ([node(DIFFERENCE, a=1, b=4, s=1.25),
                                 node(UNION, a=2, b=3, s=0.8, t=(0.0, 0.3, 0.0)),
                                 node(CAPSULE, [0.3, 0.8], q=quat((1, 0, 0), 90)),
                                 node(TORUS, [0.9, 0.25], s=1.1),
                                 node(BOX, [0.3, 2.0, 0.3], t=(0.5, 0.0, 0.0), q=quat((0, 1, 0), 30))], 0),
}

DECOY = ([node(SPHERE, [0.4], t=(1.0, 1.0, 1.0)), node(BOX, [0.3, 0.2, 0.1]), node(UNION, a=0, b=1, s=2.0)], 2)


def add_tree(sim, nodes, root, invert=False, **kwargs):
    ints, reals = encode(nodes)
    return sim.add_analytic_wall(ints, reals, root, invert, **kwargs)


# ---------------------------------------------------------------- analytic walls

@pytest.mark.parametrize("case", list(TREES), ids=list(TREES))
def test_analytic_walls_match_the_closed_forms(case):
    nodes, root = TREES[case]
    expected = tree_distance(nodes, root, POINTS64)
    decoy_expected = tree_distance(DECOY[0], DECOY[1], POINTS64)
    sim = dem.Simulation(4)
    # A wall before it: its nodes must be appended behind the decoy's, and the
    # decoy must read the same afterwards.
    assert add_tree(sim, *DECOY) == 0
    assert add_tree(sim, nodes, root) == 1
    assert add_tree(sim, nodes, root, invert=True, restitution=0.5, friction=0.3) == 2
    close(probe(sim, 1, POINTS), expected)
    np.testing.assert_array_equal(probe(sim, 2, POINTS), -probe(sim, 1, POINTS))
    close(probe(sim, 0, POINTS), decoy_expected)


def test_inverted_unit_sphere_reads_positive_inside():
    sim = dem.Simulation(4)
    add_tree(sim, [node(SPHERE, [1.0])], 0, invert=True)
    add_tree(sim, [node(SPHERE, [1.0])], 0, invert=False)
    pts = [[0, 0, 0], [2, 0, 0]]
    close(probe(sim, 0, pts), [1.0, -1.0])
    close(probe(sim, 1, pts), [-1.0, 1.0])


def test_node_arrays_of_any_shape_give_the_same_tree():
    nodes, root = TREES["difference, scaled and rotated operator"]
    ints, reals = encode(nodes)
    sim = dem.Simulation(4)
    add_tree(sim, *DECOY)
    shaped = [(ints, reals), (ints.reshape(-1, 3), reals), (ints, reals.reshape(-1, 16)),
              (ints.reshape(-1, 3), reals.reshape(-1, 16)), (ints.reshape(1, -1, 1), reals.reshape(2, -1))]
    for i, (ni, nr) in enumerate(shaped):
        assert sim.add_analytic_wall(ni, nr, root, False) == i + 1
    flat = probe(sim, 1, POINTS)
    close(flat, tree_distance(nodes, root, POINTS64))
    for i in range(2, len(shaped) + 1):
        np.testing.assert_array_equal(probe(sim, i, POINTS), flat)


# An operand outside the operator's own tree stays broken after the tree is
# appended behind other walls' nodes: it must never reach one of them.
BROKEN_TREES = {
    "b = -1": ([node(SPHERE, [1.0]), node(UNION, a=0, b=-1)], 1),
    "a = -1": ([node(UNION, a=-1, b=1), node(SPHERE, [1.0])], 0),
    "b = node count": ([node(SPHERE, [1.0]), node(INTERSECTION, a=0, b=2)], 1),
    "b far below": ([node(SPHERE, [1.0]), node(DIFFERENCE, a=0, b=-3, s=2.0)], 1),
}


@pytest.mark.parametrize("preceding", [0, 1, 2], ids=["first wall", "after one wall", "after two walls"])
@pytest.mark.parametrize("case", list(BROKEN_TREES), ids=list(BROKEN_TREES))
def test_operand_outside_its_tree_reads_broken(case, preceding):
    nodes, root = BROKEN_TREES[case]
    sim = dem.Simulation(4)
    for _ in range(preceding):
        add_tree(sim, *DECOY)
    index = add_tree(sim, nodes, root)
    inverted = add_tree(sim, nodes, root, invert=True)
    assert (index, inverted) == (preceding, preceding + 1)
    np.testing.assert_array_equal(probe(sim, index, POINTS[:20]), np.full(20, BROKEN, np.float32))
    np.testing.assert_array_equal(probe(sim, inverted, POINTS[:20]), np.full(20, -BROKEN, np.float32))
    for w in range(preceding):
        close(probe(sim, w, POINTS), tree_distance(DECOY[0], DECOY[1], POINTS64))


GRID_LEAF = node(0, a=0)
ONE_INTS, ONE_REALS = encode([node(SPHERE, [1.0])])
BAD_TREES = [
    ("ints not whole records", np.zeros(4, np.int32), ONE_REALS, 0, "node arrays are not a whole number of records"),
    ("reals not whole records", ONE_INTS, ONE_REALS[:15], 0, "node arrays are not a whole number of records"),
    ("6 ints + 16 reals", np.tile(ONE_INTS, 2), ONE_REALS, 0, "node int/real counts disagree"),
    ("no node", np.zeros(0, np.int32), np.zeros(0, np.float32), 0, "node int/real counts disagree"),
    ("root 1 of 1 node", ONE_INTS, ONE_REALS, 1, "root out of range"),
    ("root -1", ONE_INTS, ONE_REALS, -1, "root out of range"),
    ("grid leaf after valid nodes", *encode([node(SPHERE, [1.0]), node(SPHERE, [0.5]), node(UNION, a=0, b=3),
                                             GRID_LEAF]), 2, None),
    ("grid leaf alone", *encode([GRID_LEAF]), 0, None),
]


def bad_node(index, **fields):
    """A union of two spheres whose node `index` (0 or 2: a leaf, 1: the root) has `fields` replaced."""
    nodes = [node(SPHERE, [0.5], t=(-0.3, 0, 0)), node(UNION, a=0, b=2), node(SPHERE, [0.5], t=(0.3, 0, 0))]
    nodes[index] = nodes[index]._replace(**fields)
    return (*encode(nodes), 1)


ZERO_REALS = node(SPHERE, [0.01], q=(0.0, 0.0, 0.0, 0.0), s=0.0)  # a record left all zero but its radius
# Node reals no evaluation can use: before they were refused, each one read NaN everywhere, or no rotation, or
# flipped the solid inside out, and grains passed through the wall.
BAD_TREES += [
    ("all-zero reals", *encode([ZERO_REALS]), 0, "node 0 quat must be non-zero"),
    ("zero rotation", *bad_node(0, q=(0.0, 0.0, 0.0, 0.0)), "node 0 quat must be non-zero"),
    ("zero scale", *bad_node(2, s=0.0), "node 2 scale must be finite and > 0"),
    ("negative scale", *bad_node(1, s=-1.0), "node 1 scale must be finite and > 0"),
    ("infinite scale", *bad_node(0, s=math.inf), "node 0 scale must be finite and > 0"),
    ("NaN param", *bad_node(2, params=(0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, math.nan)), "node 2 params must be finite"),
    ("infinite radius", *bad_node(0, params=(math.inf,)), "node 0 params must be finite"),
    ("NaN translation", *bad_node(1, t=(0.0, math.nan, 0.0)), "node 1 translation must be finite"),
    ("infinite quat", *bad_node(0, q=(0.0, 0.0, -math.inf, 1.0)), "node 0 quat must be finite"),
]


@pytest.mark.parametrize(("name", "ints", "reals", "root", "message"), BAD_TREES, ids=[c[0] for c in BAD_TREES])
def test_refused_analytic_wall_adds_nothing(name, ints, reals, root, message):
    sim = dem.Simulation(4)
    add_tree(sim, *DECOY)
    text = ("add_analytic_wall: grid leaves are not supported here" if message is None
            else "add_analytic_wall: " + message)
    assert_raises_exactly(RuntimeError, text, lambda: sim.add_analytic_wall(ints, reals, root, False))
    assert_raises_exactly(RuntimeError, "wall_sdf_at: wall index out of range", lambda: probe(sim, 1, POINTS[:1]))
    # The next valid walls take the next indices and read their own trees.
    nodes, tree_root = TREES["union, root last"]
    assert add_tree(sim, nodes, tree_root) == 1
    close(probe(sim, 1, POINTS), tree_distance(nodes, tree_root, POINTS64))
    assert add_tree(sim, *BROKEN_TREES["b = -1"]) == 2
    np.testing.assert_array_equal(probe(sim, 2, POINTS[:5]), np.full(5, BROKEN, np.float32))
    close(probe(sim, 0, POINTS), tree_distance(DECOY[0], DECOY[1], POINTS64))


# ---------------------------------------------------------------- set_wall_transform

MOVABLE = {
    "box leaf": ([node(BOX, [0.4, 0.8, 1.2], t=(0.5, -0.3, 0.2), q=quat((1, 0, 0), 40), s=1.3)], 0),
    "union root": ([node(BOX, [0.3, 0.9, 0.3], t=(0.6, 0.0, 0.0)),
                    node(UNION, a=0, b=2, t=(-0.2, 0.4, 0.1), q=quat((0, 1, 1), 25), s=0.9),
                    node(CAPSULE, [0.25, 0.6], t=(-0.5, 0.0, 0.0), q=Q_Z90)], 1),
}
T_MOVE = (1.0, 2.0, -0.5)
Q_MOVE = quat((0.3, -1.0, 0.5), 70)


def moved_reference(nodes, root, translation, q, world):
    """The authored tree seen after the rigid motion x -> R(q) x + translation."""
    return tree_distance(nodes, root, (world - as32(translation)) @ rotation(q))


@pytest.mark.parametrize("case", list(MOVABLE), ids=list(MOVABLE))
def test_wall_transform_composes_onto_the_authored_placement(case):
    nodes, root = MOVABLE[case]
    sim = dem.Simulation(4)
    add_tree(sim, *DECOY)
    wall = add_tree(sim, nodes, root)
    mirror = add_tree(sim, nodes, root, invert=True)
    authored = probe(sim, wall, POINTS)
    decoy = probe(sim, 0, POINTS)
    close(authored, tree_distance(nodes, root, POINTS64))

    world = POINTS64 + np.array(T_MOVE)  # keep the probes around the moved body
    assert sim.set_wall_transform(wall, T_MOVE, Q_MOVE) is None
    once = probe(sim, wall, world)
    close(once, moved_reference(nodes, root, T_MOVE, Q_MOVE, world))
    # Absolute, not compounding.
    sim.set_wall_transform(wall, T_MOVE, Q_MOVE)
    np.testing.assert_array_equal(probe(sim, wall, world), once)
    # A translation alone, by keyword.
    sim.set_wall_transform(wall, translation=(0.0, 0.0, 1.5))
    close(probe(sim, wall, POINTS), moved_reference(nodes, root, (0, 0, 1.5), IDENTITY, POINTS64))
    # A rotation alone turns the authored placement about the world origin.
    sim.set_wall_transform(wall, quat=Q_TILT)
    close(probe(sim, wall, POINTS), moved_reference(nodes, root, (0, 0, 0), Q_TILT, POINTS64))
    # The defaults restore the authored placement exactly.
    sim.set_wall_transform(wall)
    np.testing.assert_array_equal(probe(sim, wall, POINTS), authored)
    # Other walls keep their placement; the inverted twin moves on its own.
    np.testing.assert_array_equal(probe(sim, 0, POINTS), decoy)
    sim.set_wall_transform(mirror, T_MOVE, Q_MOVE)
    np.testing.assert_array_equal(probe(sim, mirror, world), -once)
    np.testing.assert_array_equal(probe(sim, wall, POINTS), authored)


# ---------------------------------------------------------------- grid walls

GRID_SHAPE = (4, 5, 6)
GRID_ORIGIN = (-1.0, 0.5, 2.0)
GRID_SPACING = (0.5, 0.25, 1.0)
GRID_HI = np.array(GRID_ORIGIN) + (np.array(GRID_SHAPE) - 1) * GRID_SPACING


def linear_field(p):
    return 0.3 * p[..., 0] - 0.7 * p[..., 1] + 0.2 * p[..., 2] + 0.1


def node_points():
    idx = np.stack(np.meshgrid(*[np.arange(n) for n in GRID_SHAPE], indexing="ij"), axis=-1)
    return np.array(GRID_ORIGIN) + idx * GRID_SPACING  # [x, y, z, 3]


def grid_wall(sim, grid, **kwargs):
    return sim.add_sdf_wall(grid, GRID_ORIGIN, GRID_SPACING, **kwargs)


def test_grid_wall_samples_interpolates_and_falls_into_solid_outside():
    rng = np.random.default_rng(3)
    noise = np.asfortranarray(rng.uniform(-1, 1, GRID_SHAPE).astype(np.float32))
    linear = np.asfortranarray(linear_field(node_points()).astype(np.float32))
    sim = dem.Simulation(4)
    assert grid_wall(sim, noise) == 0
    assert grid_wall(sim, linear, restitution=0.2, friction=0.4) == 1

    # At the nodes: the sample itself, indexed [x, y, z].
    nodes = node_points().reshape(-1, 3)
    close(probe(sim, 0, nodes), [noise[i] for i in np.ndindex(*GRID_SHAPE)])
    close(probe(sim, 1, nodes), [linear[i] for i in np.ndindex(*GRID_SHAPE)])

    # Inside: trilinear interpolation reproduces a linear field.
    inside = rng.uniform(GRID_ORIGIN, GRID_HI, (300, 3))
    close(probe(sim, 1, inside), linear_field(inside))

    # Outside (mode 1): the value at the clamped point minus the distance to the box.
    around = rng.uniform(np.array(GRID_ORIGIN) - 2, GRID_HI + 2, (500, 3))
    clamped = np.clip(around, GRID_ORIGIN, GRID_HI)
    outside = np.linalg.norm(around - clamped, axis=1)
    assert (outside > 0).sum() > 300
    close(probe(sim, 1, around), linear_field(clamped) - outside)
    # Far enough out, even a positive (void) boundary reads as solid.
    far = probe(sim, 1, [[GRID_HI[0] + 100.0, 1.0, 3.0]])
    assert far[0] < -90


def box_container_grid():
    """The container [0, 6]^3 (distance to the nearest face, positive inside),
    sampled every 6/16 from two cells below 0 to two cells above 6."""
    h = 6 / 16
    ax = np.arange(-2, 19) * h
    x, y, z = np.meshgrid(ax, ax, ax, indexing="ij")
    field = np.minimum.reduce([x, 6 - x, y, 6 - y, z, 6 - z]).astype(np.float32)
    return np.asfortranarray(field), [-2 * h] * 3, [h] * 3


FAR_STARTS = {
    "corner at 1e4": [1e4, 1e4, 1e4],
    "beyond x at 1e5": [1e5, 3.0, 3.0],
    "below z": [3.0, 3.0, -50.0],
    "beyond x at 1e30": [1e30, 3.0, 3.0],
}


@pytest.mark.parametrize("start", list(FAR_STARTS.values()), ids=list(FAR_STARTS))
def test_grain_far_outside_a_grid_container_is_pushed_back_in(start):
    # Beyond the grid box the wall reads the boundary value minus the distance
    # to the box (solid), and its normal points back toward the box, so the
    # position solve moves the grain (radius 1) back in: it ends in
    # [1, 5]^3 = [0 + r, 6 - r]^3 (tolerance 0.1) after 40 substeps. A
    # normal from differences of step 1e-4 rounds to (0, 0, 0) at 1e4 and
    # fell back to (0, 1, 0), doubling y every substep.
    field, origin, spacing = box_container_grid()
    sim = dem.Simulation(1)
    sim.set_positions(np.array([start], np.float32))
    sim.set_dt(1e-3)
    sim.add_sdf_wall(field, origin, spacing)
    sim.step(40)
    pos = sim.get_positions()[0]
    assert np.isfinite(pos).all() and np.isfinite(sim.get_velocities()).all(), pos
    assert ((pos > 0.9) & (pos < 5.1)).all(), pos


def test_grid_wall_reads_finite_far_beyond_its_box():
    # Far out the reading is -(distance to the box), its square overflowing
    # float: the point (1e25, 1e25, 3) is sqrt(2) 1e25 from the box edge.
    field, origin, spacing = box_container_grid()
    sim = dem.Simulation(1)
    sim.add_sdf_wall(field, origin, spacing)
    far = probe(sim, 0, [[1e25, 1e25, 3.0], [1e38, 3.0, 3.0]])
    np.testing.assert_allclose(far, [-math.sqrt(2) * 1e25, -1e38], rtol=1e-5)


@pytest.mark.parametrize("engine", ["step", "step_hertz"])
def test_beside_an_open_border_a_grid_wall_stays_open_for_the_border_value(engine):
    # A grid open everywhere, +0.04 along its lowest layer: below the box the wall reads 0.04 minus the
    # distance, so a ball of radius 2.5 mm falling out of it rests with its centre 37.5 mm below the box.
    ax = np.arange(11) * 0.01
    field = np.asfortranarray((0.04 + np.meshgrid(ax, ax, ax, indexing="ij")[2]).astype(np.float32))
    sim = dem.Simulation(1)
    sim.set_positions(np.float32([[0.05, 0.05, 0.02]]))
    sim.set_global_scale(0.0025)
    sim.set_inv_mass(np.float32([1 / (2500 * 4 / 3 * math.pi * 0.0025**3)]))
    sim.set_gravity((0, 0, -9.81))
    sim.set_solver_iterations(10, 10)
    sim.set_hertz_material(0, 1e7, 0.3)
    sim.add_sdf_wall(field, (0, 0, 0), (0.01,) * 3)
    if engine == "step":
        sim.set_dt(1e-3)
        sim.step(1000)
    else:
        sim.set_dt(1e-5)
        sim.step_hertz(100000)
    assert sim.get_positions()[0, 2] == pytest.approx(-0.0375, abs=5e-5)


def box_on_floors(copies):
    """A box of half edge 0.1 dropped onto `copies` copies of one grid floor (solid below z = 0): its
    contact count and centre after 0.3 s."""
    ax = np.arange(-4, 5) * 0.1
    floor = np.asfortranarray(np.meshgrid(ax, ax, ax, indexing="ij")[2].astype(np.float32))
    sim = dem.Simulation(4)
    sim.initialize_shape("box", 0.1)
    sim.set_positions(np.float32([[0, 0, 0.12]]))
    sim.set_gravity((0, 0, -9.81))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    for _ in range(copies):
        sim.add_sdf_wall(floor, [ax[0]] * 3, [0.1] * 3)
    sim.step(300)
    return sim.num_contacts, sim.get_positions()[0]


def test_wall_contacts_beyond_a_bodys_share_are_all_kept():
    # Walls reserve no contact rows: the bottom face touching eight copies of the floor holds more contacts
    # than the box's share of the buffers, which grow in the narrow phase to keep every one.
    one, at_rest = box_on_floors(1)
    eight, centre = box_on_floors(8)
    assert eight == 8 * one
    np.testing.assert_allclose([at_rest, centre], [[0, 0, 0.1]] * 2, atol=1e-4)


def strided(a):
    big = np.zeros((a.shape[0], 2 * a.shape[1], a.shape[2]), a.dtype)
    big[:, ::2, :] = a
    return big[:, ::2, :]


GRID_LAYOUTS = {
    "C-ordered float32": lambda g: np.ascontiguousarray(g),
    "F-ordered float64": lambda g: np.asfortranarray(g.astype(np.float64)),
    "C-ordered float64": lambda g: np.ascontiguousarray(g.astype(np.float64)),
    "strided view": strided,
}


@pytest.mark.parametrize("layout", list(GRID_LAYOUTS), ids=list(GRID_LAYOUTS))
def test_grid_layouts_are_converted_keeping_the_xyz_indexing(layout):
    rng = np.random.default_rng(11)
    field = np.asfortranarray(rng.uniform(-1, 1, GRID_SHAPE).astype(np.float32))
    pts = np.concatenate([node_points().reshape(-1, 3), rng.uniform(-3, 6, (200, 3))])
    sim = dem.Simulation(4)
    grid_wall(sim, field)
    grid_wall(sim, GRID_LAYOUTS[layout](field))
    reference = probe(sim, 0, pts)
    np.testing.assert_array_equal(probe(sim, 1, pts), reference)
    close(reference[:field.size], [field[i] for i in np.ndindex(*GRID_SHAPE)])


@pytest.mark.parametrize("dims", [(1, 4, 4), (4, 1, 4), (4, 4, 1), (0, 3, 3)])
def test_grid_wall_refuses_too_few_samples_per_axis(dims):
    sim = dem.Simulation(4)
    assert_raises_exactly(RuntimeError, "addSdfWall: grid dims must be >= 2 on each axis",
                          lambda: sim.add_sdf_wall(np.zeros(dims, np.float32, order="F"), (0, 0, 0), (1, 1, 1)))
    assert grid_wall(sim, np.ones(GRID_SHAPE, np.float32, order="F")) == 0


@pytest.mark.parametrize("bad", [0.0, -0.5, math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_grid_wall_refuses_unusable_spacing(axis, bad):
    sim = dem.Simulation(4)
    spacing = [0.5, 0.5, 0.5]
    spacing[axis] = bad
    assert_raises_exactly(RuntimeError, "addSdfWall: grid spacing must be finite and > 0 on each axis",
                          lambda: sim.add_sdf_wall(np.ones((2, 2, 2), np.float32, order="F"), (0, 0, 0), spacing))
    assert_raises_exactly(RuntimeError, "wall_sdf_at: wall index out of range", lambda: probe(sim, 0, [[0, 0, 0]]))
    assert grid_wall(sim, np.ones(GRID_SHAPE, np.float32, order="F")) == 0


def test_grid_walls_refuse_transforms_and_keep_their_field():
    sim = dem.Simulation(4)
    field = np.asfortranarray(linear_field(node_points()).astype(np.float32))
    grid_wall(sim, field)
    add_tree(sim, *DECOY)
    before = probe(sim, 0, POINTS)
    assert_raises_exactly(
        RuntimeError,
        "setWallTransform: this wall is a sampled GRID SDF, which has no shape tree to place -- only analytic walls "
        "(add_analytic_wall) can be moved",
        lambda: sim.set_wall_transform(0, (1.0, 0.0, 0.0)))
    np.testing.assert_array_equal(probe(sim, 0, POINTS), before)


# ---------------------------------------------------------------- wall velocity, indices, conversions

def test_wall_velocity_leaves_the_geometry_static():
    sim = dem.Simulation(4)
    grid_wall(sim, np.asfortranarray(linear_field(node_points()).astype(np.float32)))
    add_tree(sim, *MOVABLE["box leaf"])
    before = [probe(sim, w, POINTS) for w in (0, 1)]
    assert sim.set_wall_velocity(0, (1.0, 2.0, 3.0), (0.0, 0.0, 4.0), (0.5, 0.5, 0.5)) is None
    assert sim.set_wall_velocity(1, lin_vel=[0, 0, 1], ang_vel=np.array([1.0, 0.0, 0.0])) is None
    assert sim.set_wall_velocity(1) is None
    for w in (0, 1):
        np.testing.assert_array_equal(probe(sim, w, POINTS), before[w])


INDEX_CALLS = [
    ("set_wall_velocity", lambda s, i: s.set_wall_velocity(i), "setWallVelocity: wall index out of range"),
    ("set_wall_transform", lambda s, i: s.set_wall_transform(i), "setWallTransform: wall index out of range"),
    ("wall_sdf_at", lambda s, i: probe(s, i, [[0, 0, 0]]), "wall_sdf_at: wall index out of range"),
]


@pytest.mark.parametrize(("name", "call", "message"), INDEX_CALLS, ids=[c[0] for c in INDEX_CALLS])
def test_wall_index_out_of_range(name, call, message):
    sim = dem.Simulation(4)
    sim.add_plane((0, 0, 0), (0, 0, 1))  # planes are not walls
    for index in (0, -1):
        assert_raises_exactly(RuntimeError, message, lambda: call(sim, index))
    add_tree(sim, *DECOY)
    add_tree(sim, *DECOY)
    for index in (-1, 2, 1000):
        assert_raises_exactly(RuntimeError, message, lambda: call(sim, index))
    call(sim, 1)  # the last wall is in range


CONVERSION_ERRORS = [
    ("quat of 3", lambda s: s.set_wall_transform(0, [0, 0, 0], [0, 0, 1])),
    ("quat of 5", lambda s: s.set_wall_transform(0, [0, 0, 0], [0, 0, 0, 1, 0])),
    ("translation of 2", lambda s: s.set_wall_transform(0, [1, 0])),
    ("lin_vel of 2", lambda s: s.set_wall_velocity(0, [1, 0])),
    ("center of 4", lambda s: s.set_wall_velocity(0, center=[0, 0, 0, 0])),
    ("wall index as a float", lambda s: s.set_wall_velocity(0.0)),
    ("transform index as a float", lambda s: s.set_wall_transform(0.0)),
    ("plane point of 2", lambda s: s.add_plane([0, 0], [0, 0, 1])),
    ("plane normal of 4", lambda s: s.add_plane([0, 0, 0], [0, 0, 1, 0])),
    ("invert given 1", lambda s: s.add_analytic_wall(*encode([node(SPHERE, [1.0])]), 0, 1)),
    ("grid of 2 dimensions", lambda s: s.add_sdf_wall(np.ones((3, 3), np.float32), (0, 0, 0), (1, 1, 1))),
    ("grid origin of 2", lambda s: s.add_sdf_wall(np.ones((2, 2, 2), np.float32, order="F"), (0, 0), (1, 1, 1))),
    ("node ints as a list", lambda s: s.add_analytic_wall([1, -1, -1], encode([node(SPHERE, [1.0])])[1], 0, False)),
]


@pytest.mark.parametrize("call", [c[1] for c in CONVERSION_ERRORS], ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_failures_are_type_errors_and_change_nothing(call):
    sim = dem.Simulation(4)
    add_tree(sim, *MOVABLE["box leaf"])
    sim.set_wall_transform(0, T_MOVE, Q_MOVE)
    before = probe(sim, 0, POINTS)
    with pytest.raises(TypeError):
        call(sim)
    np.testing.assert_array_equal(probe(sim, 0, POINTS), before)
    assert_raises_exactly(RuntimeError, "wall_sdf_at: wall index out of range", lambda: probe(sim, 1, [[0, 0, 0]]))


def test_wall_indices_count_both_kinds_and_skip_refusals():
    sim = dem.Simulation(4)
    grid = np.ones((2, 2, 2), np.float32, order="F")
    assert sim.add_sdf_wall(grid, (0, 0, 0), (1, 1, 1)) == 0
    assert add_tree(sim, *DECOY) == 1
    with pytest.raises(RuntimeError):
        sim.add_sdf_wall(grid, (0, 0, 0), (0, 1, 1))
    with pytest.raises(RuntimeError):
        sim.add_analytic_wall(*encode([node(SPHERE, [1.0])]), 3, False)
    for _ in range(3):
        sim.add_plane((0, 0, 0), (0, 1, 0))
    assert sim.add_sdf_wall(grid, (0, 0, 0), (1, 1, 1), 0.1, 0.2) == 2
    assert add_tree(sim, *DECOY, invert=True) == 3


# ---------------------------------------------------------------- wall_sdf_at shapes

def test_wall_sdf_at_takes_m_by_3_points():
    sim = dem.Simulation(4)
    add_tree(sim, [node(SPHERE, [1.0])], 0)
    pts = np.arange(15, dtype=np.float32).reshape(5, 3) / 10
    out = sim.diagnostics.wall_sdf_at(0, pts)
    assert out.shape == (5,) and out.dtype == np.float32
    close(out, np.linalg.norm(pts.astype(float), axis=1) - 1)
    # float64 and Fortran-ordered points are converted row by row.
    np.testing.assert_array_equal(sim.diagnostics.wall_sdf_at(0, pts.astype(np.float64)), out)
    np.testing.assert_array_equal(sim.diagnostics.wall_sdf_at(0, np.asfortranarray(pts)), out)
    # Each call returns a new array of its own.
    out[:] = 42
    assert not np.any(sim.diagnostics.wall_sdf_at(0, pts) == 42)
    empty = sim.diagnostics.wall_sdf_at(0, np.zeros((0, 3), np.float32))
    assert empty.shape == (0,) and empty.dtype == np.float32
    for shape in [(5, 2), (15,), (5, 4), (1, 5, 3), (), (0,)]:
        assert_raises_exactly(ValueError, "wall_sdf_at: points must be an (M, 3) array",
                              lambda: sim.diagnostics.wall_sdf_at(0, np.zeros(shape, np.float32)))
    # The shape is checked before the index.
    assert_raises_exactly(ValueError, "wall_sdf_at: points must be an (M, 3) array",
                          lambda: sim.diagnostics.wall_sdf_at(5, np.zeros((5, 2), np.float32)))


# ---------------------------------------------------------------- planes

def test_at_most_eight_planes():
    sim = dem.Simulation(4)
    for k in range(8):
        assert sim.add_plane((0.0, 0.0, float(k)), [0, 0, 2]) is None
    for _ in range(2):
        assert_raises_exactly(RuntimeError, "add_plane: at most 8 planes are supported",
                              lambda: sim.add_plane((0, 0, 0), (1, 0, 0)))
    # Planes never take a wall index.
    assert add_tree(sim, [node(SPHERE, [1.0])], 0) == 0


# ---------------------------------------------------------------- signatures and docstrings

ND_INT = "ndarray[dtype=int32, order='C']"
ND_FLOAT = "ndarray[dtype=float32, order='C']"
ND_GRID = "ndarray[dtype=float32, shape=(*, *, *), order='F']"
SEQ = "collections.abc.Sequence[float]"
ZERO3 = "[0.0, 0.0, 0.0]"

SIGNATURES = {
    "add_analytic_wall": f"add_analytic_wall(self, node_ints: {ND_INT}, node_reals: {ND_FLOAT}, root: int, "
                         "invert: bool, restitution: float = 0.0, friction: float = 0.0) -> int",
    "add_plane": f"add_plane(self, point: {SEQ}, normal: {SEQ}) -> None",
    "add_sdf_wall": f"add_sdf_wall(self, grid: {ND_GRID}, origin: {SEQ}, spacing: {SEQ}, restitution: float = 0.0, "
                    "friction: float = 0.0) -> int",
    "set_wall_velocity": f"set_wall_velocity(self, wall_index: int, lin_vel: {SEQ} = {ZERO3}, ang_vel: {SEQ} = "
                         f"{ZERO3}, center: {SEQ} = {ZERO3}) -> None",
    "set_wall_transform": f"set_wall_transform(self, wall_index: int, translation: {SEQ} = {ZERO3}, quat: {SEQ} = "
                          "[0.0, 0.0, 0.0, 1.0]) -> None",
}


@pytest.mark.parametrize("name", list(SIGNATURES), ids=list(SIGNATURES))
def test_wall_signatures(name):
    assert getattr(dem.Simulation, name).__doc__.split("\n")[0] == SIGNATURES[name]


def test_wall_sdf_at_signature():
    assert dem.Diagnostics.wall_sdf_at.__doc__.split("\n")[0] == (
        f"wall_sdf_at(self, wall_index: int, points: {ND_FLOAT}) -> numpy.ndarray[dtype=float32]")


DOC_SENTENCES = [
    (dem.Simulation.add_analytic_wall,
     "Add an ANALYTIC wall from a core shape tree in the flat node encoding (3 ints + 16 reals per node)."),
    (dem.Simulation.add_analytic_wall,
     "invert=False for a stirrer/obstacle (grains outside the solid); invert=True for a container, built from a SOLID "
     "body (a solid cylinder for a drum). The wall is positioned by the node TRANSFORM -- an identity transform sits "
     "at the origin. Returns the wall index."),
    (dem.Simulation.add_plane,
     "Add an infinite boundary wall plane through `point`, with `normal` pointing into the half-space the grains "
     "occupy (both 3-sequences). XPBD engine only; the Hertz engine takes SDF walls."),
    (dem.Simulation.add_sdf_wall,
     "Add a static world-space SDF wall/container (drum barrel, hopper, vibrating tray): `grid` is the signed distance "
     "on an (nx, ny, nz) array indexed [x, y, z] at world nodes origin + (x, y, z) * spacing -- POSITIVE in the void "
     "where grains live, NEGATIVE in the solid wall; restitution / friction are the binary particle-wall material. "
     "Returns the wall index (for set_wall_velocity)."),
    (dem.Simulation.set_wall_velocity,
     "Set a wall's rigid-body surface velocity v(x) = lin_vel + ang_vel \u00d7 (x \u2212 center) (felt by grains in "
     "contact even though the geometry is static). Cheap; call every step for a vibrating wall."),
    (dem.Simulation.set_wall_transform,
     "Place an ANALYTIC wall (add_analytic_wall) rigidly in the world: quat (x,y,z,w) then translation, composed onto "
     "the AUTHORED root transform, so calls are absolute and never compound. This moves the GEOMETRY -- a stirrer "
     "blade sweeps -- where set_wall_velocity only gives the static surface a velocity field (enough for an "
     "axisymmetric drum). Drive both together each step: integrate ang_vel into the quaternion here and pass the same "
     "ang_vel to set_wall_velocity. Grid-SDF walls have no tree and are refused."),
    (dem.Diagnostics.wall_sdf_at,
     "The wall's signed distance at world points: (M,3) in -> (M,) out, POSITIVE in the void where the grains live -- "
     "exactly what the narrow phase reads, so it is the honest check of a set_wall_transform placement and the way to "
     "draw a stirrer."),
]


@pytest.mark.parametrize(("method", "sentence"), DOC_SENTENCES,
                         ids=[f"{m.__name__}-{i}" for i, (m, _) in enumerate(DOC_SENTENCES)])
def test_wall_docstrings_state_their_rules(method, sentence):
    assert sentence in method.__doc__
