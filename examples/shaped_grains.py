"""Non-spherical grains settling in a box: cubes and three-sphere rods.

Two particle shapes share one simulation: a cube (the analytic 'box' shape)
and a rod composed as the union of three overlapping spheres, a shape tree
with its own surface points and inertia. Grains start on a loose lattice with
random orientations and settle, tumbling, into a box that is one analytic
wall (an inverted solid box). Contacts are found by probing each grain's
surface points against the other body's signed distance, so faces, edges and
the rod's waist all make contact. Surface-point contacts cost far more than
sphere contacts: keep such runs to hundreds or a few thousand grains.

    python3 examples/shaped_grains.py [--particles 200] [--max-steps 40000] [--out DIR]

Writes a few frames as shaped_grains_NNNN.vtp (ParaView; a bounding sphere
per grain) and shaped_grains_NNNN.dump (LAMMPS dump with each grain's
orientation quaternion).
"""

import math
import pathlib

import numpy as np

import gralon.dem as dem
from common import BLOCK, arguments, encode, node, progress_printer, rotate, run_until_settled

SIZE = 0.0025                     # length unit of the grains' own frames [m]
DENSITY = 2500.0                  # [kg/m^3]
YOUNGS, POISSON = 2e7, 0.3
RESTITUTION, FRICTION = 0.4, 0.5
DT = 2e-5                         # [s]
G = 9.81                          # [m/s^2]
OUT = pathlib.Path(__file__).parent / "out"  # default output folder
SETTLED_SPEED = 0.005             # rms grain speed below which the grains count as settled [m/s]

# The rod in its own unit frame: spheres of radius 0.6 at x = -0.8, 0, 0.8
# (length 2.8, bounding radius 1.4); symmetric, so x, y, z are its principal axes.
ROD_SPHERES = np.array([[-0.8, 0.0, 0.0], [0.0, 0.0, 0.0], [0.8, 0.0, 0.0]])
ROD_RADIUS = 0.6
ROD_BOUND = 0.8 + ROD_RADIUS  # bounding radius of the rod
# Cube half-edge: its corners (1.39) stay within the rod's bounding radius, the
# radius the pair search uses for every grain.
CUBE_HALF = 0.8
SPHERE, BOX, UNION = 1, 3, 32


def rod_shape():
    """Tree (node arrays and root), surface points, unit-mass inverse inertia and
    volume of the three-sphere rod, all in its unit frame."""
    tree = [node(SPHERE, [ROD_RADIUS], at=c) for c in ROD_SPHERES]
    tree.append(node(UNION, a=0, b=1))
    tree.append(node(UNION, a=3, b=2))  # the root
    # Surface points: an even spread on each sphere, minus those buried in a neighbour.
    per_sphere = 32
    k = np.arange(per_sphere) + 0.5
    polar, azimuth = np.arccos(1 - 2 * k / per_sphere), math.pi * (1 + 5**0.5) * k
    unit = np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], axis=1)
    points = np.concatenate([c + ROD_RADIUS * unit for c in ROD_SPHERES])
    centre_distance = np.linalg.norm(points[:, None, :] - ROD_SPHERES[None], axis=2)
    points = points[np.all(centre_distance > ROD_RADIUS - 1e-4, axis=1)]
    # Volume and moments of inertia by counting cells of a fine grid.
    h = 0.02
    along = np.arange(-ROD_BOUND, ROD_BOUND, h) + h / 2
    across = np.arange(-ROD_RADIUS, ROD_RADIUS, h) + h / 2
    x, y, z = np.meshgrid(along, across, across, indexing="ij")
    inside = np.zeros(x.shape, bool)
    for cx, cy, cz in ROD_SPHERES:
        inside |= (x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2 < ROD_RADIUS**2
    x, y, z = x[inside], y[inside], z[inside]
    inertia = np.array([np.mean(y**2 + z**2), np.mean(x**2 + z**2), np.mean(x**2 + y**2)])
    return (*encode(tree), len(tree) - 1), points.astype(np.float32), 1 / inertia, inside.sum() * h**3


def random_quaternions(rng, n):
    q = rng.normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def settle_shapes(particles=200, max_steps=40000, out=OUT / "shaped_grains", frame_every=2500, rod_share=0.5,
                  seed=2, progress=None):
    """Runs the settling and returns a summary dict. `progress(step, time, ke, rate)`
    is called after every block of BLOCK steps."""
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)

    sim = dem.Simulation(particles)
    sim.initialize_shape("box", CUBE_HALF)  # shape 0
    tree, shell, rod_inv_inertia, rod_volume = rod_shape()
    rod = sim.add_scene_shape(*tree, shell, tuple(rod_inv_inertia), ROD_BOUND)  # shape 1
    cube_inv_inertia, cube_volume = np.full(3, 6 / (2 * CUBE_HALF) ** 2), (2 * CUBE_HALF) ** 3

    # A loose lattice above the floor of a box about 1.6 N^(1/3) grains (of 2.5 units) wide.
    pitch = 3.0 * SIZE  # more than the largest bounding diameter, 2.8 units
    per_row = max(2, int(1.6 * particles ** (1 / 3) * 2.5 * SIZE / pitch))
    layers = math.ceil(particles / per_row**2)
    size = np.array([per_row * pitch, per_row * pitch, (layers + 1) * pitch])
    i, j, k = np.unravel_index(np.arange(particles), (per_row, per_row, layers), order="F")
    pos = (np.stack([i, j, k], axis=1) + 0.5) * pitch

    ids = np.where(rng.random(particles) < rod_share, rod, 0).astype(np.int32)
    is_rod = ids == rod
    volume = np.where(is_rod, rod_volume, cube_volume) * SIZE**3
    mass = DENSITY * volume
    unit_inv_inertia = np.where(is_rod[:, None], rod_inv_inertia, cube_inv_inertia)

    sim.set_positions(pos.astype(np.float32))
    sim.set_shape_ids(ids)
    sim.set_global_scale(SIZE)
    sim.set_quaternions(random_quaternions(rng, particles).astype(np.float32))
    sim.set_velocities(rng.normal(0.0, 0.05, (particles, 3)).astype(np.float32))
    sim.set_inv_mass((1 / mass).astype(np.float32))
    # Unit-frame inertia per unit mass, scaled to the grain's mass and size.
    sim.set_inv_inertia((unit_inv_inertia / (mass * SIZE**2)[:, None]).astype(np.float32))
    sim.set_hertz_material(0, YOUNGS, POISSON)
    sim.set_material_params(RESTITUTION, 0.0, FRICTION)
    sim.set_gravity((0.0, 0.0, -G))
    sim.set_dt(DT)
    container = [node(BOX, size / 2, at=size / 2)]
    wall = sim.add_analytic_wall(*encode(container), 0, True, RESTITUTION, FRICTION)  # inverted: grains inside

    run = run_until_settled(sim, out, "shaped_grains", max_steps, frame_every, DT, SETTLED_SPEED, progress)

    p = sim.get_positions().astype(float)
    q = sim.get_quaternions().astype(float)
    # Resting poses: the cosines between the vertical and each grain's body axes.
    up = np.abs(np.stack([rotate(q, np.tile(axis, (particles, 1)))[:, 2] for axis in np.eye(3)], axis=1))
    to_wall = sim.diagnostics.wall_sdf_at(wall, p.astype(np.float32)).astype(float)
    return {
        "particles": particles,
        "rods": int(is_rod.sum()),
        "steps": run.steps,
        "simulated_time": run.steps * DT,
        "wall_time": run.seconds,
        "particle_steps_per_second": particles * run.steps / run.seconds,
        "kinetic_energy_peak": run.kinetic_energy_peak,
        "kinetic_energy": run.kinetic_energy,
        "settled": run.settled,
        "max_overlap_over_half_edge": sim.compute_overlaps() / (CUBE_HALF * SIZE),
        "inside_box": bool(np.all(to_wall > 0)),
        # a face within 10 degrees of horizontal; a rod axis within 30 degrees of it
        "cubes_flat": float(np.mean(up[~is_rod].max(axis=1) > math.cos(math.radians(10)))) if (~is_rod).any() else 0.0,
        "rods_lying": float(np.mean(up[is_rod, 0] < math.sin(math.radians(30)))) if is_rod.any() else 0.0,
        "box": size.tolist(),
        "frames": run.frames,
        "out": str(out),
    }


def main():
    parser = arguments(__doc__, 200, "--max-steps", 40000, 2500, OUT / "shaped_grains")
    parser.add_argument("--rod-share", type=float, default=0.5, help="fraction of rods among the grains")
    args = parser.parse_args()
    progress = progress_printer(4 * BLOCK)
    s = settle_shapes(args.particles, args.max_steps, args.out, args.frame_every, args.rod_share, progress=progress)
    print(f"shaped_grains: {s['particles']} particles ({s['rods']} rods, {s['particles'] - s['rods']} cubes), "
          f"{s['steps']} steps ({s['simulated_time']:.3f} s simulated) in {s['wall_time']:.1f} s wall time, "
          f"{s['particle_steps_per_second'] / 1e6:.2f} M particle-steps/s")
    print(f"  kinetic energy {s['kinetic_energy']:.3e} J (peak {s['kinetic_energy_peak']:.3e} J), "
          f"max overlap {100 * s['max_overlap_over_half_edge']:.2f} % of the cube half-edge")
    print(f"  settled: {s['settled']}, all grains inside the box: {s['inside_box']}; "
          f"{100 * s['cubes_flat']:.0f} % of the cubes rest on a face, {100 * s['rods_lying']:.0f} % of the rods lie "
          f"within 30 degrees of horizontal; files in {s['out']}")


if __name__ == "__main__":
    main()
