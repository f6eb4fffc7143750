"""`step_hertz` with one grain a million times heavier than the shaped grains around it, in a closed analytic box."""

import numpy as np
import pytest

import gralon.dem as dem

SIDE = 3.0


def tumble(seed, heavy, inertia, E, dt, seconds=1.0):
    """Eight grains (spheres of radius 0.3, boxes of half-edge 0.3, rings of radius 0.4, length 0.5, wall 0.15, each
    of unit mass, kinds drawn from `seed`) on a 3 x 3 x 3 lattice in the box [0, 3]^3 with speeds of up to 1 m/s per
    axis; grain 0, of kind `heavy`, has a million times their mass, its inertia raised alike or left light. E (Poisson
    0.3), restitution 0.5, friction 0.5, gravity -9.81. Returns the largest speed of a light grain and their lowest
    and highest coordinates, or None where the state stopped being finite."""
    rng = np.random.default_rng(seed)
    sim = dem.Simulation(8)
    sim.initialize_shape("sphere", 0.3)
    ids = [0, sim.add_shape("box", 0.3), sim.add_shape("hollow_cylinder", 0.4, 0.5, 0.15)]
    kinds = rng.integers(0, 3, 8)
    kinds[0] = heavy
    cells = rng.permutation(27)[:8]
    sim.set_positions(np.float32(0.5 + np.stack([cells % 3, cells // 3 % 3, cells // 9], 1)))
    sim.set_shape_ids(np.int32([ids[k] for k in kinds]))
    sim.set_velocities(np.float32(rng.uniform(-1, 1, (8, 3))))
    inv_mass = np.ones(8, np.float32)
    inv_mass[0] = 1e-6
    sim.set_inv_mass(inv_mass)
    if inertia == "raised":
        inv_inertia = sim.get_inv_inertia()
        inv_inertia[0] *= 1e-6
        sim.set_inv_inertia(inv_inertia)
    reals = np.zeros(16, np.float32)
    reals[0:3] = reals[8:11] = SIDE / 2
    reals[14] = reals[15] = 1.0
    sim.add_analytic_wall(np.int32([3, -1, -1]), reals, 0, True, 0.5, 0.5)
    sim.set_hertz_material(0, E, 0.3)
    sim.set_material_params(0.5, 0.0, 0.5)
    sim.set_gravity([0, 0, -9.81])
    sim.set_dt(dt)
    fastest, low, high = 0.0, SIDE, 0.0
    for _ in range(int(round(seconds / dt / 100))):
        sim.step_hertz(100)
        p, v = sim.get_positions()[1:], sim.get_velocities()[1:]
        if not (np.isfinite(p).all() and np.isfinite(v).all()):
            return None
        fastest = max(fastest, float(np.linalg.norm(v, axis=1).max()))
        low, high = min(low, float(p.min())), max(high, float(p.max()))
    return fastest, low, high


# (seed, kind of the heavy grain, its inertia, E, dt): dt is a fifth of the Rayleigh step of the light grains. A light
# grain pressed by the heavy one sinks into it, and into the floor, with many surface points at once: their summed
# springs were far stiffer than the step resolves on its mass, each step fed their oscillation, and light grains flew
# at 1e10 m/s or turned NaN.
PRESSED = [
    (5, 2, "light", 1e7, 3e-4),
    (3, 2, "raised", 1e7, 3e-4),
    (5, 0, "raised", 1e6, 1e-3),
    (2, 2, "light", 1e6, 1e-3),
    (3, 2, "light", 1e6, 1e-3),
]


@pytest.mark.parametrize("seed, heavy, inertia, E, dt", PRESSED)
def test_light_grains_pressed_by_a_much_heavier_one_stay_finite_and_in_the_box(seed, heavy, inertia, E, dt):
    result = tumble(seed, heavy, inertia, E, dt)
    assert result is not None
    fastest, low, high = result
    assert fastest < 100.0
    assert low > -0.1 and high < SIDE + 0.1
