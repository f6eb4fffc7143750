"""The colouring diagnostics describe the colouring of the contacts it was made for, whatever the caller does
between substeps."""

import numpy as np

import gralon.dem as dem


def settled_box_of_spheres(n=300, seed=3):
    rng = np.random.default_rng(seed)
    sim = dem.Simulation(n)
    sim.initialize_shape("sphere", 0.05)
    k = np.arange(n)
    pos = np.stack([k % 6, (k // 6) % 6, k // 36], 1) * 0.1 + 0.05 + rng.uniform(-0.002, 0.002, (n, 3))
    sim.set_positions(np.float32(pos))
    sim.set_gravity([0, 0, -9.81])
    sim.set_dt(1e-3)
    for point, normal in [([0, 0, 0], [0, 0, 1]), ([0, 0, 0], [1, 0, 0]), ([0, 0, 0], [0, 1, 0]),
                          ([0.6, 0.6, 0], [-1, 0, 0]), ([0.6, 0.6, 0], [0, -1, 0])]:
        sim.add_plane(point, normal)
    sim.step(100)
    return sim, rng


def readings(sim):
    d = sim.diagnostics
    return d.coloring_conflicts(), d.coloring_leftovers(), d.multilevel_coloring_conflicts()


def test_diagnostics_read_after_compute_overlaps_describe_the_last_colouring():
    # compute_overlaps reruns the narrow phase into the contact list the last substep coloured; the
    # diagnostics compared the old colours with the new contacts and reported 463 position conflicts
    # for a colouring that had none. The counts found at the colouring stay until the next substep.
    sim, rng = settled_box_of_spheres()
    clean = readings(sim)
    assert clean == ((0, 0), (0, 0), 0)
    sim.set_positions(sim.get_positions()[rng.permutation(sim.num_particles)])
    sim.compute_overlaps()
    assert readings(sim) == clean
    sim.set_shell_detection("two_way")
    sim.add_shape("box", 0.05)
    sim.diagnostics.set_velocity_solver("jacobi")
    sim.compute_overlaps()
    assert readings(sim) == clean
    # The next substep colours anew, and the diagnostics follow it.
    sim.diagnostics.set_velocity_solver("gauss_seidel")
    sim.step(1)
    assert readings(sim) == clean
    assert sim.num_contacts > 0
