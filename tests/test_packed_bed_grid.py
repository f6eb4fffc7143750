"""The packed-bed signed-distance grid: get_sdf_grid and export_sdf.

References are computed here in float64 from the analytic distance of each
shape at the cell centres lo + (i + 0.5) d. Near a particle (inside its window
of half-width 1.2 x bounding radius x world scale, where its own distance is
below that half-width) the grid holds the exact distance; elsewhere it is the
upwind Eikonal solution, checked against the exact distance with a first-order
error bound."""

import gc
import math

import numpy as np
import pytest

import gralon.dem as dem

FAR = 100.0
NO_PERIODIC = (False, False, False)


def make_sim(lo, hi, positions, periodic=NO_PERIODIC, shape=("sphere", 1.0), scales=None, global_scale=1.0,
             quats=None):
    positions = np.asarray(positions, np.float32).reshape(-1, 3)
    sim = dem.Simulation(max(len(positions), 1))
    sim.initialize_shape(*shape)
    sim.set_domain(list(lo), list(hi))
    sim.set_periodic(*periodic)
    sim.set_positions(positions)
    if scales is not None:
        sim.set_scales(np.asarray(scales, np.float32))
    if quats is not None:
        sim.set_quaternions(np.asarray(quats, np.float32).reshape(-1, 4))
    sim.set_global_scale(global_scale)
    return sim


def cell_size(lo, hi, res):
    return np.array([(hi[a] - lo[a]) / res[a] for a in range(3)])


def centres(lo, hi, res):
    """Cell-centre coordinates X, Y, Z, each of shape res, indexed [x, y, z]."""
    d = cell_size(lo, hi, res)
    axes = [lo[a] + (np.arange(res[a]) + 0.5) * d[a] for a in range(3)]
    return np.meshgrid(*axes, indexing="ij")


def rotation(q):
    """Body-to-world rotation matrix of a quaternion (x, y, z, w)."""
    x, y, z, w = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def body_frame(X, Y, Z, p, q):
    """World cell centres relative to p, rotated into the body frame of q."""
    v = np.stack([X - p[0], Y - p[1], Z - p[2]], axis=-1)
    b = v @ rotation(q)  # row vectors: v R = (R^T v)^T
    return b[..., 0], b[..., 1], b[..., 2]


def sphere_sdf(bx, by, bz, r):
    return np.sqrt(bx * bx + by * by + bz * bz) - r


def box_sdf(bx, by, bz, a):
    q = np.stack([np.abs(bx) - a, np.abs(by) - a, np.abs(bz) - a])
    outside = np.sqrt((np.maximum(q, 0) ** 2).sum(axis=0))
    return outside + np.minimum(q.max(axis=0), 0)


def hollow_cylinder_sdf(bx, by, bz, R, H, t):
    """Tube of outer radius R, wall thickness t and height H along the body y axis."""
    dr = np.abs(np.hypot(bx, bz) - (R - t / 2)) - t / 2
    dy = np.abs(by) - H / 2
    return np.hypot(np.maximum(dr, 0), np.maximum(dy, 0)) + np.minimum(np.maximum(dr, dy), 0)


def frozen_band(X, Y, Z, p, W, exact):
    """Cells certainly in the window of half-width W about p whose exact value is below W."""
    in_window = (np.abs(X - p[0]) <= W) & (np.abs(Y - p[1]) <= W) & (np.abs(Z - p[2]) <= W)
    return in_window & (exact < W - 1e-4)


def empty_grid(lo, hi, res, periodic=NO_PERIODIC):
    return make_sim(lo, hi, np.zeros((0, 3)), periodic).get_sdf_grid(res)


# ---------------------------------------------------------------------------
# Exact values near each particle
# ---------------------------------------------------------------------------

QUAT_TILT = [math.sin(0.3) * 0.6, math.sin(0.3) * 0.8, 0.0, math.cos(0.3)]  # 0.6 rad about (0.6, 0.8, 0)

SHAPES = [
    # id, shape arguments, particle scale, global scale, quaternion, canonical bounding radius,
    # canonical distance in the body frame
    ("unit sphere", ("sphere", 1.0), 1.0, 1.0, [0, 0, 0, 1], 1.0, lambda b: sphere_sdf(*b, 1.0)),
    ("sphere in world units", ("sphere", 0.8), 1.5, 0.7, [0, 0, 0, 1], 0.8, lambda b: sphere_sdf(*b, 0.8)),
    ("rotated box", ("box", 0.7), 1.2, 1.0, QUAT_TILT, math.sqrt(3) * 0.7, lambda b: box_sdf(*b, 0.7)),
    ("rotated hollow cylinder", ("hollow_cylinder", 0.9, 1.6, 0.3), 1.0, 1.1, QUAT_TILT,
     math.hypot(0.9, 0.8), lambda b: hollow_cylinder_sdf(*b, 0.9, 1.6, 0.3)),
]


@pytest.mark.parametrize("shape, scale, global_scale, quat, bound, canonical_sdf",
                         [case[1:] for case in SHAPES], ids=[case[0] for case in SHAPES])
def test_frozen_band_holds_the_exact_world_distance(shape, scale, global_scale, quat, bound, canonical_sdf):
    lo, hi, res = (0.0, 0.0, 0.0), (8.0, 7.0, 6.0), (40, 35, 30)
    p = np.array([4.03, 3.41, 2.88])
    sim = make_sim(lo, hi, p, shape=shape, scales=[scale], global_scale=global_scale, quats=quat)
    grid = sim.get_sdf_grid(res)

    s = scale * global_scale
    X, Y, Z = centres(lo, hi, res)
    bx, by, bz = body_frame(X, Y, Z, p, quat)
    exact = s * canonical_sdf((bx / s, by / s, bz / s))
    band = frozen_band(X, Y, Z, p, 1.2 * bound * s, exact)
    assert band.sum() > 100 and (exact < 0).sum() > 10
    np.testing.assert_allclose(grid[band], exact[band], atol=2e-5 * max(s, 1))
    # Solid is exactly where the grid is negative.
    assert np.array_equal(grid < 0, exact < 0)


def test_shape_ids_pick_each_particle_s_shape():
    # A sphere (shape 0) and a box (shape 1) side by side: the box is no longer
    # missing from the grid, negative inside and exact near its faces.
    lo, hi, res = (0.0, 0.0, 0.0), (8.0, 4.0, 4.0), (32, 16, 16)
    sim = make_sim(lo, hi, [[2.0, 2.0, 2.0], [6.0, 2.0, 2.0]], shape=("sphere", 0.75))
    assert sim.add_shape("box", 0.75) == 1
    sim.set_shape_ids(np.array([0, 1], np.int32))
    grid = sim.get_sdf_grid(res)
    X, Y, Z = centres(lo, hi, res)
    sphere = sphere_sdf(X - 2, Y - 2, Z - 2, 0.75)
    box = box_sdf(X - 6, Y - 2, Z - 2, 0.75)
    # The box's bounding radius is its half-diagonal.
    near_box = frozen_band(X, Y, Z, (6, 2, 2), 1.2 * math.sqrt(3) * 0.75, box)
    near_sphere = frozen_band(X, Y, Z, (2, 2, 2), 1.2 * 0.75, sphere)
    assert near_box.sum() > 1000 and near_sphere.sum() > 100
    np.testing.assert_allclose(grid[near_box], box[near_box], atol=2e-5)
    np.testing.assert_allclose(grid[near_sphere], sphere[near_sphere], atol=2e-5)
    inside = grid[box < 0]
    assert inside.size == 6**3 and (inside < 0).all()
    # The cell centres nearest the box centre lie 0.125 from it on each axis.
    assert grid[23, 7, 7] == pytest.approx(-0.625, abs=1e-6)


# ---------------------------------------------------------------------------
# Sweeps
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("lo, hi, periodic, expected", [
    # Three far neighbours: 100 + 1 / sqrt(sum 1 / d^2), which is 100 + h / sqrt(3) on cubic cells.
    ((0, 0, 0), (4, 4, 4), NO_PERIODIC, FAR + 4 / math.sqrt(3)),
    ((-1, 0, 2), (0, 2, 6), NO_PERIODIC, FAR + 1 / math.sqrt(1 + 1 / 4 + 1 / 16)),
    # Periodic on every axis the cell is its own neighbour: 4 sweeps add h / sqrt(3) each.
    ((0, 0, 0), (4, 4, 4), (True, True, True), FAR + 4 * 4 / math.sqrt(3)),
], ids=["cubic", "non-cubic", "periodic"])
def test_single_cell_grid(lo, hi, periodic, expected):
    grid = empty_grid(lo, hi, (1, 1, 1), periodic)
    assert grid.shape == (1, 1, 1)
    assert grid[0, 0, 0] == pytest.approx(expected, abs=1e-4)


def test_no_particles_leave_every_cell_at_or_above_the_far_value():
    grid = empty_grid((0, 0, 0), (3, 2, 1), (6, 5, 4), (True, False, False))
    assert grid.min() >= FAR
    # Nothing distinguishes one x from another on the periodic axis.
    assert np.ptp(grid, axis=0).max() == 0


def test_non_cubic_cells_follow_the_exact_distance_far_from_a_sphere():
    """The distance to a convex body is convex, so it never exceeds the upwind
    solution (it is a discrete subsolution of the scheme): the grid is never
    below the exact distance. Above it, the first-order scheme overestimates by
    at most about one cell of the coarsest axis (measured 1.16 to 1.25 h on
    cubic grids of h = 0.5 .. 0.125 in the same box). Sweeping every axis with
    the x cell size would overestimate along y four-fold (several units here);
    swapping the y and z sizes would fall below the exact distance along z."""
    lo, hi, res = (0.0, 0.0, 0.0), (8.0, 8.0, 8.0), (16, 64, 32)  # cells 0.5 x 0.125 x 0.25
    p = np.array([2.0, 3.1, 2.7])
    grid = make_sim(lo, hi, p, shape=("sphere", 0.5)).get_sdf_grid(res)
    X, Y, Z = centres(lo, hi, res)
    exact = sphere_sdf(X - p[0], Y - p[1], Z - p[2], 0.5)
    error = grid - exact
    assert error.min() >= -1e-5
    assert error.max() <= 1.25 * 0.5
    far = exact > 3.0
    assert far.sum() > 10000
    assert (error[far] / exact[far]).max() < 0.1


def test_periodic_axis_wraps_the_window_and_the_sweeps():
    lo, hi, res = (0.0, 0.0, 0.0), (8.0, 4.0, 4.0), (64, 32, 32)
    p = np.array([0.3, 2.0, 2.0])
    X, Y, Z = centres(lo, hi, res)
    wrapped = sphere_sdf(np.minimum(np.abs(X - p[0]), 8 - np.abs(X - p[0])), Y - p[1], Z - p[2], 1.0)
    plain = sphere_sdf(X - p[0], Y - p[1], Z - p[2], 1.0)

    periodic = make_sim(lo, hi, p, periodic=(True, False, False)).get_sdf_grid(res)
    # The window reaches across the lower x face: frozen cells at the upper end hold the image's distance.
    upper_band = (np.abs(X - 8 - p[0]) <= 1.2) & (np.abs(Y - 2) <= 1.2) & (np.abs(Z - 2) <= 1.2) & (wrapped < 1.2)
    assert upper_band.sum() > 100
    np.testing.assert_allclose(periodic[upper_band], wrapped[upper_band], atol=2e-5)
    assert periodic[-1, 16, 16] < 0  # x = 7.9375 is inside the image at x = 8.3
    # Beyond the window the sweeps carry distances across the face.
    beyond = (X > 5) & (X < 7) & (wrapped > 1.0)
    assert (periodic[beyond] - wrapped[beyond]).min() >= -1e-5
    assert (periodic[beyond] - wrapped[beyond]).max() <= 1.25 * 0.125

    closed = make_sim(lo, hi, p).get_sdf_grid(res)
    # No cell beyond the face: the upper end is far from the sphere, and nothing is solid there.
    assert closed[-1].min() > 6.0
    assert (closed[X > 4] > 0).all()
    error = closed - plain
    assert error.min() >= -1e-5 and error.max() <= 1.25 * 0.125


def test_window_wholly_outside_the_box_contributes_nothing():
    lo, hi, res = (0.0, 0.0, 0.0), (4.0, 4.0, 4.0), (8, 8, 8)
    # Windows are rounded outward to whole cells (0.5 here). With radius 1 at
    # x = -1.8 the window ends at x = -0.6, more than a cell before the box.
    outside = make_sim(lo, hi, [[-1.8, 2.0, 2.0]]).get_sdf_grid(res)
    assert np.array_equal(outside, empty_grid(lo, hi, res))
    # At x = -1.6 it ends at -0.4, rounded up to 0: the first cell layer is written and frozen.
    touching = make_sim(lo, hi, [[-1.6, 2.0, 2.0]]).get_sdf_grid(res)
    assert touching[0, 3, 3] == pytest.approx(math.sqrt(1.85**2 + 0.25**2 * 2) - 1, abs=1e-6)


# ---------------------------------------------------------------------------
# The returned array
# ---------------------------------------------------------------------------

def test_array_is_indexed_x_y_z_column_major_and_owns_its_data():
    lo, hi, res = (0.0, 0.0, 0.0), (5.0, 6.0, 7.0), (5, 6, 7)  # unit cells
    sim = make_sim(lo, hi, [[1.5, 4.5, 2.5]], shape=("sphere", 0.4))
    grid = sim.get_sdf_grid(res)
    assert grid.shape == res and grid.dtype == np.float32
    assert grid.strides == (4, 4 * 5, 4 * 5 * 6)
    # The particle sits at the centre of cell (1, 4, 2).
    assert np.unravel_index(np.argmin(grid), res) == (1, 4, 2)
    assert grid[1, 4, 2] == pytest.approx(-0.4)
    # Flat entry i + rx (j + ry k) of the memory is cell (i, j, k).
    flat = np.frombuffer(grid.tobytes(order="A"), np.float32)
    assert flat[1 + 5 * (4 + 6 * 2)] == grid[1, 4, 2]
    before = grid.copy()
    del sim
    gc.collect()
    assert np.array_equal(grid, before)


def test_grid_is_the_same_for_any_thread_count(python_subprocess):
    # Thousands of overlapping windows write the same cells from every thread at once.
    code = """
        import hashlib, numpy as np, gralon.dem as dem
        rng = np.random.default_rng(7)
        n = 4000
        sim = dem.Simulation(n)
        sim.add_shape("box", 0.8)
        sim.set_domain([0, 0, 0], [10, 10, 10])
        sim.set_periodic(True, False, True)
        sim.set_positions(np.concatenate([rng.uniform(3, 7, (n // 2, 3)),
                                          rng.uniform(-0.5, 10.5, (n // 2, 3))]).astype(np.float32))
        sim.set_shape_ids((np.arange(n) % 2).astype(np.int32))
        sim.set_scales(rng.uniform(0.2, 1.5, n).astype(np.float32))
        q = rng.normal(size=(n, 4))
        sim.set_quaternions((q / np.linalg.norm(q, axis=1)[:, None]).astype(np.float32))
        a = sim.get_sdf_grid((40, 33, 27)).tobytes(order="A")
        b = sim.get_sdf_grid((40, 33, 27)).tobytes(order="A")
        assert a == b
        print(hashlib.sha256(a).hexdigest())
    """
    digests = []
    for threads in ("1", "4"):
        result = python_subprocess(code, env={"OMP_NUM_THREADS": threads})
        assert result.returncode == 0, result.stderr
        digests.append(result.stdout.strip())
    assert digests[0] == digests[1]


# ---------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------

REFUSALS = [
    ("rx 0", (0, 0, 0), (1, 1, 1), (0, 4, 4), "resolution must be at least 1 on every axis"),
    ("ry 0", (0, 0, 0), (1, 1, 1), (4, 0, 4), "resolution must be at least 1 on every axis"),
    ("rz negative", (0, 0, 0), (1, 1, 1), (4, 4, -2), "resolution must be at least 1 on every axis"),
    ("too many cells", (0, 0, 0), (1, 1, 1), (2**30, 2**30, 2**30), "resolution has too many cells"),
    ("zero extent", (0, 0, 0), (1, 0, 1), (4, 4, 4), "the domain must have a positive, finite extent on every axis"),
    ("inverted box", (0, 0, 0), (1, 1, -1), (4, 4, 4), "the domain must have a positive, finite extent on every axis"),
    ("default domain", None, None, (4, 4, 4), "the domain must have a positive, finite extent on every axis"),
    ("infinite corner", (0, 0, 0), (1, math.inf, 1), (4, 4, 4),
     "the domain must have a positive, finite extent on every axis"),
    ("nan corner", (math.nan, 0, 0), (1, 1, 1), (4, 4, 4),
     "the domain must have a positive, finite extent on every axis"),
]


@pytest.mark.parametrize("lo, hi, res, text", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_refusals_raise_value_error_before_computing(tmp_path, lo, hi, res, text):
    sim = dem.Simulation(2)
    if lo is not None and not (np.isfinite(lo).all() and np.isfinite(hi).all() and (np.subtract(hi, lo) > 0).all()):
        # set_domain refuses a box without extent, leaving no domain, which the grid refuses in turn.
        with pytest.raises(ValueError, match="^set_domain: "):
            sim.set_domain(list(lo), list(hi))
    elif lo is not None:
        sim.set_domain(list(lo), list(hi))
    sim.set_positions(np.ones((1, 3), np.float32))
    with pytest.raises(ValueError) as info:
        sim.get_sdf_grid(res)
    assert str(info.value) == "get_sdf_grid: " + text
    path = tmp_path / "refused.vti"
    with pytest.raises(ValueError) as info:
        sim.export_sdf(str(path), res)
    assert str(info.value) == "export_sdf: " + text
    assert not path.exists()


@pytest.mark.parametrize("call", [
    lambda s: s.get_sdf_grid((4, 4)),
    lambda s: s.get_sdf_grid((4, 4, 4, 4)),
    lambda s: s.get_sdf_grid((4.0, 4, 4)),
    lambda s: s.export_sdf(b"x.vti", (4, 4, 4)),
], ids=["two ints", "four ints", "float", "bytes name"])
def test_arguments_that_do_not_match_raise_type_error(call):
    sim = make_sim((0, 0, 0), (1, 1, 1), np.zeros((0, 3)))
    with pytest.raises(TypeError):
        call(sim)


# ---------------------------------------------------------------------------
# export_sdf
# ---------------------------------------------------------------------------

def test_export_sdf_reads_back_as_image_data_at_the_cell_centres(tmp_path):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader

    lo, hi, res = (-1.0, 0.5, 2.0), (3.0, 2.0, 5.0), (8, 5, 12)
    sim = make_sim(lo, hi, [[0.4, 1.1, 3.3], [2.2, 1.5, 4.1]], periodic=(False, True, False),
                   shape=("sphere", 0.35))
    grid = sim.get_sdf_grid(list(res))
    path = tmp_path / "bed.vti"
    sim.export_sdf(str(path), res)

    reader = vtkXMLImageDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    image = reader.GetOutput()
    d = cell_size(lo, hi, res)
    assert image.GetDimensions() == res
    assert image.GetExtent() == (0, res[0] - 1, 0, res[1] - 1, 0, res[2] - 1)
    np.testing.assert_allclose(image.GetOrigin(), np.array(lo) + d / 2, rtol=1e-6)
    np.testing.assert_allclose(image.GetSpacing(), d, rtol=1e-5)
    values = vtk_to_numpy(image.GetPointData().GetArray("sdf")).reshape(res, order="F")
    # The file holds the values as decimal text of six significant digits.
    np.testing.assert_allclose(values, grid, rtol=1e-5, atol=1e-6)
    assert (values < 0).sum() == (grid < 0).sum() > 0
