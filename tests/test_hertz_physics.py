"""step_hertz, the explicit Hertz-Mindlin engine, against known answers.

References come from Hertz contact theory evaluated here in float64 with the
effective modulus the engine's law uses, E* = 1 / ((1 - nu1^2)/E1 + (1 - nu2^2)/E2)
(a wall without a material is made of the particle's own material). Every
measured number is printed beside its reference before it is checked."""

import math
import re

import numpy as np
import pytest

import gralon.dem as dem
from test_shaped_grains import make as shaped_grains, wall_box_field

G = 9.81


# ---------------------------------------------------------------------------
# Hertz theory
# ---------------------------------------------------------------------------

def effective_modulus(E1, nu1, E2, nu2):
    return 1.0 / ((1 - nu1**2) / E1 + (1 - nu2**2) / E2)


def hertz_impact(m_eff, r_eff, e_star, v):
    """Peak overlap, peak force and duration of an elastic Hertz impact at closing speed v."""
    delta = (15 * m_eff * v**2 / (16 * e_star * math.sqrt(r_eff))) ** 0.4
    force = 4 / 3 * e_star * math.sqrt(r_eff) * delta**1.5
    # duration = 2 delta/v * int_0^1 dx / sqrt(1 - x^(5/2)) = 2 delta/v * (2/5) B(2/5, 1/2)
    integral = 0.4 * math.gamma(0.4) * math.gamma(0.5) / math.gamma(0.9)
    return delta, force, 2 * delta / v * integral


def resting_overlap(mass, r_eff, e_star, g=G):
    """Overlap at which the Hertz force (4/3) E* sqrt(R*) delta^1.5 carries the weight."""
    return (3 * mass * g / (4 * e_star * math.sqrt(r_eff))) ** (2 / 3)


def sphere_mass(density, radius):
    return density * 4 / 3 * math.pi * radius**3


def report(name, measured, reference):
    print(f"{name}: measured {measured:.6g}, reference {reference:.6g}")


# ---------------------------------------------------------------------------
# Scenes
# ---------------------------------------------------------------------------

def spheres(positions, radius, mass, E, nu, dt, restitution=1.0, friction=0.0, gravity=(0, 0, 0),
            velocities=None, rotate=True, fixed=()):
    """Equal spheres of the default unit-sphere shape scaled to `radius`."""
    n = len(positions)
    sim = dem.Simulation(max(n, 4))
    sim.set_positions(np.asarray(positions, np.float32))
    sim.set_global_scale(radius)
    inv_mass = np.full(n, 1 / mass, np.float32)
    inv_mass[list(fixed)] = 0
    sim.set_inv_mass(inv_mass)
    inv_inertia = 1 / (0.4 * mass * radius**2) if rotate else 0.0
    sim.set_inv_inertia(np.full((n, 3), inv_inertia, np.float32))
    if velocities is not None:
        sim.set_velocities(np.asarray(velocities, np.float32))
    sim.set_hertz_material(0, E, nu)
    sim.set_material_params(restitution, 0.0, friction)
    sim.set_gravity(gravity)
    sim.set_dt(dt)
    return sim


def sampled_floor(sim, height, restitution=1.0, friction=0.0, half=0.05, top=0.03):
    """Grid wall whose signed distance is z - height (exact under trilinear sampling),
    sampled from 0.03 below the floor to `top` above it: the particle centres must
    lie inside the grid box, where the field is not clamped."""
    spacing = 0.01
    n = int(round(2 * half / spacing)) + 1
    nz = int(round((top + 0.03) / spacing)) + 1
    origin = (-half, -half, height - 0.03)
    z = origin[2] + spacing * np.arange(nz)
    grid = np.broadcast_to((z - height)[None, None, :], (n, n, nz)).astype(np.float32)
    return sim.add_sdf_wall(np.ascontiguousarray(grid), origin, (spacing,) * 3, restitution, friction)


def analytic_floor(sim, height, restitution=1.0, friction=0.0, half=0.05):
    """A box of half extent `half` whose top face is the plane z = height."""
    ints = np.array([3, -1, -1], np.int32)
    reals = np.zeros(16, np.float32)
    reals[0:3] = half
    reals[8:11] = (0, 0, height - half)
    reals[14], reals[15] = 1.0, 1.0
    return sim.add_analytic_wall(ints, reals, 0, False, restitution, friction)


def drum(sim, radius, restitution, friction, spacing=0.005):
    """Grid wall of a drum along z: positive inside the barrel of `radius`."""
    half = radius + 4 * spacing
    nxy, nz = int(round(2 * half / spacing)) + 1, 9
    origin = (-half, -half, -4 * spacing)
    x = origin[0] + spacing * np.arange(nxy)
    r = np.hypot(x[:, None], x[None, :])
    grid = np.repeat((radius - r)[:, :, None], nz, axis=2).astype(np.float32)
    return sim.add_sdf_wall(np.ascontiguousarray(grid), origin, (spacing,) * 3, restitution, friction)


# ---------------------------------------------------------------------------
# Collisions
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("e", [0.3, 0.5, 0.9, 1.0])
def test_head_on_restitution_and_momentum(e):
    R, m = 0.01, 0.01
    u = np.array([0.7, -0.3])  # closing speed 1 m/s, non-zero total momentum
    sim = spheres([[-R - 5e-4, 0, 0], [R + 5e-4, 0, 0]], R, m, E=1e7, nu=0.3, dt=2e-6, restitution=e,
                  velocities=[[u[0], 0, 0], [u[1], 0, 0]])
    sim.step_hertz(2500)  # approach, a contact of about 2 ms, separation
    v = sim.get_velocities()[:, 0].astype(float)
    measured = (v[1] - v[0]) / (u[0] - u[1])
    report(f"restitution e={e}", measured, e)
    report("momentum", m * v.sum(), m * u.sum())
    assert sim.get_positions()[1, 0] - sim.get_positions()[0, 0] > 2 * R  # apart again
    assert measured == pytest.approx(e, rel=0.01)
    assert m * v.sum() == pytest.approx(m * u.sum(), rel=1e-4)
    np.testing.assert_array_equal(sim.get_velocities()[:, 1:], 0)


def per_step_force_history(sim, mass, steps, dt, axis):
    """Contact force of particle 0 after each step, from its velocity change: m dv / dt."""
    forces = []
    v_prev = float(sim.get_velocities()[0, axis])
    for _ in range(steps):
        sim.step_hertz(1)
        v = float(sim.get_velocities()[0, axis])
        forces.append(mass * (v - v_prev) / dt)
        v_prev = v
    return np.array(forces)


def test_glass_spheres_impact_time_and_peak_force():
    R, E, nu, rho, v = 0.01, 48e9, 0.2, 2800.0, 20.0
    m = sphere_mass(rho, R)
    _, f_ref, t_ref = hertz_impact(m / 2, R / 2, effective_modulus(E, nu, E, nu), v)
    dt = 4e-8
    gap = 1e-5
    sim = spheres([[-R - gap, 0, 0], [R + gap, 0, 0]], R, m, E, nu, dt,
                  velocities=[[v / 2, 0, 0], [-v / 2, 0, 0]])
    force = -per_step_force_history(sim, m, 1400, dt, axis=0)
    contact_time = np.count_nonzero(force) * dt
    report("glass contact time [s]", contact_time, t_ref)
    report("glass peak force [N]", force.max(), f_ref)
    assert 38e-6 < t_ref < 42e-6 and 10.5e3 < f_ref < 10.9e3  # the textbook figures: ~40 us, ~10.7 kN
    assert contact_time == pytest.approx(t_ref, rel=0.02)
    assert force.max() == pytest.approx(f_ref, rel=0.02)
    assert float(sim.get_velocities()[0, 0]) == pytest.approx(-v / 2, rel=1e-3)  # elastic


def test_aluminium_sphere_on_rigid_wall_impact():
    R, E, nu, rho, v = 0.1, 70e9, 0.33, 2700.0, 0.2
    E_wall, nu_wall = 1e18, 0.3
    m = sphere_mass(rho, R)
    _, f_ref, t_ref = hertz_impact(m, R, effective_modulus(E, nu, E_wall, nu_wall), v)
    dt = 5e-7
    gap = 2e-6
    # The floor lies at z = -R, so the centre stays near 0 where floats are finest.
    sim = spheres([[0, 0, gap]], R, m, E, nu, dt, velocities=[[0, 0, -v]])
    wall = sampled_floor(sim, -R, restitution=1.0, half=0.2, top=0.15)
    sim.set_hertz_material(1, E_wall, nu_wall)
    sim.set_wall_material_id(wall, 1)
    force = per_step_force_history(sim, m, 1600, dt, axis=2)
    contact_time = np.count_nonzero(force) * dt
    report("aluminium contact time [s]", contact_time, t_ref)
    report("aluminium peak force [N]", force.max(), f_ref)
    assert 0.70e-3 < t_ref < 0.76e-3 and 11.2e3 < f_ref < 11.7e3  # ~0.73 ms, ~11.4 kN
    assert contact_time == pytest.approx(t_ref, rel=0.02)
    assert force.max() == pytest.approx(f_ref, rel=0.02)
    assert float(sim.get_velocities()[0, 2]) == pytest.approx(v, rel=1e-3)


# ---------------------------------------------------------------------------
# Resting contacts
# ---------------------------------------------------------------------------

R_REST, RHO_REST, E_REST, NU_REST = 0.01, 2500.0, 1e7, 0.3


def settle(sim, steps=8000):
    sim.step_hertz(steps)
    return sim.get_positions().astype(float), sim.get_velocities().astype(float)


def test_sphere_resting_on_fixed_sphere_settles_at_hertz_overlap():
    m = sphere_mass(RHO_REST, R_REST)
    # The fixed sphere sits below, so the resting centre is near 0 where floats are finest.
    sim = spheres([[0, 0, 0], [0, 0, -2 * R_REST]], R_REST, m, E_REST, NU_REST, dt=2e-5, restitution=0.3,
                  gravity=(0, 0, -G), fixed=[1])
    pos, vel = settle(sim)
    overlap = 2 * R_REST - np.linalg.norm(pos[0] - pos[1])
    ref = resting_overlap(m, R_REST / 2, effective_modulus(E_REST, NU_REST, E_REST, NU_REST))
    report("resting overlap on a fixed sphere [m]", overlap, ref)
    assert overlap == pytest.approx(ref, rel=0.01)
    assert abs(vel[0, 2]) < 1e-4
    np.testing.assert_array_equal(pos[1], np.float32([0, 0, -2 * R_REST]))  # the fixed sphere stays put
    np.testing.assert_array_equal(vel[1], 0)


def test_sphere_resting_on_analytic_and_sampled_floors():
    m = sphere_mass(RHO_REST, R_REST)
    ref = resting_overlap(m, R_REST, effective_modulus(E_REST, NU_REST, E_REST, NU_REST))
    overlaps = {}
    for name, floor in (("analytic", analytic_floor), ("sampled", sampled_floor)):
        sim = spheres([[0, 0, 0]], R_REST, m, E_REST, NU_REST, dt=2e-5, restitution=0.3, gravity=(0, 0, -G))
        floor(sim, -R_REST, restitution=0.3)
        pos, vel = settle(sim)
        overlaps[name] = R_REST - (pos[0, 2] + R_REST)
        report(f"resting overlap on the {name} floor [m]", overlaps[name], ref)
        assert overlaps[name] == pytest.approx(ref, rel=0.01)
        assert abs(vel[0, 2]) < 1e-4
    # A linear field is sampled exactly, so the two floors differ only by rounding.
    assert overlaps["sampled"] == pytest.approx(overlaps["analytic"], rel=1e-3)


# ---------------------------------------------------------------------------
# Friction
# ---------------------------------------------------------------------------

def test_sliding_sphere_friction_is_capped_and_decelerates_steadily_across_rebuilds():
    mu, v0, dt = 0.4, 1.0, 1e-5
    m = sphere_mass(RHO_REST, R_REST)
    sim = spheres([[0, 0, 0]], R_REST, m, E_REST, NU_REST, dt, restitution=0.5, friction=mu, gravity=(0, 0, -G),
                  velocities=[[v0, 0, 0]], rotate=False)
    sampled_floor(sim, -R_REST, restitution=0.1, friction=mu, half=0.3)
    sim.step_hertz(3000)  # the vertical bounce of the landing dies out

    # Per-step forces over a stretch of steady sliding: F_t = m dvx/dt, F_n = m (dvz/dt + g).
    ft, fn = [], []
    v_prev = sim.get_velocities()[0].astype(float)
    for _ in range(300):
        sim.step_hertz(1)
        v = sim.get_velocities()[0].astype(float)
        ft.append(m * (v[0] - v_prev[0]) / dt)
        fn.append(m * ((v[2] - v_prev[2]) / dt + G))
        v_prev = v
    ratio = np.abs(ft) / np.array(fn)
    report("largest |F_t| / F_n while sliding", ratio.max(), mu)
    assert ratio.max() <= mu * 1.01

    # Deceleration over 60 blocks of 100 steps: about one pair-list rebuild every
    # 1.5 mm of travel, so dozens of rebuilds; the friction must not notice them.
    speeds = [float(sim.get_velocities()[0, 0])]
    for _ in range(60):
        sim.step_hertz(100)
        speeds.append(float(sim.get_velocities()[0, 0]))
    decel = -np.diff(speeds) / (100 * dt)
    travelled = float(sim.get_positions()[0, 0])
    report("sliding deceleration [m/s^2] (mean)", decel.mean(), mu * G)
    report("sliding deceleration spread (max - min)", decel.max() - decel.min(), 0.0)
    assert travelled > 20 * 0.15 * R_REST  # more than 20 half skins, so more than 20 rebuilds
    assert speeds[-1] > 0.1  # still sliding at the end
    assert decel.mean() == pytest.approx(mu * G, rel=0.01)
    assert decel.max() - decel.min() < 0.01 * mu * G


def test_sticking_pair_spring_survives_forced_rebuilds():
    """A sphere parked on top of a fixed sphere under gravity tilted by less than
    the friction angle is held by the pair's tangential spring alone. Changing the
    skin every call forces a rebuild of the pair list each time; the spring is
    carried over by pair key, so the sphere must stay exactly where an
    uninterrupted run keeps it."""
    mu, tilt = 0.5, math.atan(0.3)
    m = sphere_mass(RHO_REST, R_REST)
    g = (G * math.sin(tilt), 0.0, -G * math.cos(tilt))
    finals = []
    for skins in ((0.3, 0.3), (0.3, 0.31)):
        sim = spheres([[0, 0, 0], [0, 0, -2 * R_REST]], R_REST, m, E_REST, NU_REST, dt=2e-5, restitution=0.3,
                      friction=mu, gravity=g, rotate=False, fixed=[1])
        for call in range(200):
            sim.step_hertz(20, skins[call % 2])
        finals.append(sim.get_positions()[0].astype(float))
    report("stick drift with rebuilds vs without [m]", np.linalg.norm(finals[1] - finals[0]), 0.0)
    report("tangential creep of the parked sphere [m]", finals[0][0], 0.0)
    assert abs(finals[0][0]) < 5e-5  # the spring's elastic give; a slipping sphere would leave the top
    assert np.linalg.norm(finals[1] - finals[0]) < 1e-7


def test_spinning_drum_drags_a_resting_particle_up_to_the_friction_angle():
    """A grain that cannot roll, in a drum turning slowly about a horizontal
    axis, is carried up until gravity's pull along the wall exceeds the Coulomb
    limit (tan theta = mu), then slips back and is carried up again: it swings
    about the friction angle."""
    mu, omega, Rd, R = 0.5, 1.0, 0.1, 0.01
    m = sphere_mass(RHO_REST, R)
    sim = spheres([[0, -(Rd - R), 0]], R, m, 1e6, NU_REST, dt=5e-5, restitution=0.3, friction=mu,
                  gravity=(0, -G, 0), rotate=False)
    wall = drum(sim, Rd, restitution=0.3, friction=mu)
    sim.step_hertz(2000)  # settle in the resting drum
    x_rest = float(sim.get_positions()[0, 0])
    sim.set_wall_velocity(wall, ang_vel=(0, 0, omega), center=(0, 0, 0))
    sim.step_hertz(200)
    dragged = float(sim.get_velocities()[0, 0])
    sim.step_hertz(8000)  # carried up to the friction angle
    angles = []
    for _ in range(120):  # more than one swing
        sim.step_hertz(100)
        x, y, _ = sim.get_positions()[0].astype(float)
        angles.append(math.degrees(math.atan2(x, -y)))
    centre = (max(angles) + min(angles)) / 2
    report("drag speed 10 ms after the drum starts [m/s]", dragged, omega * (Rd - R))
    report("centre of the slip swing [deg]", centre, math.degrees(math.atan(mu)))
    report("swing amplitude [deg]", (max(angles) - min(angles)) / 2, 0.0)
    assert abs(x_rest) < 1e-6
    assert dragged > 0.5 * omega * (Rd - R)  # the surface carries it along at once
    assert centre == pytest.approx(math.degrees(math.atan(mu)), abs=1.0)
    assert max(angles) - min(angles) < 20


# A 2 cm cube (shell of surface points, multi-point law) sliding under Coulomb
# friction. Gravity is tilted instead of the floor: the same incline, with the
# wall normal exactly along z.
H_CUBE, RHO_CUBE, E_CUBE, NU_CUBE, E_RESTITUTION = 0.01, 2500.0, 2e7, 0.25, 0.3


def sliding_cube(deg, mu, dt, v0, support, grain="box", lift=0.0):
    """Cube resting on its face on the surface z = lift - h under gravity tilted by
    `deg`, launched at v0 down the slope (+x). `support` is 'analytic', 'sampled' or
    'pair' (a fixed box grain under it, tested by the cube's surface points).
    `grain` 'sphere' puts a sphere of radius h in its place, kept from turning so
    that it slides instead of rolling.

    The analytic floor and the box grain are 10 m boxes: their float distances near
    the top face resolve only 0.5 um, about the overlap of one surface point, so
    the points' overlaps and stiffnesses jump from step to step as on any large
    wall. Lifted to z = 1, a step's normal move dt vz (mm/s x 2.5e-6 s) lies far
    below half a float step there (6e-8 m): the position must still follow it."""
    h = H_CUBE
    m = RHO_CUBE * ((2 * h) ** 3 if grain == "box" else 4 / 3 * math.pi * h**3)
    pos = [[0, 0, lift]] + ([[0.3, 0, -h - 5.0]] if support == "pair" else [])
    n = len(pos)
    sim = dem.Simulation(4)
    sim.set_domain([-20, -20, -20], [20, 20, 20])
    sim.set_positions(np.array(pos, np.float32))
    if grain == "box":
        small = sim.add_shape("box", h)
        sim.set_shape_ids(np.array([small] + ([sim.add_shape("box", 5.0)] if n == 2 else []), np.int32))
    else:
        sim.set_global_scale(h)  # the default unit sphere
    sim.set_inv_mass(np.array([1 / m] + [0] * (n - 1), np.float32))
    inv_inertia = np.zeros((n, 3), np.float32)
    if grain == "box":
        inv_inertia[0] = 6 / (m * (2 * h) ** 2)  # I = m (2h)^2 / 6
    sim.set_inv_inertia(inv_inertia)
    sim.set_velocities(np.array([[v0, 0, 0]] + [[0, 0, 0]] * (n - 1), np.float32))
    sim.set_hertz_material(0, E_CUBE, NU_CUBE)
    sim.set_material_params(E_RESTITUTION, 0.0, mu)
    t = math.radians(deg)
    sim.set_gravity((G * math.sin(t), 0, -G * math.cos(t)))
    sim.set_dt(dt)
    if support == "analytic":
        analytic_floor(sim, lift - h, E_RESTITUTION, mu, half=5.0)
    elif support == "sampled":
        sampled_floor(sim, -h, E_RESTITUTION, mu, half=0.3)
    return sim


# (slope deg, mu, launch speed m/s, support); a = g (sin - mu cos) along the slope.
CUBE_SLIDES = [
    (30, 0.2, 1.0, "analytic"),  # a = +3.206, speeding up
    (45, 0.5, 1.0, "analytic"),  # a = +3.468
    (30, 0.8, 0.1, "analytic"),  # a = -1.891: tan 30 < 0.8, slows down and sticks
    (0, 0.5, 1.0, "analytic"),   # a = -mu g = -4.905, pushed across a level wall
    (45, 0.5, 1.0, "sampled"),
    (45, 0.5, 1.0, "pair"),
]
# The same slides with the step dt, the grain and the height of the surface; far
# from the origin the position must keep moves below half a float step (without,
# a came out 6.6 for the cube and 4.5 for the sphere against 3.468).
SLIDES = [(*slide, dt, "box", 0.0) for slide in CUBE_SLIDES for dt in (1e-5, 2.5e-6)] + [
    (45, 0.5, 1.0, "analytic", 2.5e-6, "box", 1.0),     # a = +3.468
    (45, 0.5, 1.0, "analytic", 2.5e-6, "sphere", 1.0),  # a = +3.468, sliding (it cannot turn)
]


@pytest.mark.parametrize("deg, mu, v0, support, dt, grain, lift", SLIDES)
def test_sliding_cube_obeys_coulomb_friction(deg, mu, v0, support, dt, grain, lift):
    """A sliding cube's acceleration is g (sin theta - mu cos theta) whatever the
    step, its speed, the rocking of its face on the surface or its distance from
    the origin (as is a non-turning sphere's far from it); the friction must
    never push it forwards. A cube that slows to rest on a slope below its
    friction angle then stays put."""
    t = math.radians(deg)
    a_ref = G * (math.sin(t) - mu * math.cos(t))
    sim = sliding_cube(deg, mu, dt, v0, support, grain, lift)
    window = 0.03 if a_ref < 0 and deg else 0.08  # seconds; the sticking cube stops after v0 / |a| = 53 ms
    sim.step_hertz(int(round(0.01 / dt)))  # the face settles onto the surface
    v1, x1 = float(sim.get_velocities()[0, 0]), float(sim.get_positions()[0, 0])
    sim.step_hertz(int(round(window / dt)))
    v2, x2 = float(sim.get_velocities()[0, 0]), float(sim.get_positions()[0, 0])
    a = (v2 - v1) / window
    report(f"{grain} acceleration on {deg} deg, mu {mu}, {support}, dt {dt}, z {lift} [m/s^2]", a, a_ref)
    report("  over a slide of [m]", x2 - x1, 0.0)
    assert a == pytest.approx(a_ref, rel=0.03)
    if a_ref < 0 and deg:
        # Stopped at about 53 ms, then held by the spring within its elastic give.
        sim.step_hertz(int(round(0.02 / dt)))
        x3 = float(sim.get_positions()[0, 0])
        sim.step_hertz(int(round(0.02 / dt)))
        x4 = float(sim.get_positions()[0, 0])
        report("  stopping distance [m]", x3, v0**2 / (2 * -a_ref))
        report("  creep over 20 ms at rest [m]", x4 - x3, 0.0)
        assert x3 == pytest.approx(v0**2 / (2 * -a_ref), abs=2e-4)  # v0^2 / 2|a| = 2.64 mm
        assert abs(x4 - x3) < 1e-5  # a slip at 1 mm/s would already move 2e-5


# ---------------------------------------------------------------------------
# Integration
# ---------------------------------------------------------------------------

def test_fixed_bodies_stay_put_and_reflect_a_hitting_sphere():
    R, m = 0.01, 0.01
    sim = spheres([[0, 0, 0], [2 * R + 1e-4, 0, 0]], R, m, E=1e7, nu=0.3, dt=2e-6, restitution=1.0,
                  velocities=[[0.5, 0, 0], [3.0, 0, 0]], fixed=[1])
    sim.step_hertz(4000)
    pos, vel = sim.get_positions(), sim.get_velocities()
    report("speed reflected by a fixed sphere [m/s]", float(vel[0, 0]), -0.5)
    np.testing.assert_array_equal(pos[1], np.float32([2 * R + 1e-4, 0, 0]))
    np.testing.assert_array_equal(vel[1], [3.0, 0, 0])  # its velocity is kept, but never applied
    assert float(vel[0, 0]) == pytest.approx(-0.5, rel=1e-3)


def test_free_rotation_turns_shell_shapes_only():
    dt, omega, steps = 1e-3, 2.0, 500
    # Spheres without surface points: angular velocity is integrated, orientation is not.
    sim = spheres([[0, 0, 0]], 0.01, 0.01, E=1e7, nu=0.3, dt=dt)
    sim.set_angular_velocities(np.array([[0, 0, omega]], np.float32))
    sim.step_hertz(steps)
    np.testing.assert_array_equal(sim.get_quaternions(), [[0, 0, 0, 1]])
    np.testing.assert_array_equal(sim.get_angular_velocities(), [[0, 0, omega]])

    # Once a registered shape carries surface points, orientations follow omega.
    sim.add_shape("box", 0.5)
    sim.step_hertz(steps)
    q = sim.get_quaternions()[0].astype(float)
    angle = 2 * math.atan2(q[2], q[3])
    report("free rotation angle [rad]", angle, omega * dt * steps)
    assert angle == pytest.approx(omega * dt * steps, rel=1e-4)
    assert abs(q[0]) < 1e-6 and abs(q[1]) < 1e-6



def body_frame(q, v):
    """R(q)^T v for quaternions stored (x, y, z, w)."""
    u, w = -q[:3], q[3]
    t = 2 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


def torque_free_reference(inertia, w0, seconds, h=1e-4):
    """Euler's equations I dw/dt = (I w) x w integrated by RK4 in float64."""
    f = lambda w: np.cross(inertia * w, w) / inertia
    w = np.array(w0, float)
    for _ in range(int(round(seconds / h))):
        k1 = f(w)
        k2 = f(w + h / 2 * k1)
        k3 = f(w + h / 2 * k2)
        k4 = f(w + h * k3)
        w = w + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return w


def ring_inertia():
    """Hollow cylinder R 0.06, H 0.05, wall 0.02 of density 2500, axis along y: mass, principal inertias."""
    R, H, ri = 0.06, 0.05, 0.04
    m = 2500 * math.pi * (R**2 - ri**2) * H
    side = m * (3 * (R**2 + ri**2) + H**2) / 12
    return m, np.array([side, 0.5 * m * (R**2 + ri**2), side])


def brick_inertia():
    """Box of half-extents (0.03, 0.02, 0.01) and mass 0.1 (the grain is a cube: only the inertia counts here)."""
    m, a, b, c = 0.1, 0.03, 0.02, 0.01
    return m, m / 3 * np.array([b * b + c * c, a * a + c * c, a * a + b * b])


@pytest.mark.parametrize("grain", ["hollow cylinder", "brick"])
def test_free_spin_of_an_unequal_body_follows_eulers_equations(grain):
    # A lone body spinning at (3, 4, 5) rad/s, no gravity, no contact: in the body frame its spin follows
    # Euler's equations of torque-free motion; in the world frame its angular momentum stays put, and its
    # kinetic energy neither grows nor decays. Without the gyroscopic term the spin stayed (3, 4, 5) and the
    # ring's momentum turned by 20 % of its length in 1 s.
    dt, seconds, w0 = 1e-5, 1.0, np.array([3.0, 4.0, 5.0])
    mass, inertia = ring_inertia() if grain == "hollow cylinder" else brick_inertia()
    sim = dem.Simulation(1)
    kind = ("hollow_cylinder", 0.06, 0.05, 0.02) if grain == "hollow cylinder" else ("box", 0.03)
    shape = sim.add_shape(*kind)
    sim.set_positions(np.float32([[1, 1, 1]]))
    sim.set_shape_ids(np.int32([shape]))
    sim.set_inv_mass(np.float32([1 / mass]))
    sim.set_inv_inertia(np.float32([1 / inertia]))
    sim.set_angular_velocities(np.float32([w0]))
    sim.set_gravity((0, 0, 0))
    sim.set_dt(dt)
    sim.step_hertz(int(round(seconds / dt)))
    q = sim.get_quaternions()[0].astype(float)
    w = sim.get_angular_velocities()[0].astype(float)
    wb = body_frame(q, w)
    reference = torque_free_reference(inertia, w0, seconds)
    L0, L = inertia * w0, body_frame(q * [-1, -1, -1, 1], inertia * wb)  # R(q) I w_b
    E0, E = (inertia * w0 * w0).sum(), (inertia * wb * wb).sum()
    report("body-frame spin after 1 s, largest deviation [rad/s]", float(np.abs(wb - reference).max()), 0.0)
    report("world angular momentum, relative change", float(np.linalg.norm(L - L0) / np.linalg.norm(L0)), 0.0)
    report("kinetic energy, relative change", E / E0 - 1, 0.0)
    assert np.abs(wb - reference).max() < 1e-3 * np.linalg.norm(w0)
    assert np.linalg.norm(L - L0) < 1e-3 * np.linalg.norm(L0)
    assert abs(E / E0 - 1) < 1e-4


def test_isotropic_bodies_keep_their_spin_bit_for_bit_while_their_orientation_turns():
    # Equal inertias have no gyroscopic term: a sphere and a cube spinning freely in a scene whose
    # orientations are followed keep their angular velocity exactly.
    sim = dem.Simulation(2)
    cube = sim.add_shape("box", 0.05)
    sim.set_positions(np.float32([[2.0, 2.0, 2.0], [5.0, 2.0, 2.0]]))
    sim.set_shape_ids(np.int32([0, cube]))
    sim.set_inv_inertia(np.float32([[250.0] * 3, [600.0] * 3]))
    w0 = np.float32([[3.1, -4.7, 5.3], [0.3, 7.9, -2.2]])
    sim.set_angular_velocities(w0)
    sim.set_gravity((0, 0, 0))
    sim.set_dt(1e-4)
    sim.step_hertz(2000)
    np.testing.assert_array_equal(sim.get_angular_velocities(), w0)
    assert (np.abs(sim.get_quaternions()[:, :3]) > 0.1).any(axis=1).all()



@pytest.mark.parametrize("ratio", [1.0, 1e2, 1e4, 1e6])
@pytest.mark.parametrize("kind", ["grid grain", "hollow cylinder", "composed grain", "sphere", "box"])
def test_a_heavy_grain_with_a_dense_core_leaves_its_scene_stable(kind, ratio):
    # Eight grains (unit masses, size 0.6) fall in a grid-wall box; the one at the bottom corner is `ratio`
    # times heavier with the inertia of a unit-mass grain: a dense core, whose surface points give way by
    # turning like a light grain's. A dashpot sized by the body's mass alone reversed their velocity in one
    # step: from a ratio of about 3e3 the heavy grain spun up tenfold per step at its first touch of the
    # floor and the scene turned NaN. Spheres, pushed through their centres, never turn.
    k = np.arange(8)
    sim = shaped_grains(kind, (np.stack([k % 2, (k // 2) % 2, k // 4], 1) * 0.7 + 0.45).tolist())
    sim.add_sdf_wall(*wall_box_field(3.0), 0.5, 0.5)
    sim.set_hertz_material(0, 1e7, 0.3)
    sim.set_material_params(0.5, 0.0, 0.5)
    inv_mass = np.ones(8, np.float32)
    inv_mass[0] = 1 / ratio
    sim.set_inv_mass(inv_mass)
    sim.set_velocities(np.random.default_rng(1).normal(0, 0.5, (8, 3)).astype(np.float32))
    sim.set_gravity((0, 0, -G))
    sim.set_dt(5e-5)
    for _ in range(8):
        sim.step_hertz(1000)
        p, v, w = sim.get_positions(), sim.get_velocities(), sim.get_angular_velocities()
        assert np.isfinite(p).all() and np.isfinite(v).all() and np.isfinite(w).all()
        assert np.abs(p - 1.5).max() < 5.0
        assert np.abs(v).max() < 10.0


# ---------------------------------------------------------------------------
# Fast approaches: the list is checked only between blocks of 16 steps
# ---------------------------------------------------------------------------

BLOCK = 16  # steps between two displacement checks of the pair list


def closing_run(sim, contact, closing_speed, skin_frac, steps):
    """One block in one call, then one step per call until the pair is apart
    again (by then the mover has gone beyond half the skin, so every later
    call rebuilds anyway). Returns the velocities after the block, the rebound
    ratio (v1 - v0) / closing speed and the largest overlap contact - (x1 - x0)."""
    sim.step_hertz(BLOCK, skin_frac)
    after_block = sim.get_velocities()[:, 0].astype(float)
    peak = 0.0
    for _ in range(steps):
        sim.step_hertz(1, skin_frac)
        x = sim.get_positions()[:, 0].astype(float)
        peak = max(peak, contact - (x[1] - x[0]))
    v = sim.get_velocities()[:, 0].astype(float)
    return after_block, (v[1] - v[0]) / closing_speed, peak


@pytest.mark.parametrize("gap, touches_in_block", [(0.25, True), (0.35, True), (0.45, False)])
def test_unit_spheres_closing_at_30_m_s_collide(gap, touches_in_block):
    """Unit spheres of unit mass, the second flying at the first at 30 m/s,
    dt = 1e-3, skin 0.3: a step covers 0.03, the block 0.48. Touching begins
    after gap / 0.03 steps: inside the first block for gaps 0.25 and 0.35, at
    its last step for 0.45 (overlap 0 there, so the force starts in the next
    block). Every pair must bounce: rebound ratio e = 0.5 (5 %: a contact
    lasts only about 16 steps here) and a peak overlap below the elastic Hertz
    peak (15 m* v^2 / (16 E* sqrt(R*)))^(2/5) = 0.166 with m* = R* = 0.5 and
    E* = 1e5 / (2 (1 - 0.25^2))."""
    e, v = 0.5, 30.0
    sim = dem.Simulation(4)
    sim.set_domain([-10, -10, -10], [10, 10, 10])
    sim.set_positions(np.array([[0, 0, 0], [2 + gap, 0, 0]], np.float32))
    sim.set_velocities(np.array([[0, 0, 0], [-v, 0, 0]], np.float32))
    sim.set_dt(1e-3)
    sim.set_hertz_material(0, 1e5, 0.25)
    sim.set_material_params(e, 0.0, 0.0)
    after_block, rebound, peak = closing_run(sim, 2.0, v, 0.3, 60)
    elastic_peak, _, _ = hertz_impact(0.5, 0.5, effective_modulus(1e5, 0.25, 1e5, 0.25), v)
    report(f"gap {gap}: rebound ratio", rebound, e)
    report(f"gap {gap}: peak overlap", peak, elastic_peak)
    assert (after_block[1] != -v) == touches_in_block  # pushed inside the first block when touching there
    assert rebound == pytest.approx(e, rel=0.05)
    assert 0 < peak < elastic_peak


@pytest.mark.parametrize("gap_in_skins", [1.05, 1.5, 1.95])
def test_pair_closing_at_the_fastest_listed_speed_rebounds_with_restitution(gap_in_skins):
    """A fresh list keeps pairs whose surfaces are up to two skins apart, so the
    fastest closing speed it cannot miss within one block is
    v_max = 2 skin / (16 dt) = 2 * 1e-3 / (16 * 1e-4) = 1.25 m/s (R = 1 cm,
    skin_frac 0.1). At v_max a gap of 1.05 and 1.5 skins closes inside the
    first block, 1.95 skins just after it. Each pair rebounds at e v_max,
    e = 0.5, within 2 % (the contact lasts about 60 steps)."""
    R, m, dt, frac, e = 0.01, 0.01, 1e-4, 0.1, 0.5
    skin = frac * R
    v = 2 * skin / (BLOCK * dt)
    sim = spheres([[0, 0, 0], [2 * R + gap_in_skins * skin, 0, 0]], R, m, E=1e6, nu=0.3, dt=dt, restitution=e,
                  velocities=[[0, 0, 0], [-v, 0, 0]])
    after_block, rebound, peak = closing_run(sim, 2 * R, v, frac, 300)
    report(f"gap {gap_in_skins} skins at v_max: rebound ratio", rebound, e)
    # Steps into the block when the surfaces meet: gap / (v dt) = 8 * gap_in_skins.
    assert (after_block[1] != -v) == (8 * gap_in_skins < BLOCK - 1)
    assert peak > 0
    assert rebound == pytest.approx(e, rel=0.02)


# ---------------------------------------------------------------------------
# The pair list between calls
# ---------------------------------------------------------------------------

def bounce_scene(v=2.0):
    """Sphere 0 flies at sphere 1 from 8 radii away; each step moves it 2 % of a radius."""
    R, m = 0.01, 0.01
    return spheres([[-8 * R, 0, 0], [0, 0, 0]], R, m, E=1e7, nu=0.3, dt=1e-4 / 2.0, restitution=1.0,
                   velocities=[[v, 0, 0], [0, 0, 0]]), v


def test_single_step_calls_notice_a_particle_that_moved():
    sim, v = bounce_scene()
    for _ in range(800):
        sim.step_hertz(1)
    vel = sim.get_velocities()[:, 0]
    report("velocities after a collision stepped one call per step", float(vel[1]), v)
    assert float(vel[0]) == pytest.approx(0.0, abs=1e-3 * v)
    assert float(vel[1]) == pytest.approx(v, rel=1e-3)


def test_positions_written_through_the_zero_copy_view_are_noticed():
    sim, _ = bounce_scene(v=0.0)
    sim.step_hertz(1)  # list built with the spheres far apart
    view = sim.get_positions_view()
    view[0, 0] = -0.019  # overlap 1 mm, without set_positions
    sim.step_hertz(1)
    assert float(sim.get_velocities()[0, 0]) < 0  # pushed back


def test_a_larger_skin_rebuilds_the_list():
    sim, v = bounce_scene()
    sim.step_hertz(1, 0.0)  # a list without skin: the pair is not in it
    sim.step_hertz(800, 20.0)  # half of this skin is more than the whole approach
    vel = sim.get_velocities()[:, 0]
    report("velocity after a collision with a changed skin", float(vel[1]), v)
    assert float(vel[1]) == pytest.approx(v, rel=1e-3)


def test_grown_radii_rebuild_the_list():
    R, m = 0.01, 0.01
    sim = spheres([[0, 0, 0], [2.8 * R, 0, 0]], R, m, E=1e7, nu=0.3, dt=1e-5)
    sim.step_hertz(1)  # gap 0.8 R: not listed with a skin of 0.3 R
    sim.set_scales(np.array([1.0, 2.0], np.float32))  # now they overlap by 0.2 R
    sim.step_hertz(1)
    vel = sim.get_velocities()[:, 0]
    assert float(vel[0]) < 0 < float(vel[1])


def test_walls_added_or_moved_between_calls_act_at_once():
    R, m = 0.01, 0.01
    sim = spheres([[0, 0, 0]], R, m, E=1e7, nu=0.3, dt=1e-5)
    sim.step_hertz(1)  # list and wall candidates built without any wall
    analytic_floor(sim, -0.5 * R)  # the sphere now sinks half a radius into a floor
    sim.step_hertz(1)
    assert float(sim.get_velocities()[0, 2]) > 0

    sim = spheres([[0, 0, 0]], R, m, E=1e7, nu=0.3, dt=1e-5)
    wall = analytic_floor(sim, -10 * R)
    sim.step_hertz(1)
    sim.set_wall_transform(wall, (0, 0, 9.5 * R), (0, 0, 0, 1))  # lifted into the sphere
    sim.step_hertz(1)
    assert float(sim.get_velocities()[0, 2]) > 0


def test_overlap_measurement_between_calls_does_not_corrupt_the_list():
    """compute_overlaps runs the impulse engine's broad phase, which writes the
    shared pair rows; the next step_hertz must not read them as its own list."""
    R, m = 0.01, 0.01
    # A touching pair (1, 2) and a pair (0, 1) inside the Hertz skin but outside
    # the measurement's.
    positions = [[0, 0, 0], [2.5 * R, 0, 0], [4.45 * R, 0, 0], [0, 4 * R, 0], [2.5 * R, 4.5 * R, 0]]
    runs = []
    for measure in (False, True):
        sim = spheres(positions, R, m, E=1e7, nu=0.3, dt=1e-5, restitution=0.5)
        sim.step_hertz(3)
        if measure:
            assert sim.compute_overlaps() > 0
        sim.step_hertz(50)
        runs.append(sim.get_velocities().astype(float))
    report("velocity difference after an overlap measurement", np.abs(runs[1] - runs[0]).max(), 0.0)
    np.testing.assert_allclose(runs[1], runs[0], rtol=1e-4, atol=1e-6)


# ---------------------------------------------------------------------------
# Refusals and the profiling line
# ---------------------------------------------------------------------------

def refusal_scene():
    sim = dem.Simulation(8)
    sim.set_positions(np.array([[0, 0, 0], [5, 0, 0]], np.float32))
    sim.set_dt(1e-3)
    return sim


def periodic(sim):
    sim.set_domain([-10, -10, -10], [10, 10, 10])
    sim.set_periodic(False, True, False)


def plane(sim):
    sim.add_plane([0, 0, -2], [0, 0, 1])


def walls(count):
    def add(sim):
        for k in range(count):
            sampled_floor(sim, -2.0 - k)
    return add


def bad_shape_id(sim):
    sim.add_shape("box", 0.5)
    sim.set_shape_ids(np.array([1, 0], np.int32))
    sim.initialize_shape("sphere", 1.0)


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda sim: periodic(sim), "step_hertz: periodic domains not supported"),
        (lambda sim: plane(sim), "step_hertz: analytic planes not supported (use an SDF wall)"),
        (walls(5), "step_hertz: too many SDF walls"),
        (lambda sim: (plane(sim), periodic(sim)), "step_hertz: periodic domains not supported"),
        (lambda sim: (walls(5)(sim), plane(sim)), "step_hertz: analytic planes not supported (use an SDF wall)"),
        (bad_shape_id, "step_hertz: particle shape id out of range"),
    ],
    ids=["periodic", "plane", "five-walls", "periodic-first", "plane-before-walls", "shape-id"],
)
def test_refusals_leave_the_state_untouched(setup, message):
    sim = refusal_scene()
    sim.set_velocities(np.array([[1, 0, 0], [0, 0, 0]], np.float32))
    setup(sim)
    for substeps in (1, 0):
        with pytest.raises(RuntimeError) as info:
            sim.step_hertz(substeps)
        assert str(info.value) == message
    np.testing.assert_array_equal(sim.get_positions(), [[0, 0, 0], [5, 0, 0]])


def test_time_step_is_required_first_and_four_walls_run():
    sim = dem.Simulation(4)
    sim.set_positions(np.array([[0, 0, 0]], np.float32))
    plane(sim)  # refused later, but the time step is tested first
    for substeps in (1, 0, -3):
        with pytest.raises(RuntimeError) as info:
            sim.step_hertz(substeps)
        assert str(info.value) == "step_hertz: call set_dt(dt) first (there is no default time step)"

    sim = refusal_scene()
    walls(4)(sim)
    sim.step_hertz(2)
    sim.step_hertz(0)
    sim.step_hertz(-1)


def test_binding_signature_and_docstring():
    doc = dem.Simulation.step_hertz.__doc__
    assert doc.splitlines()[0] == (
        "step_hertz(self, substeps: int = 1, skin_frac: float = 0.30000001192092896) -> None")
    assert doc.rstrip().endswith("skin_frac is the Verlet pair-list skin as a fraction of the radius.")


PROFILE_SCENE = """
import numpy as np, gralon.dem as dem
sim = dem.Simulation(8)
sim.set_positions(np.array([[0, 0, 0], [2.1, 0, 0], [0, 5, 0]], np.float32))
sim.set_dt(1e-3)
"""

LINE = re.compile(
    r"^\[hertz profile\] steps=(-?\d+) pairs=(-?\d+) wallcand=(\d+) rebuilds=(\d+) \| "
    r"pair (\d+\.\d{3})s wall (\d+\.\d{3})s integrate (\d+\.\d{3})s check (\d+\.\d{3})s rebuild (\d+\.\d{3})s$")


def test_profiling_line_format(python_subprocess):
    code = PROFILE_SCENE + """
sim.step_hertz(0)
sim.step_hertz(20)
sim.step_hertz(-2)
"""
    # Any value switches the line on, the empty string included.
    result = python_subprocess(code, env={"GRALON_DEM_HERTZ_PROFILE": ""})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    print("\n".join(lines))
    assert len(lines) == 3
    fields = [LINE.match(line) for line in lines]
    assert all(fields), lines
    first, second, third = (f.groups() for f in fields)
    assert first == ("0", "-1", "0", "0", "0.000", "0.000", "0.000", "0.000", "0.000")  # no list yet
    assert second[:4] == ("20", "1", "0", "1")  # one pair, built once: nothing moved far
    assert third[0] == "-2" and third[3] == "0" and third[4:] == ("0.000",) * 5


def test_profiling_switch_is_read_once_per_process(python_subprocess):
    code = PROFILE_SCENE + """
import os
sim.step_hertz(1)
os.environ["GRALON_DEM_HERTZ_PROFILE"] = "1"
sim.step_hertz(1)
print("done")
"""
    result = python_subprocess(code, env={"GRALON_DEM_HERTZ_PROFILE": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["done"]


PILE_SCENE = """
import hashlib
import numpy as np
import gralon.dem as dem

# 1000 spheres dropped on a jittered lattice into a box that is one analytic wall
# (more than one block of the broad phase's queries).
n, r = 10, 0.005
g = (np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), -1).reshape(-1, 3) + 0.5) * 2.3 * r
g += np.random.default_rng(3).uniform(-0.2 * r, 0.2 * r, g.shape)
sim = dem.Simulation(len(g))
sim.set_positions(g.astype(np.float32))
sim.set_global_scale(r)
m = 2500 * 4 / 3 * np.pi * r**3
sim.set_inv_mass(np.full(len(g), 1 / m, np.float32))
sim.set_inv_inertia(np.full((len(g), 3), 1 / (0.4 * m * r * r), np.float32))
sim.set_hertz_material(0, 5e6, 0.3)
sim.set_material_params(0.5, 0.0, 0.5)
sim.set_gravity((0.0, 0.0, -9.81))
sim.set_dt(1e-5)
half = n * 2.3 * r / 2
ints = np.array([3, -1, -1], np.int32)
reals = np.zeros(16, np.float32)
reals[0:3] = (half, half, half + 2 * r)
reals[8:11] = (half, half, half + 2 * r)
reals[14] = reals[15] = 1.0
sim.add_analytic_wall(ints, reals, 0, True, 0.5, 0.5)
sim.step_hertz(3000)
state = np.concatenate([sim.get_positions().ravel(), sim.get_velocities().ravel(), sim.get_angular_velocities().ravel()])
print(hashlib.sha256(state.tobytes()).hexdigest(), float(sim.get_positions()[:, 2].min()))
"""


def test_a_settling_pile_is_the_same_on_any_thread_count_and_with_the_profile_on(python_subprocess):
    # Each body sums its pair loads in row order and the rows are ordered by
    # slot at every rebuild, so no result depends on the thread count or on the
    # order in which the broad phase's threads handed out their rows (one wall:
    # no body gathers loads from two wall slots). With the profile on, the
    # stages run as separate launches; they add the same loads in the same order.
    envs = [{"OMP_NUM_THREADS": "1", "GRALON_DEM_HERTZ_PROFILE": None},
            {"OMP_NUM_THREADS": "4", "GRALON_DEM_HERTZ_PROFILE": None},
            {"OMP_NUM_THREADS": "4", "GRALON_DEM_HERTZ_PROFILE": "1"}]
    runs = [python_subprocess(PILE_SCENE, env=env) for env in envs]
    for run in runs:
        assert run.returncode == 0, run.stderr
    results = [run.stdout.splitlines()[-1].split() for run in runs]
    assert "[hertz profile]" in runs[2].stdout
    assert float(results[0][1]) < 0.00501, "the bottom layer should rest on the floor"
    assert results[0][0] == results[1][0] == results[2][0]
