"""Free rotation under `step`: a body of unequal inertias keeps its world-frame angular momentum and its
kinetic energy at any spin a substep can carry, and a torque adds exactly its impulse."""

import numpy as np
import pytest

import gralon.dem as dem


def body_frame(q, v):
    """R(q)^T v for a quaternion stored (x, y, z, w)."""
    u, w = -q[:3], q[3]
    t = 2 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


def lone_body(kind, inv_inertia=None):
    sim = dem.Simulation(1)
    shape = sim.add_shape(*kind)
    sim.set_positions(np.float32([[1, 1, 1]]))
    sim.set_shape_ids(np.int32([shape]))
    if inv_inertia is not None:
        sim.set_inv_inertia(np.float32([inv_inertia]))
    sim.set_gravity((0, 0, 0))
    return sim


def momentum_and_energy(sim):
    """World-frame angular momentum R I R^T w and kinetic energy w . I w, in float64."""
    k = sim.get_inv_inertia()[0].astype(float)
    q = sim.get_quaternions()[0].astype(float)
    wb = body_frame(q, sim.get_angular_velocities()[0].astype(float))
    return body_frame(q * [-1, -1, -1, 1], wb / k), (wb * wb / k).sum()


RING = ("hollow_cylinder", 0.06, 0.05, 0.02)
BOX = ("box", 0.05)


# Before, the explicit gyroscopic step gave the ring 1.7 times its energy at 0.1 rad per substep, 985
# times at 0.3 and NaN from 1.0; the box at 0.1 gained 4.8 times and turned NaN at 0.3.
@pytest.mark.parametrize("kind, inv_inertia, turn", [
    (RING, None, 0.01), (RING, None, 0.1), (RING, None, 0.3), (RING, None, 1.0), (RING, None, 10.0),
    (BOX, (1, 2, 3), 0.1), (BOX, (1, 2, 3), 3.0), (BOX, (100, 1, 1.01), 1.0),
])
def test_a_free_body_keeps_its_angular_momentum_and_energy(kind, inv_inertia, turn):
    # `turn` is the angle |w| dt the spin carries per substep.
    dt = 1e-3
    sim = lone_body(kind, inv_inertia)
    w0 = np.array([3.0, 4.0, 5.0])
    sim.set_angular_velocities(np.float32([w0 / np.linalg.norm(w0) * turn / dt]))
    sim.set_dt(dt)
    L0, E0 = momentum_and_energy(sim)
    sim.step(500)
    L, E = momentum_and_energy(sim)
    assert np.linalg.norm(L - L0) < 1e-4 * np.linalg.norm(L0)
    assert 1 - 1e-4 < E / E0 < 1 + 1e-5
    # The spin really precesses in the body: not a rotation about a fixed axis.
    assert not np.allclose(body_frame(sim.get_quaternions()[0].astype(float),
                                      sim.get_angular_velocities()[0].astype(float)),
                           w0 / np.linalg.norm(w0) * turn / dt, rtol=1e-3)


def test_a_constant_torque_adds_its_impulse_to_the_angular_momentum():
    # A ring under a constant world torque of 20 m g r off its principal axes: L(t) = tau t exactly, while
    # the spin climbs past 8e3 rad/s (8 rad per substep). Before, the spin ran away to 1e10 rad/s and NaN.
    dt, steps = 1e-3, 1500
    sim = lone_body(RING)
    mass = float(sim.get_masses()[0])
    tau = np.array([1.0, 2.0, 0.5])
    tau *= 20 * mass * 9.81 * 0.06 / np.linalg.norm(tau)
    sim.set_external_torques(np.float32([tau]))
    sim.set_dt(dt)
    sim.step(steps)
    L, _ = momentum_and_energy(sim)
    assert np.linalg.norm(L - tau * steps * dt) < 1e-4 * np.linalg.norm(tau * steps * dt)
    assert np.linalg.norm(sim.get_angular_velocities()[0]) > 8e3
