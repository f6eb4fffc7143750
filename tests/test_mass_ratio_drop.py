"""Grains of very different masses: a light hollow cylinder dropped onto one a million times heavier, and one
heavy grain tumbling among light ones."""

import math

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


def heavy_box_on_a_floor(half, ratio, solver, position, quaternion):
    """A cube of half-edge `half` whose mass is `ratio` times that of a unit-mass one and whose inertia is not,
    placed at `position` turned by `quaternion` above a plane at z = 0 (friction 1, restitution 0, gravity -9.81,
    dt 5e-3, set_solver_iterations(20, 20), sleeping off), solved by `solver`."""
    sim = dem.Simulation(1)
    sim.initialize_shape("box", half)
    sim.set_positions(np.float32([position]))
    sim.set_quaternions(np.float32([quaternion]))
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    sim.set_inv_mass(np.float32([1.0 / ratio]))
    sim.set_material_params(0.0, 0.0, 1.0)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(5e-3)
    sim.set_solver_iterations(20, 20)
    sim.set_sleeping(False)
    sim.diagnostics.set_velocity_solver(solver)
    return sim


@pytest.mark.parametrize("solver", ["jacobi", "gauss_seidel"])
@pytest.mark.parametrize("ratio", [1e4, 1e6])
@pytest.mark.parametrize("tilt", [5.0, 20.0, 35.0])
def test_heavy_box_with_a_light_inertia_dropped_tilted_comes_to_rest_on_its_face(tilt, ratio, solver):
    # A cube of half-edge 0.3 whose mass is `ratio` times that of a unit-mass one and whose inertia is not, tilted
    # about y and dropped from 1 cm onto a plane (friction 1, restitution 0, dt 5e-3). It lands on an edge, tips
    # onto its face and rests: centre at z = 0.3 (1e-2), speed below one substep of gravity, g dt.
    # A row that pushes at the mean point of the edge alone meets the cube's light inertia and stops its fall by
    # spinning it; the position solve then holds it up while its velocity grows by g dt a substep. Gauss-Seidel
    # rows whose normal, friction and couple steps were taken one by one (each turning the cube, the next taking
    # the turn back) slid the cube of 1e6 away at 5 to 11 m/s from every tilt, or left it on its edge, and that of
    # 1e4 kept sliding at 0.1-0.2 m/s.
    a = math.radians(tilt)
    sim = heavy_box_on_a_floor(0.3, ratio, solver, (2.0, 2.0, 0.3 * (math.cos(a) + math.sin(a)) + 0.01),
                               (0.0, math.sin(a / 2), 0.0, math.cos(a / 2)))
    sim.step(400)
    assert np.abs(sim.get_velocities()).max() <= 9.81 * 5e-3
    assert sim.get_positions()[0, 2] == pytest.approx(0.3, abs=1e-2)


def total_energy(sim, mass, inertia_body, g=9.81):
    """Kinetic (linear and body-frame rotational) plus potential energy of every grain, in double precision,
    under gravity g along -z."""
    v = sim.get_velocities().astype(np.float64)
    w = sim.get_angular_velocities().astype(np.float64)
    q = sim.get_quaternions().astype(np.float64)
    qv, qw = q[:, :3], q[:, 3:]
    t = 2 * np.cross(qv, w)
    wb = w - qw * t + np.cross(qv, t)  # body frame
    z = sim.get_positions()[:, 2].astype(np.float64)
    return 0.5 * (mass * (v * v).sum(1)).sum() + 0.5 * (inertia_body * wb * wb).sum() + g * (mass * z).sum()


def step_and_measure(sim, mass, inertia_body, substeps):
    """Steps `substeps` times, one at a time: the fastest grain seen, the highest total energy against the start,
    whether everything stayed finite (inf, inf, False, inf from the first non-finite substep), and the largest rise
    of the total energy over one substep against the start."""
    e0 = total_energy(sim, mass, inertia_body)
    fastest, most, rise, last = 0.0, e0, 0.0, e0
    for _ in range(substeps):
        sim.step(1)
        speeds = np.linalg.norm(sim.get_velocities(), axis=1)
        e = total_energy(sim, mass, inertia_body)
        if not (np.isfinite(speeds).all() and math.isfinite(e) and np.isfinite(sim.get_positions()).all()):
            return math.inf, math.inf, False, math.inf
        fastest, most, rise, last = max(fastest, float(speeds.max())), max(most, e), max(rise, e - last), e
    return fastest, most / e0, True, rise / e0


def tumble_with_one_heavy_grain(kind, ratio, inertia, solver="gauss_seidel", substeps=600, seed=897):
    """Eight grains on a 2 x 2 x 2 lattice (spacing 1.1, offset 0.72) tumble in a closed analytic box of side
    7.5 with random speeds of up to 3 m/s per axis (drawn from `seed`), friction 1, restitution 0, gravity -9.81,
    dt 5e-3, set_solver_iterations(20, 20), the given velocity solver; grain 0's mass is `ratio` times the
    others' (unit) mass, its inertia raised alike or left at the unit-mass value. Returns the largest speed of any
    grain and the largest total energy (kinetic plus potential) over the run, against the energy at the start."""
    sim = dem.Simulation(8)
    if kind == "hollow cylinder":
        sim.initialize_shape("hollow_cylinder", 0.4, 0.5, 0.15)
    elif kind == "box":
        sim.initialize_shape("box", 0.35)
    else:
        sim.initialize_shape("sphere", 0.4)
    k = np.arange(8)
    sim.set_positions((0.72 + 1.1 * np.stack([k % 2, (k // 2) % 2, k // 4], 1)).astype(np.float32))
    sim.set_velocities(np.random.default_rng(seed).uniform(-3.0, 3.0, (8, 3)).astype(np.float32))
    inv_mass = np.ones(8, np.float32)
    inv_mass[0] = 1.0 / ratio
    sim.set_inv_mass(inv_mass)
    inv_inertia = sim.get_inv_inertia()
    if inertia == "mass-consistent":
        inv_inertia[0] /= ratio
        sim.set_inv_inertia(inv_inertia)
    ints = np.array([3, -1, -1], np.int32)  # an inverted box node: the container [0, 7.5]^3
    reals = np.zeros(16, np.float32)
    reals[0:3] = reals[8:11] = 3.75
    reals[14] = reals[15] = 1.0
    sim.add_analytic_wall(ints, reals, 0, True, 0.0, 1.0)
    sim.set_material_params(0.0, 0.0, 1.0)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(5e-3)
    sim.set_solver_iterations(20, 20)
    sim.diagnostics.set_velocity_solver(solver)
    mass = 1.0 / inv_mass.astype(np.float64)
    inertia_body = 1.0 / inv_inertia.astype(np.float64)

    fastest, most, _, _ = step_and_measure(sim, mass, inertia_body, substeps)
    return fastest, most


# A heavy grain whose inertia is raised with its mass tumbles among light ones like any grain. Given the inertia of
# a light one, it turns far more easily than it slides, and wherever the lever dominates a push (more than 100 times
# the mass's share) the push meets the light inertia alone:
# - the approach the position solve corrects is taken out through the centres (the solve moves bodies without
#   turning them); taken out at the points, it turned a heavy box resting tilted on a strip of its face instead
#   of stopping it, the solve lifted it every substep and its fall grew by g dt a substep, under both solvers;
# - a Gauss-Seidel row starts without its carried multipliers and its patch's hold: re-applied at the mean point
#   without the patch's couple they spun a heavy box resting after a landing at 1e6 rad/s, and the first normal
#   step threw it up;
# - a Gauss-Seidel row solves its normal load, friction and couple as one block: taken one by one, each turned the
#   heavy grain and the next took the turn back, and its fall went on.
HEAVY_CASES = [
    (kind, ratio, inertia, solver)
    for kind in ("sphere", "box", "hollow cylinder")
    for ratio in (1.0, 1e2, 1e4, 1e6)
    for inertia in ("mass-consistent", "unit-mass")
    for solver in ("gauss_seidel", "jacobi")
]
# Other starts, where the former rows failed: under Gauss-Seidel boxes and rings at 1e6 gained up to 10 times the
# start's energy and threw light grains at 137 m/s, under Jacobi boxes at 1e4 and 1e6 gained up to 0.3 %.
# From seed 10 the heavy box pinches a light grain against the floor on a patch of its edge that loses points:
# its warm start applied the carried load with the part of its hold those points could not keep, and under
# Gauss-Seidel the grain was thrown at 60 m/s (1e4) and 139 m/s (1e6).
OTHER_STARTS = [
    (kind, ratio, solver, seed)
    for kind in ("box", "hollow cylinder")
    for ratio in (1e4, 1e6)
    for solver in ("gauss_seidel", "jacobi")
    for seed in (2, 5, 11)
] + [("box", ratio, "gauss_seidel", 10) for ratio in (1e4, 1e6)]


def assert_sane(fastest, most):
    # Contacts only take energy out (restitution 0, friction 1): the total energy, the heavy grain's included,
    # never rises above its start (1e-3 for the position solve's lift), and no grain is ever faster than a start
    # of at most 3 sqrt(3) = 5.2 m/s plus a free fall through the box, sqrt(2 g 7.5) = 12.1 m/s, plus twice the
    # heavy grain's speed (what a perfectly elastic hit from it could add): under 30 m/s.
    assert fastest < 30.0
    assert most <= 1.0 + 1e-3


@pytest.mark.parametrize("kind, ratio, inertia, solver", HEAVY_CASES)
def test_one_heavy_grain_among_light_ones_stays_finite_and_gains_no_energy(kind, ratio, inertia, solver):
    assert_sane(*tumble_with_one_heavy_grain(kind, ratio, inertia, solver))


@pytest.mark.parametrize("kind, ratio, solver, seed", OTHER_STARTS)
def test_one_heavy_grain_with_a_light_inertia_stays_sane_from_other_starts(kind, ratio, solver, seed):
    assert_sane(*tumble_with_one_heavy_grain(kind, ratio, "unit-mass", solver, seed=seed))


def slide_heavy_box(ratio, inertia, solver, mu=0.3, substeps=100):
    """A cube of half-edge 0.05 (unit mass 2.5 at density 2500) resting flat on a plane, its mass `ratio` times
    that, its inertia raised alike or left at the unit mass's, sliding at 1 m/s along y (friction mu, restitution
    0, dt 1e-3, set_solver_iterations(10, 10)). Returns the deceleration over `substeps` as a share of mu g and
    the highest rise of its centre above rest."""
    sim = dem.Simulation(1)
    sim.initialize_shape("box", 0.05)
    sim.set_positions(np.float32([[0.0, 0.0, 0.05]]))
    unit = 2500 * 0.1**3
    sim.set_inv_mass(np.float32([1.0 / (ratio * unit)]))
    held = ratio * unit if inertia == "mass-consistent" else unit
    sim.set_inv_inertia(np.full((1, 3), 6.0 / (held * 0.01), np.float32))
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    sim.set_material_params(0.0, 0.0, mu)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(1e-3)
    sim.set_sleeping(False)
    sim.set_solver_iterations(10, 10)
    sim.diagnostics.set_velocity_solver(solver)
    sim.set_velocities(np.float32([[0.0, 1.0, 0.0]]))
    rise = 0.0
    for _ in range(substeps):
        sim.step(1)
        rise = max(rise, float(sim.get_positions()[0, 2]) - 0.05)
    slowed = 1.0 - float(sim.get_velocities()[0, 1])
    return slowed / (substeps * 1e-3 * mu * 9.81), rise


# A row's normal load only stops the approach: a row that raised it further to widen the friction disc (the most
# energy a step can take out) stopped the slip of a heavy box with a light inertia by pushing it off the floor, and
# the box hopped 5 mm while it slid, whatever its mass.
# Under Jacobi the friction pass acts at the patch's points, below the box's centre: unless the patch holds the turn
# that gives across the floor, as a face does by moving its load forward, the box pitched onto its front edge and
# slowed at 92 % of mu g. A box whose inertia is light for its mass had its face hold no turn at all: the friction
# pitched it, it rose 4 to 16 mm and slowed at 0.05 % to 62 % of mu g. A Jacobi solve may take longer to converge,
# hence its wider bound.
SLIDES = [(ratio, inertia, solver) for solver in ("gauss_seidel", "jacobi") for ratio in (1.0, 1e2, 1e4, 1e6)
          for inertia in ("unit-mass", "mass-consistent")]


@pytest.mark.parametrize("ratio, inertia, solver", SLIDES)
def test_heavy_box_sliding_flat_stays_on_the_floor_and_slows_at_mu_g(ratio, inertia, solver):
    share, rise = slide_heavy_box(ratio, inertia, solver)
    assert share == pytest.approx(1.0, abs=0.01 if solver == "gauss_seidel" else 0.03)
    assert rise < 1e-4


# A cube of half-edge 0.35 a million times heavier than its unit-mass inertia suggests lands on one corner while
# sliding (a start of the tumbling scene above): the push at that corner spins it at 40 rad/s onto the opposite
# one. Where stopping that corner and its slip at once would take a pull, the Jacobi block step took no step at
# all: the corner dug in, the position solve lifted the cube by up to 0.1 m a substep, and it stood on its corner
# with 1.04 times the energy it landed with.
@pytest.mark.parametrize("solver", ["gauss_seidel", "jacobi"])
def test_heavy_box_with_a_light_inertia_landing_on_a_corner_gains_no_energy(solver):
    q = np.array([-0.05, 0.012, -0.045, 0.998])
    sim = heavy_box_on_a_floor(0.35, 1e6, solver, (0.0, 0.0, 0.3952), q / np.linalg.norm(q))
    sim.set_velocities(np.float32([[2.241, 2.146, -1.802]]))
    sim.set_angular_velocities(np.float32([[-3.98, 4.04, 0.46]]))
    _, most, finite, _ = step_and_measure(sim, np.array([1e6]), 1.0 / sim.get_inv_inertia().astype(np.float64), 400)
    assert finite
    assert most <= 1.0 + 1e-3
