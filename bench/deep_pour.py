"""Deep pour of spheres by step: time to rest, grains kept in the box, deepest overlap.

Spheres of d = 5 mm +-10 % (density 2500, restitution 0.5, friction 0.5) start on a
lattice of spacing 1.15 d, nx x nx per layer, and fall into a box of six planes
nx x 1.15 d wide, solved with set_solver_iterations(10, 10) and island sleeping on.
Every report interval prints the kinetic energy against its peak, the grains outside
the box, the deepest overlap over d and the grains asleep. The bed counts as settled
when its kinetic energy is below 1e-6 of its peak or every grain is asleep. Nothing is
asserted; the last line sums up the run.

    python3 bench/deep_pour.py [--n 20000] [--nx 18] [--dt 1e-3] [--time 2.0] [--every 0.05]
"""

import argparse
import math
import time

import numpy as np

D = 0.005
SPACING = 1.15 * D


def build(n, nx, dt):
    import gralon.dem as dem

    rng = np.random.default_rng(2024)
    k = np.arange(n)
    nz = -(-n // (nx * nx))
    pos = np.stack([(k % nx + 0.5) * SPACING, ((k // nx) % nx + 0.5) * SPACING, (k // (nx * nx) + 0.5) * SPACING], 1)
    pos += rng.uniform(-0.02 * D, 0.02 * D, (n, 3))
    r = D * rng.uniform(0.9, 1.1, n) / 2
    m = 2500 * 4 / 3 * math.pi * r**3
    box = np.array([nx * SPACING, nx * SPACING, nz * SPACING + D])
    s = dem.Simulation(n)
    s.set_positions(pos.astype(np.float32))
    s.set_global_scale(D / 2)
    s.set_scales((r / (D / 2)).astype(np.float32))
    s.set_inv_mass((1 / m).astype(np.float32))
    s.set_inv_inertia(np.repeat(1 / (0.4 * m * r * r), 3).reshape(-1, 3).astype(np.float32))
    s.set_material_params(0.5, 0.0, 0.5)
    s.set_gravity((0, 0, -9.81))
    s.set_dt(dt)
    s.set_solver_iterations(10, 10)
    close_box(s, box)
    return s, m, box


def close_box(sim, box):
    """Six planes facing inwards: the faces of the box [0, box]."""
    for a in range(3):
        normal = [0.0] * 3
        normal[a] = 1.0
        sim.add_plane((0.0, 0.0, 0.0), tuple(normal))
        normal[a] = -1.0
        sim.add_plane(tuple(map(float, box)), tuple(normal))


def advance(sim, steps, masses, box):
    """Runs `steps` substeps; returns their wall time, the translational kinetic
    energy after them and the number of grains outside the box [0, box]."""
    t0 = time.perf_counter()
    sim.step(steps)
    wall = time.perf_counter() - t0
    v = sim.get_velocities().astype(np.float64)
    p = sim.get_positions()
    return wall, 0.5 * float((masses * (v * v).sum(1)).sum()), int(((p < 0) | (p > box)).any(1).sum())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20_000, help="spheres")
    parser.add_argument("--nx", type=int, default=18, help="spheres per lattice row (the box is nx x 1.15 d wide)")
    parser.add_argument("--dt", type=float, default=1e-3, help="substep [s]")
    parser.add_argument("--time", type=float, default=2.0, help="most simulated time [s]")
    parser.add_argument("--every", type=float, default=0.05, help="report interval of simulated time [s]")
    args, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark

    s, m, box = build(args.n, args.nx, args.dt)
    chunk = max(1, round(args.every / args.dt))
    total = max(1, round(args.time / args.dt))
    print(f"deep pour: {args.n} spheres, {args.nx} x {args.nx} per layer, dt {args.dt:g} s, up to {args.time:g} s")
    print(f"{'t [s]':>7} {'KE [J]':>10} {'KE/peak':>9} {'outside':>7} {'overlap/d':>9} {'asleep':>7} {'wall [s]':>8}")
    peak, done, settled, deepest, outside_max = 0.0, 0, None, 0.0, 0
    wall = 0.0
    while done < total:
        steps = min(chunk, total - done)
        seconds, ke, outside = advance(s, steps, m, box)
        wall += seconds
        done += steps
        peak = max(peak, ke)
        overlap = s.compute_overlaps() / D
        deepest, outside_max = max(deepest, overlap), max(outside_max, outside)
        asleep = s.num_asleep
        print(f"{done * args.dt:>7.3f} {ke:>10.3e} {ke / peak if peak > 0 else 0:>9.2e} {outside:>7} {overlap:>9.2e} "
              f"{asleep:>7} {wall:>8.1f}", flush=True)
        if peak > 0 and (ke < 1e-6 * peak or asleep == args.n):
            settled = done * args.dt
            break
    rate = args.n * done / wall if wall > 0 else float("nan")
    print(f"settled: {'at %.3f s' % settled if settled is not None else 'no'}; most grains outside {outside_max}; "
          f"deepest overlap {deepest:.2e} d, at the end {overlap:.2e} d; {rate:.3g} particle-substeps/s")
    import gralon.dem as dem

    dem.finalize()


if __name__ == "__main__":
    main()
