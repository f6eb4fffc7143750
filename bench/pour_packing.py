"""Solid fraction of a poured bed of spheres by step, at several substeps in one run.

Spheres of radius 1 mm +-20 % (density 2500, restitution 0.5, friction 0.5) start on a
lattice of pitch 2.5 mm, 12 x 12 per layer, and fall into a closed box of six planes
30 mm wide, solved with set_solver_iterations(10, 10) and island sleeping on. Each run
stops when the bed rests (kinetic energy below 1e-6 of its peak, or every grain asleep)
or at --time, and prints:
- the time to rest (simulated) and the wall time,
- the solid fraction of the middle of the bed: a horizontal slab from 30 % to 70 % of
  the bed's height, kept --inset mean diameters away from the side walls, with the
  grains' volumes clipped to it (the slab is sampled on a grid of --voxel mean radii),
- the bed's height (mean top of the highest grains, in mean diameters),
- the deepest overlap over the mean diameter: the engine's own (compute_overlaps, the
  deepest of every report interval, landing included), and by the grains' surfaces in the
  bed at the end (sphere pairs and the planes, from the positions and radii).
--scene deep runs the pour of bench/deep_pour.py instead (d = 5 mm +-10 %, 18 x 18 per
layer, pitch 1.15 d). The solid fraction of one pour scatters by about 0.003 from seed to
seed (--seed). Nothing is asserted.

    python3 bench/pour_packing.py [--dts 1e-3 5e-4 2e-4] [--n 3000] [--time 1.5]
        [--scene small|deep] [--sleeping on|off] [--seed 1] [--friction 0.5]
        [--iterations 10 10] [--quiet]
"""

import argparse
import math
import time

import numpy as np

import deep_pour  # the box of six planes (bench/ is on the path of a script run from it)

DENSITY = 2500.0


def small_scene(n, seed=7):
    """Radius 1 mm +-20 %, 12 x 12 per layer at pitch 2.5 mm in a 30 mm box."""
    rng = np.random.default_rng(seed)
    nx, pitch = 12, 0.0025
    r = 0.001 * rng.uniform(0.8, 1.2, n)
    return lattice(n, nx, pitch, r, rng, 0.02 * pitch)


def deep_scene(n, seed=2024):
    """bench/deep_pour.py's pour: d = 5 mm +-10 %, 18 x 18 per layer at pitch 1.15 d."""
    rng = np.random.default_rng(seed)
    d = 0.005
    nx, pitch = 18, 1.15 * d
    k = np.arange(n)
    pos = np.stack([(k % nx + 0.5) * pitch, ((k // nx) % nx + 0.5) * pitch, (k // (nx * nx) + 0.5) * pitch], 1)
    pos += rng.uniform(-0.02 * d, 0.02 * d, (n, 3))
    r = d * rng.uniform(0.9, 1.1, n) / 2
    nz = -(-n // (nx * nx))
    return pos, r, np.array([nx * pitch, nx * pitch, nz * pitch + d]), d / 2


def lattice(n, nx, pitch, r, rng, jitter):
    k = np.arange(n)
    pos = np.stack([(k % nx + 0.5) * pitch, ((k // nx) % nx + 0.5) * pitch, (k // (nx * nx) + 0.5) * pitch], 1)
    pos += rng.uniform(-jitter, jitter, (n, 3))
    nz = -(-n // (nx * nx))
    return pos, r, np.array([nx * pitch, nx * pitch, nz * pitch + 2 * r.max()]), float(r.mean())


def build(pos, r, box, scale, dt, sleeping, friction=0.5, iterations=(10, 10)):
    import gralon.dem as dem

    n = len(r)
    m = DENSITY * 4 / 3 * math.pi * r**3
    s = dem.Simulation(n)
    s.set_positions(pos.astype(np.float32))
    s.set_global_scale(scale)
    s.set_scales((r / scale).astype(np.float32))
    s.set_inv_mass((1 / m).astype(np.float32))
    s.set_inv_inertia(np.repeat(1 / (0.4 * m * r * r), 3).reshape(-1, 3).astype(np.float32))
    s.set_material_params(0.5, 0.0, friction)
    s.set_gravity((0, 0, -9.81))
    s.set_dt(dt)
    s.set_solver_iterations(*iterations)
    s.set_sleeping(sleeping)
    deep_pour.close_box(s, box)
    return s, m


def bed_height(pos, r):
    """Mean top (z + r) of the highest 2 % of the grains: the bed's surface."""
    top = np.sort(pos[:, 2] + r)
    return float(top[-max(1, len(top) // 50):].mean())


def solid_fraction(pos, r, lo, hi, voxel):
    """Fraction of the box [lo, hi] inside some sphere, sampled at the centres of a grid of cells."""
    shape = np.maximum(1, np.round((hi - lo) / voxel).astype(int))
    step = (hi - lo) / shape
    filled = np.zeros(shape, bool)
    axes = [lo[a] + (np.arange(shape[a]) + 0.5) * step[a] for a in range(3)]
    near = np.all((pos + r[:, None] > lo) & (pos - r[:, None] < hi), axis=1)
    for c, rad in zip(pos[near], r[near]):
        sl, coords = [], []
        for a in range(3):
            i0 = max(0, int(math.floor((c[a] - rad - lo[a]) / step[a])))
            i1 = min(shape[a], int(math.ceil((c[a] + rad - lo[a]) / step[a])) + 1)
            sl.append(slice(i0, i1))
            coords.append(axes[a][i0:i1] - c[a])
        dx, dy, dz = coords
        inside = (dx[:, None, None] ** 2 + dy[None, :, None] ** 2 + dz[None, None, :] ** 2) <= rad * rad
        filled[tuple(sl)] |= inside
    return float(filled.mean())


def surface_overlap(pos, r, box):
    """Deepest overlap of sphere pairs and of spheres with the box's planes, by the surfaces."""
    deepest = float(max(0.0, np.max(r[:, None] - pos), np.max(pos + r[:, None] - box)))
    cell = 2 * float(r.max())
    keys = np.floor(pos / cell).astype(np.int64)
    dims = keys.max(0) + 3
    flat = lambda k: ((k[:, 0] + 1) * dims[1] + (k[:, 1] + 1)) * dims[2] + (k[:, 2] + 1)
    order = np.argsort(flat(keys), kind="stable")
    sorted_keys = flat(keys)[order]
    for off in np.array(np.meshgrid([-1, 0, 1], [-1, 0, 1], [-1, 0, 1])).reshape(3, -1).T:
        target = flat(keys + off)
        lo = np.searchsorted(sorted_keys, target, "left")
        hi = np.searchsorted(sorted_keys, target, "right")
        most = int((hi - lo).max()) if len(lo) else 0
        for j in range(most):
            has = lo + j < hi
            i = np.nonzero(has)[0]
            k = order[lo[has] + j]
            keep = k > i
            i, k = i[keep], k[keep]
            if len(i) == 0:
                continue
            dist = np.linalg.norm(pos[i] - pos[k], axis=1)
            deepest = max(deepest, float(np.max(r[i] + r[k] - dist, initial=0.0)))
    return deepest


def run(scene, n, dt, most, sleeping, every, inset, voxel, quiet, friction, iterations, seed):
    pos0, r, box, scale = scene(n) if seed is None else scene(n, seed)
    s, m = build(pos0, r, box, scale, dt, sleeping, friction, iterations)
    dmean = 2 * float(r.mean())
    chunk = max(1, round(every / dt))
    total = max(1, round(most / dt))
    peak, done, rest, deepest, wall = 0.0, 0, None, 0.0, 0.0
    while done < total:
        steps = min(chunk, total - done)
        t0 = time.perf_counter()
        s.step(steps)
        wall += time.perf_counter() - t0
        done += steps
        v = s.get_velocities().astype(np.float64)
        ke = 0.5 * float((m * (v * v).sum(1)).sum())
        peak = max(peak, ke)
        overlap = s.compute_overlaps() / dmean
        deepest = max(deepest, overlap)
        if not quiet:
            print(f"  t {done * dt:6.3f}  KE/peak {ke / peak if peak > 0 else 0:9.2e}  overlap/d {overlap:9.2e}  "
                  f"asleep {s.num_asleep:6d}", flush=True)
        if peak > 0 and (ke < 1e-6 * peak or s.num_asleep == n):
            rest = done * dt
            break
    pos = s.get_positions().astype(np.float64)
    height = bed_height(pos, r)
    edge = inset * dmean
    lo = np.array([edge, edge, 0.3 * height])
    hi = np.array([box[0] - edge, box[1] - edge, 0.7 * height])
    phi = solid_fraction(pos, r, lo, hi, voxel * dmean / 2)
    surface = surface_overlap(pos, r, box) / dmean
    outside = int(((pos < 0) | (pos > box)).any(1).sum())
    del s
    return dict(dt=dt, rest=rest, wall=wall, phi=phi, height=height / dmean, engine=deepest,
                surface=surface, outside=outside, time=done * dt)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scene", choices=["small", "deep"], default="small")
    parser.add_argument("--n", type=int, default=None, help="spheres (3000 small, 20000 deep)")
    parser.add_argument("--dts", type=float, nargs="+", default=[1e-3, 5e-4, 2e-4], help="substeps [s]")
    parser.add_argument("--time", type=float, default=1.5, help="most simulated time [s]")
    parser.add_argument("--sleeping", choices=["on", "off"], default="on")
    parser.add_argument("--every", type=float, default=0.05, help="report interval of simulated time [s]")
    parser.add_argument("--inset", type=float, default=2.0, help="slab's distance from the side walls [mean d]")
    parser.add_argument("--voxel", type=float, default=None,
                        help="sampling grid cell [mean radii] (0.04 small, 0.1 deep)")
    parser.add_argument("--friction", type=float, default=0.5, help="Coulomb coefficient")
    parser.add_argument("--iterations", type=int, nargs=2, default=[10, 10], help="position, velocity iterations")
    parser.add_argument("--seed", type=int, default=None, help="seed of the grains' radii and places")
    parser.add_argument("--quiet", action="store_true", help="only the summary table")
    args, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark

    scene = small_scene if args.scene == "small" else deep_scene
    voxel = args.voxel if args.voxel is not None else (0.04 if args.scene == "small" else 0.1)
    n = args.n if args.n is not None else (3000 if args.scene == "small" else 20_000)
    print(f"pour packing: {args.scene} scene, {n} spheres, sleeping {args.sleeping}, up to {args.time:g} s")
    rows = []
    for dt in args.dts:
        if not args.quiet:
            print(f"dt {dt:g}")
        rows.append(run(scene, n, dt, args.time, args.sleeping == "on", args.every, args.inset, voxel,
                        args.quiet, args.friction, tuple(args.iterations), args.seed))
    print(f"{'dt [s]':>8} {'rest [s]':>8} {'phi mid':>8} {'top [d]':>8} {'ovl eng/d':>10} {'ovl surf/d':>10} "
          f"{'outside':>7} {'wall [s]':>8}")
    for row in rows:
        rest = f"{row['rest']:.3f}" if row["rest"] is not None else "-"
        print(f"{row['dt']:>8.1e} {rest:>8} {row['phi']:>8.4f} {row['height']:>8.2f} {row['engine']:>10.2e} "
              f"{row['surface']:>10.2e} {row['outside']:>7} {row['wall']:>8.1f}")
    import gralon.dem as dem

    dem.finalize()


if __name__ == "__main__":
    main()
