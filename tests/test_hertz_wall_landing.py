"""A shaped grain landing flat on a grid wall or on another grain under `step_hertz`: many surface points touch at
once."""

import numpy as np
import pytest

import gralon.dem as dem


def drop_on_grid_floor(shape, dt, restitution, seconds=0.6):
    """A body of mass 1 (E 1e7) dropped from 0.2 m above its rest (centre 0.3) onto the grid floor z = 0: the
    centre heights every 5 substeps."""
    sim = dem.Simulation(1)
    sim.initialize_shape(*shape)
    sim.set_positions(np.float32([[1.0, 1.0, 0.5]]))
    sim.set_inv_mass(np.float32([1.0]))
    if shape[0] == "box":
        sim.set_inv_inertia(np.float32([[6 / 0.6**2] * 3]))
    sim.set_hertz_material(0, 1e7, 0.3)
    spacing = 0.05
    z = -0.25 + spacing * np.arange(21)
    grid = np.broadcast_to(z[None, None, :], (41, 41, 21)).astype(np.float32)
    sim.add_sdf_wall(np.ascontiguousarray(grid), (0.0, 0.0, -0.25), (spacing,) * 3, restitution, 0.5)
    sim.set_gravity([0, 0, -9.81])
    sim.set_dt(dt)
    heights = []
    for _ in range(int(round(seconds / dt / 5))):
        sim.step_hertz(5)
        heights.append(float(sim.get_positions()[0, 2]))
    return np.array(heights)


@pytest.mark.parametrize("dt", [2e-4, 1.5e-4, 1e-4])
@pytest.mark.parametrize("shape", [("box", 0.3), ("sphere", 0.3)])
def test_a_body_landing_flat_without_restitution_stays_down(shape, dt):
    # The face's points touch the floor in one substep. Each point's dashpot was sized by its own stiffness
    # as if it stood alone, so that the summed dashpots were tens of times the body's and threw the box up
    # to a centre height of 3.02 (dt 2e-4), 1.36 and 0.326, or to NaN. A sphere, one point, rested.
    z = drop_on_grid_floor(shape, dt, 0.0)
    landed = np.argmax(z < 0.301)
    assert landed > 0 and np.isfinite(z).all()
    assert z[landed:].max() < 0.35
    assert abs(z[-1] - 0.3) < 1e-3


def test_a_box_landing_flat_with_full_restitution_rises_no_higher_than_it_fell():
    z = drop_on_grid_floor(("box", 0.3), 2e-4, 1.0)
    assert z[np.argmax(z < 0.301):].max() < 0.5 + 1e-3


def drop_on_box(lower, dt, seconds=0.6):
    """A box of half-edge 0.3 (mass 1, E 1e7, restitution 0) dropped 0.2 m flat onto an equal box resting on the
    floor of an analytic container, the lower box fixed or of mass 1: the upper centre heights every 5 substeps
    (rest at 0.9)."""
    sim = dem.Simulation(2)
    sim.initialize_shape("box", 0.3)
    sim.set_positions(np.float32([[1.0, 1.0, 0.3], [1.0, 1.0, 1.1]]))
    inv_mass = np.float32([0.0 if lower == "fixed" else 1.0, 1.0])
    sim.set_inv_mass(inv_mass)
    sim.set_inv_inertia(np.float32(inv_mass[:, None] * [[6 / 0.6**2] * 3]))
    sim.set_hertz_material(0, 1e7, 0.3)
    sim.set_material_params(0.0, 0.0, 0.5)
    reals = np.zeros(16, np.float32)
    reals[0:3] = reals[8:11] = 1.0
    reals[14] = reals[15] = 1.0
    sim.add_analytic_wall(np.int32([3, -1, -1]), reals, 0, True, 0.0, 0.5)
    sim.set_gravity([0, 0, -9.81])
    sim.set_dt(dt)
    heights = []
    for _ in range(int(round(seconds / dt / 5))):
        sim.step_hertz(5)
        heights.append(float(sim.get_positions()[1, 2]))
    return np.array(heights)


@pytest.mark.parametrize("dt", [2e-4, 1.5e-4, 1e-4])
@pytest.mark.parametrize("lower", ["fixed", "free"])
def test_a_box_landing_flat_on_a_box_without_restitution_stays_down(lower, dt):
    # A pair's points share the dashpot of their total stiffness as a wall's do. Sized from the last step's total
    # at first touch (none), each point's was that of a point alone: the box was thrown up to a centre height of
    # 1.70 (fixed lower box, dt 2e-4) and 1.15 (1.5e-4), 1.52 off a free one (2e-4), where it fell from 1.1.
    z = drop_on_box(lower, dt)
    landed = np.argmax(z < 0.901)
    assert landed > 0 and np.isfinite(z).all()
    assert z[landed:].max() < 1.0
    assert abs(z[-1] - 0.9) < 2e-3
