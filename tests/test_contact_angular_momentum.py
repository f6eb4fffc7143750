"""Free shaped grains colliding in zero gravity keep their total linear and angular momentum.

Contact impulses act equal and opposite at one point, so they keep the angular momentum about
the common centre of mass too; a change of a body's velocity without its moment (an impulse
through the centres along a normal that misses the centre line) shows up there at once.
"""

import numpy as np
import pytest

import gralon.dem as dem

A = 0.05  # half-edge of the cubes, outer radius of the rings
MASS = 2.5


def rotate(q, v, conj=False):
    """q (x, y, z, w) applied to the rows of v; its conjugate when conj."""
    qv, qw = q[:, :3], q[:, 3:]
    if conj:
        qv = -qv
    t = 2 * np.cross(qv, v)
    return v + qw * t + np.cross(qv, t)


def momenta(sim):
    """Linear momentum, and angular momentum about the common centre of mass."""
    m = sim.get_masses().astype(np.float64)
    x = sim.get_positions().astype(np.float64)
    v = sim.get_velocities().astype(np.float64)
    w = sim.get_angular_velocities().astype(np.float64)
    q = sim.get_quaternions().astype(np.float64)
    inertia = 1 / sim.get_inv_inertia().astype(np.float64)  # principal frame
    spin = rotate(q, inertia * rotate(q, w, conj=True))  # R I R^T w
    xc = (m[:, None] * x).sum(0) / m.sum()
    return (m[:, None] * v).sum(0), (m[:, None] * np.cross(x - xc, v)).sum(0) + spin.sum(0)


def grain_pair(kind, seed, lateral):
    """Two grains of 2.5 kg in random orientations, 3.7 A apart along x and `lateral` A off it."""
    sim = dem.Simulation(2)
    if kind == "cube":
        sim.initialize_shape("box", A)
    else:
        sim.initialize_shape("hollow_cylinder", A, 4 * A / 3, A / 3)
    sim.set_positions(np.float32([[0, 0, 0], [3.7 * A, lateral * A, 0.3 * A]]))
    unit = sim.get_inv_inertia()  # of a unit mass
    sim.set_inv_mass(np.full(2, 1 / MASS, np.float32))
    sim.set_inv_inertia((unit / MASS).astype(np.float32))
    q = np.random.default_rng(seed).normal(size=(2, 4))
    sim.set_quaternions((q / np.linalg.norm(q, axis=1)[:, None]).astype(np.float32))
    sim.set_gravity((0.0, 0.0, 0.0))
    return sim


# A cube's edge and a ring's rim meet the other grain's face off the centre line.
PAIRS = {"cube": (2, 0.6), "ring": (1, 0.6)}


@pytest.mark.parametrize("dt", [1e-3, 2e-4])
@pytest.mark.parametrize("friction", [0.0, 0.3])
@pytest.mark.parametrize("kind", list(PAIRS))
def test_glancing_collision_keeps_angular_momentum(kind, friction, dt):
    # Restitution 0: the pair collides, slides along each other and parts. The speed makes
    # the grains move 1e-4 m (A / 500) a substep: the trapezoidal position update and the
    # position solve's pushes change the angular momentum by a part of that (as they do for
    # spheres), well below the bound; a collision impulse without its moment moves it by a
    # sizeable part of m v A.
    v = 1e-4 / dt
    sim = grain_pair(kind, *PAIRS[kind])
    sim.set_material_params(0.0, 0.0, friction)
    sim.set_velocities(np.float32([[v / 2, 0, 0], [-v / 2, 0, 0]]))
    sim.set_dt(dt)
    sim.set_solver_iterations(10, 10)
    p0, l0 = momenta(sim)
    sim.step(2000)  # 4 A of approach
    p1, l1 = momenta(sim)
    assert np.abs(sim.get_velocities()[:, 0] - [v / 2, -v / 2]).max() > 0.1 * v  # they met
    assert np.abs(p1 - p0).max() <= 1e-5 * MASS * v
    assert np.abs(l1 - l0).max() <= 1e-3 * MASS * v * A


# Faces struck off-centre spin apart, and the spin across the normal slides their points. Where a patch holds
# that turn, its friction moves the centres and twists about the normal only; met with the whole slip of its
# points, it pushed the centres along against a slip it could not stop and handed the pair energy (up to 1.74
# times the kinetic energy they met with, rings under Jacobi 1.9). Without gravity, and under Jacobi, friction
# is the separate pass after the velocity solve.
@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
@pytest.mark.parametrize("kind, offset", [("box", (0.002, 0.004)), ("box", (0.012, 0.004)), ("ring", (0.0, 0.004))])
def test_friction_hands_a_glancing_face_collision_no_energy(solver, kind, offset):
    sim = dem.Simulation(2)
    if kind == "box":
        sim.initialize_shape("box", 0.01)
        q = [0, 0, 0, 1]
    else:  # lying on a cap
        sim.initialize_shape("hollow_cylinder", 0.012, 0.016, 0.004)
        q = [np.sin(np.pi / 4), 0, 0, np.cos(np.pi / 4)]
    sim.set_positions(np.float32([[0, 0, 0], [0.035, *offset]]))
    sim.set_quaternions(np.float32([q, q]))
    sim.set_material_params(1.0, 0.0, 0.5)
    sim.set_gravity((0.0, 0.0, 0.0))
    sim.set_dt(1e-3)
    sim.set_sleeping(False)
    sim.set_solver_iterations(10, 10)
    sim.diagnostics.set_velocity_solver(solver)
    mass = 0.0025
    sim.set_inv_mass(np.full(2, 1 / mass, np.float32))
    inv_inertia = (sim.get_inv_inertia() / mass).astype(np.float32)
    sim.set_inv_inertia(inv_inertia)
    sim.set_velocities(np.float32([[0.5, 0, 0], [-0.5, 0, 0]]))

    def energy():
        v = sim.get_velocities().astype(float)
        body_spin = rotate(sim.get_quaternions().astype(float), sim.get_angular_velocities().astype(float), conj=True)
        return 0.5 * mass * (v * v).sum() + 0.5 * (body_spin * body_spin / inv_inertia.astype(float)).sum()

    before = energy()
    sim.step(100)
    print(f"{solver} {kind} {offset}: kinetic energy after / before {energy() / before:.4f}")
    assert energy() <= before * (1 + 1e-3)
