"""A grain against two or three boundaries at once (a floor and the walls of a corner) through `step`.

All of a grain's plane contacts form one boundary row along their summed normal, which in a corner lies
between the floor's and the wall's. Were its friction bounded as on one face along that normal, the corner
would read as a 45 degree slope steeper than friction 0.5 holds: a box pressed into the wall slid off the
floor away from it (the floor hiding the fall), and a box sliding along the wall was pushed off it. Were its push
along that normal taken as it stands, the wall would carry as much as the floor under the grain: a ball lying
against the wall was pushed off it, and its friction bounded by the floor's load braked a ball rolling past it."""

import math

import numpy as np
import pytest

import gralon.dem as dem

G = 9.81
HALF = 0.005
MU = 0.5


def corner(kind, walls, push, velocity=(0.0, 0.0, 0.0), solver="gauss_seidel", restitution=0.0, lift=0.0):
    """A box (half-edge 5 mm) or a ball (radius 5 mm) on the floor z = 0 (`lift` above it), flush against the wall
    x = 0 (and y = 0 with two walls; none with 0), gravity tilted towards the walls by `push` g, friction 0.5."""
    sim = dem.Simulation(1)
    sim.initialize_shape(kind, HALF)
    sim.set_positions(np.float32([[HALF, HALF if walls == 2 else 0.0, HALF + lift]]))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    if walls >= 1:
        sim.add_plane((0, 0, 0), (1, 0, 0))
    if walls == 2:
        sim.add_plane((0, 0, 0), (0, 1, 0))
    sim.set_material_params(restitution, 0.0, MU)
    sim.set_gravity((-push * G, -push * G if walls == 2 else 0.0, -G))
    sim.set_solver_iterations(10, 10)
    sim.set_dt(1e-3)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    sim.set_velocities(np.float32([velocity]))
    return sim


SOLVERS = ["gauss_seidel", "jacobi"]
# On the open floor the Gauss-Seidel row of one point ends the landing substep with the ball on the floor, where the
# row of a ball touching a wall as well (and the Jacobi rows) leave it risen by that substep's bounce: it rises
# 0.38 mm higher beside the wall.
GS_LANDING = pytest.param(
    "gauss_seidel", marks=pytest.mark.xfail(reason="the Gauss-Seidel point row lands a ball a substep later")
)


# Drifts on the engine that bounded the row's friction as one face's: 175 um for each box, 1.8 mm for the ball,
# which rolled off the wall for good. The Jacobi rows, pushing along the summed normal, loaded the wall as much as
# the floor: the ball rolled 1.9 mm away from the wall in 0.5 s, each box slid 20 um.
CORNER_CASES = [
    ("box", 1, 0.0), ("box", 1, 0.2), ("box", 2, 0.0), ("box", 2, 0.2), ("sphere", 1, 0.0), ("sphere", 1, 0.2),
    ("sphere", 2, 0.2),
]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("kind, walls, push", CORNER_CASES)
def test_grain_in_a_corner_rests_where_it_was_put(kind, walls, push, solver):
    sim = corner(kind, walls, push, solver=solver)
    start = sim.get_positions()[0].astype(np.float64)
    sim.step(500)
    drift = np.abs(sim.get_positions()[0].astype(np.float64) - start).max()
    assert drift < 1e-6
    assert np.abs(sim.get_velocities()[0]).max() < 1e-6


@pytest.mark.parametrize("solver", SOLVERS)
def test_ball_in_a_corner_of_three_planes_rests_where_it_was_put(solver):
    sim = corner("sphere", 2, 0.0, solver=solver)
    sim.step(500)
    assert np.abs(sim.get_positions()[0] - HALF).max() < 1e-6


# The wall takes push m g, the floor m g: the box slows at mu g (1 + push) and stays against the wall. Before,
# it slowed at 1.075 mu g with push 0.2 and moved 0.2-0.6 mm off the wall within 60 ms; under Jacobi it slowed at
# 0.84 mu g (1 + push) with push 0.2, and with none moved 0.37 mm off the wall.
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("push", [0.0, 0.2])
def test_box_sliding_along_a_wall_keeps_to_it_at_the_coulomb_rate(push, solver):
    sim = corner("box", 1, push, velocity=(0.0, 0.5, 0.0), solver=solver)
    sim.step(20)
    v0 = float(sim.get_velocities()[0, 1])
    sim.step(40)
    v1 = float(sim.get_velocities()[0, 1])
    assert (v0 - v1) / 0.04 == pytest.approx(MU * G * (1 + push), rel=0.02)
    assert abs(float(sim.get_positions()[0, 0]) - HALF) < 5e-6


# Tilted 20 degrees, a box stands on one edge on the floor and leans another on the wall above its centre: the wall
# cannot hold it, and it tips away from the wall onto its face. Its loads moved between the faces without their
# lever held it up where it stood.
@pytest.mark.parametrize("solver", SOLVERS)
def test_box_leaning_into_a_wall_on_its_edges_falls_flat(solver):
    sim = corner("box", 1, 0.0, solver=solver)
    tilt = math.radians(20.0)
    centre = HALF * (math.cos(tilt) + math.sin(tilt))
    sim.set_positions(np.float32([[centre, 0.0, centre]]))
    sim.set_quaternions(np.float32([[0.0, -math.sin(tilt / 2), 0.0, math.cos(tilt / 2)]]))
    sim.step(1000)
    assert math.degrees(2 * math.acos(min(1.0, abs(float(sim.get_quaternions()[0, 3]))))) < 2.0
    assert float(sim.get_positions()[0, 2]) < HALF + 2e-4


# A ball slid along the wall ends up rolling. Unpressed, the wall carries nothing: the ball rolls on the floor
# alone at 5/7 of its speed. Pressed to the wall, it rolls on both: the friction along the slide turns it about x
# on the floor and about z on the wall, m (v0 - v) = (I / r) 2 v / r, so v = v0 / 1.8 whatever the loads. With the
# patch's load at every point, the unloaded wall braked the rolling ball.
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("push, share", [(0.0, 5.0 / 7.0), (0.2, 1.0 / 1.8)])
def test_ball_sliding_along_a_wall_ends_rolling_along_it(push, share, solver):
    sim = corner("sphere", 1, push, velocity=(0.0, 0.5, 0.0), solver=solver)
    sim.step(400)
    assert float(sim.get_velocities()[0, 1]) == pytest.approx(0.5 * share, rel=0.01)
    assert abs(float(sim.get_positions()[0, 0]) - HALF) < 1e-6


# The wall beside the ball takes none of a bounce off the floor. Turned back along the summed normal, the ball
# left the floor at 45 degrees, a quarter as high, and rolled 24-52 mm away from the wall.
@pytest.mark.parametrize("solver", [GS_LANDING, "jacobi"])
def test_ball_dropped_beside_a_wall_bounces_as_on_the_open_floor(solver):
    def apex(walls):
        sim = corner("sphere", walls, 0.0, solver=solver, restitution=0.5, lift=0.02)
        heights, sideways = [], []
        for _ in range(120):
            sim.step(1)
            heights.append(float(sim.get_positions()[0, 2]))
            sideways.append(abs(float(sim.get_positions()[0, 0]) - HALF))
        low = int(np.argmin(heights))
        return max(heights[low:]) - HALF, max(sideways)

    free, _ = apex(0)
    beside, off = apex(1)
    assert free > 0.004
    assert beside == pytest.approx(free, rel=0.01)
    assert off < 1e-6
