"""A heavy two-ball rod dropped among light ones in a box of planes: the landing only takes energy out."""

import math

import numpy as np
import pytest

import gralon.dem as dem
from test_mass_ratio_drop import step_and_measure

RADIUS, HALF = 0.2, 0.2  # ball radius and half the distance between the balls' centres


def rod_shape():
    """Tree (node arrays and root), surface points, unit-mass inverse inertia and bounding radius of a rod of two
    balls along x."""
    ints, reals = [], []
    for at, kind in (((-HALF, 0.0, 0.0), 1), ((HALF, 0.0, 0.0), 1)):
        row = np.zeros(16, np.float32)
        row[0] = RADIUS
        row[8:11] = at
        row[14] = row[15] = 1.0
        ints.append([kind, -1, -1])
        reals.append(row)
    union = np.zeros(16, np.float32)
    union[14] = union[15] = 1.0
    ints.append([32, 0, 1])
    reals.append(union)
    k = np.arange(32) + 0.5
    polar, azimuth = np.arccos(1 - 2 * k / 32), math.pi * (1 + 5**0.5) * k
    unit = np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], 1)
    centres = np.array([[-HALF, 0.0, 0.0], [HALF, 0.0, 0.0]])
    points = np.concatenate([c + RADIUS * unit for c in centres])
    points = points[np.all(np.linalg.norm(points[:, None] - centres[None], axis=2) > RADIUS - 1e-4, axis=1)]
    ball = 0.4 * RADIUS**2  # two point-like balls of half the mass each, by the parallel-axis rule
    inv_inertia = 1.0 / np.array([ball, ball + HALF**2, ball + HALF**2])
    tree = (np.array(ints, np.int32), np.array(reals, np.float32), 2)
    return tree, points.astype(np.float32), tuple(inv_inertia), HALF + RADIUS


def drop_heavy_rod(ratio, solver, seed, substeps=300):
    """Seven unit-mass rods on two layers in a box of five planes (1.9 x 1.5, open at the top) with random speeds
    of up to 0.25 m/s per axis (from `seed`); rod 0, `ratio` times heavier with its inertia raised alike, starts
    above them at z = 1.6 falling at 4 m/s. Friction 0.5, restitution 0, gravity -9.81, dt 2e-3,
    set_solver_iterations(10, 10), no sleeping. Returns the largest speed of any grain, the largest total energy
    (kinetic plus potential) against the start, whether everything stayed finite, and the largest rise of the total
    energy over one substep against the start."""
    sim = dem.Simulation(8)
    sim.initialize_shape("sphere", RADIUS)
    tree, points, inv_inertia, bound = rod_shape()
    rod = sim.add_scene_shape(*tree, points, inv_inertia, bound)
    k = np.arange(8)
    pos = np.stack([0.5 + 0.9 * (k % 2), 0.5 + 0.5 * ((k // 2) % 2), 0.3 + 0.5 * (k // 4)], 1).astype(np.float32)
    pos[0] = [0.95, 0.75, 1.6]
    sim.set_positions(pos)
    sim.set_shape_ids(np.full(8, rod, np.int32))
    v = np.random.default_rng(seed).uniform(-0.5, 0.5, (8, 3)).astype(np.float32)
    v[0] = [0.0, 0.0, -4.0]
    sim.set_velocities(v)
    inv_mass = np.ones(8, np.float32)
    inv_mass[0] = 1.0 / ratio
    sim.set_inv_mass(inv_mass)
    inv_i = sim.get_inv_inertia()
    inv_i[0] /= ratio
    sim.set_inv_inertia(inv_i)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.add_plane((0, 0, 0), (1, 0, 0))
    sim.add_plane((1.9, 0, 0), (-1, 0, 0))
    sim.add_plane((0, 0, 0), (0, 1, 0))
    sim.add_plane((0, 1.5, 0), (0, -1, 0))
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -9.81))
    sim.set_dt(2e-3)
    sim.set_solver_iterations(10, 10)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    mass = 1.0 / inv_mass.astype(np.float64)
    inertia = 1.0 / inv_i.astype(np.float64)

    return step_and_measure(sim, mass, inertia, substeps)


# The heavy rod lands at sqrt(4^2 + 2 g 1.3) = 6.6 m/s. Contacts only take energy out (restitution 0, friction 0.5),
# so the total energy never rises above its start (1e-3 for the position solve's lift), nor by more than that over
# any one substep (a light rod spun up from nothing while the heavy one lay still gained a fifth of the start in
# one substep, long after the landing had taken more than that out), and no grain is faster than
# twice what the heavy rod's ends can reach (its landing speed and its turn), what an elastic hit from them could
# give: under 16 m/s. Light rods that the one-sided stabilisation held under the heavy one gathered its momentum as
# their pair's load; carried into the next substep, that load was handed to the light rod alone, which was thrown
# far faster than anything had landed, or turned NaN.
LANDINGS = [(ratio, solver, seed, 16.0) for ratio in (1e2, 1e4, 1e6) for solver in ("gauss_seidel", "jacobi")
            for seed in (1, 2, 3, 4)]

# Struck with restitution 0, a light rod takes at most the speed of the heavy rod's ends (about 8 m/s, its landing
# speed and its turn); squeezed out sideways from under it against the floor it may leave somewhat faster, but not
# at twice that. A pair's carried load is the momentum it exchanged last substep: on a light rod being squeezed out
# it is that rod's whole motion, and handed back whole after the contact turned, it threw the rod at 10 to 15 m/s
# from these starts (Gauss-Seidel). A light rod jammed under the heavy one against the floor or a wall carries large
# and opposite holds (couples) in its two patches; where one patch then parted, its hold stayed on the rod
# uncancelled and threw it at 20 to 110 m/s (seeds 34, 48, 54).
SQUEEZED = [(ratio, solver, seed, 10.0) for ratio in (1e4, 1e6) for solver in ("gauss_seidel", "jacobi")
            for seed in (2, 4, 5, 8, 34, 48, 54)]


@pytest.mark.parametrize("ratio, solver, seed, fastest_bound", LANDINGS + SQUEEZED)
def test_heavy_rod_landing_among_light_ones_gains_no_energy(ratio, solver, seed, fastest_bound):
    fastest, most, finite, rise = drop_heavy_rod(ratio, solver, seed)
    assert finite
    assert most <= 1.0 + 1e-3
    assert rise <= 1e-3
    assert fastest < fastest_bound
