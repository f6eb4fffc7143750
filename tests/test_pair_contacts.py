"""Contacts of one body pair taken together: a face landing on a face, a pair
touching across a periodic face, and boxes coming to rest on their supports."""

import math

import numpy as np
import pytest

import gralon.dem as dem

G = 9.81
H = 0.01  # half-edge of the boxes
BOX_MASS = 2500 * (2 * H) ** 3
BOX_INERTIA = BOX_MASS * (2 * H) ** 2 / 6


def box_stack(heights, dt=1e-3, vel_iters=10, friction=0.5, gravity=(0, 0, -G)):
    """Unit-density boxes of half-edge H at the given centre heights above a floor plane."""
    n = len(heights)
    sim = dem.Simulation(16)
    sim.initialize_shape("box", 1.0)
    sim.set_positions(np.array([[0, 0, z] for z in heights], np.float32))
    sim.set_global_scale(H)
    sim.set_inv_mass(np.full(n, 1 / BOX_MASS, np.float32))
    sim.set_inv_inertia(np.full((n, 3), 1 / BOX_INERTIA, np.float32))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_material_params(0.0, 0.0, friction)
    sim.set_gravity(gravity)
    sim.set_solver_iterations(10, vel_iters)
    sim.set_dt(dt)
    sim.set_sleeping(False)
    return sim


def energy(sim):
    p = sim.get_positions().astype(np.float64)
    v = sim.get_velocities().astype(np.float64)
    w = sim.get_angular_velocities().astype(np.float64)
    return 0.5 * BOX_MASS * (v * v).sum() + 0.5 * BOX_INERTIA * (w * w).sum() + BOX_MASS * G * p[:, 2].sum()


@pytest.mark.parametrize("onto_box", [False, True], ids=["on plane", "on box"])
@pytest.mark.parametrize("vel_iters", [0, 10])
@pytest.mark.parametrize("drop", [0.002, 0.05])
def test_flat_landing_at_restitution_zero(onto_box, vel_iters, drop):
    # A box dropped flat from `drop` lands at v0 = sqrt(2 g drop) on the four
    # corners of its face. At restitution 0 it must not leave the support again:
    # its upward speed stays below 1e-3 v0, and the total energy
    # (kinetic + m g z) never rises above its start value by more than 1e-3 of
    # the landing energy m v0^2 / 2.
    base = [H] if onto_box else []
    top = (3 * H if onto_box else H) + drop
    sim = box_stack([top] + base, vel_iters=vel_iters)
    v0 = math.sqrt(2 * G * drop)
    e0 = energy(sim)
    rise, gain = 0.0, 0.0
    for _ in range(int(2 * math.sqrt(2 * drop / G) / 1e-3) + 100):
        sim.step(1)
        rise = max(rise, float(sim.get_velocities()[0, 2]))
        gain = max(gain, energy(sim) - e0)
    print(f"rebound {rise / v0:.3g} v0, energy gain {gain / (0.5 * BOX_MASS * v0 * v0):.3g}")
    assert rise < 1e-3 * v0
    assert gain < 1e-3 * 0.5 * BOX_MASS * v0 * v0


def sphere_pair(a, b, va, vb, axis, periodic, vel_iters, offset):
    """Two spheres of radius 0.01 in a unit box, their centres at a and b on `axis`
    (the second shifted by `offset` along the next axis), moving at va and vb along it."""
    r = 0.01
    m = 2500 * 4 / 3 * math.pi * r ** 3
    pos = np.full((2, 3), 0.5)
    pos[:, axis] = (a, b)
    pos[1, (axis + 1) % 3] += offset
    vel = np.zeros((2, 3))
    vel[:, axis] = (va, vb)
    sim = dem.Simulation(8)
    sim.set_positions(pos.astype(np.float32))
    sim.set_global_scale(r)
    sim.set_inv_mass(np.full(2, 1 / m, np.float32))
    sim.set_inv_inertia(np.full((2, 3), 1 / (0.4 * m * r * r), np.float32))
    sim.set_material_params(0.0, 0.0, 0.0)
    sim.set_gravity((0, 0, 0))
    sim.set_solver_iterations(10, vel_iters)
    sim.set_dt(1e-3)
    sim.set_sleeping(False)
    flags = [False, False, False]
    flags[axis] = periodic
    sim.set_domain((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), tuple(flags))
    sim.set_velocities(vel.astype(np.float32))
    sim.step(1)
    return sim.get_velocities().astype(np.float64)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("vel_iters", [0, 10])
@pytest.mark.parametrize("offset", [0.0, 0.01], ids=["head-on", "oblique"])
def test_pair_across_a_periodic_face_is_stopped_once(axis, vel_iters, offset):
    # Centres 0.018 apart (radius sum 0.02) closing at 1 m/s, restitution 0.
    # Head-on, the step stops both: every speed below 1e-3 of 0.5 m/s.
    # Across the periodic face (0.009 and 0.991, the gap through the face
    # 0.018) the pair is the mirror image of the interior one (0.491, 0.509):
    # the same kinetic energy after the step, and zero momentum as before.
    inner = sphere_pair(0.491, 0.509, 0.5, -0.5, axis, False, vel_iters, offset)
    across = sphere_pair(0.009, 0.991, -0.5, 0.5, axis, True, vel_iters, offset)
    ke = [float((v * v).sum()) for v in (inner, across)]
    print(f"kinetic energy / start: interior {ke[0] / 0.5:.4g}, periodic {ke[1] / 0.5:.4g}")
    for v in (inner, across):
        np.testing.assert_allclose(v.sum(0), 0.0, atol=1e-6)
        assert float((v * v).sum()) <= 0.5 * (1 + 1e-5)
    assert ke[1] == pytest.approx(ke[0], rel=1e-3, abs=1e-8)
    if offset == 0.0:
        assert float(np.abs(across).max()) < 1e-3 * 0.5


@pytest.mark.parametrize("count", [1, 2, 5])
@pytest.mark.parametrize("dt", [1e-3, 2e-4])
def test_resting_boxes_close_onto_their_supports(count, dt):
    # Boxes placed 0.1 mm (0.01 H) apart fall onto one another and the floor.
    # After 1 s each gap (floor to the lowest box, box to box) is below the
    # position tolerance scale 1e-4 H: a resting contact closes, it does not
    # hover a substep's travel above its support.
    start = 1e-4
    sim = box_stack([H + start + i * (2 * H + start) for i in range(count)], dt=dt)
    sim.step(int(round(1.0 / dt)))
    z = np.sort(sim.get_positions()[:, 2].astype(np.float64))
    gaps = np.diff(np.concatenate([[-H], z])) - 2 * H
    print(f"gaps / H: {gaps / H}")
    assert np.all(np.abs(gaps) < 1e-4 * H)
    assert float(np.abs(sim.get_positions()[:, :2]).max()) < 1e-3 * H


def grain_on_a_slope(kind, theta, dt, drop=0.0, tilt="gravity"):
    """A box of half-edge H, or a hollow cylinder (radius H, length 2H, wall 0.2H),
    density 2500, friction 0.8, at rest with its face (or its rim, or its side
    along the slope) `drop` above a floor inclined by theta: gravity tilted
    over a level floor, or a tilted floor plane under vertical gravity.
    Returns the simulation and the unit vector down the slope."""
    sim = dem.Simulation(4)
    if kind == "box":
        sim.initialize_shape("box", 1.0)
        mass, inertia = BOX_MASS, np.full(3, BOX_INERTIA)
        turn, rest = (0.0, 0.0, 0.0, 1.0), H
    else:
        outer, length, wall = 1.0, 2.0, 0.2
        sim.initialize_shape("hollow_cylinder", outer, length, wall)
        r2 = (outer ** 2 + (outer - wall) ** 2) * H * H
        mass = 2500 * math.pi * (outer ** 2 - (outer - wall) ** 2) * length * H ** 3
        across = mass * (3 * r2 + (length * H) ** 2) / 12  # m (3 (R^2 + r^2) + L^2) / 12
        inertia = np.array([across, mass * r2 / 2, across])  # axis along body y: m (R^2 + r^2) / 2
        s = math.sqrt(0.5)
        if kind == "hollow cylinder standing":  # axis along the floor normal
            turn, rest = (s, 0.0, 0.0, s), length / 2 * H
        else:  # lying, axis down the slope
            turn, rest = (0.0, 0.0, s, s), outer * H
    th = math.radians(theta)
    if tilt == "gravity":
        normal, down = np.array([0.0, 0.0, 1.0]), np.array([1.0, 0.0, 0.0])
        gravity = (G * math.sin(th), 0.0, -G * math.cos(th))
        tilt_q = np.array([0.0, 0.0, 0.0, 1.0])
    else:
        normal, down = np.array([-math.sin(th), 0.0, math.cos(th)]), -np.array([math.cos(th), 0.0, math.sin(th)])
        gravity = (0.0, 0.0, -G)
        tilt_q = np.array([0.0, -math.sin(th / 2), 0.0, math.cos(th / 2)])  # turns z onto the normal
    x1, y1, z1, w1 = tilt_q
    x2, y2, z2, w2 = turn
    quat = [w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2]
    sim.set_positions(np.array([normal * (rest + drop)], np.float32))
    sim.set_quaternions(np.array([quat], np.float32))
    sim.set_global_scale(H)
    sim.set_inv_mass(np.array([1 / mass], np.float32))
    sim.set_inv_inertia(np.array([1 / inertia], np.float32))
    sim.add_plane((0, 0, 0), tuple(normal))
    sim.set_material_params(0.0, 0.0, 0.8)
    sim.set_gravity(gravity)
    sim.set_solver_iterations(10, 10)
    sim.set_dt(dt)
    sim.set_sleeping(False)
    return sim, down


def still_over(sim, down, seconds, dt):
    """Largest displacement down the slope, largest spin and largest turn (rad)
    over `seconds`, sampled every 10 ms."""
    p0 = sim.get_positions()[0].astype(np.float64)
    q0 = sim.get_quaternions()[0].astype(np.float64)
    shift = spin = turn = 0.0
    every = max(1, int(round(0.01 / dt)))
    for _ in range(int(round(seconds / dt)) // every):
        sim.step(every)
        shift = max(shift, abs(float((sim.get_positions()[0] - p0) @ down)))
        spin = max(spin, float(np.linalg.norm(sim.get_angular_velocities()[0])))
        turn = max(turn, 2 * math.acos(min(1.0, abs(float(sim.get_quaternions()[0] @ q0)))))
    return shift, spin, turn


SLOPE_GRAINS = [("box", "gravity"), ("box", "plane"), ("hollow cylinder standing", "gravity"),
                ("hollow cylinder lying", "plane")]


@pytest.mark.parametrize("kind, tilt", SLOPE_GRAINS, ids=[f"{k}, tilted {t}" for k, t in SLOPE_GRAINS])
@pytest.mark.parametrize("theta", [20, 30])
@pytest.mark.parametrize("dt", [1e-3, 2e-4])
def test_grain_placed_on_a_slope_sticks(kind, tilt, theta, dt):
    # Friction 0.8 > tan 30 = 0.58 and a flat base as wide as (or wider than)
    # half its height above the floor: a grain placed on the slope sticks and
    # does not tip. Expected displacement 0 and spin 0: over 0.5 s its shift
    # down the slope stays below the position tolerance scale 1e-4 H and its
    # spin below 1e-3 rad/s (its edge moving below 1e-5 m/s), where the friction
    # at its base, which the patch of contact points must balance by loading
    # its downhill edge, would otherwise tip it (g sin(theta) dt / H = 0.5 rad/s
    # in the first substep at dt 1e-3).
    sim, down = grain_on_a_slope(kind, theta, dt, tilt=tilt)
    shift, spin, _ = still_over(sim, down, 0.5, dt)
    print(f"shift {shift / H:.3g} H, spin {spin:.3g} rad/s")
    assert shift < 1e-4 * H
    assert spin < 1e-3


@pytest.mark.parametrize("kind", ["box", "hollow cylinder standing", "hollow cylinder lying"])
@pytest.mark.parametrize("dt", [1e-3, 2e-4])
def test_grain_dropped_under_tilted_gravity_lands_and_sticks(kind, dt):
    # Dropped 2 cm onto a level floor under gravity tilted by 30 deg, it lands
    # with a normal speed v_n = sqrt(2 g cos(30) h) and a speed along the floor
    # v_n tan 30; restitution 0 stops v_n, and the landing's friction impulse
    # mu m v_n exceeds m v_n tan 30 (mu = 0.8 > 0.58), so it stops within the
    # landing and then sticks: 0.1 s after touching down its shift along the
    # floor over the next 0.4 s stays below 1e-4 H, its spin below 1e-3 rad/s
    # and its turn below 1e-3 rad (it neither tumbles nor twists).
    sim, down = grain_on_a_slope(kind, 30, dt, drop=0.02)
    while sim.num_contacts == 0:
        sim.step(1)
    sim.step(int(round(0.1 / dt)))
    shift, spin, turn = still_over(sim, down, 0.4, dt)
    print(f"shift {shift / H:.3g} H, spin {spin:.3g} rad/s, turn {turn:.3g} rad")
    assert shift < 1e-4 * H
    assert spin < 1e-3
    assert turn < 1e-3


RING = (0.32, 0.4, 0.12)  # outer radius, height, wall thickness [m]


@pytest.mark.parametrize("dt", [1e-3, 2e-4])
def test_resting_rings_close_onto_each_other(dt):
    # Three hollow cylinders of unit mass stacked coaxially on a floor plane,
    # their axes vertical, 4e-5 m (1e-4 of the height) apart. The flat ring
    # faces meet with their rims on the rims below, where the caps and walls
    # tie; each must rest on its caps. After 0.5 s every gap (floor to the
    # lowest ring, ring to ring) is below 1e-4 of the half-height and the
    # stack does not turn: spin below 1e-3 rad/s (at rest it is 0).
    R, height, wall = RING
    start = 1e-4 * height
    sim = dem.Simulation(8)
    sim.initialize_shape("hollow_cylinder", R, height, wall)
    sim.set_positions(np.array([[0, 0, height / 2 + start + i * (height + start)] for i in range(3)], np.float32))
    tilt = math.pi / 4  # a quarter turn about x takes the body axis y to z
    sim.set_quaternions(np.array([[math.sin(tilt), 0, 0, math.cos(tilt)]] * 3, np.float32))
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -G))
    sim.set_solver_iterations(10, 10)
    sim.set_dt(dt)
    sim.set_sleeping(False)
    sim.step(int(round(0.5 / dt)))
    z = np.sort(sim.get_positions()[:, 2].astype(np.float64))
    gaps = np.diff(np.concatenate([[-height / 2], z])) - height
    spin = float(np.linalg.norm(sim.get_angular_velocities(), axis=1).max())
    print(f"gaps / half-height: {gaps / (height / 2)}, spin {spin:.3g} rad/s")
    assert np.all(np.abs(gaps) < 1e-4 * height / 2)
    assert spin < 1e-3


def box_on_a_tilted_plane(half, theta, dt, sleeping, mu=1.0, solver="gauss_seidel"):
    """A box of half-extents `half` (x, y, z), density 2500, resting on its -z face on a
    plane tilted by theta about y under vertical gravity, friction mu, solved by `solver`;
    its shell has points every quarter of the smallest edge, corners and edges included.
    Returns the simulation and the plane's unit normal."""
    hx, hy, hz = half
    step = 0.5 * min(half)
    axes = [np.linspace(-h, h, int(round(2 * h / step)) + 1) for h in half]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    shell = grid[(np.abs(np.abs(grid) - half) < 1e-9).any(1)]
    ints = np.array([3, -1, -1], np.int32)  # a box node: half-extents in reals 0-2
    reals = np.zeros(16, np.float32)
    reals[0:3] = half
    reals[14] = reals[15] = 1.0
    unit_inertia = np.array([hy * hy + hz * hz, hx * hx + hz * hz, hx * hx + hy * hy]) / 3
    sim = dem.Simulation(4)
    shape = sim.add_scene_shape(ints, reals, 0, shell.astype(np.float32), tuple(1 / unit_inertia),
                                math.sqrt(hx * hx + hy * hy + hz * hz))
    th = math.radians(theta)
    normal = np.array([-math.sin(th), 0.0, math.cos(th)])
    sim.set_positions(np.array([normal * hz], np.float32))
    sim.set_shape_ids(np.array([shape], np.int32))
    sim.set_quaternions(np.array([[0.0, -math.sin(th / 2), 0.0, math.cos(th / 2)]], np.float32))
    mass = 2500 * 8 * hx * hy * hz
    sim.set_inv_mass(np.array([1 / mass], np.float32))
    sim.set_inv_inertia(np.array([1 / (mass * unit_inertia)], np.float32))
    sim.add_plane((0, 0, 0), tuple(normal))
    sim.set_material_params(0.0, 0.0, mu)
    sim.set_gravity((0, 0, -G))
    sim.set_solver_iterations(10, 10)
    sim.set_dt(dt)
    sim.set_sleeping(sleeping)
    sim.diagnostics.set_velocity_solver(solver)
    return sim, normal


def tilt_from_normal(sim, normal):
    """Angle (deg) between the box's body z axis and the plane normal."""
    x, y, z, w = sim.get_quaternions()[0].astype(np.float64)
    u = np.array([x, y, z])
    axis = np.array([0.0, 0.0, 1.0])
    axis = axis + 2 * w * np.cross(u, axis) + 2 * np.cross(u, np.cross(u, axis))
    return math.degrees(math.acos(min(1.0, float(axis @ normal))))


TALL, CUBE = (0.05, 0.05, 0.1), (0.05, 0.05, 0.05)
# (half-extents, slope deg): a rigid box tips once tan(theta) exceeds hx / hz (26.6 deg for
# the tall box, 45 deg for the cube, past mu = 1 there, where it slides instead).
STANDING = [(TALL, 20), (TALL, 25), (CUBE, 5), (CUBE, 40), (CUBE, 44)]
# (solver, sleeping): the Jacobi solver never puts bodies to sleep.
SOLVES = [("gauss_seidel", False), ("gauss_seidel", True), ("jacobi", False)]


@pytest.mark.parametrize("half, theta", STANDING, ids=[f"{h[2] / h[0]:.0f}:1 box at {t} deg" for h, t in STANDING])
@pytest.mark.parametrize("dt", [1e-3, 2e-4])
@pytest.mark.parametrize("solver, sleeping", SOLVES, ids=[f"{s}, {'sleeping' if z else 'awake'}" for s, z in SOLVES])
def test_box_below_its_tipping_slope_stands(half, theta, dt, solver, sleeping):
    # Friction 1 holds it (tan(theta) < 1) and its weight passes inside the downhill edge of
    # its face, so it stands: over 1 s it drifts down the slope by less than 20 um and tilts
    # by less than 0.05 deg. A patch that holds a couple only up to its load times the spread
    # of its points, not out to its edge, turns and creeps from 0.7 of the tipping slope on.
    # Under Jacobi a face whose points each stopped their whole slip with their own arm's
    # effective mass stopped only part of it in a substep and crept down every slope, and a
    # patch that held the turn of its friction only while the Coulomb limit's couple fitted
    # its widest reach tipped the tall box at 24 deg.
    sim, normal = box_on_a_tilted_plane(half, theta, dt, sleeping, solver=solver)
    p0 = sim.get_positions()[0].astype(np.float64)
    sim.step(int(round(1.0 / dt)))
    drift = float(np.linalg.norm(sim.get_positions()[0] - p0))
    tilt = tilt_from_normal(sim, normal)
    print(f"drift {drift * 1e6:.2f} um, tilt {tilt:.4f} deg")
    assert drift < 20e-6
    assert tilt < 0.05


def pivot_spin(phi, theta, half):
    """Spin (rad/s) of a rigid box of half-extents `half` pivoting from rest on its downhill edge
    on a slope of theta (deg), at a tilt of phi (rad): its weight's work over I = m (4 hx^2 + 4 hz^2) / 3."""
    hx, _, hz = half
    th, arm, rise = math.radians(theta), math.hypot(hx, hz), math.atan2(hx, hz)

    def height(p):  # of the centre above the pivot, per unit g, in the slope frame
        return arm * (math.sin(th) * math.sin(rise - p) + math.cos(th) * math.cos(rise - p))

    return math.sqrt(max(0.0, 2 * G * (height(0) - height(phi)) / ((4 * hx * hx + 4 * hz * hz) / 3)))


@pytest.mark.parametrize("dt", [1e-3, 2e-4])
@pytest.mark.parametrize("solver, sleeping", SOLVES, ids=[f"{s}, {'sleeping' if z else 'awake'}" for s, z in SOLVES])
def test_tall_box_past_its_tipping_slope_tips_about_its_edge(dt, solver, sleeping):
    # At 33 deg (tan 0.65 > 0.5) the tall box tips. A rigid box pivoting on its downhill edge
    # from rest reaches a tilt of 10 deg after 0.196 s; the box's tilt must pass 10 deg within
    # 20 % of that, and from 1 deg on its spin must stay within 15 % of the pivot's at the same
    # tilt. A face whose load has reached its edge must turn about that edge: turned about its
    # middle, the box pushes its edge into the plane, turns at a steady rate and falls asleep
    # standing; a face that lets go of its load whenever its middle rises falls, lands on its
    # edge and spins up by turns.
    sim, normal = box_on_a_tilted_plane(TALL, 33, dt, sleeping, solver=solver)
    every = max(1, int(round(1e-3 / dt)))
    t10, worst = None, 0.0
    for k in range(400):
        sim.step(every)
        tilt = tilt_from_normal(sim, normal)
        if tilt >= 1:
            spin = float(np.linalg.norm(sim.get_angular_velocities()[0]))
            worst = max(worst, abs(spin / pivot_spin(math.radians(tilt), 33, TALL) - 1))
        if tilt >= 10:
            t10 = (k + 1) * every * dt
            break
    print(f"tilt 10 deg at {t10} s (rigid pivot 0.196 s), spin off the pivot's by up to {worst:.1%}")
    assert t10 is not None
    assert abs(t10 - 0.196) < 0.2 * 0.196
    assert worst < 0.15


# (mu, slope deg): past its friction slope; sliding, a box's friction mu N needs its load at mu hz from the middle of
# its face, inside the cube's edge for mu < 1, so it slides flat.
SLIDING = [(0.5, 35), (0.8, 45)]


@pytest.mark.parametrize("mu, theta", SLIDING, ids=[f"mu {m} at {t} deg" for m, t in SLIDING])
@pytest.mark.parametrize("dt", [1e-3, 2e-4])
@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
def test_box_past_its_friction_slope_slides_at_the_coulomb_rate(mu, theta, dt, solver):
    # After 0.1 s the cube's speed grows at g (sin(theta) - mu cos(theta)) within 3 % over
    # 0.3 s, and it tilts by less than 0.05 deg. Under Jacobi a face's points that each
    # stopped their whole slip with their own arm's effective mass took the twist they give
    # as if their sum gave it too: the cube slid as if its friction were 0.72 mu.
    sim, normal = box_on_a_tilted_plane(CUBE, theta, dt, False, mu=mu, solver=solver)
    sim.step(int(round(0.1 / dt)))
    v0 = sim.get_velocities()[0].astype(np.float64)
    sim.step(int(round(0.3 / dt)))
    gained = float(np.linalg.norm(sim.get_velocities()[0] - v0))
    th = math.radians(theta)
    rate = gained / 0.3 / (G * (math.sin(th) - mu * math.cos(th)))
    tilt = tilt_from_normal(sim, normal)
    print(f"rate {rate:.4f} of Coulomb's, tilt {tilt:.4f} deg")
    assert rate == pytest.approx(1.0, rel=0.03)
    assert tilt < 0.05


def cube_on_a_fixed_support(support, theta, mu, solver):
    """Free cubes of half-edge A resting on fixed grains, gravity tilted by theta (deg) along x.
    support: 'big box' (half-edge 10 A), 'cube' (its own size) or 'two on a big box' (two free
    cubes a cube apart on one fixed big box). Returns the sim and the free cubes' indices."""
    a, big = 0.005, 0.05
    mass = 2500 * (2 * a) ** 3
    if support == "cube":
        grains = [(a, (0, 0, 3 * a), True), (a, (0, 0, a), False)]
    elif support == "big box":
        grains = [(a, (0, 0, a), True), (big, (0, 0, -big), False)]
    else:
        grains = [(a, (-2 * a, 0, a), True), (a, (2 * a, 0, a), True), (big, (0, 0, -big), False)]
    n = len(grains)
    sim = dem.Simulation(n)
    sim.set_positions(np.zeros((n, 3), np.float32))
    shapes = {h: sim.add_shape("box", h) for h in {g[0] for g in grains}}
    sim.set_positions(np.array([g[1] for g in grains], np.float32))
    sim.set_shape_ids(np.array([shapes[g[0]] for g in grains], np.int32))
    free = np.array([g[2] for g in grains])
    unit = sim.get_inv_inertia().astype(np.float64)
    sim.set_inv_mass(np.where(free, 1 / mass, 0.0).astype(np.float32))
    sim.set_inv_inertia(np.where(free[:, None], unit / mass, 0.0).astype(np.float32))
    sim.set_material_params(0.0, 0.0, mu)
    th = math.radians(theta)
    sim.set_gravity((G * math.sin(th), 0.0, -G * math.cos(th)))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, 10)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    return sim, np.flatnonzero(free)


FIXED_SUPPORTS = ["big box", "cube", "two on a big box"]


@pytest.mark.parametrize("support", FIXED_SUPPORTS)
@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
def test_cube_on_a_fixed_grain_sticks_below_and_slides_past_its_friction_slope(support, solver):
    # mu 0.5 (26.6 deg). At 0.9 of the friction slope a cube resting on a fixed grain drifts
    # by less than 20 um over 1 s; at 35 deg, on a box larger than itself, its speed grows at
    # g (sin - mu cos) within 3 % from 0.01 s to 0.06 s. Under Jacobi a fixed big box's long
    # arm, taken as a turn its patch must hold, sent the cube's friction through its own arm
    # and it slid off at half its friction slope; a fixed grain's contacts with other grains
    # shared out the stop as if it moved.
    mu = 0.5
    sim, free = cube_on_a_fixed_support(support, 0.9 * math.degrees(math.atan(mu)), mu, solver)
    sim.step(200)
    p0 = sim.get_positions()[free].astype(np.float64)
    sim.step(1000)
    drift = float(np.linalg.norm(sim.get_positions()[free] - p0, axis=1).max())
    print(f"drift {drift * 1e6:.2f} um")
    assert drift < 20e-6

    if support == "cube":
        return  # sliding on a face no larger than its own, its edges meet the support's
    sim, free = cube_on_a_fixed_support(support, 35.0, mu, solver)
    sim.step(10)
    v0 = sim.get_velocities()[free].astype(np.float64)
    sim.step(50)
    gained = np.linalg.norm(sim.get_velocities()[free] - v0, axis=1)
    th = math.radians(35.0)
    rate = gained / 0.05 / (G * (math.sin(th) - mu * math.cos(th)))
    print(f"rate {rate} of Coulomb's")
    assert rate == pytest.approx(np.ones_like(rate), rel=0.03)


POINT_SUPPORTS = {
    "three": [(-0.003, -0.003), (0.003, -0.002), (0.0, 0.0035)],
    "four": [(-0.003, -0.003), (0.003, -0.003), (0.003, 0.003), (-0.003, 0.003)],
}


@pytest.mark.parametrize("theta", [0.0, 15.0])
@pytest.mark.parametrize("layout", list(POINT_SUPPORTS))
@pytest.mark.parametrize("solver, vel_iters", [("gauss_seidel", 10), ("jacobi", 100)])
def test_box_on_point_supports_below_its_friction_and_tipping_slopes_stands(solver, vel_iters, layout, theta):
    # A cube of half-edge 5 mm resting on three or four fixed balls of radius 2 mm, gravity tilted by
    # theta along x, mu 0.5: 15 deg is below its friction slope (26.6 deg) and its tipping slope (the
    # three-ball support tips past about 21 deg). After 0.2 s it drifts less than 20 um over 1 s.
    # Under Jacobi each point's row pushed for its own approach and could not give back a push
    # that tipped the cube onto the other supports, and the friction pass, run after all the
    # sweeps, turned the cube into its front supports again: it rocked from support to support
    # every substep and crept down at 0.25 to 0.5 mm/s however many iterations it had.
    a, r = 0.005, 0.002
    mass = 2500 * (2 * a) ** 3
    support = POINT_SUPPORTS[layout]
    n = len(support) + 1
    sim = dem.Simulation(n)
    sim.initialize_shape("box", a)
    ball = sim.add_shape("sphere", r)
    sim.set_positions(np.float32([[x, y, r] for x, y in support] + [[0.0, 0.0, 2 * r + a]]))
    sim.set_shape_ids(np.int32([ball] * len(support) + [0]))
    unit = sim.get_inv_inertia()[-1].astype(np.float64)
    sim.set_inv_mass(np.float32([0.0] * len(support) + [1 / mass]))
    sim.set_inv_inertia(np.float32([[0.0, 0.0, 0.0]] * len(support) + [unit / mass]))
    sim.set_material_params(0.5, 0.0, 0.5)
    th = math.radians(theta)
    sim.set_gravity((G * math.sin(th), 0.0, -G * math.cos(th)))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, vel_iters)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    sim.step(200)
    p0 = sim.get_positions()[-1].astype(np.float64)
    sim.step(1000)
    drift = float(np.linalg.norm(sim.get_positions()[-1] - p0))
    print(f"drift {drift * 1e6:.2f} um")
    assert drift < 20e-6


@pytest.mark.parametrize("theta", [5.0, 20.0])
@pytest.mark.parametrize("solver, vel_iters", [("gauss_seidel", 10), ("jacobi", 100)])
def test_stack_of_two_boxes_below_its_friction_slope_stands(solver, vel_iters, theta):
    # Two cubes of half-edge 5 mm stacked on a slope below the friction slope (mu 0.5, 26.6 deg): after 0.2 s
    # neither drifts by 20 um over 1 s. The Jacobi friction pass shares each contact's stop over the busier
    # grain's loaded contacts; the lower box has eight, so one pass a substep stopped an eighth of its slip at
    # each point, the stack slid at a rate no number of iterations changed, and the upper box tipped off within
    # 0.9 s at 5 deg. A pass a velocity iteration, each carrying its impulses on, converges to the stack that
    # stands (with ten it still creeps some 0.6 mm/s at 5 deg).
    a = 0.005
    th = math.radians(theta)
    normal = np.array([math.sin(th), 0.0, math.cos(th)])
    q = [0.0, math.sin(th / 2), 0.0, math.cos(th / 2)]
    sim = dem.Simulation(2)
    sim.initialize_shape("box", a)
    sim.set_positions(np.float32([normal * a, normal * 3 * a]))
    sim.set_quaternions(np.float32([q, q]))
    sim.add_plane((0, 0, 0), tuple(normal))
    sim.set_material_params(0.0, 0.0, 0.5)
    sim.set_gravity((0, 0, -G))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(10, vel_iters)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    sim.step(200)
    p0 = sim.get_positions().astype(np.float64)
    sim.step(1000)
    drift = np.linalg.norm(sim.get_positions() - p0, axis=1)
    print(f"drift {drift * 1e6} um")
    assert drift.max() < 20e-6
