"""A grain against two or three boundaries at once (a floor and the walls of a corner) through `step`.

All of a grain's plane contacts form one boundary row along their summed normal, which in a corner lies
between the floor's and the wall's. Were its friction bounded as on one face along that normal, the corner
would read as a 45 degree slope steeper than friction 0.5 holds: a box pressed into the wall slid off the
floor away from it (the floor hiding the fall), and a box sliding along the wall was pushed off it."""

import numpy as np
import pytest

import gralon.dem as dem

G = 9.81
HALF = 0.005
MU = 0.5


def corner(kind, walls, push, velocity=(0.0, 0.0, 0.0)):
    """A box (half-edge 5 mm) or a ball (radius 5 mm) on the floor z = 0, flush against the wall x = 0 (and
    y = 0 with two walls), gravity tilted towards the walls by `push` g, friction 0.5, restitution 0."""
    sim = dem.Simulation(1)
    sim.initialize_shape(kind, HALF)
    sim.set_positions(np.float32([[HALF, HALF if walls == 2 else 0.0, HALF]]))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.add_plane((0, 0, 0), (1, 0, 0))
    if walls == 2:
        sim.add_plane((0, 0, 0), (0, 1, 0))
    sim.set_material_params(0.0, 0.0, MU)
    sim.set_gravity((-push * G, -push * G if walls == 2 else 0.0, -G))
    sim.set_solver_iterations(10, 10)
    sim.set_dt(1e-3)
    sim.set_sleeping(False)
    sim.set_velocities(np.float32([velocity]))
    return sim


# Drifts on the engine that bounded the row's friction as one face's: 175 um for each box, 1.8 mm for the ball,
# which rolled off the wall for good.
@pytest.mark.parametrize("kind, walls, push", [
    ("box", 1, 0.0), ("box", 1, 0.2), ("box", 2, 0.0), ("box", 2, 0.2), ("sphere", 1, 0.0), ("sphere", 1, 0.2),
])
def test_grain_in_a_corner_rests_where_it_was_put(kind, walls, push):
    sim = corner(kind, walls, push)
    start = sim.get_positions()[0].astype(np.float64)
    sim.step(500)
    drift = np.abs(sim.get_positions()[0].astype(np.float64) - start).max()
    assert drift < 1e-6
    assert np.abs(sim.get_velocities()[0]).max() < 1e-6


# The wall takes push m g, the floor m g: the box slows at mu g (1 + push) and stays against the wall. Before,
# it slowed at 1.075 mu g with push 0.2 and moved 0.2-0.6 mm off the wall within 60 ms.
@pytest.mark.parametrize("push", [0.0, 0.2])
def test_box_sliding_along_a_wall_keeps_to_it_at_the_coulomb_rate(push):
    sim = corner("box", 1, push, velocity=(0.0, 0.5, 0.0))
    sim.step(20)
    v0 = float(sim.get_velocities()[0, 1])
    sim.step(40)
    v1 = float(sim.get_velocities()[0, 1])
    assert (v0 - v1) / 0.04 == pytest.approx(MU * G * (1 + push), rel=0.02)
    assert abs(float(sim.get_positions()[0, 0]) - HALF) < 5e-6
