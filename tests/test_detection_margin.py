"""How far `step` looks for contacts: each pair by its own bodies' speeds."""

import numpy as np
import pytest

import gralon.dem as dem

E = 0.02  # edge of the boxes
GAP = 0.002  # between neighbours, just past the skin (a tenth of the half-diagonal, 1.73 mm)


def boxes(extra, velocity, dt=1e-3):
    """64 resting boxes on a 4 x 4 x 4 lattice with GAP between faces, GAP above a floor plane,
    then boxes at the centres `extra` moving at `velocity`; no gravity, no friction, restitution 0."""
    k = np.arange(64)
    lattice = np.stack([k % 4, (k // 4) % 4, k // 16], 1) * (E + GAP) + (1.0, 1.0, E / 2 + GAP)
    pos = np.vstack([lattice, np.reshape(extra, (-1, 3))]).astype(np.float32)
    sim = dem.Simulation(len(pos))
    sim.initialize_shape("box", E / 2)
    sim.set_positions(pos)
    vel = np.zeros_like(pos)
    vel[64:] = velocity
    sim.set_velocities(vel)
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    sim.set_material_params(0.0, 0.0, 0.0)
    sim.set_gravity((0.0, 0.0, 0.0))
    sim.set_dt(dt)
    sim.set_solver_iterations(10, 10)
    sim.set_sleeping(False)
    return sim


@pytest.mark.parametrize("speed", [0.0, 1.0, 20.0])
def test_a_fast_body_far_away_leaves_resting_pairs_alone(speed):
    # A box 5 m from the lattice at 0, 1 or 20 m/s (2 speed dt = 2 mm or, capped,
    # a diameter): the resting boxes and the floor stay apart by more than the
    # skin, so no substep finds a contact, whatever the flyer's speed.
    sim = boxes([6.0, 1.0, 1.0], (-speed, 0.0, 0.0))
    for _ in range(3):
        sim.step(1)
        assert sim.num_contacts == 0


@pytest.mark.parametrize("speed", [5.0, 20.0])
def test_a_fast_pair_landing_together_is_stopped_together(speed):
    # Two stacked boxes 3 mm apart fly down together at 5 or 20 m/s (a quarter
    # to a whole edge per substep) onto the floor, away from the lattice. Their
    # predicted gap stays 3 mm, but in the substep of the landing the velocity
    # solve stops the lower box on the floor, and the upper one must meet it
    # there: both end at rest, resting on each other and on the floor, with no
    # overlap deeper than a hundredth of a millimetre on the way.
    dt = 1e-3
    lower = np.array([1.5, 1.5, E / 2 + 3 * speed * dt + 0.0003])
    sim = boxes([lower, lower + (0, 0, E + 0.003)], (0.0, 0.0, -speed), dt)
    worst = 0.0
    for _ in range(6):
        sim.step(1)
        worst = max(worst, sim.compute_overlaps())
    p = sim.get_positions().astype(np.float64)
    v = sim.get_velocities().astype(np.float64)
    assert worst < 1e-5
    assert np.abs(v).max() < 1e-3 * speed
    np.testing.assert_allclose(p[64:, 2], [E / 2, 3 * E / 2], atol=1e-4)


@pytest.mark.parametrize(
    "row, verlet", [((0, 0), 0.0), ((1, 1), 0.0), ((0, 0), 0.3)], ids=["edge row", "inner row", "kept pair list"]
)
def test_a_struck_grain_meets_its_neighbours_in_the_substep_of_the_strike(row, verlet):
    # A box at 10 m/s (a diameter of reach per substep) strikes the end of a
    # lattice row. The struck box takes the striker's speed within the substep
    # and drives into its next neighbours, 2 mm away (past the skin): its margin
    # covers the speed it may receive, so the position solve holds them apart as
    # when every pair took the fastest body's margin (0.06 / 0.17 mm), where its
    # own margin alone let it press 3.6 / 2.7 mm in. On more than one thread
    # the pairs' solve order varies from run to run, and the row's compression
    # under ten iterations ends between 0.15 and 0.6 mm. A pair list kept over
    # substeps is found again when the struck box's reach widens.
    speed = 10.0
    x0 = 1.0 + 4 * (E + GAP)
    sim = boxes([x0, 1.0 + row[0] * (E + GAP), E / 2 + GAP + row[1] * (E + GAP)], (-speed, 0.0, 0.0))
    sim.set_verlet_skin(verlet)
    worst = 0.0
    for _ in range(12):
        sim.step(1)
        worst = max(worst, sim.compute_overlaps())
    assert worst < 1.2e-3
    assert sim.get_positions()[64, 0] > x0 - 2 * E  # the striker was stopped, not let through
