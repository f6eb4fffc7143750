"""Grains held where a centre does not lie behind the surface that holds: a ring (R 0.1, height 0.1, wall
0.03) hung by its hole on a fixed peg (a sphere of radius 0.02, a thin box, an analytic capsule wall), and a
ball (r 0.08) lying in the hole of a fixed flat ring, on the circle of its rim. e 0, mu 0.5, dt 1e-3,
set_solver_iterations(10, 10)."""

import math

import numpy as np
import pytest

import gralon.dem as dem

RING = (0.1, 0.1, 0.03)  # radius, height, wall: the hole's radius is 0.07
RING_MASS = 2500 * math.pi * (0.1**2 - 0.07**2) * 0.1
BALL = 0.08
BALL_MASS = 2500 * 4 / 3 * math.pi * BALL**3
# The ball's centre above the ring's, resting on the rim of the hole.
BALL_REST = 0.05 + math.sqrt(BALL**2 - 0.07**2)
AXIS_Z = [0.5**0.5, 0.0, 0.0, 0.5**0.5]  # turns a hollow cylinder's axis from y to z
STILL = 1e-4


def thin_box(sim, half=(0.02, 0.15, 0.005), n=6):
    """A box of the given half extents as a scene shape, n x n points on each face."""
    ints = np.array([3, -1, -1], np.int32)
    reals = np.zeros(16, np.float32)
    reals[:3] = half
    reals[14] = reals[15] = 1.0
    u = np.linspace(-1.0, 1.0, n)
    points = []
    for axis in range(3):
        a, b = [k for k in range(3) if k != axis]
        for side in (-1.0, 1.0):
            for x in u:
                for y in u:
                    p = np.zeros(3)
                    p[axis], p[a], p[b] = side * half[axis], x * half[a], y * half[b]
                    points.append(p)
    shell = np.unique(np.round(np.array(points), 7), axis=0).astype(np.float32)
    hx, hy, hz = half
    inertia = np.array([hy * hy + hz * hz, hx * hx + hz * hz, hx * hx + hy * hy]) / 3
    return sim.add_scene_shape(ints, reals, 0, shell, tuple(1 / inertia), float(np.linalg.norm(half)))


def held_scene(scene, detection="one_way", solver="gauss_seidel", sleeping=False):
    """The scene's Simulation and the index of its movable grain.

    ring on sphere / ring on box, 'ring first' or 'peg first' (the grains' index order): the ring's axis is
    y (horizontal), its hole's top resting on the fixed peg. ring on capsule: the peg is an analytic wall,
    a capsule along y. ball in ring, 'ball first' or 'ring first': the ring's axis turned to z.
    """
    name, _, order = scene.partition(", ")
    sim = dem.Simulation(1 if name == "ring on capsule" else 2)
    ring = sim.add_shape("hollow_cylinder", *RING)
    if name == "ball in ring":
        ball = sim.add_shape("sphere", BALL)
        grains = [(ball, [0, 0, BALL_REST], 1 / BALL_MASS, [0, 0, 0, 1]), (ring, [0, 0, 0], 0.0, AXIS_Z)]
    else:
        grains = [(ring, [0, 0, -0.05], 1 / RING_MASS, [0, 0, 0, 1])]
        if name == "ring on sphere":
            grains.append((sim.add_shape("sphere", 0.02), [0, 0, 0], 0.0, [0, 0, 0, 1]))
        elif name == "ring on box":
            # The box's top edges on the hole's arc.
            top = -0.05 + math.sqrt(0.07**2 - 0.02**2)
            grains.append((thin_box(sim), [0, 0, top - 0.005], 0.0, [0, 0, 0, 1]))
    # The movable grain is listed first; the other order puts the fixed one first.
    if order in ("peg first", "ring first") and len(grains) == 2 and order.split()[0] != scene.split()[0]:
        grains.reverse()
    ids, pos, inv_mass, quats = zip(*grains)
    sim.set_positions(np.float32(pos))
    sim.set_shape_ids(np.int32(ids))
    sim.set_quaternions(np.float32(quats))
    sim.set_inv_mass(np.float32(inv_mass))
    inv_inertia = sim.get_inv_inertia()
    inv_inertia[np.float32(inv_mass) == 0] = 0
    sim.set_inv_inertia(inv_inertia)
    if name == "ring on capsule":
        ints = np.array([[5, -1, -1]], np.int32)
        reals = np.zeros((1, 16), np.float32)
        reals[0, :2] = (0.02, 0.3)
        reals[0, 14] = reals[0, 15] = 1.0
        sim.add_analytic_wall(ints, reals, 0, False, 0.0, 0.5)
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -9.81))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    sim.set_shell_detection(detection)
    sim.diagnostics.set_velocity_solver(solver)
    sim.set_sleeping(sleeping)
    return sim, int(np.flatnonzero(np.float32(inv_mass) > 0)[0])


SCENES = ["ring on sphere, ring first", "ring on sphere, peg first", "ring on box, ring first",
          "ring on box, peg first", "ring on capsule", "ball in ring, ball first", "ball in ring, ring first"]


def fastest(sim, k, substeps):
    """Largest speed of grain k, and of its surface turning (|w| x 0.1), over the coming substeps."""
    speed = 0.0
    for _ in range(substeps):
        sim.step(1)
        w = np.linalg.norm(sim.get_angular_velocities()[k]) * 0.1
        speed = max(speed, float(np.linalg.norm(sim.get_velocities()[k])), float(w))
    return speed


# Every row took the way of its push from the side of the normal the other grain's centre lies on. A ring's
# centre lies in its hole: hung on a peg, its centre is below the peg it presses down on, and its approach
# read as a parting, so no row pushed and the position stage alone held it, the ring falling at g dt / 2
# every substep and never asleep. A ball resting on a ring's rim touches a whole circle of it; probed by its
# centre it met only one nearest point, whose normal pushed it to the far side of the hole and back. Held
# right, each scene rests at once, and falls asleep: a fixed grain is ground, as a wall is.
@pytest.mark.parametrize("detection", ["one_way", "two_way"])
@pytest.mark.parametrize("scene", SCENES)
def test_held_grain_rests_and_sleeps(scene, detection):
    sim, k = held_scene(scene, detection)
    start = sim.get_positions()[k]
    sim.step(900)
    assert fastest(sim, k, 100) < STILL
    # A peg probed by a ring's points (and a wall, which every grain's points probe) sinks between them
    # by up to about 1 mm.
    assert np.abs(sim.get_positions()[k] - start).max() < 2e-3

    sim, k = held_scene(scene, detection, sleeping=True)
    sim.step(1000)
    assert sim.num_asleep == 1


# The Jacobi solve rows the same pushes: it rests the scenes whose rows it converges on within the second.
@pytest.mark.parametrize("scene", ["ring on sphere, ring first", "ring on sphere, peg first", "ring on capsule",
                                   "ball in ring, ball first", "ball in ring, ring first"])
def test_held_grain_rests_under_jacobi(scene):
    sim, k = held_scene(scene, "two_way", "jacobi")
    sim.step(900)
    assert fastest(sim, k, 100) < STILL


# step_hertz probes a sphere that meets a ring on opposite sides with the ring's points: probed by its centre,
# the ball met one point of the rim, tilted, and sat 4.4 mm below its rest on the rim, spinning at 0.026
# rad/s. Its sink is now the elastic overlap of the soft material (E 1e7): about 0.3 mm on the rim, the
# same in either order, 1.3 mm for the ring on the small peg, which its centre still probes exactly.
@pytest.mark.parametrize("scene", ["ball in ring, ball first", "ball in ring, ring first", "ring on sphere, peg first"])
def test_held_grain_rests_in_step_hertz(scene):
    sim, k = held_scene(scene)
    sim.set_hertz_material(0, 1e7, 0.25)
    sim.set_dt(5e-5)
    start = sim.get_positions()
    sim.step_hertz(20000)
    assert np.linalg.norm(sim.get_velocities()[k]) < STILL
    assert np.linalg.norm(sim.get_angular_velocities()[k]) * 0.1 < STILL
    sink = (start - sim.get_positions())[k, 2]
    assert 0.0 < sink < 2e-3
    assert np.abs((sim.get_positions() - start)[k, :2]).max() < 1e-4
