"""compute_overlaps: the largest penetration of the committed state, measured
through the broad and narrow phases without moving anything."""

import math

import numpy as np
import pytest

import gralon.dem as dem


def spheres(capacity, positions, **domain):
    sim = dem.Simulation(capacity)
    if domain:
        sim.set_domain(domain["lo"], domain["hi"])
        sim.set_periodic(*domain["periodic"])
    sim.set_positions(np.asarray(positions, dtype=np.float32))
    return sim


@pytest.mark.parametrize(
    "positions, expected",
    [
        ([[0, 0, 0], [1.5, 0, 0]], 0.5),  # two unit spheres, centres 1.5 apart
        ([[0, 0, 0], [1.0, 1.0, 0]], 2 - math.sqrt(2)),
        ([[0, 0, 0], [2.0, 0, 0]], 0.0),  # touching
        ([[0, 0, 0], [5, 5, 5]], 0.0),
        ([[0, 0, 0], [1.9, 0, 0], [0, 1.2, 0]], 0.8),  # the deepest pair wins
    ],
)
def test_sphere_pairs(positions, expected):
    sim = spheres(10, positions)
    assert sim.compute_overlaps() == pytest.approx(expected, abs=1e-5)
    assert sim.max_overlap == pytest.approx(expected, abs=1e-5)


def test_measures_the_committed_state_and_moves_nothing():
    sim = spheres(10, [[0, 0, 0], [1.5, 0, 0]])
    before = sim.get_positions()
    first, second = sim.compute_overlaps(), sim.compute_overlaps()
    assert first == second == pytest.approx(0.5)
    np.testing.assert_array_equal(sim.get_positions(), before)
    assert sim.num_particles == 2
    assert sim.num_manifolds == 0  # no manifolds are built
    assert sim.num_contacts >= 1


def test_no_particles_gives_zero_and_reserves_ghost_room():
    sim = dem.Simulation(10)
    sim.set_domain([0, 0, 0], [4, 4, 4])
    assert sim.compute_overlaps() == 0.0
    assert sim.capacity == 4096


def test_overlap_across_a_periodic_face_is_measured_through_the_image():
    sim = spheres(4, [[0.2, 5, 5], [9.5, 5, 5]], lo=[0, 0, 0], hi=[10, 10, 10], periodic=[True, False, False])
    assert sim.compute_overlaps() == pytest.approx(1.3, abs=1e-5)
    sim.set_periodic(False, False, False)
    assert sim.compute_overlaps() == 0.0


def test_planes_and_walls_count():
    sim = spheres(4, [[0, 0, 0.25]])
    sim.add_plane([0, 0, 0], [0, 0, 1])
    assert sim.compute_overlaps() == pytest.approx(0.75)

    sim = spheres(4, [[0, 0, 1.6]])
    # An inverted sphere of radius 2: the particle sticks 0.6 out of the container.
    ints = np.array([1, -1, -1], np.int32)
    reals = np.zeros(16, np.float32)
    reals[0], reals[14], reals[15] = 2.0, 1.0, 1.0
    sim.add_analytic_wall(ints, reals, 0, True)
    assert sim.compute_overlaps() == pytest.approx(0.6, abs=1e-5)


def test_shape_ids_are_checked_before_measuring():
    sim = spheres(4, [[0, 0, 0], [1.5, 0, 0]])
    sim.add_shape("box", 0.5)
    sim.set_shape_ids(np.array([1, 0], np.int32))
    sim.initialize_shape("sphere", 1.0)  # the registry shrinks under the ids
    with pytest.raises(RuntimeError, match="^compute_overlaps: particle shape id out of range"):
        sim.compute_overlaps()


@pytest.mark.parametrize("solver, iterations, expected", [
    ("gauss_seidel", 0, 5e-4), ("gauss_seidel", 1, 5e-4), ("gauss_seidel", 2, 0.0), ("gauss_seidel", 10, 0.0),
    ("jacobi", 1, 5e-4), ("jacobi", 10, 5e-4),
])
@pytest.mark.parametrize("advance", ["step", "relax"])
def test_max_overlap_after_a_substep_is_what_the_last_position_iteration_met(solver, iterations, expected, advance):
    # Each Gauss-Seidel iteration starts the record afresh: once the first has closed the pair, the
    # next ones meet nothing. The Jacobi passes only raise it.
    sim = spheres(4, [[0, 0, 0], [2 - 5e-4, 0, 0]])
    sim.diagnostics.set_velocity_solver(solver)
    sim.set_solver_iterations(iterations, 0)
    sim.set_dt(1e-3)
    getattr(sim, advance)(1)
    assert sim.max_overlap == pytest.approx(expected, abs=1e-6)
