"""Beds of 300 grains of each shape kind poured by step: landing, rest and whether rest lasts.

Grains start on a loose lattice (five per row, pitch 2.1 bounding radii) with random
orientations and random velocities of 0.05 m/s, and fall into a closed box of six planes;
density 2500, restitution 0.5, friction 0.5, gravity -9.81, dt 1e-3 s,
set_solver_iterations(10, 10) (--iterations). Kinds: spheres (radius 5 mm), cubes (half-edge 5 mm),
hollow cylinders (radius 6 mm, height 8 mm, wall 2 mm), two-sphere grains and rounded
grid bricks. Each run prints, every --every seconds of simulated time, the kinetic energy
(translation and rotation) against its peak, the fastest spin, the deepest overlap and
the grains asleep; its last line sums it up: the largest kinetic energy after the landing
(from --after seconds on) and the last one, both against the peak, the time from which
the energy stays below 1e-5 of the peak, the flare after rest (the largest kinetic energy,
against the peak, after the energy first fell below 1e-6 of the peak; "-" if it never did),
the deepest overlap and the grains outside, and the creep: how many grains moved more than 20 um over
the last second (a bed whose energy reads as rest can still creep as a whole). Nothing is asserted.

    python3 bench/shaped_beds.py [--kinds cube ring] [--seeds 1 2 3] [--sleeping on off]
        [--n 300] [--time 1.5] [--dt 1e-3] [--iterations 10 10] [--every 0.05] [--quiet]
"""

import argparse
import math
import time

import numpy as np

import deep_pour  # the box of six planes (bench/ is on the path of a script run from it)

DENSITY = 2500.0
SPHERE_NODE, UNION_NODE = 1, 32


def fibonacci_sphere(n, radius):
    k = np.arange(n) + 0.5
    polar = np.arccos(1 - 2 * k / n)
    azimuth = math.pi * (1 + 5**0.5) * k
    return radius * np.stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)], 1)


def sphere(sim):
    r = 0.005
    sim.initialize_shape("sphere", r)
    return r, 4 / 3 * math.pi * r**3


def cube(sim):
    a = 0.005
    sim.initialize_shape("box", a)
    return math.sqrt(3) * a, (2 * a) ** 3


def ring(sim):
    radius, height, wall = 0.006, 0.008, 0.002
    sim.initialize_shape("hollow_cylinder", radius, height, wall)
    return math.hypot(radius, height / 2), math.pi * (radius**2 - (radius - wall) ** 2) * height


def two_sphere_shape(sim, r, off):
    """Registers two spheres of radius r at x = +-off joined by a union, with 80 shell points on each
    sphere outside the other and the unit-mass inertia of the two (their overlap neglected); returns its id."""
    ints = np.array([SPHERE_NODE, -1, -1, UNION_NODE, 0, 2, SPHERE_NODE, -1, -1], np.int32)
    reals = np.zeros((3, 16), np.float32)
    reals[:, 14] = reals[:, 15] = 1.0
    reals[0, 0], reals[0, 8] = r, -off
    reals[2, 0], reals[2, 8] = r, off
    points = fibonacci_sphere(80, r)
    shell = np.concatenate([points[points[:, 0] <= off] - (off, 0, 0), points[points[:, 0] >= -off] + (off, 0, 0)])
    # Solid spheres 2/5 r^2 about their own centres, plus off^2 off the x axis by the parallel-axis rule.
    inertia = np.array([0.4 * r**2, 0.4 * r**2 + off**2, 0.4 * r**2 + off**2])
    return sim.add_scene_shape(ints, reals.ravel(), 1, shell.astype(np.float32), tuple(1 / inertia), r + off)


def grid_cube_shape(sim, half, n=9):
    """Sets shape 0 to a rounded cube |p|_4 = half sampled on an n^3 grid, with 150 shell points on its
    surface and the unit-mass inertia of a cube of half-edge half."""
    axis = np.linspace(-1.6 * half, 1.6 * half, n)
    x, y, z = np.meshgrid(axis, axis, axis, indexing="ij")
    field = (x**4 + y**4 + z**4) ** 0.25 - half
    u = fibonacci_sphere(150, 1.0)
    shell = half * u / ((u**4).sum(1) ** 0.25)[:, None]
    sim.set_sdf_shape(np.asfortranarray(field.astype(np.float32)), (axis[0],) * 3, (axis[1] - axis[0],) * 3,
                      shell.astype(np.float32), (1.5 / half**2,) * 3, half * 3**0.25)


def two_spheres(sim):
    """Two spheres of radius 3.5 mm 2.5 mm off the centre along x."""
    r, off = 0.0035, 0.0025
    # Every grain's broad-phase radius is the largest registered shape's: shape 0 must not be larger.
    sim.initialize_shape("sphere", r + off)
    two_sphere_shape(sim, r, off)
    return r + off, 2 * 4 / 3 * math.pi * r**3


def grid_brick(sim):
    """A rounded cube of half-size 5 mm sampled on a 9^3 grid."""
    half = 0.005
    grid_cube_shape(sim, half)
    return half * 3**0.25, 0.93 * (2 * half) ** 3


KINDS = {"sphere": sphere, "cube": cube, "ring": ring, "two_spheres": two_spheres, "grid_brick": grid_brick}


def random_quaternions(rng, n):
    q = rng.normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def build(kind, seed=1, sleeping=True, n=300, dt=1e-3, iterations=(10, 10)):
    """The bed's Simulation, the grains' masses and the box's far corner."""
    import gralon.dem as dem

    rng = np.random.default_rng(seed)
    sim = dem.Simulation(n)
    k = np.arange(n)
    sim.set_positions(np.zeros((n, 3), np.float32))
    bound, volume = KINDS[kind](sim)
    pitch = 2.1 * bound
    nz = -(-n // 25)
    pos = np.stack([k % 5 + 0.5, (k // 5) % 5 + 0.5, k // 25 + 0.5], 1) * pitch
    box = np.array([5 * pitch, 5 * pitch, nz * pitch + 2 * bound])
    sim.set_positions(pos.astype(np.float32))  # sets every shape id back to 0
    sim.set_shape_ids(np.full(n, sim.num_shapes - 1, np.int32))  # the shape the kind set up last
    sim.set_quaternions(random_quaternions(rng, n).astype(np.float32))
    u = rng.normal(size=(n, 3))
    sim.set_velocities((0.05 * u / np.linalg.norm(u, axis=1, keepdims=True)).astype(np.float32))
    mass = DENSITY * volume
    unit_inv_inertia = sim.get_inv_inertia().astype(np.float64)  # the shape's unit-mass values
    sim.set_inv_mass(np.full(n, 1 / mass, np.float32))
    sim.set_inv_inertia((unit_inv_inertia / mass).astype(np.float32))
    sim.set_material_params(0.5, 0.0, 0.5)
    sim.set_gravity((0, 0, -9.81))
    sim.set_dt(dt)
    sim.set_solver_iterations(*iterations)
    sim.set_sleeping(sleeping)
    deep_pour.close_box(sim, box)
    return sim, np.full(n, mass), box


def kinetic_energy(sim, masses):
    """Translational plus rotational kinetic energy, the latter in each grain's body frame."""
    v = sim.get_velocities().astype(np.float64)
    w = sim.get_angular_velocities().astype(np.float64)
    q = sim.get_quaternions().astype(np.float64)
    qv, qw = q[:, :3], q[:, 3:]
    t = 2 * np.cross(qv, w)
    wb = w - qw * t + np.cross(qv, t)
    inertia = 1 / sim.get_inv_inertia().astype(np.float64)
    return 0.5 * float((masses * (v * v).sum(1)).sum() + (inertia * wb * wb).sum()), float(np.abs(w).max())


def run(kind, seed=1, sleeping=True, n=300, sim_time=1.5, dt=1e-3, every=0.05, after=0.5, report=None,
        iterations=(10, 10)):
    """Pours one bed; returns its summary (a dict). `report(row)` receives each interval's row."""
    sim, masses, box = build(kind, seed, sleeping, n, dt, iterations)
    chunk = max(1, round(every / dt))
    total = max(1, round(sim_time / dt))
    peak, late, deepest, outside, calm_since, wall, steps = 0.0, 0.0, 0.0, 0, None, 0.0, 0
    flare = None  # the largest energy once the bed first came to rest
    ke = spin = 0.0
    creep_from = None  # the positions one second before the end (the first sample, if sooner)
    while steps < total:
        k = min(chunk, total - steps)
        t0 = time.perf_counter()
        sim.step(k)
        wall += time.perf_counter() - t0
        steps += k
        t = steps * dt
        ke, spin = kinetic_energy(sim, masses)
        if not math.isfinite(ke):
            late = math.inf
            break
        peak = max(peak, ke)
        if t >= after - 1e-9:
            late = max(late, ke)
        p = sim.get_positions()
        if creep_from is None and t >= sim_time - 1.0 - 1e-9:
            creep_from = p.astype(np.float64)
        outside = max(outside, int(((p < 0) | (p > box)).any(1).sum()))
        overlap = sim.compute_overlaps()
        deepest = max(deepest, overlap)
        calm = peak > 0 and ke < 1e-5 * peak
        if flare is not None:
            flare = max(flare, ke)
        elif peak > 0 and ke < 1e-6 * peak:
            flare = ke
        calm_since = (calm_since if calm_since is not None else t) if calm else None
        if report:
            report({"t": t, "ke": ke, "ratio": ke / peak if peak > 0 else 0.0, "spin": spin, "overlap": overlap,
                    "asleep": sim.num_asleep, "contacts": sim.num_contacts})
    creep = 0  # a bed that blew up early has no positions a second before the end
    if creep_from is not None:
        creep = int((np.linalg.norm(sim.get_positions().astype(np.float64) - creep_from, axis=1) > 20e-6).sum())
    return {"kind": kind, "seed": seed, "sleeping": sleeping, "peak": peak,
            "late": late / peak if peak > 0 else 0.0, "final": ke / peak if peak > 0 else 0.0,
            "rest": calm_since, "flare": flare / peak if flare is not None and peak > 0 else None,
            "overlap": deepest, "outside": outside, "asleep": sim.num_asleep, "creep": creep,
            "sweeps": sim.diagnostics.split_stats()["vel_iters_used"],
            "rate": n * steps / wall if wall > 0 else float("nan")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kinds", nargs="+", default=list(KINDS), choices=list(KINDS), help="shape kinds")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1], help="seeds of orientations and speeds")
    parser.add_argument("--sleeping", nargs="+", default=["on", "off"], choices=["on", "off"], help="island sleeping")
    parser.add_argument("--n", type=int, default=300, help="grains per bed")
    parser.add_argument("--time", type=float, default=1.5, help="simulated time [s]")
    parser.add_argument("--dt", type=float, default=1e-3, help="substep [s]")
    parser.add_argument("--iterations", type=int, nargs=2, default=[10, 10], metavar=("POS", "VEL"),
                        help="position and velocity iterations per substep")
    parser.add_argument("--every", type=float, default=0.05, help="report interval of simulated time [s]")
    parser.add_argument("--after", type=float, default=0.5, help="the landing is over from this time on [s]")
    parser.add_argument("--quiet", action="store_true", help="print only the summaries")
    args, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark

    def row(r):
        print(f"  {r['t']:6.3f} KE/peak {r['ratio']:9.2e}  spin {r['spin']:9.3g}  overlap {r['overlap']:9.3g}"
              f"  asleep {r['asleep']:4d}  contacts {r['contacts']:6d}", flush=True)

    summaries = []
    for kind in args.kinds:
        for sleeping in args.sleeping:
            for seed in args.seeds:
                if not args.quiet:
                    print(f"{kind}, seed {seed}, sleeping {sleeping}:")
                s = run(kind, seed, sleeping == "on", args.n, args.time, args.dt, args.every, args.after,
                        None if args.quiet else row, tuple(args.iterations))
                summaries.append(s)
    print(f"{'kind':>12} {'seed':>4} {'sleep':>5} {'late/peak':>9} {'final/peak':>10} {'rest [s]':>8}"
          f" {'flare':>9} {'overlap':>9} {'outside':>7} {'asleep':>6} {'creep':>5} {'p-s/s':>9}")
    for s in summaries:
        rest = f"{s['rest']:.3f}" if s["rest"] is not None else "-"
        flare = f"{s['flare']:.2e}" if s["flare"] is not None else "-"
        print(f"{s['kind']:>12} {s['seed']:>4} {'on' if s['sleeping'] else 'off':>5} {s['late']:9.2e}"
              f" {s['final']:10.2e} {rest:>8} {flare:>9} {s['overlap']:9.3g} {s['outside']:7d} {s['asleep']:6d}"
              f" {s['creep']:5d} {s['rate']:9.3g}")


if __name__ == "__main__":
    main()
