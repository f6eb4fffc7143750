"""step and relax, the impulse engine, against known answers: free flight, the
periodic wrap, bounces, friction on a slope, resting stacks and piles, a belt,
hub splitting and overlap removal. Every physical scene runs velocity
iterations (the default of 0 runs no velocity sweep)."""

import math

import numpy as np
import pytest

import gralon.dem as dem

G = 9.81


def report(name, measured, reference):
    print(f"{name}: measured {measured:.6g}, reference {reference:.6g}")


def spheres(positions, radius=0.01, density=2500.0, dt=1e-3, gravity=(0, 0, -G), scales=None,
            restitution=0.0, friction=0.0, iterations=(10, 10), capacity=None, rotate=True):
    """Solid spheres of the default unit-sphere shape scaled by `radius` (and per particle by `scales`)."""
    positions = np.asarray(positions, np.float32)
    n = len(positions)
    sim = dem.Simulation(capacity or max(n, 4))
    sim.set_positions(positions)
    sim.set_global_scale(radius)
    s = np.ones(n, np.float32) if scales is None else np.asarray(scales, np.float32)
    if scales is not None:
        sim.set_scales(s)
    mass = density * 4 / 3 * math.pi * (radius * s) ** 3
    sim.set_inv_mass((1 / mass).astype(np.float32))
    inertia = 0.4 * mass * (radius * s) ** 2
    inv_inertia = (1 / inertia) if rotate else np.zeros(n)
    sim.set_inv_inertia(np.repeat(inv_inertia[:, None], 3, axis=1).astype(np.float32))
    sim.set_material_params(restitution, 0.0, friction)
    sim.set_gravity(gravity)
    sim.set_solver_iterations(*iterations)
    sim.set_dt(dt)
    return sim


def box_planes(sim, lo, hi, top=False):
    """Planes bounding [lo, hi] from below and on the four sides (and above when `top`)."""
    sim.add_plane((0, 0, lo[2]), (0, 0, 1))
    for axis in (0, 1):
        n = [0, 0, 0]
        n[axis] = 1
        sim.add_plane(tuple(lo), tuple(n))
        n[axis] = -1
        sim.add_plane(tuple(hi), tuple(n))
    if top:
        sim.add_plane(tuple(hi), (0, 0, -1))


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def test_time_step_errors_and_relax_keeps_dt():
    sim = dem.Simulation(4)
    sim.set_positions(np.zeros((1, 3), np.float32))
    message = "step: call set_dt(dt) first (there is no default time step)"
    for n in (1, 0, -3):
        with pytest.raises(RuntimeError) as err:
            sim.step(n)
        assert str(err.value) == message
    sim.relax(2)  # needs no time step
    assert sim.dt == pytest.approx(0.001)
    sim.set_dt(2e-3)
    sim.step(0)
    sim.step(-3)
    sim.relax(1)
    assert sim.dt == pytest.approx(2e-3)


def test_free_flight_follows_the_parabola():
    x0 = np.array([[0.1, -0.2, 0.3]], np.float32)
    v0 = np.array([[1.5, 0.25, 2.0]], np.float32)
    g = np.array([0.5, -1.0, -G])
    sim = spheres(x0, gravity=tuple(g), dt=1e-3)
    sim.set_velocities(v0)
    sim.step(200)
    t = 0.2
    expected = x0[0] + v0[0] * t + 0.5 * g * t * t
    np.testing.assert_allclose(sim.get_positions()[0], expected, rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(sim.get_velocities()[0], v0[0] + g * t, rtol=1e-5, atol=2e-5)


@pytest.mark.parametrize("start, velocity, committed", [
    (0.95, 1.5, 0.1),     # predicted at hi + 0.1: committed at lo + 0.1
    (0.75, 2.5, 0.0),     # predicted exactly at hi: committed at lo
    (-1.3, -2.0, 0.5),    # predicted at lo - 1.5 L: by whole lengths, lo + 0.5 L
    (0.5, 45.0, 0.0),     # 4.5 L on: lo + 0.0 L
    (0.3, 0.0, 0.3),      # inside: unchanged
])
def test_periodic_wrap(start, velocity, committed):
    # x periodic over [0, 1), dt 0.1, no gravity
    sim = spheres([[start, 0.5, 0.5]], radius=0.001, gravity=(0, 0, 0), dt=0.1)
    sim.set_domain((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), (True, False, False))
    sim.set_velocities(np.array([[velocity, 0, 0]], np.float32))
    sim.step(1)
    x = float(sim.get_positions()[0, 0])
    assert x == pytest.approx(committed, abs=1e-6)
    if velocity == 0.0:
        assert x == np.float32(start)  # bit-identical inside the period


def test_non_periodic_axis_is_never_wrapped():
    sim = spheres([[0.95, 0.5, 0.5]], radius=0.001, gravity=(0, 0, 0), dt=0.1)
    sim.set_domain((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), (False, False, False))
    sim.set_velocities(np.array([[1.0, 0, 0]], np.float32))
    sim.step(1)
    assert float(sim.get_positions()[0, 0]) == pytest.approx(1.05, abs=1e-6)


def test_capacity_after_the_first_step():
    pos = np.random.default_rng(0).uniform(0.1, 0.9, (50, 3)).astype(np.float32)
    closed = spheres(pos, radius=0.001, capacity=100)
    closed.set_domain((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), (False, False, False))
    closed.step(1)
    assert closed.capacity == 4146
    no_domain = spheres(pos, radius=0.001, capacity=100)
    no_domain.step(1)
    assert no_domain.capacity == 8 * 50


# ---------------------------------------------------------------------------
# Contacts with a plane
# ---------------------------------------------------------------------------

def bounce(e, r=0.01, configure=None):
    """A sphere thrown at 1 m/s onto a plane 2 mm below it: the simulation, the
    largest upward speed over 200 substeps and the impact speed."""
    v_in = 1.0
    sim = spheres([[0, 0, r + 0.002]], radius=r, restitution=e, dt=2e-4)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    if configure:
        configure(sim)
    sim.set_velocities(np.array([[0, 0, -v_in]], np.float32))
    impact = math.sqrt(v_in**2 + 2 * G * 0.002)
    rebound = 0.0
    for _ in range(200):
        sim.step(1)
        rebound = max(rebound, float(sim.get_velocities()[0, 2]))
    return sim, rebound, impact


@pytest.mark.parametrize("e", [0.0, 0.5, 0.9])
def test_bounce_on_a_plane(e):
    r = 0.01
    sim, rebound, impact = bounce(e, r)
    report(f"rebound speed, e={e}", rebound, e * impact)
    assert rebound == pytest.approx(e * impact, abs=0.05 * impact)
    assert sim.max_overlap < 0.05 * r


@pytest.mark.parametrize("mu", [0.8, 0.2])
def test_block_on_a_slope(mu):
    # A box on a floor under gravity tilted by theta, tan(theta) = 0.5.
    theta = math.atan(0.5)
    g = (G * math.sin(theta), 0.0, -G * math.cos(theta))
    half = 0.01
    sim = dem.Simulation(4)
    sim.initialize_shape("box", 1.0)
    sim.set_positions(np.array([[0, 0, half]], np.float32))
    sim.set_global_scale(half)
    mass = 2500 * (2 * half) ** 3
    sim.set_inv_mass(np.array([1 / mass], np.float32))
    sim.set_inv_inertia(np.full((1, 3), 1 / (mass * (2 * half) ** 2 / 6), np.float32))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_material_params(0.0, 0.0, mu)
    sim.set_gravity(g)
    sim.set_solver_iterations(10, 10)
    sim.set_dt(5e-4)
    sim.relax(3)  # the position load committed at dt = 0 must not pin the block
    sim.step(100)
    x0, v0 = float(sim.get_positions()[0, 0]), float(sim.get_velocities()[0, 0])
    sim.step(400)
    x1, v1 = float(sim.get_positions()[0, 0]), float(sim.get_velocities()[0, 0])
    t = 400 * 5e-4
    if mu > 0.5:
        assert abs(x1 - x0) < 1e-4 and abs(v1) < 1e-3
    else:
        a = (v1 - v0) / t
        expected = G * (math.sin(theta) - mu * math.cos(theta))
        report("sliding acceleration", a, expected)
        assert a == pytest.approx(expected, rel=0.05)
    assert abs(float(sim.get_quaternions()[0, 3])) > 0.999  # it slides, it does not tip


@pytest.mark.parametrize("dt", [1e-3, 2e-4])
@pytest.mark.parametrize("v", [0.5, 1.0, 2.0])
@pytest.mark.parametrize("support", ["plane", "fixed sphere"])
def test_rolling_sphere_keeps_its_height(support, v, dt):
    # A sphere of radius r set rolling without slip (w = v / r, friction 0.8) along a level plane, or over the
    # top of a fixed sphere of radius 100 r, keeps its centre r above the plane (101 r from the fixed centre)
    # within 1e-4 r: its contact point is its lowest point whichever way it has turned. A point fixed in it
    # turns up off the support by r (1 - cos(w dt)) each substep, 5e-5 to 2e-2 r over this table, and the
    # sphere sank by that much.
    r = 0.01
    if support == "plane":
        sim = spheres([[0, 0, r]], radius=r, dt=dt, friction=0.8)
        sim.add_plane((0, 0, 0), (0, 0, 1))
        centre, distance = None, r
    else:
        sim = spheres([[0, 0, -100 * r], [0, 0, r]], radius=r, dt=dt, friction=0.8, scales=[100, 1])
        inv_mass, inv_inertia = sim.get_masses() ** -1, sim.get_inv_inertia()
        inv_mass[0], inv_inertia[0] = 0, 0
        sim.set_inv_mass(inv_mass.astype(np.float32))
        sim.set_inv_inertia(inv_inertia)
        centre, distance = np.array([0, 0, -100 * r]), 101 * r
    sim.set_sleeping(False)
    velocities, spins = np.zeros((sim.num_particles, 3), np.float32), np.zeros((sim.num_particles, 3), np.float32)
    velocities[-1], spins[-1] = (v, 0, 0), (0, v / r, 0)
    sim.set_velocities(velocities)
    sim.set_angular_velocities(spins)
    worst = 0.0
    for _ in range(int(round(0.1 / dt))):
        sim.step(1)
        p = sim.get_positions()[-1].astype(np.float64)
        worst = max(worst, abs((p[2] if centre is None else np.linalg.norm(p - centre)) - distance))
    report(f"height error at {v} m/s, dt {dt}, in r", worst / r, 0.0)
    assert worst < 1e-4 * r
    assert sim.get_velocities()[-1, 0] == pytest.approx(v, rel=0.05)  # it rolled on


def pinched_sphere(solver):
    """A sphere of radius r held between two fixed spheres whose centres lie 3.986 r apart on a line 10 deg
    off the vertical: it touches both on a circle of radius 0.168 r about that line. It starts 0.02 rad round
    from the circle's highest point, a perch it can only leave by rolling about the line through its two
    contact points, spinning nearly about the vertical (a grain in a bed pinched between the one below and
    the one above it)."""
    r, tilt = 0.005, math.radians(10)
    axis = np.array([math.sin(tilt), 0, math.cos(tilt)])
    half = 1.993 * r
    rho = math.sqrt((2 * r) ** 2 - half ** 2)
    up = np.array([0, 0, 1.0]) - axis * axis[2]
    up /= np.linalg.norm(up)
    side = np.cross(axis, up)
    mid = np.array([0.03, 0.03, 0.03])
    start = mid + rho * (up * math.cos(0.02) + side * math.sin(0.02))
    sim = spheres([start, mid - half * axis, mid + half * axis], radius=r, friction=0.5, restitution=0.5)
    inv_mass, inv_inertia = sim.get_masses() ** -1, sim.get_inv_inertia()
    inv_mass[1:], inv_inertia[1:] = 0, 0
    sim.set_inv_mass(inv_mass.astype(np.float32))
    sim.set_inv_inertia(inv_inertia)
    sim.set_sleeping(False)
    if solver == "jacobi":
        sim.diagnostics.set_velocity_solver("jacobi")
    return sim, r, float(sim.get_masses()[0]), 1 / float(inv_inertia[0, 0])


@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
def test_a_pinched_sphere_rolls_off_its_perch_on_the_energy_it_loses_in_height(solver):
    # No rolling or twisting resistance holds a point contact, so the perch is unstable: the sphere rolls
    # down its circle without slipping at either contact, and what it gains in spin it loses in height.
    # Its rows do no work: no substep may hand it energy, neither a friction row nor a carried hold.
    sim, r, mass, inertia = pinched_sphere(solver)

    def measure():
        p = sim.get_positions().astype(np.float64)
        v = sim.get_velocities()[0].astype(np.float64)
        w = sim.get_angular_velocities()[0].astype(np.float64)
        kinetic = 0.5 * mass * v @ v + 0.5 * inertia * w @ w
        gaps = [np.linalg.norm(p[0] - p[j]) - 2 * r for j in (1, 2)]
        slips = [np.linalg.norm(v + np.cross(w, (p[j] - p[0]) / 2)) for j in (1, 2)]
        return kinetic + mass * G * p[0, 2], kinetic, np.abs(w).max(), max(np.abs(gaps)), max(slips)

    start = measure()[0]
    rows = []
    for _ in range(70):
        sim.step(10)
        rows.append(measure())
    energy, kinetic, spin, gap, slip = map(np.array, zip(*rows))
    report(f"{solver}: largest rise of energy over the start in m g r", (energy - start).max() / (mass * G * r), 0.0)
    assert (energy - start).max() <= 1e-5 * mass * G * r
    if solver == "gauss_seidel":
        # Once it has settled on its perch (the first 50 substeps), the energy holds within 1 % of the
        # kinetic energy it gains, and it rolls: its rim speeds up past 25 mm/s, its contacts stay shut
        # and do not slip.
        drift = np.abs(energy[5:] - energy[5]).max()
        report("energy drift against the kinetic energy gained", drift / kinetic[-1], 0.0)
        assert drift <= 1e-2 * kinetic[-1]
        assert spin[-1] * r > 0.025
        assert gap.max() < 1e-6
        assert slip.max() < 1e-4


def floor_wall(sim, friction=0.5):
    """An analytic half-space below z = 0: a floor that, as a wall, can move."""
    ints = np.array([3, -1, -1], np.int32)
    reals = np.zeros(16, np.float32)
    reals[0:3] = 1.0
    reals[8:11] = (0, 0, -1.0)
    reals[14], reals[15] = 1.0, 1.0
    return sim.add_analytic_wall(ints, reals, 0, False, 0.0, friction)


def test_belt_drags_a_resting_particle():
    # A floor wall moving at V along x, friction 0.5, a sphere that cannot roll.
    r, V = 0.01, 0.2
    sim = spheres([[0, 0, r]], radius=r, friction=0.5, rotate=False, dt=5e-4)
    wall = floor_wall(sim)
    sim.set_wall_velocity(wall, (V, 0, 0))
    sim.step(400)
    v = sim.get_velocities()[0]
    report("dragged speed", float(v[0]), V)
    assert float(v[0]) == pytest.approx(V, rel=0.05)
    assert abs(float(v[1])) < 1e-4


# A floor wall turning about the y axis through the origin at 1 rad/s for 0.4 s, to 23 degrees, below the
# friction angle of 0.5 (26.6): a box lying flat on it, on the axis or 40 mm from it, turns with it and stays
# where it lies on the floor. Its rows must see the floor turn under it: taken as a floor that moves at its mean
# point and does not turn, the box was held level, stood on one edge as the floor tipped away and slid 2.3 mm
# down the slope. Its friction, held at the patch, must be judged in the floor's turning frame: measured against
# the floor under its face, the push that keeps the box's centre (above the axis) turning with the floor read as
# a gain, was refused, and under Jacobi the box crept 0.09 mm down the floor (the ring 0.05 mm). Off the axis the
# floor lifts the box: under Jacobi its patch's row, finding nothing to take in the step it solves with the couple,
# took no step at all, the position solve lifted the box every substep, and it rocked on its edges and slid off.
TURNING_FLOOR = [(solver, x0, kind) for solver in ("gauss_seidel", "jacobi") for x0 in (0.0, -0.04)
                 for kind in ("box", "ring")]


@pytest.mark.parametrize("solver, x0, kind", TURNING_FLOOR)
def test_grain_on_a_turning_floor_turns_with_it(solver, x0, kind):
    # A box of half-edge 5 mm lying on a face, or a ring (radius 6 mm, height 8 mm) standing on its rim.
    omega, dt = 1.0, 1e-3
    sim = dem.Simulation(1)
    if kind == "box":
        a = 0.005
        sim.initialize_shape("box", a)
        sim.set_positions(np.float32([[x0, 0, a]]))
    else:
        a = 0.004
        sim.initialize_shape("hollow_cylinder", 0.006, 2 * a, 0.002)
        sim.set_positions(np.float32([[x0, 0, a]]))
        sim.set_quaternions(np.float32([[math.sin(math.pi / 4), 0, 0, math.cos(math.pi / 4)]]))
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -G))
    sim.set_dt(dt)
    sim.set_solver_iterations(10, 10)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    wall = floor_wall(sim)
    sim.step(100)
    for k in range(1, 401):
        angle = omega * k * dt
        sim.set_wall_transform(wall, (0, 0, 0), (0, math.sin(angle / 2), 0, math.cos(angle / 2)))
        sim.set_wall_velocity(wall, ang_vel=(0, omega, 0))
        sim.step(1)
    c, s = math.cos(angle), math.sin(angle)
    floor_frame = np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])  # world to the turned floor's frame
    where = floor_frame @ sim.get_positions()[0].astype(np.float64)
    report("slide along the floor", where[0] - x0, 0.0)
    assert abs(where[0] - x0) < 2e-5
    assert where[2] == pytest.approx(a, abs=2e-5)  # lying flat, not on an edge
    np.testing.assert_allclose(sim.get_angular_velocities()[0], (0, omega, 0), atol=0.01)



def test_cubes_between_still_walls_on_a_turning_floor_stay_finite():
    # 36 cubes dropped on a floor wall inside three still planes, then the floor turns (1 rad/s, 0.4 s). A
    # grain touching the floor and a plane at once has points that do not share one motion; taken as one,
    # the fitted turn of such a manifold blew the bed up within 16 substeps.
    n, a = 36, 0.005
    sim = dem.Simulation(n)
    sim.initialize_shape("box", a)
    rng = np.random.default_rng(3)
    sim.set_positions(np.float32([[(i % 6 - 2.5) * 0.016, (i // 6 - 2.5) * 0.016, 0.01 + 0.004 * (i % 3)]
                                  for i in range(n)]))
    q = rng.normal(size=(n, 4))
    sim.set_quaternions((q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32))
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -G))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    wall = floor_wall(sim)
    sim.add_plane((-0.045, 0, 0), (1, 0, 0))
    sim.add_plane((0, -0.045, 0), (0, 1, 0))
    sim.add_plane((0, 0.045, 0), (0, -1, 0))
    sim.step(1000)
    for k in range(1, 401):
        angle = k * 1e-3
        sim.set_wall_transform(wall, (0, 0, 0), (0, math.sin(angle / 2), 0, math.cos(angle / 2)))
        sim.set_wall_velocity(wall, ang_vel=(0, 1.0, 0))
        sim.step(1)
        assert np.isfinite(sim.get_velocities()).all(), k
    assert np.abs(sim.get_velocities()).max() < 0.5

# ---------------------------------------------------------------------------
# Resting stacks and piles
# ---------------------------------------------------------------------------

def column(n, r=0.01):
    return [[0, 0, r + 2 * r * i + 1e-5 * i] for i in range(n)]


@pytest.mark.parametrize("mode", ["off", "onesided", "escalate", "ordered"])
def test_stack_of_ten_stays_upright(mode):
    r = 0.01
    sim = spheres(column(10, r), radius=r, friction=0.3, dt=1e-3)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.diagnostics.set_stabilization(mode)
    sim.step(2000)
    pos = sim.get_positions()
    drift = float(np.abs(pos[:, :2]).max())
    print(f"{mode}: lateral drift {drift:.3g}, max_overlap {sim.max_overlap:.3g}")
    assert drift < 0.01 * r
    assert sim.max_overlap < 0.02 * r
    heights = np.sort(pos[:, 2])
    assert abs(heights[0] - r) < 0.02 * r
    np.testing.assert_allclose(np.diff(heights), 2 * r, atol=0.02 * r)


@pytest.mark.parametrize("n, dt", [(10, 1e-3), (10, 2e-4), (20, 2e-4)])
def test_resting_column_reports_rest(n, dt):
    # A column the position solve holds up must not keep falling in velocity:
    # once settled its speeds stay below one substep of gravity.
    r = 0.01
    sim = spheres(column(n, r), radius=r, friction=0.3, dt=dt)
    sim.set_sleeping(False)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.step(int(0.5 / dt))
    speed = float(np.abs(sim.get_velocities()).max())
    print(f"n {n}, dt {dt}: largest speed {speed:.3g}, max_overlap {sim.max_overlap / r:.3g} r")
    assert speed < G * dt
    assert sim.max_overlap < 0.001 * r


def test_warm_start_saves_velocity_iterations():
    # The same settled stack, continued warm and restarted cold in a new
    # simulation that has no committed pair values.
    r = 0.01
    iterations = (10, 200)
    warm = spheres(column(5, r), radius=r, friction=0.3, dt=1e-3, iterations=iterations)
    warm.add_plane((0, 0, 0), (0, 0, 1))
    warm.step(300)
    cold = spheres(warm.get_positions(), radius=r, friction=0.3, dt=1e-3, iterations=iterations)
    cold.add_plane((0, 0, 0), (0, 0, 1))
    cold.set_velocities(warm.get_velocities())
    cold.set_angular_velocities(warm.get_angular_velocities())
    used = []
    for sim in (warm, cold):
        sim.step(1)
        used.append(sim.diagnostics.split_stats()["vel_iters_used"])
    print(f"velocity iterations: warm {used[0]}, cold {used[1]}")
    assert used[0] < used[1]


@pytest.mark.parametrize("incremental", [True, False])
def test_poured_pile_settles(incremental):
    rng = np.random.default_rng(1)
    r = 0.005
    side = 12
    spacing = 2.4 * r
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), np.arange(14), indexing="ij"), -1).reshape(-1, 3)
    pos = (grid * spacing + spacing).astype(np.float32)
    pos[:, :2] += rng.uniform(-0.1, 0.1, (len(pos), 2)).astype(np.float32) * r
    n = len(pos)
    scales = rng.uniform(0.8, 1.2, n).astype(np.float32)
    sim = spheres(pos, radius=r, scales=scales, friction=0.4, dt=1e-3)
    sim.set_sleeping(False)
    sim.set_incremental_coloring(incremental)
    hi = (side + 1) * spacing
    box_planes(sim, (0, 0, 0), (hi, hi, 1.0))
    d = sim.diagnostics
    energies = []
    for _ in range(10):
        sim.step(40)
        v = sim.get_velocities()
        energies.append(float((v * v).sum()))
        assert d.coloring_leftovers() == (0, 0)
        assert d.coloring_conflicts() == (0, 0)
    mean_r = float(scales.mean()) * r
    overlap = sim.compute_overlaps()
    print(f"N {n}: energies {max(energies):.3g} .. {energies[-1]:.3g}, overlap {overlap / mean_r:.3g} r")
    assert energies[-1] < 0.01 * max(energies)
    assert overlap < 0.01 * mean_r
    assert float(sim.get_positions()[:, 2].max()) < 0.8 * float(pos[:, 2].max())


def test_periodic_pile_has_no_persistent_overlap_across_faces():
    rng = np.random.default_rng(2)
    r = 0.005
    L = 0.06
    n = 300
    pos = np.column_stack([rng.uniform(0, L, n), rng.uniform(0, L, n), rng.uniform(r, 0.1, n)]).astype(np.float32)
    sim = spheres(pos, radius=r, friction=0.3, dt=1e-3)
    sim.set_sleeping(False)
    sim.set_domain((L, L, 1.0), (0.0, 0.0, 0.0), (True, True, False))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.relax(50)
    assert sim.compute_overlaps() < 1e-3 * r  # relax resolves overlaps across the faces too
    sim.step(400)
    stats = sim.diagnostics.split_stats()
    print(stats, sim.compute_overlaps())
    assert stats["pos_hub_copies"] == 0
    assert stats["split_bodies_pos"] > 0  # images solved as copies of their bodies
    assert sim.compute_overlaps() < 0.01 * r
    p = sim.get_positions()
    assert (p[:, :2] >= 0).all() and (p[:, :2] < L).all()


def fibonacci_sphere(n):
    k = np.arange(n) + 0.5
    phi = np.arccos(1 - 2 * k / n)
    theta = math.pi * (1 + 5**0.5) * k
    return np.column_stack([np.cos(theta) * np.sin(phi), np.sin(theta) * np.sin(phi), np.cos(phi)])


def test_hub_touching_seventy_spheres_is_split():
    r = 0.01
    pos = np.vstack([[0, 0, 0], fibonacci_sphere(70) * (11 * r - 1e-4)]).astype(np.float32)
    scales = np.r_[10.0, np.ones(70)].astype(np.float32)
    sim = spheres(pos, radius=r, scales=scales, gravity=(0, 0, 0), dt=1e-3)
    sim.step(1)
    stats = sim.diagnostics.split_stats()
    print(stats)
    assert stats["vel_hub_copies"] == 2  # degree 70: ceil(70 / 32) = 3 copies
    assert stats["split_bodies_vel"] == 1
    assert sim.diagnostics.coloring_conflicts() == (0, 0)
    assert sim.diagnostics.coloring_leftovers() == (0, 0)
    sim.set_gravity((0, 0, -G))
    sim.step(20)
    assert np.isfinite(sim.get_positions()).all()


def test_relax_removes_overlaps_and_the_next_step_is_sound():
    rng = np.random.default_rng(3)
    r = 0.005
    n = 400
    pos = rng.uniform(0.01, 0.07, (n, 3)).astype(np.float32)
    sim = spheres(pos, radius=r, friction=0.3, dt=1e-3)
    box_planes(sim, (0, 0, 0), (0.08, 0.08, 0.08), top=True)
    before = sim.compute_overlaps()
    sim.relax(100)
    after = sim.compute_overlaps()
    print(f"overlap before {before:.3g}, after {after:.3g}")
    assert after < 0.2 * before
    assert sim.dt == pytest.approx(1e-3)
    sim.step(50)
    assert np.isfinite(sim.get_positions()).all() and np.isfinite(sim.get_velocities()).all()


@pytest.mark.parametrize("iterations, gap", [(1, 0.5), (2, 0.0), (3, 0.0), (4, 0.0)])
def test_position_sweeps_end_with_the_pair_touching(iterations, gap):
    # Two free equal spheres overlapping by delta, no gravity, one substep of
    # position sweeps only. An over-relaxed sweep (factor 1.5) moves the pair
    # apart by 1.5 delta, leaving a gap of +0.5 delta; plain sweeps after it pull
    # the multiplier back until the pair just touches. Expected final gap over
    # delta: +0.5 with a single (over-relaxed) sweep, 0 whenever a plain sweep
    # follows (pushed apart by delta / 8 with three over-relaxed sweeps:
    # 0.5, -0.25, +0.125).
    r = 0.01
    delta = 0.2 * r
    sim = spheres([[0.5, 0.5, 0.5], [0.5 + 2 * r - delta, 0.5, 0.5]], radius=r, gravity=(0, 0, 0),
                  iterations=(iterations, 0))
    sim.set_sleeping(False)
    sim.step(1)
    p = sim.get_positions().astype(np.float64)
    assert (p[1, 0] - p[0, 0] - 2 * r) / delta == pytest.approx(gap, abs=1e-3)
    assert (sim.get_velocities() == 0).all()


@pytest.mark.parametrize("n, nx", [(1500, 10), (2000, 7)], ids=["15-layers", "41-layers"])
def test_deep_pour_at_the_default_step_settles(n, nx):
    # n spheres of d = 5 mm +-10 % fall as a lattice of n / nx^2 layers (spacing
    # 1.15 d) into a closed box at dt = 1e-3: the upper layers land at about
    # sqrt(2 g h) = 1.1 m/s (15 layers) to 1.6 m/s (41 layers), a fifth to a
    # third of a diameter per substep. The deep bed needs its position sweeps
    # to close each resting pair without pushing it past touching. Expected: at
    # rest (kinetic energy below 1e-6 of its peak, or every grain asleep) within
    # 1 s, no grain ever outside the box, overlaps below 1 % of d at rest.
    d = 0.005
    spacing = 1.15 * d
    rng = np.random.default_rng(2024)
    k = np.arange(n)
    pos = np.stack([k % nx + 0.5, (k // nx) % nx + 0.5, k // (nx * nx) + 0.5], 1) * spacing
    pos += rng.uniform(-0.02 * d, 0.02 * d, (n, 3))
    scales = rng.uniform(0.9, 1.1, n)
    sim = spheres(pos, radius=d / 2, scales=scales, restitution=0.5, friction=0.5)
    hi = np.array([nx * spacing, nx * spacing, -(-n // (nx * nx)) * spacing + d])
    box_planes(sim, (0, 0, 0), tuple(hi), top=True)
    mass = 2500 * 4 / 3 * math.pi * (d / 2 * scales) ** 3
    peak, rest_at = 0.0, None
    for i in range(20):
        sim.step(50)
        v = sim.get_velocities().astype(np.float64)
        energy = 0.5 * float((mass * (v * v).sum(1)).sum())
        peak = max(peak, energy)
        p = sim.get_positions()
        assert not ((p < 0) | (p > hi)).any(), f"a grain left the box by {(i + 1) * 0.05:.2f} s"
        if energy < 1e-6 * peak or sim.num_asleep == n:
            rest_at = (i + 1) * 0.05
            break
    overlap = sim.compute_overlaps()
    print(f"at rest at {rest_at} s, overlap {overlap / d:.2e} d, {sim.num_asleep} asleep")
    assert rest_at is not None
    assert overlap < 0.01 * d
