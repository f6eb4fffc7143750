"""Island sleeping, the zero-gravity and Jacobi velocity solvers, Poisson
restitution and the separate friction pass, through the Python API, against
known answers."""

import math

import numpy as np
import pytest

import gralon.dem as dem

from test_impulse_engine import G, bounce, box_planes, column, report, spheres

R = 0.01


def floor_wall(sim, friction=0.5):
    """An analytic half-space below z = 0 (a wall, so it can move and be moved)."""
    ints = np.array([3, -1, -1], np.int32)
    reals = np.zeros(16, np.float32)
    reals[0:3] = 1.0
    reals[8:11] = (0, 0, -1.0)
    reals[14], reals[15] = 1.0, 1.0
    return sim.add_analytic_wall(ints, reals, 0, False, 0.0, friction)


def resting_sphere(plane=True, **kwargs):
    sim = spheres([[0, 0, R]], radius=R, **kwargs)
    wall = None
    if plane:
        sim.add_plane((0, 0, 0), (0, 0, 1))
    else:
        wall = floor_wall(sim)
    return sim, wall


# ---------------------------------------------------------------------------
# Island sleeping
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("consecutive, substeps", [
    (None, 64),   # the default
    (1, 1),
    (1000, 255),  # the byte counter stops at 255, so 255 quiet substeps are enough
])
def test_resting_sphere_falls_asleep_on_the_last_quiet_substep(consecutive, substeps):
    sim, _ = resting_sphere()
    if consecutive is not None:
        sim.set_sleeping(True, consecutive=consecutive)
    sim.step(substeps - 1)
    assert sim.num_asleep == 0
    sim.step(1)
    assert sim.num_asleep == 1
    assert (sim.get_velocities() == 0).all() and (sim.get_angular_velocities() == 0).all()
    held = sim.get_positions().copy()
    sim.step(100)
    assert sim.num_asleep == 1
    # Held where it fell asleep, up to the position solve's tolerance.
    np.testing.assert_allclose(sim.get_positions(), held, rtol=0, atol=1e-4 * R)
    assert (sim.get_velocities() == 0).all()


@pytest.mark.parametrize("floor, asleep", [(False, 1), (True, 2)])
def test_only_grounded_bodies_fall_asleep(floor, asleep):
    # A free sphere resting on a fixed one: quiet and grounded either way (a
    # fixed grain under it holds it as a floor does); the fixed sphere itself
    # only when it stands on a plane.
    sim = spheres([[0, 0, R], [0, 0, 3 * R]], radius=R)
    sim.set_inv_mass(np.array([0.0, sim.get_masses()[1] ** -1], np.float32))
    if floor:
        sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.step(300)
    assert sim.num_asleep == asleep
    assert float(sim.get_positions()[1, 2]) == pytest.approx(3 * R, abs=0.01 * R)


def test_a_sphere_pushed_out_of_an_overlap_is_not_quiet():
    # A sphere at rest sunk 0.2 R into the one below it on a plane. The position
    # solve lifts it by about 0.2 R = 2 mm in the first substep without giving
    # it velocity; a quiet body moves at most 2 * 2 dt g * dt = 39 um in a
    # substep, so it is not quiet then. Expected with one quiet substep
    # required: nobody asleep after the first substep, both asleep, resting
    # touching, once the overlap is gone.
    sim = spheres([[0, 0, R], [0, 0, 2.8 * R]], radius=R)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_sleeping(True, consecutive=1)
    sim.step(1)
    assert sim.num_asleep == 0
    sim.step(20)
    assert sim.num_asleep == 2
    assert sim.compute_overlaps() < 1e-3 * R


def test_an_awake_box_on_a_sleeping_box_on_a_slope_stays_put():
    # Two boxes of edge 2 cm stacked on a plane under gravity tilted by atan(0.5), mu 0.8: both stick and fall
    # asleep. The upper one is then woken every 50 substeps (a velocity written into it) and rests awake on a
    # sleeper for a second. A sleeper's own supports are out of the solve: had it given way to the load at
    # all, the two would have crept downhill together (300 um in the second with an inverse-mass factor of
    # 0.01).
    theta, half = math.atan(0.5), 0.01
    sim = spheres([[0, 0, half], [0, 0, 3 * half]], radius=half, friction=0.8,
                  gravity=(G * math.sin(theta), 0.0, -G * math.cos(theta)))
    sim.initialize_shape("box", 1.0)
    mass = 2500 * (2 * half) ** 3
    sim.set_inv_mass(np.full(2, 1 / mass, np.float32))
    sim.set_inv_inertia(np.full((2, 3), 1 / (mass * (2 * half) ** 2 / 6), np.float32))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.step(300)
    assert sim.num_asleep == 2
    start = sim.get_positions().copy()
    for _ in range(20):
        v = sim.get_velocities().copy()
        v[1, 2] += 1e-7
        sim.set_velocities(v)
        sim.step(50)
        assert sim.num_asleep == 1
    drift = sim.get_positions() - start
    print(f"awake box on a sleeper: drift {drift[1]}, sleeper {drift[0]}")
    assert np.abs(drift[0]).max() == 0.0
    assert np.abs(drift[1]).max() < 1e-6


@pytest.mark.parametrize("wake_scale, asleep_after", [(40.0, 2), (1000.0, 3)])
def test_fast_ball_wakes_the_sleeper_it_hits(wake_scale, asleep_after):
    # Three separate spheres on a floor fall asleep while a ball falls 0.1 m
    # onto the middle one; it arrives at 1.4 m/s, above the default wake
    # threshold of 80 dt g = 0.78 m/s.
    drop = 0.1
    pos = [[-4 * R, 0, R], [0, 0, R], [4 * R, 0, R], [0, 0, 3 * R + drop]]
    sim = spheres(pos, radius=R, restitution=0.5)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_sleeping(True, wake_scale=wake_scale)
    sim.step(120)
    assert sim.num_asleep == 3
    before = sim.get_positions()[:3].copy()
    for _ in range(100):
        sim.step(1)
        if float(sim.get_velocities()[3, 2]) > 0:
            break
    assert float(sim.get_velocities()[3, 2]) > 0  # it has bounced off the middle sphere
    assert sim.num_asleep == asleep_after
    moved = np.abs(sim.get_positions()[:3] - before).max(axis=1)
    if asleep_after == 2:
        assert moved[0] == 0 and moved[2] == 0  # the neighbours it did not touch sleep on
    else:
        assert moved.max() < 0.01 * R  # a heavy sleeper, only nudged


@pytest.mark.parametrize("surface_velocity, asleep", [((0.2, 0, 0), 0), ((0, 0, 0), 1)])
def test_wall_surface_velocity_wakes_its_sleeper(surface_velocity, asleep):
    sim, wall = resting_sphere(plane=False, rotate=False)
    sim.step(64)
    assert sim.num_asleep == 1
    sim.set_wall_velocity(wall, surface_velocity)
    sim.step(1)
    assert sim.num_asleep == asleep
    sim.step(200)
    assert sim.num_asleep == asleep  # a moving boundary never lets it fall asleep again
    assert float(sim.get_velocities()[0, 0]) == pytest.approx(surface_velocity[0], abs=0.02)


@pytest.mark.parametrize("wake_on_lost_contact", [True, False])
def test_removing_the_support_wakes_only_with_wake_on_lost_contact(wake_on_lost_contact):
    # A column of two asleep on the floor; the lower one is pulled aside
    # through the positions array, which wakes it alone (it was written).
    sim = spheres(column(2, R), radius=R)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_sleeping(True, wake_on_lost_contact=wake_on_lost_contact)
    sim.step(300)
    assert sim.num_asleep == 2
    sim.get_positions_view()[0, 0] += 4 * R
    sim.step(20)
    z = float(sim.get_positions()[1, 2])
    if wake_on_lost_contact:
        # Free fall from rest for 20 substeps: g t^2 / 2 = 1.96 mm.
        assert sim.num_asleep == 0 and z == pytest.approx(3 * R - G * 0.02 ** 2 / 2, abs=0.05 * R)
    else:
        assert sim.num_asleep == 1 and z == pytest.approx(3 * R, abs=1e-3 * R)  # hovers where it slept


SUSPENDERS = {
    "external force": (lambda s: s.set_external_forces(np.zeros((1, 3), np.float32)),
                       lambda s: s.clear_external_forces()),
    "external torque": (lambda s: s.set_external_torques(np.zeros((1, 3), np.float32)),
                        lambda s: s.clear_external_torques()),
    "zero gravity": (lambda s: s.set_gravity((0, 0, 0)), lambda s: s.set_gravity((0, 0, -G))),
}


@pytest.mark.parametrize("name", SUSPENDERS)
def test_external_loads_and_zero_gravity_suspend_every_transition(name):
    suspend, resume = SUSPENDERS[name]
    sim, _ = resting_sphere()
    sim.set_sleeping(True, consecutive=8)
    suspend(sim)
    sim.step(50)
    assert sim.num_asleep == 0
    resume(sim)
    sim.step(8)
    assert sim.num_asleep == 1
    # Suspended again, a sleeper is neither frozen nor woken by the engine
    # (a change of gravity wakes every body, though).
    suspend(sim)
    sim.step(10)
    assert sim.num_asleep == (0 if name == "zero gravity" else 1)
    # A velocity the caller sets wakes it, suspended or not: it slides.
    sim.set_velocities(np.array([[0.1, 0, 0]], np.float32))
    sim.step(10)
    assert sim.num_asleep == 0
    assert float(sim.get_positions()[0, 0]) == pytest.approx(0.1 * 10 * 1e-3, rel=0.01)
    # Stopped and resumed, it falls asleep again and is held.
    sim.set_velocities(np.zeros((1, 3), np.float32))
    resume(sim)
    sim.step(8)
    assert sim.num_asleep == 1 and (sim.get_velocities() == 0).all()
    held = sim.get_positions().copy()
    sim.step(20)
    np.testing.assert_allclose(sim.get_positions(), held, rtol=0, atol=1e-4 * R)


def test_set_sleeping_ignores_invalid_values_and_stores_both_flags():
    invalid = (True, -1.0, 0, math.nan, True, -0.5)
    sim, _ = resting_sphere(plane=False)
    sim.set_sleeping(True, consecutive=8)
    sim.set_sleeping(*invalid)
    assert sim.sleeping is True
    sim.step(7)
    assert sim.num_asleep == 0
    sim.step(1)
    assert sim.num_asleep == 1  # consecutive 8 and the threshold kept
    # wake_on_lost_contact stored: the upper sleeper of a column wakes when
    # its support is pulled aside.
    sim = spheres(column(2, R), radius=R)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_sleeping(*invalid)
    sim.step(300)
    assert sim.num_asleep == 2
    sim.get_positions_view()[0, 0] += 4 * R
    sim.step(1)
    assert sim.num_asleep == 0


# A ball of radius 0.5 on a floor plane, dt 1e-3: kicked up at these speeds
# (apex 0.5, 2.0 and 4.6 mm), with quiet counts that once put it to sleep at
# the top of its hop.
KICKS = [(v, c) for v in (0.1, 0.2, 0.3) for c in (1, 4, 8)]


def big_ball(x=5.0, z=0.5, normal=(0, 0, 1)):
    sim = dem.Simulation(4)
    sim.initialize_shape("sphere", 0.5)
    sim.set_positions(np.float32([[x, 5, z]]))
    sim.set_gravity([0, 0, -G])
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    sim.add_plane([0, 0, 0], list(normal))
    return sim


@pytest.mark.parametrize("speed, consecutive", KICKS)
def test_a_kicked_ball_sleeps_only_back_on_its_floor(speed, consecutive):
    sim = big_ball()
    sim.set_sleeping(True, 2.0, consecutive)
    sim.step(200)
    assert sim.num_asleep == 1
    sim.set_velocities(np.float32([[0, 0, speed]]))
    top = 0.0
    for _ in range(500):
        sim.step(1)
        gap = float(sim.get_positions()[0, 2]) - 0.5
        top = max(top, gap)
        # Asleep only touching the floor: within what a quiet body covers in a
        # substep (2 x 2 dt g x dt = 39 um) beyond the held gap's pull of that
        # substep (about g dt^2 / 2 = 5 um).
        assert sim.num_asleep == 0 or gap < 5e-5, f"asleep {gap * 1e3:.3f} mm above the floor"
    assert top > 0.9 * speed ** 2 / (2 * G)  # it did hop
    assert sim.num_asleep == 1


@pytest.mark.parametrize("threshold, consecutive", [(2.0, 1), (10.0, 16), (50.0, 64)])
def test_a_ball_beside_a_side_wall_falls_freely(threshold, consecutive):
    # Released at rest touching the plane x = 0, nothing under it: a side
    # wall touches it but does not hold it up.
    sim = big_ball(x=0.5, z=3.0, normal=(1, 0, 0))
    sim.set_sleeping(True, threshold, consecutive)
    sim.step(500)
    assert sim.num_asleep == 0
    assert float(sim.get_positions()[0, 2]) == pytest.approx(3.0 - G * 0.5 ** 2 / 2, abs=2e-3)


def open_box_wall(sim, half, z=0.0):
    """An inverted analytic box of half-size `half` whose floor is at `z`."""
    reals = np.zeros(16, np.float32)
    reals[0:3] = half
    reals[10] = z + half
    reals[14], reals[15] = 1.0, 1.0
    return sim.add_analytic_wall(np.int32([3, -1, -1]), reals, 0, True)


@pytest.mark.parametrize("threshold, consecutive", [(2.0, 1), (2.0, 4), (50.0, 4)])
def test_a_grain_asleep_by_the_side_wall_follows_its_lowered_container(threshold, consecutive):
    # A ball (radius 0.4) asleep on the floor and touching a side wall of an
    # analytic box; the box is moved 0.1 down and the ball falls after it.
    sim = dem.Simulation(4)
    sim.initialize_shape("sphere", 0.4)
    sim.set_positions(np.float32([[-2.6, 0, 0.4]]))
    sim.set_gravity([0, 0, -G])
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    box = open_box_wall(sim, 3.0)
    sim.set_sleeping(True, threshold, consecutive)
    sim.step(300)
    assert sim.num_asleep == 1
    z0 = float(sim.get_positions()[0, 2])
    sim.set_wall_transform(box, [0, 0, -0.1])
    sim.step(300)
    assert float(sim.get_positions()[0, 2]) == pytest.approx(z0 - 0.1, abs=1e-3)


def test_a_floor_raised_under_a_sleeping_stack_lifts_it():
    # Eight boxes (half-edge 0.35) two by two by two, asleep in an analytic box
    # whose floor is then raised by 0.15: the whole stack rises with it.
    sim = dem.Simulation(8)
    sim.initialize_shape("box", 0.35)
    lattice = [[i * 0.8 - 0.4, j * 0.8 - 0.4, 0.36 + k * 0.72] for i in range(2) for j in range(2) for k in range(2)]
    sim.set_positions(np.float32(lattice))
    sim.set_gravity([0, 0, -G])
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    box = open_box_wall(sim, 1.5)
    sim.set_sleeping(True, 10.0, 2)
    sim.step(700)
    assert sim.num_asleep == 8
    before = sim.get_positions().copy()
    sim.set_wall_transform(box, [0, 0, 0.15])
    sim.step(400)
    rise = sim.get_positions()[:, 2] - before[:, 2]
    np.testing.assert_allclose(rise, 0.15, atol=2e-3)
    assert sim.compute_overlaps() < 1e-3


def quat_about(axis, angle):
    axis = np.asarray(axis, float)
    return tuple(float(v) for v in (*(math.sin(angle / 2) * axis), math.cos(angle / 2)))


def two_layer_bed():
    """Nine spheres on a floor wall (mu 0.5) and four in the hollows above."""
    low = [[(i - 1) * 2 * R, (j - 1) * 2 * R, R] for i in range(3) for j in range(3)]
    high = [[(i - 0.5) * 2 * R, (j - 0.5) * 2 * R, R * (1 + math.sqrt(2))] for i in range(2) for j in range(2)]
    sim = spheres(low + high, radius=R, friction=0.5)
    return sim, floor_wall(sim)


@pytest.mark.parametrize("motion", ["slide", "turn"])
def test_a_bed_asleep_on_a_floor_that_starts_to_move_follows_it(motion):
    # The upper layer touches only sleepers, none of them fast: it wakes
    # because what holds it moves. Sliding at 5 cm/s the floor drags the bed
    # along; turning about y at 1 rad/s it tilts by 17 degrees in 0.3 s and
    # the bed rolls down it.
    sim, wall = two_layer_bed()
    sim.step(300)
    assert sim.num_asleep == 13
    start = sim.get_positions().copy()
    omega = 1.0
    for k in range(300):
        if motion == "slide":
            if k == 0:
                sim.set_wall_velocity(wall, (0.05, 0, 0))
        else:
            sim.set_wall_transform(wall, [0, 0, 0], quat_about((0, 1, 0), omega * (k + 1) * 1e-3))
            sim.set_wall_velocity(wall, (0, 0, 0), (0, omega, 0))
        sim.step(1)
        assert sim.num_asleep == 0, f"{sim.num_asleep} asleep after {k + 1} substeps"
    moved = sim.get_positions() - start
    print(f"{motion}: upper layer moved {moved[9:, 0]}")
    # Sliding drags it forwards (+x); the tilt, lowering the +x side, sends it down to +x as well.
    assert (moved[9:, 0] > 0.5e-3).all()
    assert sim.compute_overlaps() < 0.02 * R


def turning_drum(sleeping, n=120, omega=3.0, settle=0.25, turn=0.3, dt=4e-4):
    """Spheres (radius 2.5 mm, mu 0.5) settled in a drum of radius 30 mm and
    depth 15 mm with four lifter bars (an inverted analytic solid cylinder
    along z minus four boxes), gravity along -y, then turned about z at
    `omega`: placed every substep and given its surface velocity. Returns the
    number asleep when it starts and at the end, the angle of the bed's centre
    of mass about the axis (degrees from straight down, averaged over the last
    third of the turn: single avalanches move it by several degrees from run
    to run) and the deepest overlap met, in radii."""
    r, radius, depth = 0.0025, 0.03, 0.015
    g = np.arange(-0.026, 0.0261, 0.0052)
    pts = np.array([(x, y, z) for x in g for y in g for z in (-0.0047, 0.0, 0.0047) if math.hypot(x, y) < 0.0262])
    pts = pts[np.argsort(pts[:, 1], kind="stable")][:n]
    pts += np.random.default_rng(1).uniform(-2e-4, 2e-4, pts.shape)
    sim = spheres(pts, radius=r, dt=dt, gravity=(0, -G, 0), friction=0.5)

    def row(kind, params=(), a=-1, b=-1, t=(0, 0, 0), q=(0, 0, 0, 1)):
        reals = np.zeros(16, np.float32)
        reals[:len(params)], reals[8:11], reals[11:15], reals[15] = params, t, q, 1.0
        return [kind, a, b], reals

    bars = [row(3, (0.003, 0.003, depth), t=(radius * math.cos(a), radius * math.sin(a), 0),
                q=quat_about((0, 0, 1), a)) for a in np.arange(4) * math.pi / 2]
    nodes = [row(34, a=1, b=2), row(4, (radius, 0.0, depth)), row(32, a=3, b=4), row(32, a=5, b=6),
             row(32, a=7, b=8)] + bars
    drum = sim.add_analytic_wall(np.int32([i for i, _ in nodes]).ravel(), np.concatenate([x for _, x in nodes]),
                                 0, True, 0.0, 0.5)
    sim.set_sleeping(sleeping)
    sim.step(round(settle / dt))
    asleep = sim.num_asleep
    deepest, angles, steps = 0.0, [], round(turn / dt)
    for k in range(steps):
        sim.set_wall_transform(drum, [0, 0, 0], quat_about((0, 0, 1), omega * (k + 1) * dt))
        sim.set_wall_velocity(drum, (0, 0, 0), (0, 0, omega))
        sim.step(1)
        if k % 50 == 0:
            deepest = max(deepest, sim.compute_overlaps() / r)
        if k >= steps * 2 // 3 and k % 10 == 0:
            c = sim.get_positions().mean(axis=0)
            angles.append(math.degrees(math.atan2(-c[0], -c[1])))
    return asleep, sim.num_asleep, float(np.mean(angles)), deepest


def test_a_turning_drum_turns_its_sleeping_bed_as_an_awake_one():
    # The bed falls mostly asleep before the drum starts; the moving barrel
    # must wake all of it, so it rises with the drum as the bed without
    # sleeping does (the mean angle differs by about 2 degrees between runs).
    awake = turning_drum(False)
    asleep = turning_drum(True)
    print(f"sleeping off: {awake}, on: {asleep}")
    assert asleep[0] > 60
    assert asleep[1] == 0
    assert abs(asleep[2]) > 20  # the bed has risen with the barrel
    assert asleep[2] == pytest.approx(awake[2], abs=3.0)
    assert asleep[3] < 0.05 and awake[3] < 0.05


def roll_into_sleeper(sleeping, speed, ratio):
    """A sphere at rest on a plane (friction 0.5, dt 1 ms) and, 2.5 R behind
    it, a sphere `ratio` times heavier, given `speed` along +x once the first
    has fallen asleep. Returns the number asleep when it is given the speed
    and the x moved by each sphere over the next 0.3 s."""
    sim = spheres([[0, 0, R], [-2.5 * R, 0, R]], radius=R, friction=0.5)
    inv = (1 / sim.get_masses()).astype(np.float32)
    inv[1] /= ratio
    sim.set_inv_mass(inv)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_sleeping(sleeping)
    sim.step(200)
    asleep = sim.num_asleep
    vel = sim.get_velocities().copy()
    vel[1, 0] = speed
    sim.set_velocities(vel)  # wakes the written sphere only
    start = sim.get_positions().copy()
    sim.step(300)
    return asleep, (sim.get_positions() - start)[:, 0]


@pytest.mark.parametrize("speed, ratio", [(0.2, 1.0), (0.1, 10.0)])
def test_a_grain_rolling_into_a_sleeper_below_the_wake_speed_shares_its_momentum(speed, ratio):
    # Both speeds are far below the wake speed (40 x 2 dt g = 0.78 m/s): the
    # sleeper must still take the blow as an awake grain does, not stop the
    # striker dead as a wall would.
    awake = roll_into_sleeper(False, speed, ratio)[1]
    asleep, moved = roll_into_sleeper(True, speed, ratio)
    print(f"moved asleep {moved}, awake {awake}")
    assert asleep == 2
    assert moved[0] > 5e-3
    np.testing.assert_allclose(moved, awake, rtol=0, atol=0.1 * R)


def test_a_heavy_grain_landing_on_a_sleeping_bed_wakes_none_of_it():
    # A sphere 1000 times heavier than the bed's grains, held 1 mm above the
    # hollow of the upper layer and then let go, lands at 0.14 m/s and
    # presses each grain under it down into the layer below: the bed carries
    # it asleep, and it comes to rest on it without driving grains apart.
    low = [[(i - 1) * 2 * R, (j - 1) * 2 * R, R] for i in range(3) for j in range(3)]
    high = [[(i - 0.5) * 2 * R, (j - 0.5) * 2 * R, R * (1 + math.sqrt(2))] for i in range(2) for j in range(2)]
    rest = R * (1 + 2 * math.sqrt(2))
    sim = spheres(low + high + [[0, 0, rest + 1e-3]], radius=R, friction=0.5)
    floor_wall(sim)
    inv = (1 / sim.get_masses()).astype(np.float32)
    heavy = inv[-1] / 1000
    inv[-1] = 0.0  # held
    sim.set_inv_mass(inv)
    sim.step(300)
    assert sim.num_asleep == 13  # all but the held sphere, which stands on nothing
    inv[-1] = heavy
    sim.set_inv_mass(inv)  # wakes the released sphere only
    bed = sim.get_positions()[:13].copy()
    sim.step(200)
    assert sim.num_asleep == 14  # it has come to rest on the bed and sleeps as well
    np.testing.assert_array_equal(sim.get_positions()[:13], bed)
    assert float(sim.get_positions()[-1, 2]) == pytest.approx(rest, abs=0.01 * R)
    assert np.abs(sim.get_velocities()[-1]).max() < 0.01


# ---------------------------------------------------------------------------
# What the caller writes reaches a sleeper
# ---------------------------------------------------------------------------

def ball(z=0.5, floor="plane"):
    """A sphere of radius 0.5 on a floor at z = 0, dt 1 ms; sleeping is on by default."""
    s = dem.Simulation(4)
    s.initialize_shape("sphere", 0.5)
    # The floor wall is a half-space only near the axis.
    s.set_positions(np.float32([[0, 0, z] if floor == "wall" else [5, 5, z]]))
    s.set_gravity([0, 0, -G])
    s.set_dt(1e-3)
    s.set_solver_iterations(10, 10)
    if floor in ("plane", "plane and ball wall"):
        s.add_plane([0, 0, 0], [0, 0, 1])
    if floor == "plane and ball wall":  # a sphere of radius 1 at the origin, far from the ball
        s.add_analytic_wall(np.int32([1, -1, -1]), np.float32([1.0] + [0] * 13 + [1, 1]), 0, False)
    elif floor == "wall":
        floor_wall(s)
    return s


def free_z(z0, v0, t, g=-G):
    """Free flight: z0 + v0 t + g t^2 / 2 (the engine integrates a constant gravity exactly)."""
    return z0 + v0 * t + g * t * t / 2


def relaunch(s):
    s.set_sleeping(False)
    s.set_velocities(np.float32([[0, 0, 5.0]]))
    s.step(100)
    s.set_sleeping(True)


def write_view(getter, row):
    def write(s):
        getter(s)[0] = row
    return write


# (write to the sleeper, substeps after it, expected height, bodies asleep afterwards)
CALLER_WRITES = {
    "velocity kick": (lambda s: s.set_velocities(np.float32([[0, 0, 3.0]])), 10, free_z(0.5, 3.0, 0.01), 0),
    "velocity kick through the view": (write_view(dem.Simulation.get_velocities_view, (0, 0, 3.0)), 10,
                                       free_z(0.5, 3.0, 0.01), 0),
    "lifted": (lambda s: s.set_positions(np.float32([[5, 5, 5.0]])), 100, free_z(5.0, 0.0, 0.1), 0),
    "lifted through the view": (write_view(dem.Simulation.get_positions_view, (5, 5, 5.0)), 100,
                                free_z(5.0, 0.0, 0.1), 0),
    # 100 substeps awake at 5 m/s, then 100 more with sleeping back on.
    "relaunched with sleeping off": (relaunch, 100, free_z(0.5, 5.0, 0.2), 0),
    "gravity reversed": (lambda s: s.set_gravity([0, 0, G]), 100, free_z(0.5, 0.0, 0.1, G), 0),
    "floor wall moved away": (lambda s: s.set_wall_transform(0, (0, 0, -1.0)), 100, free_z(0.5, 0.0, 0.1), 0),
    # Resting again, so only the flag tells: awake at the next substep.
    "ball wall moved against it": (lambda s: s.set_wall_transform(0, (6.5, 5, 0.5)), 1, 0.5, 0),
    "heavier": (lambda s: s.set_inv_mass(np.float32([0.5])), 1, 0.5, 0),
    "heavier through the view": (write_view(dem.Simulation.get_inv_mass_view, 0.5), 1, 0.5, 0),
    # A write that changes nothing leaves it asleep.
    "same velocity written": (lambda s: s.set_velocities(s.get_velocities()), 1, 0.5, 1),
    "same gravity": (lambda s: s.set_gravity([0, 0, -G]), 1, 0.5, 1),
}


@pytest.mark.parametrize("name", CALLER_WRITES)
def test_a_write_from_the_caller_wakes_the_sleeper(name):
    write, substeps, z, asleep = CALLER_WRITES[name]
    s = ball(floor="wall" if "floor wall" in name else "plane and ball wall" if "ball wall" in name else "plane")
    s.step(100)
    assert s.num_asleep == 1
    write(s)
    s.step(substeps)
    assert s.num_asleep == asleep
    assert float(s.get_positions()[0, 2]) == pytest.approx(z, abs=1e-4)


def lift(s):
    s.set_external_forces(np.float32([[0, 0, 3 * float(s.get_masses()[0]) * G]]))


def twist(s):
    s.set_external_torques(np.float32([[0, 0, 20.0 / float(s.get_inv_inertia()[0, 2])]]))


# (set a load on the sleeper, take it off, read back, its value 0.2 s after the load is taken off
#  from the position and velocity when it is): a lift at 3 mg for 0.1 s leaves it rising at
#  2 g x 0.1 s, free to rise and fall back; a twist of 20 rad/s^2 for 0.1 s on a frictionless
#  floor leaves it spinning at 2 rad/s.
LOADS = {
    "force": (lift, dem.Simulation.clear_external_forces, lambda s: float(s.get_positions()[0, 2]),
              lambda z, v, w: free_z(z, v, 0.2), 2 * G * 0.1),
    "torque": (twist, dem.Simulation.clear_external_torques, lambda s: float(s.get_angular_velocities()[0, 2]),
               lambda z, v, w: w, 0.0),
}


@pytest.mark.parametrize("name", LOADS)
def test_a_load_taken_off_a_woken_sleeper_leaves_it_moving_freely(name):
    load, unload, read, expected, rising = LOADS[name]
    s = ball()
    s.step(100)
    assert s.num_asleep == 1
    load(s)
    s.step(100)
    z, v, w = float(s.get_positions()[0, 2]), float(s.get_velocities()[0, 2]), float(s.get_angular_velocities()[0, 2])
    assert v == pytest.approx(rising, abs=1e-3) and s.num_asleep == 0
    if name == "torque":
        assert w == pytest.approx(2.0, rel=1e-3)
    unload(s)
    s.step(200)
    report(name, read(s), expected(z, v, w))
    assert read(s) == pytest.approx(expected(z, v, w), abs=1e-4)


def test_a_sleeper_knocked_while_loads_bypass_sleeping_slides_on_after_they_are_cleared():
    # Two balls asleep side by side on a frictionless floor. A push on the first alone
    # drives both to 1 m/s; reversed, it stops the first and leaves the second sliding
    # away. The second's load never changes, but sleeping was bypassed while it moved,
    # so taking the loads off must not freeze it where it is.
    s = dem.Simulation(4)
    s.initialize_shape("sphere", 0.5)
    s.set_positions(np.float32([[5, 5, 0.5], [6, 5, 0.5]]))
    s.set_gravity([0, 0, -G])
    s.set_dt(1e-3)
    s.set_solver_iterations(10, 10)
    s.add_plane([0, 0, 0], [0, 0, 1])
    s.step(100)
    assert s.num_asleep == 2
    push = 20 * float(s.get_masses()[0])  # 10 m/s^2 on the two, 20 on the first alone
    s.set_external_forces(np.float32([[push, 0, 0], [0, 0, 0]]))
    s.step(100)
    s.set_external_forces(np.float32([[-push, 0, 0], [0, 0, 0]]))
    s.step(50)
    x, v = float(s.get_positions()[1, 0]), float(s.get_velocities()[1, 0])
    assert v == pytest.approx(1.0, rel=0.01) and x - float(s.get_positions()[0, 0]) > 1.02
    s.clear_external_forces()
    s.step(50)
    report("slid on", float(s.get_positions()[1, 0]) - x, v * 0.05)
    assert float(s.get_positions()[1, 0]) - x == pytest.approx(v * 0.05, rel=1e-3)


def test_a_spin_set_on_a_sleeper_is_kept():
    # Frictionless floor: nothing brakes a spin about the vertical, so it stays 2 rad/s.
    s = ball()
    s.step(100)
    s.set_angular_velocities(np.float32([[0, 0, 2.0]]))
    s.step(10)
    assert s.num_asleep == 0
    assert float(s.get_angular_velocities()[0, 2]) == pytest.approx(2.0, rel=1e-3)


@pytest.mark.parametrize("normal", [(0, 0, 2), (0, 0, 0.5), (0, 0, 1e-30), (0, 0, 3e30)])
def test_a_plane_normal_of_any_length_holds_the_ball_at_its_radius(normal):
    # Dropped from 0.1 m above contact; it rests with its centre one radius (0.5) above the plane.
    s = ball(0.6, floor=None)  # at (5, 5)
    s.add_plane([0, 0, 0], normal)
    s.step(300)
    assert float(s.get_positions()[0, 2]) == pytest.approx(0.5, abs=1e-3)


# ---------------------------------------------------------------------------
# Without gravity: the plain coloured Gauss-Seidel solve and the friction pass
# ---------------------------------------------------------------------------

def head_on_pair(e, solver):
    # Touching along x; a short time step keeps the sideways drift before the
    # impact, which tilts the normal, below 1e-4 of a radius.
    sim = spheres([[-R, 0, 0], [R, 0, 0]], radius=R, restitution=e, gravity=(0, 0, 0), dt=1e-6)
    sim.diagnostics.set_velocity_solver(solver)
    sim.set_velocities(np.array([[1.0, 0.3, 0.0], [-0.5, -0.2, 0.1]], np.float32))
    return sim


@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
@pytest.mark.parametrize("e", [0.0, 0.5, 1.0])
def test_head_on_collision_of_equal_spheres(e, solver):
    sim = head_on_pair(e, solver)
    v0 = sim.get_velocities().copy()
    sim.step(5)
    v = sim.get_velocities()
    assert float(v[0, 0] - v[1, 0]) == pytest.approx(-e * 1.5, abs=1e-4)
    np.testing.assert_allclose(v.sum(axis=0), v0.sum(axis=0), atol=1e-6)  # equal masses
    np.testing.assert_allclose(v[:, 1:], v0[:, 1:], atol=1e-4)  # no friction: tangential velocity kept
    assert np.abs(sim.get_angular_velocities()).max() < 1e-3


def test_jacobi_gives_an_isolated_pair_exactly_the_gauss_seidel_result():
    runs = {}
    for solver in ("gauss_seidel", "jacobi"):
        sim = head_on_pair(0.5, solver)
        sim.step(5)
        runs[solver] = sim.get_velocities()
    np.testing.assert_array_equal(runs["jacobi"], runs["gauss_seidel"])


@pytest.mark.parametrize("mu, loss", [
    (0.2, 0.2),      # Coulomb bound: mu times the impulse that stops the approach
    (1.0, 2 / 7),    # the contact point stops sliding: rolling at 5/7 of the speed
])
def test_oblique_impact_on_a_plane_loses_at_most_mu_times_the_normal_impulse(mu, loss):
    e = 0.5
    sim = spheres([[0, 0, R + 0.002]], radius=R, restitution=e, friction=mu, gravity=(0, 0, 0))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_velocities(np.array([[1.0, 0, -1.0]], np.float32))
    sim.step(20)
    v = sim.get_velocities()[0]
    normal_impulse = float(v[2]) + 1.0  # per unit mass
    assert normal_impulse == pytest.approx(1 + e, abs=1e-5)
    tangential_loss = 1.0 - float(v[0])
    report(f"tangential loss, mu={mu}", tangential_loss, loss)
    assert tangential_loss == pytest.approx(loss, rel=1e-3)
    assert tangential_loss <= mu * normal_impulse


# ---------------------------------------------------------------------------
# The Jacobi solver with gravity
# ---------------------------------------------------------------------------

def test_jacobi_runs_every_velocity_iteration():
    for solver, expected in (("jacobi", 7), ("gauss_seidel", None)):
        sim, _ = resting_sphere(iterations=(10, 7))
        sim.diagnostics.set_velocity_solver(solver)
        sim.step(5)
        used = sim.diagnostics.split_stats()["vel_iters_used"]
        assert used == expected if expected else 1 <= used < 7


# A Jacobi solve starts every substep from no impulse: with ten velocity
# iterations the top of a column of five still falls at about four substeps of
# gravity at the end of each substep (the position solve holds it up), too fast
# to count as quiet. With forty the column's velocities vanish and it sleeps.
@pytest.mark.parametrize("iterations, asleep", [(10, None), (40, 5)])
def test_jacobi_stack_settles(iterations, asleep):
    sim = spheres(column(5, R), radius=R, friction=0.3, iterations=(10, iterations))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.diagnostics.set_velocity_solver("jacobi")
    sim.step(500)
    pos = sim.get_positions()
    print(f"jacobi stack: drift {np.abs(pos[:, :2]).max():.3g}, overlap {sim.max_overlap:.3g}")
    if asleep is not None:
        assert sim.num_asleep == asleep
    assert np.abs(pos[:, :2]).max() < 0.01 * R
    np.testing.assert_allclose(np.sort(pos[:, 2]), R + 2 * R * np.arange(5), atol=0.03 * R)
    held = pos.copy()
    sim.step(100)
    np.testing.assert_allclose(sim.get_positions(), held, rtol=0, atol=0.01 * R)


# A box resting 3 mm off the middle of a free box on a floor: the lower box's
# floor patch must carry its load off-centre for good, through a centre of
# pressure the rows keep over the iterations of a substep. Converged (200
# velocity iterations) the Jacobi solve holds the stack as Gauss-Seidel does;
# a couple built from each step's own load faded with the approach it
# stopped, and both boxes tipped and crept by a millimetre a second.
@pytest.mark.parametrize("solver, iterations", [("jacobi", 200), ("gauss_seidel", 10)])
def test_a_box_resting_off_centre_on_a_free_box_stays_put(solver, iterations):
    half = 0.005
    sim = dem.Simulation(2)
    sim.initialize_shape("box", half)
    start = np.array([[0, 0, half], [0, 0.6 * half, 3 * half]], np.float32)
    sim.set_positions(start)
    sim.set_inv_mass(np.full(2, 400.0, np.float32))
    sim.set_inv_inertia((sim.get_inv_inertia() * 400.0).astype(np.float32))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -G))
    sim.set_dt(1e-3)
    sim.set_sleeping(False)
    sim.set_solver_iterations(10, iterations)
    sim.diagnostics.set_velocity_solver(solver)
    sim.step(1000)
    drift = np.abs(sim.get_positions() - start).max()
    tilt = np.abs(sim.get_quaternions()[:, :3]).max()
    print(f"{solver}: drift {drift:.3g} m, tilt {2 * math.degrees(tilt):.3g} deg")
    assert drift < 20e-6
    assert tilt < math.radians(0.05) / 2


def shaped_bed(kind, restitution, seed, plane):
    """36 cubes or rings dropped in three tilted layers onto a floor, friction 0.5."""
    sim = dem.Simulation(36)
    if kind == "cube":
        sim.initialize_shape("box", 0.01)
    else:
        sim.initialize_shape("hollow_cylinder", 0.012, 0.016, 0.004)
    rng = np.random.default_rng(seed)
    k = np.arange(36)
    pos = np.stack([(k % 4) * 0.026, (k // 4 % 3) * 0.026, 0.02 + (k // 12) * 0.04], 1)
    sim.set_positions((pos + rng.uniform(-2e-3, 2e-3, (36, 3))).astype(np.float32))
    q = rng.normal(size=(36, 4))
    sim.set_quaternions((q / np.linalg.norm(q, axis=1)[:, None]).astype(np.float32))
    if plane:
        sim.add_plane((0, 0, 0), (0, 0, 1))
    else:
        floor_wall(sim)
    sim.set_material_params(restitution, 0.0, 0.5)
    sim.set_gravity((0, 0, -G))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    return sim


# On some starts one grain stays awake, as under Gauss-Seidel: wedged low
# between grains on the floor, where no chain of grains below it grounds it,
# or pinched, pushed by the position solve. The rest of the bed sleeps.
@pytest.mark.parametrize("kind, restitution, seed, plane", [
    ("cube", 0.0, 3, False),
    ("cube", 0.3, 2, True),
    ("ring", 0.0, 2, True),
    ("ring", 0.3, 3, False),
])
def test_jacobi_bed_of_shaped_grains_falls_asleep(kind, restitution, seed, plane):
    sim = shaped_bed(kind, restitution, seed, plane)
    sim.diagnostics.set_velocity_solver("jacobi")
    sim.step(1500)
    print(f"{kind}, e={restitution}: {sim.num_asleep} asleep at 1.5 s, overlap {sim.max_overlap:.3g}")
    assert sim.num_asleep >= 35
    held = sim.get_positions()
    still = ~sim.get_velocities().any(axis=1)
    sim.step(500)
    assert sim.num_asleep >= 35
    still &= ~sim.get_velocities().any(axis=1)
    # Sleepers stay put, but for those that yield in the position stage to
    # an overlap the bed still holds: they move until it is worked out.
    np.testing.assert_allclose(sim.get_positions()[still], held[still], rtol=0, atol=0.005 * 0.02)
    assert sim.max_overlap < 0.02 * 0.02


def block_on_slope(mu, solver):
    theta = math.atan(0.5)
    half = 0.01
    sim = spheres([[0, 0, half]], radius=half, friction=mu, dt=5e-4,
                  gravity=(G * math.sin(theta), 0.0, -G * math.cos(theta)))
    sim.initialize_shape("box", 1.0)
    mass = 2500 * (2 * half) ** 3
    sim.set_inv_mass(np.array([1 / mass], np.float32))
    sim.set_inv_inertia(np.full((1, 3), 1 / (mass * (2 * half) ** 2 / 6), np.float32))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.diagnostics.set_velocity_solver(solver)
    # Early and late in the slide, 100 substeps each: a friction bound that
    # drifts as the block settles into its slide must not average out right.
    accelerations = []
    for wait in (20, 80):
        sim.step(wait)
        v0 = float(sim.get_velocities()[0, 0])
        sim.step(100)
        accelerations.append((float(sim.get_velocities()[0, 0]) - v0) / (100 * 5e-4))
    return accelerations, sim, theta


@pytest.mark.parametrize("mu", [0.8, 0.2])
def test_jacobi_block_on_a_slope_sticks_or_slides_by_mu(mu):
    accelerations, sim, theta = block_on_slope(mu, "jacobi")
    staged, _, _ = block_on_slope(mu, "gauss_seidel")
    expected = max(G * (math.sin(theta) - mu * math.cos(theta)), 0.0)
    for a, when, s in zip(accelerations, ("early", "late"), staged):
        report(f"jacobi acceleration {when}, mu={mu} (staged {s:.4g})", a, expected)
        assert a == pytest.approx(expected, abs=0.05 * G * math.sin(theta))
        assert a == pytest.approx(s, abs=0.1 * G * math.sin(theta))
    assert abs(float(sim.get_quaternions()[0, 3])) > 0.999


# ---------------------------------------------------------------------------
# Poisson restitution
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("model, solver, e", [
    ("poisson", "gauss_seidel", 0.3),
    ("poisson", "gauss_seidel", 0.7),
    ("newton", "jacobi", 0.5),
])
def test_ball_rebounds_at_e_times_the_impact_speed(model, solver, e):
    def configure(sim):
        sim.set_restitution_model(model)
        sim.diagnostics.set_velocity_solver(solver)

    _, rebound, impact = bounce(e, R, configure)
    report(f"{model} rebound, e={e}", rebound, e * impact)
    assert rebound == pytest.approx(e * impact, abs=0.05 * impact)


@pytest.mark.parametrize("e", [0.3, 0.7])
def test_poisson_bank_of_a_ball_dropped_on_a_resting_sphere(e):
    # The ball-sphere pair banks during the impact, then separates (its
    # manifold loses its points) while it is still owed: the bank moves to
    # the two equal spheres as orphan budgets, half each, which fade by 63/64
    # per substep; after a long rest nothing is banked or orphaned.
    sim = spheres([[0, 0, R], [0, 0, 3 * R + 0.002]], radius=R, restitution=e, dt=2e-4)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_restitution_model("poisson")
    sim.set_velocities(np.array([[0, 0, 0], [0, 0, -1.0]], np.float32))
    d = sim.diagnostics
    for _ in range(100):
        sim.step(1)
        if d.rest_bank_stats()[2] > 0:
            break
    bank = d.rest_bank_stats()
    impact = math.sqrt(1 + 2 * G * 0.002)
    report(f"poisson rebound off a sphere, e={e}", float(sim.get_velocities()[1, 2]), e * impact)
    assert float(sim.get_velocities()[1, 2]) == pytest.approx(e * impact, abs=0.05 * impact)
    assert bank[0] > 0 and bank[2] == 1 and bank[1] == bank[0]
    assert d.rest_orphan_stats() == (0.0, 0.0, 0)
    sim.step(1)
    orphan = d.rest_orphan_stats()
    assert d.rest_bank_stats() == (0.0, 0.0, 0)
    assert orphan[2] == 2 and orphan[0] == pytest.approx(bank[0], rel=1e-6)
    assert orphan[1] == pytest.approx(bank[0] / 2, rel=1e-6)
    previous = orphan[0]
    for _ in range(10):
        sim.step(1)
        total = d.rest_orphan_stats()[0]
        assert total == pytest.approx(previous * 63 / 64, rel=1e-5)
        previous = total
    sim.set_dt(1e-3)
    sim.step(600)  # long rest
    assert d.rest_bank_stats() == (0.0, 0.0, 0)
    assert d.rest_orphan_stats() == (0.0, 0.0, 0)


# ---------------------------------------------------------------------------
# Sleeping on a settled pile
# ---------------------------------------------------------------------------

def pile_scene(side=8, layers=8, r=0.005, seed=4):
    rng = np.random.default_rng(seed)
    spacing = 2.4 * r
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), np.arange(layers), indexing="ij"), -1)
    pos = (grid.reshape(-1, 3) * spacing + spacing).astype(np.float32)
    pos[:, :2] += rng.uniform(-0.1, 0.1, (len(pos), 2)).astype(np.float32) * r
    scales = rng.uniform(0.8, 1.2, len(pos)).astype(np.float32)
    hi = (side + 1) * spacing
    return pos, scales, hi


def pile_sim(pos, scales, hi, r=0.005):
    sim = spheres(pos, radius=r, scales=scales, friction=0.4, dt=1e-3)
    box_planes(sim, (0, 0, 0), (hi, hi, 1.0))
    return sim


@pytest.fixture(scope="module")
def settled_pile():
    pos, scales, hi = pile_scene()
    sim = pile_sim(pos, scales, hi)
    sim.set_sleeping(False)
    sim.step(600)
    return (sim.get_positions(), sim.get_velocities(), sim.get_angular_velocities(), sim.get_quaternions(),
            scales, hi)


def test_sleeping_holds_a_settled_pile_without_building_overlap(settled_pile):
    # 512 spheres rather than 10^4, so that the test stays within about a minute.
    pos, vel, ang, quat, scales, hi = settled_pile
    r = 0.005
    runs = {}
    for sleeping in (True, False):
        sim = pile_sim(pos, scales, hi)
        sim.set_velocities(vel)
        sim.set_angular_velocities(ang)
        sim.set_quaternions(quat)
        sim.set_sleeping(sleeping)
        sim.step(800)
        runs[sleeping] = (sim.get_positions(), sim.compute_overlaps(), sim.num_asleep)
    (on, overlap_on, asleep), (off, overlap_off, _) = runs[True], runs[False]
    moved_on = np.percentile(np.linalg.norm(on - pos, axis=1), 95)
    moved_off = np.percentile(np.linalg.norm(off - pos, axis=1), 95)
    height = abs(float(on[:, 2].mean() - off[:, 2].mean()))
    print(f"asleep {asleep} of {len(pos)}; overlap on {overlap_on / r:.4f} r, off {overlap_off / r:.4f} r; "
          f"95 % of the bodies moved less than {moved_on / r:.4f} r asleep, {moved_off / r:.4f} r awake; "
          f"mean heights differ by {height / r:.4f} r")
    assert asleep > 0.9 * len(pos)
    # Sleepers nudged by awake neighbours are still held out of each other and
    # of the planes: no overlap builds up inside the sleeping pile.
    assert overlap_on < max(overlap_off, 0.01 * r)
    # The sleeping pile stops no later than the awake one and rests at the
    # same height.
    assert moved_on <= moved_off
    assert height < 0.15 * r


@pytest.mark.parametrize("seed", [1, 3])
def test_a_tube_of_spheres_falls_asleep_without_the_overlaps_of_its_landing(seed):
    # 270 spheres (d = 5 mm) fall as 30 layers of 3 x 3 into a closed tube 3.06 d
    # wide, at dt = 1e-3. The upper grains fall asleep while those below still
    # carry the landing in their overlaps. A grain pinched by position between
    # a sleeper and the floor, the walls or other sleepers must make the
    # sleeper give way, or its overlap (about the fall of a substep, g dt^2)
    # stays for ever and the grain never rests. Expected: after 1.2 s the bed
    # holds no overlap deeper than 0.4 g dt^2.
    d = 0.005
    nx, layers = 3, 30
    n = nx * nx * layers
    rng = np.random.default_rng(seed)
    k = np.arange(n)
    pos = np.stack([k % nx + 0.5, (k // nx) % nx + 0.5, k // (nx * nx) + 0.5], 1) * d
    pos[:, :2] *= 1.02
    pos[:, 2] *= 1.15
    pos += rng.uniform(-0.02 * d, 0.02 * d, (n, 3))
    sim = spheres(pos, radius=d / 2, restitution=0.5, friction=0.5)
    box_planes(sim, (0, 0, 0), (nx * 1.02 * d, nx * 1.02 * d, layers * 1.15 * d + d), top=True)
    sim.step(1200)
    overlap = sim.compute_overlaps()
    print(f"{sim.num_asleep} of {n} asleep, deepest overlap {overlap / d:.2e} d")
    assert sim.num_asleep > n // 2
    assert overlap < 0.4 * G * 1e-3**2


# Without velocity iterations the Jacobi solver's friction comes from the load that stops the approach each patch on
# a boundary starts its substep with. The position stage must leave a resting face with no approach, or the next
# load counts it on top of gravity's g dt (half of g dt left over made a cube slow at 1.5 mu g): the cube slows at
# mu g at both steps and ends each substep without a fall.
@pytest.mark.parametrize("half, mu, dt", [(0.01, 0.5, 1e-3), (0.1, 0.5, 1e-3), (0.01, 1.0, 1e-3), (0.01, 0.5, 2e-4)])
def test_jacobi_without_velocity_iterations_keeps_friction_on_a_floor(half, mu, dt):
    sim = dem.Simulation(1)
    sim.initialize_shape("box", half)
    sim.set_positions(np.float32([[0.0, 0.0, half]]))
    sim.set_velocities(np.float32([[2.0, 0.0, 0.0]]))
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    sim.set_material_params(0.0, 0.0, mu)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(dt)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver("jacobi")
    sim.step(round(0.1 / dt))
    v = sim.get_velocities()[0]
    slowed = 2.0 - float(v[0])
    assert slowed / (0.1 * mu * G) == pytest.approx(1.0, rel=0.03)
    assert abs(float(v[2])) < 0.05 * G * dt
