"""A light hollow cylinder dropped onto one a million times heavier that rests on a floor plane."""

import numpy as np
import pytest

import gralon.dem as dem

R = 0.5  # outer radius; the axis lies along y, so a ring resting on its side has its centre R above the floor


def highest_centres(solver, inertia, z0, substeps=300):
    """Heavy ring (inverse mass 1e-6) resting at z = R, the unit-mass ring centred above it at z0, both at
    rest, gravity -9.81, dt 5e-3, restitution 0; the highest z each centre reaches in `substeps`."""
    sim = dem.Simulation(2)
    sim.initialize_shape("hollow_cylinder", R, 1.0, 0.05)
    sim.set_positions(np.float32([[2.0, 2.0, R], [2.0, 2.0, z0]]))
    inv_inertia = sim.get_inv_inertia()
    sim.set_inv_mass(np.float32([1e-6, 1.0]))
    if inertia == "mass-consistent":
        inv_inertia[0] *= 1e-6
        sim.set_inv_inertia(inv_inertia)
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(5e-3)
    sim.set_solver_iterations(10, 10)
    sim.diagnostics.set_velocity_solver(solver)
    top = np.zeros(2)
    for _ in range(substeps):
        sim.step(1)
        top = np.maximum(top, sim.get_positions()[:, 2])
    return top


# A manifold's row acts through the summed arm of all its points: on a body whose inertia is a millionth of
# what its mass implies, the smallest off-centre arm makes spinning far cheaper than stopping, so rows that
# push at the mean point alone turn the resting ring's weight into spin every substep; the couple of the
# ring's patch of contact points holds that turn, in both velocity solvers.
CASES = [
    (z0, solver, inertia)
    for z0 in (2.0, 1.2)
    for solver in ("jacobi", "gauss_seidel")
    for inertia in ("mass-consistent", "unit-mass")
]


@pytest.mark.parametrize("z0, solver, inertia", CASES)
def test_light_ring_dropped_on_a_heavy_one_never_climbs(z0, solver, inertia):
    # From z0 = 2.0 the light ring falls 0.5 onto the heavy ring's top (z = 2R = 1.0). With restitution 0
    # energy conservation bounds its height by the drop height, h_max <= h0 = 2.0 (1e-3 for contact
    # jitter); the heavy ring takes a millionth of the momentum and stays at z = R (1e-2).
    # From z0 = 1.2 the walls cross at the start (centres 0.7 < 2R apart); pushing them apart may lift the
    # light ring to the first free height 3R = 1.5, and a leftover speed of sqrt(2 g 0.1) = 1.4 m/s adds
    # at most 0.1: h_max <= 1.6.
    heavy, light = highest_centres(solver, inertia, z0)
    assert light <= (2.0 + 1e-3 if z0 == 2.0 else 3 * R + 0.1)
    assert heavy <= R + 1e-2


@pytest.mark.parametrize("solver", ["jacobi", "gauss_seidel"])
@pytest.mark.parametrize("vel_iters", [0, 10])
def test_resting_box_held_up_by_the_position_solve_does_not_keep_falling(solver, vel_iters):
    # A cube of half-edge 0.3 resting on a plane (centre at z = 0.3) for 1 s at dt 5e-3. Without velocity
    # rows only the position solve holds it up; the approach it removes leaves the velocity too, so the
    # cube's speed stays below one substep of gravity, g dt = 0.049, instead of growing as g t = 9.81.
    sim = dem.Simulation(1)
    sim.initialize_shape("box", 0.3)
    sim.set_positions(np.float32([[2.0, 2.0, 0.3]]))
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(5e-3)
    sim.set_solver_iterations(10, vel_iters)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    sim.step(200)
    assert np.abs(sim.get_velocities()).max() <= 9.81 * 5e-3
    assert sim.get_positions()[0, 2] == pytest.approx(0.3, abs=1e-3)
