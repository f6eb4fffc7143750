"""Grains tumbling in a rotating drum.

The drum is one analytic wall: a hollow cylinder (the barrel, axis along y)
joined with two end plates, a small shape tree. Spheres settle at its bottom,
then the drum turns about its axis at a constant rate. The wall geometry is
axisymmetric, so it stays put: set_wall_velocity gives its surface the
rotation's velocity field, which the grains in contact feel through friction.
The bed is dragged up the rising side until it avalanches down its slope,
which settles at the dynamic angle of repose.

    python3 examples/rotating_drum.py [--particles 1200] [--steps 60000] [--omega 2] [--out DIR]

Writes a few frames as rotating_drum_NNNN.vtp (open in ParaView) and
rotating_drum_NNNN.dump (LAMMPS dump, for OVITO and other dump readers).
"""

import math
import pathlib

import numpy as np

from common import BLOCK, arguments, encode, node, progress_printer, run_until_settled, sphere_simulation

DRUM_RADIUS = 0.05                      # inner radius [m]; the length follows the particle count
PLATE = 0.005                           # thickness of barrel and end plates [m]
DIAMETER, SPREAD = 0.004, 0.1           # grains: mean diameter [m], radii within +-10 %
DENSITY = 2500.0                        # [kg/m^3]
YOUNGS, POISSON = 2e7, 0.3
RESTITUTION, FRICTION = 0.5, 0.5        # grain-grain
WALL_FRICTION = 0.8                     # a rough barrel, so the bed does not slip as a block
DT = 2e-5                               # [s]
G = 9.81                                # [m/s^2]
OUT = pathlib.Path(__file__).parent / "out"  # default output folder
SETTLE_STEPS = 7500                     # at rest before the drum starts (0.15 s)
HOLLOW_CYLINDER, BOX, UNION = 2, 3, 32


def drum_wall(sim, length):
    """Barrel and end plates as one solid; the grains live outside it, in the bore."""
    outer, half = DRUM_RADIUS + PLATE, length / 2 + PLATE
    tree = [
        node(HOLLOW_CYLINDER, [outer, 2 * half, PLATE]),
        node(BOX, [outer, PLATE / 2, outer], at=(0.0, -half + PLATE / 2, 0.0)),
        node(BOX, [outer, PLATE / 2, outer], at=(0.0, half - PLATE / 2, 0.0)),
        node(UNION, a=0, b=1),
        node(UNION, a=3, b=2),
    ]
    return sim.add_analytic_wall(*encode(tree), 4, False, RESTITUTION, WALL_FRICTION)


def surface_angle(pos, radii):
    """Slope of the free surface [deg]: a line through the highest grain of
    each slice across the middle of the drum."""
    x, top = pos[:, 0], pos[:, 2] + radii
    edges = np.arange(-0.6 * DRUM_RADIUS, 0.6 * DRUM_RADIUS + 1e-9, 2 * DIAMETER)
    slices = [(x >= a) & (x < b) for a, b in zip(edges[:-1], edges[1:])]
    points = [(x[s].mean(), top[s].max()) for s in slices if s.sum() > 0]
    if len(points) < 3:
        return float("nan")
    slope = np.polyfit(*np.array(points).T, 1)[0]
    return math.degrees(math.atan(-slope))


def tumble(particles=1200, steps=60000, omega=2.0, out=OUT / "rotating_drum", frame_every=5000, seed=3,
           progress=None):
    """Settles the grains, turns the drum at `omega` [rad/s] for `steps` steps and
    returns a summary dict. `progress(step, time, ke, rate)` is called after
    every block of BLOCK steps."""
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)

    r_mean = DIAMETER / 2
    scales = rng.uniform(1 - SPREAD, 1 + SPREAD, particles)
    radii = r_mean * scales
    # Grains start on the lowest points of a lattice filling the drum, which is
    # made long enough for them to take about half of it (a third of the drum
    # once they have settled).
    pitch = 1.05 * 2 * radii.max()
    across = np.arange(-DRUM_RADIUS, DRUM_RADIUS, pitch) + pitch / 2
    x, z = np.meshgrid(across, across, indexing="ij")
    fits = np.hypot(x, z) < DRUM_RADIUS - pitch / 2
    x, z = x[fits], z[fits]
    slices = max(4, math.ceil(particles / (0.55 * len(x))))
    length = slices * pitch
    y = (np.arange(slices) + 0.5) * pitch - length / 2
    lattice = np.stack([np.tile(x, slices), np.repeat(y, len(x)), np.tile(z, slices)], axis=1)
    pos = lattice[np.argsort(lattice[:, 2], kind="stable")[:particles]]
    pos += rng.uniform(-0.02, 0.02, pos.shape) * pitch

    sim = sphere_simulation(pos, r_mean, scales, DENSITY)
    sim.set_hertz_material(0, YOUNGS, POISSON)
    sim.set_material_params(RESTITUTION, 0.0, FRICTION)
    sim.set_gravity((0.0, 0.0, -G))
    sim.set_dt(DT)
    wall = drum_wall(sim, length)

    sim.step_hertz(SETTLE_STEPS)
    at_rest = surface_angle(sim.get_positions().astype(float), radii)
    # The barrel turns about +y: its bottom moves towards -x, so the bed climbs the -x side.
    sim.set_wall_velocity(wall, ang_vel=(0.0, omega, 0.0), center=(0.0, 0.0, 0.0))

    # No settling test here: the drum turns for all `steps`.
    run = run_until_settled(sim, out, "rotating_drum", steps, frame_every, DT, settled_speed=None, progress=progress)

    p = sim.get_positions().astype(float)
    v = sim.get_velocities().astype(float)
    to_wall = sim.diagnostics.wall_sdf_at(wall, p.astype(np.float32)).astype(float)
    # Grains against the lower barrel: their speed along the wall's motion, as a
    # share of the wall speed.
    rho = np.hypot(p[:, 0], p[:, 2])
    along = np.stack([p[:, 2], np.zeros_like(rho), -p[:, 0]], axis=1) / rho[:, None]  # direction of omega x p
    touching = (DRUM_RADIUS - rho < 1.05 * radii) & (p[:, 2] < 0)
    drag = 0.0
    if touching.any() and omega != 0:
        drag = float(np.mean(np.sum(v[touching] * along[touching], axis=1)) / (omega * DRUM_RADIUS))
    com = p.mean(axis=0)
    return {
        "particles": particles,
        "steps": run.steps,
        "simulated_time": run.steps * DT,
        "drum_length": length,
        "turns": omega * run.steps * DT / (2 * math.pi),
        "froude": omega**2 * DRUM_RADIUS / G,
        "wall_time": run.seconds,
        "particle_steps_per_second": particles * run.steps / run.seconds,
        "kinetic_energy": run.kinetic_energy,
        "max_overlap_over_radius": sim.compute_overlaps() / r_mean,
        "inside_drum": bool(np.all(to_wall > 0)),
        "surface_angle_at_rest": at_rest,
        "surface_angle": surface_angle(p, radii),
        "centre_of_mass_angle": math.degrees(math.atan2(-com[0], -com[2])),
        "wall_grain_drag": drag,
        "frames": run.frames,
        "out": str(out),
    }


def main():
    parser = arguments(__doc__, 1200, "--steps", 60000, 5000, OUT / "rotating_drum", "steps of the turning drum")
    parser.add_argument("--omega", type=float, default=2.0, help="drum speed [rad/s]")
    args = parser.parse_args()
    progress = progress_printer(10 * BLOCK)
    s = tumble(args.particles, args.steps, args.omega, args.out, args.frame_every, progress=progress)
    print(f"rotating_drum: {s['particles']} particles, {s['steps']} steps ({s['turns']:.2f} turns at Froude number "
          f"{s['froude']:.3f}) "
          f"in {s['wall_time']:.1f} s wall time, {s['particle_steps_per_second'] / 1e6:.2f} M particle-steps/s")
    print(f"  kinetic energy {s['kinetic_energy']:.3e} J, max overlap {100 * s['max_overlap_over_radius']:.2f} % "
          f"of the mean radius, all grains inside the drum: {s['inside_drum']}")
    print(f"  free surface at {s['surface_angle']:.1f} deg (at rest {s['surface_angle_at_rest']:.1f} deg), "
          f"centre of mass {s['centre_of_mass_angle']:.1f} deg up the rising side, grains on the barrel move at "
          f"{100 * s['wall_grain_drag']:.0f} % of its speed; files in {s['out']}")


if __name__ == "__main__":
    main()
