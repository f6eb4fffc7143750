"""Collisions, deep overlaps and pours of every grain shape kind through `step` and `relax`."""

import math
import pathlib
import sys

import numpy as np
import pytest

import gralon.dem as dem

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import shaped_beds  # noqa: E402  (the grid and two-sphere grains)


def use_grid_grain(sim, half=0.3, n=9):
    """A rounded cube as a sampled field: |p|_4 - half on an n^3 grid, with 150 shell points on |p|_4 = half."""
    shaped_beds.grid_cube_shape(sim, half, n)


def use_composed_grain(sim, radius=0.2, offset=0.1):
    """Two spheres of radius r at x = +-offset, joined by a union; ids of every grain set to it."""
    shape = shaped_beds.two_sphere_shape(sim, radius, offset)
    sim.set_shape_ids(np.full(sim.num_particles, shape, np.int32))


# Every kind with the half-extent along x that two grains side by side on the x axis touch at.
KINDS = {
    "sphere": (lambda s: s.initialize_shape("sphere", 0.3), 0.3),
    "box": (lambda s: s.initialize_shape("box", 0.3), 0.3),
    "hollow cylinder": (lambda s: s.initialize_shape("hollow_cylinder", 0.32, 0.4, 0.12), 0.32),
    "grid grain": (use_grid_grain, 0.3),
    "composed grain": (use_composed_grain, 0.3),
}


def make(kind, positions):
    sim = dem.Simulation(len(positions))
    KINDS[kind][0](sim)
    sim.set_positions(np.asarray(positions, np.float32))  # every shape id back to 0
    if kind == "composed grain":
        sim.set_shape_ids(np.full(len(positions), sim.num_shapes - 1, np.int32))
    return sim


def energy_and_momentum(sim):
    """Kinetic energy (translation + rotation in the body frame) and linear momentum."""
    m = sim.get_masses().astype(np.float64)
    v = sim.get_velocities().astype(np.float64)
    w = sim.get_angular_velocities().astype(np.float64)
    q = sim.get_quaternions().astype(np.float64)
    inertia = m[:, None] / sim.get_inv_inertia().astype(np.float64)
    # Angular velocity in the body frame: w_b = w - 2 qw (qv x w) + 2 qv x (qv x w), the conjugate rotation.
    qv, qw = q[:, :3], q[:, 3:]
    t = 2 * np.cross(qv, w)
    wb = w - qw * t + np.cross(qv, t)
    energy = 0.5 * (m * (v * v).sum(1)).sum() + 0.5 * (inertia * wb * wb).sum()
    return energy, (m[:, None] * v).sum(0)


@pytest.mark.parametrize("start", ["touching", "overlapping", "deep"])
@pytest.mark.parametrize("path", ["head-on", "oblique"])
@pytest.mark.parametrize("restitution", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("kind", list(KINDS))
def test_collisions_keep_momentum_and_never_gain_energy(kind, restitution, path, start):
    # Zero gravity, no boundary: the pair's momentum is constant, and at restitution <= 1 the kinetic energy
    # after the collision is at most the energy before it: E_end <= E_0 (1 + 1e-3).
    h = KINDS[kind][1]
    # Touching, overlapping by a tenth of the size, or centres as far apart as the half-extent.
    separation = {"touching": 2 * h, "overlapping": 1.8 * h, "deep": h}[start]
    lateral = 0.0 if path == "head-on" else 0.6 * h
    sim = make(kind, [[2.0, 2.0, 2.0], [2.0 + separation, 2.0 + lateral, 2.0]])
    sim.set_gravity((0.0, 0.0, 0.0))
    sim.set_material_params(restitution, 0.0, 0.3)
    sim.set_velocities(np.float32([[1.0, 0.0, 0.0], [-0.5, 0.0, 0.0]]))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    e0, p0 = energy_and_momentum(sim)
    sim.step(150)
    e1, p1 = energy_and_momentum(sim)
    scale = float(np.abs(sim.get_masses()).sum())  # momentum of every grain at 1 m/s
    assert np.abs(p1 - p0).max() <= 1e-5 * scale
    assert e1 <= e0 * (1 + 1e-3)


def test_crossed_thin_rings_are_not_thrown_apart():
    # Rings of radius 0.5 and wall 0.05 with centres 0.3 apart cross each other's walls (each centre is in
    # the other's hole). Approaching at 1 m/s each (E_0 = 1 at unit masses), they may stay caught or part,
    # but never with more energy than they came with: E_end <= E_0 (1 + 1e-3).
    sim = dem.Simulation(2)
    sim.initialize_shape("hollow_cylinder", 0.5, 1.0, 0.05)
    sim.set_positions(np.float32([[2.0, 2.0, 1.0], [2.3, 2.0, 1.0]]))
    sim.set_velocities(np.float32([[1.0, 0.0, 0.0], [-1.0, 0.0, 0.0]]))
    sim.set_dt(2e-3)
    sim.set_solver_iterations(10, 10)
    e0 = energy_and_momentum(sim)[0]
    sim.step(100)
    assert energy_and_momentum(sim)[0] <= e0 * (1 + 1e-3)


@pytest.mark.parametrize("dx", [0.0, 0.3, 0.5])
@pytest.mark.parametrize("detection", ["one_way", "two_way"])
def test_relax_pushes_deeply_overlapping_boxes_apart(dx, detection):
    # Two cubes of half-edge 0.4 with centres dx apart overlap by 0.8 - dx along x, coincident ones by the
    # whole 0.8. relax pushes them apart along x (coincident ones along a fixed direction) until the
    # centres are 0.8 apart: no overlap left, centres symmetric about their midpoint (equal masses).
    sim = dem.Simulation(2)
    sim.initialize_shape("box", 0.4)
    sim.set_positions(np.float32([[2.0, 2.0, 2.0], [2.0 + dx, 2.0, 2.0]]))
    sim.set_shell_detection(detection)
    assert sim.compute_overlaps() == pytest.approx(0.8 - dx, abs=1e-5)
    sim.relax(50)
    p = sim.get_positions()
    assert abs(p[1, 0] - p[0, 0]) == pytest.approx(0.8, abs=1e-3)
    assert 0.5 * (p[0, 0] + p[1, 0]) == pytest.approx(2.0 + 0.5 * dx, abs=1e-5)
    assert sim.compute_overlaps() < 1e-3


def wall_box_field(size, h=0.25):
    """Distance to the faces of the box [0, size]^3, positive inside, on a grid reaching h * 2 past it."""
    axis = np.arange(-2 * h, size + 2 * h + 1e-6, h)
    x, y, z = np.meshgrid(axis, axis, axis, indexing="ij")
    field = np.minimum.reduce([x, size - x, y, size - y, z, size - z])
    return np.asfortranarray(field.astype(np.float32)), (axis[0],) * 3, (h,) * 3


POURS = [(kind, container, dt) for kind in KINDS for container in ("planes", "grid wall") for dt in (1e-3, 1e-2)]


def mechanical_energy(sim):
    """Kinetic energy and the potential energy of the grains' weight."""
    m = sim.get_masses().astype(np.float64)
    return energy_and_momentum(sim)[0] + 9.81 * (m * sim.get_positions()[:, 2]).sum()


@pytest.mark.parametrize("kind, container, dt", POURS)
def test_pour_stays_in_a_closed_box_and_loses_energy(kind, container, dt):
    # 64 grains on a 4 x 4 x 4 lattice of spacing 1.15 fall under gravity inside the closed box [0, 6]^3.
    # Nothing can leave it: every centre stays in [0, 6] on every axis. Contacts only take energy out
    # (the default material: restitution 0, no friction), so the energy (kinetic and potential: grains
    # still falling gain kinetic energy) never rises (boxes at a step of 1e-2 s gain up to a thousandth
    # of it over 10 substeps), and after 1000 substeps it is below its value at the first impact.
    size = 6.0
    k = np.arange(64)
    sim = make(kind, (np.stack([k % 4, (k // 4) % 4, k // 16], 1) * 1.15 + 0.6).tolist())
    if container == "planes":
        for a in range(3):
            normal = [0.0, 0.0, 0.0]
            normal[a] = 1.0
            sim.add_plane((0.0, 0.0, 0.0), tuple(normal))
            normal[a] = -1.0
            sim.add_plane((size, size, size), tuple(normal))
    else:
        sim.add_sdf_wall(*wall_box_field(size), 0.5, 0.5)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(dt)
    sim.set_solver_iterations(20, 20)
    sim.set_shell_detection("two_way")
    impact_energy = None
    start = last = mechanical_energy(sim)
    for _ in range(1000 // 10):
        sim.step(10)
        p = sim.get_positions()
        assert ((p >= 0) & (p <= size)).all()
        energy = mechanical_energy(sim)
        assert energy <= last + 5e-3 * start
        last = energy
        if impact_energy is None and sim.num_contacts > 0:
            impact_energy = energy
    assert impact_energy is not None
    assert mechanical_energy(sim) < impact_energy


def test_relax_lifts_a_buried_small_box_out_by_the_nearest_face():
    # A cube of half-edge 0.1 with its centre 0.02 below the top face of a cube of half-edge 0.5, 0.4 off its
    # axis: the nearest way out is up, so relax separates them along z only, to centres 0.5 + 0.1 = 0.6 apart
    # vertically, the horizontal offset 0.4 unchanged.
    sim = dem.Simulation(2)
    sim.initialize_shape("box", 0.5)
    small = sim.add_shape("box", 0.1)
    sim.set_positions(np.float32([[2.0, 2.0, 2.0], [2.4, 2.0, 2.48]]))
    sim.set_shape_ids(np.int32([0, small]))
    assert sim.compute_overlaps() == pytest.approx(0.12, abs=1e-5)
    sim.relax(20)
    p = sim.get_positions()
    assert p[1, 0] - p[0, 0] == pytest.approx(0.4, abs=1e-5)
    assert p[1, 2] - p[0, 2] == pytest.approx(0.6, abs=1e-3)
    assert sim.compute_overlaps() < 1e-3


def hollow_scene(scene, detection, gravity=True):
    """A grain in the empty middle of another whose centre lies outside its own solid; nothing touches.

    ring hole dx: the box of half-edge 0.1 that dx off the centre of a ring (R 0.5, height 0.2, wall 0.05).
    ring on floor: the same ring lying on the floor z = 0 with the box resting inside it, off centre.
    sphere threaded: a sphere of radius 0.3 moving at 1 m/s along the ring's axis through its hole.
    box threaded: the box moving at 1 m/s along the ring's axis through its hole.
    lobes: two spheres of radius 0.1 at x = +-0.3 joined into one grain, the box between them.
    """
    sim = dem.Simulation(2)
    name, _, dx = scene.partition(" dx ")
    if name == "lobes":
        outer = shaped_beds.two_sphere_shape(sim, 0.1, 0.3)
    else:
        outer = sim.add_shape("hollow_cylinder", 0.5, 0.2, 0.05)
    inner = sim.add_shape("sphere", 0.3) if name == "sphere threaded" else sim.add_shape("box", 0.1)
    offset = float(dx or 0.02)
    positions = {"sphere threaded": [[2.0, 2.0, 2.0], [2.0, 1.6, 2.0]], "box threaded": [[2.0, 2.0, 2.0], [2.0, 1.6, 2.0]],
                 "ring on floor": [[2.0, 2.0, 0.1], [2.0 + offset, 2.0, 0.1]]}
    sim.set_positions(np.float32(positions.get(name, [[2.0, 2.0, 2.0], [2.0 + offset, 2.0, 2.0]])))
    sim.set_shape_ids(np.int32([outer, inner]))
    sim.set_gravity((0.0, 0.0, 0.0))
    if name.endswith("threaded"):
        sim.set_velocities(np.float32([[0.0, 0.0, 0.0], [0.0, 1.0, 0.0]]))  # along the ring's axis (y)
    if name == "ring on floor":
        # The ring's axis turned from y to z; gravity pulls both onto the floor they touch.
        sim.set_quaternions(np.float32([[0.5**0.5, 0.0, 0.0, 0.5**0.5], [0.0, 0.0, 0.0, 1.0]]))
        if gravity:
            sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
            sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    sim.set_shell_detection(detection)
    return sim


HOLLOW_SCENES = [f"ring hole dx {dx}" for dx in (0.0, 0.05, 0.09, 0.11, 0.15)] + [
    "ring on floor", "sphere threaded", "box threaded", "lobes"]


@pytest.mark.parametrize("detection", ["one_way", "two_way"])
@pytest.mark.parametrize("scene", HOLLOW_SCENES)
def test_grain_inside_a_hollow_grain_is_not_buried(scene, detection):
    # A ring's centre lies in its hole, a two-lobed grain's between its lobes: a grain there is not
    # inside their solid, however deep it lies inside the grain's outline. Nothing touches: no overlap is
    # measured, and a second of step (gravity on the floor scene), relax, or step_hertz (0.1 s, no floor)
    # moves nothing; the threaded grains pass through at their own speed.
    sim = hollow_scene(scene, detection)
    start, velocity = sim.get_positions(), sim.get_velocities()
    assert sim.compute_overlaps() < 1e-6
    sim.step(1000)
    moved = sim.get_positions() - start - velocity * 1.0
    assert np.abs(moved).max() < 1e-4  # the threaded grains carry float rounding over 1,000 substeps
    assert np.abs(sim.get_velocities() - velocity).max() < 1e-5

    sim = hollow_scene(scene, detection)
    sim.relax(50)
    assert np.abs(sim.get_positions() - start).max() < 1e-5

    sim = hollow_scene(scene, detection, gravity=False)
    sim.set_hertz_material(0, 1e7, 0.25)
    sim.set_dt(5e-5)
    start = sim.get_positions()
    sim.step_hertz(2000)
    assert np.abs(sim.get_positions() - start - velocity * 0.1).max() < 1e-4
    assert np.abs(sim.get_velocities() - velocity).max() < 1e-5


@pytest.mark.parametrize("detection", ["one_way", "two_way"])
def test_corner_on_a_face_sinks_at_most_a_shell_spacing_one_way(detection):
    # A cube of half-edge a (shell spacing a / 2) held corner-down, its body diagonal vertical and its
    # turn locked, falls onto the top face of a fixed cube of lower index. One way, only the lower cube's
    # face points probe: the corner sinks between them until they enter it, by less than one spacing,
    # and compute_overlaps, probing the same way, sees none of it; two ways measures it. Two-way
    # detection holds the corner within 2 % of the spacing.
    a = 0.005
    axis = np.cross([1, 1, 1], [0, 0, -1]) / math.sqrt(2)
    half = 0.5 * math.acos(-1 / math.sqrt(3))
    tip = math.sqrt(3) * a
    sim = dem.Simulation(2)
    sim.initialize_shape("box", a)
    sim.set_positions(np.float32([[0, 0, 0], [0.0006, 0.0002, a + tip]]))
    sim.set_quaternions(np.float32([[0, 0, 0, 1], [*(axis * math.sin(half)), math.cos(half)]]))
    sim.set_inv_mass(np.float32([0, 1 / (2500 * (2 * a) ** 3)]))
    sim.set_inv_inertia(np.zeros((2, 3), np.float32))
    sim.set_gravity((0, 0, -9.81))
    sim.set_sleeping(False)
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    sim.set_shell_detection(detection)
    sim.step(500)
    sink = a - (sim.get_positions()[1, 2] - tip)
    spacing = a / 2
    if detection == "one_way":
        assert 0.5 * spacing < sink < spacing
        assert sim.compute_overlaps() < 1e-3 * spacing
        sim.set_shell_detection("two_way")
        assert sim.compute_overlaps() == pytest.approx(sink, rel=1e-3)
    else:
        assert sink < 0.02 * spacing
        assert sim.compute_overlaps() < 0.01 * spacing
