"""step_hertz on a settling bed: spheres falling from a jittered lattice into a box.

Scene: spheres of diameter 5 mm, density 2500 kg/m^3, E = 5 MPa, nu = 0.3,
restitution 0.5, friction 0.5 (particles and walls), gravity 9.81 m/s^2,
dt = 1e-5 s; a simple cubic lattice of spacing 1.05 d with +-0.02 d uniform
jitter, released from rest inside a box that is one container SDF wall (the
engine runs at most four walls, so the six faces are one signed distance).

Timed window: steps W to W + S after release (W = 1000 warm-up steps), run
in chunks of one step_hertz call each. Printed per size and thread count:
particle-steps per second over the whole window and over its last 20 % (the
settled pile), the share of each engine stage (from the profiling line that
GRALON_DEM_HERTZ_PROFILE switches on, in a second run of the same window: with
the profile on the stages run as separate launches so that each can be timed,
so the rates come from a run without it), the rate per thread, the speed-up from
one thread to all with its parallel efficiency, and, across the sizes, the
largest cost per particle-step over the smallest.
Each measurement runs in its own interpreter, so the thread count and the
profiling switch are set before the runtime starts.

    python3 bench/hertz_settle.py [--sizes 10000 100000] [--steps S] [--threads T]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

D = 0.005
RHO, E, NU, REST, MU = 2500.0, 5e6, 0.3, 0.5, 0.5
DT, WARMUP = 1e-5, 1000
LATTICES = {10_000: (25, 25, 16), 100_000: (50, 50, 40)}
STAGES = ("pair", "wall", "integrate", "check", "rebuild")
PROFILE = re.compile(
    r"\[hertz profile\] steps=(-?\d+) pairs=(-?\d+) wallcand=(\d+) rebuilds=(\d+) \| pair ([\d.]+)s wall ([\d.]+)s "
    r"integrate ([\d.]+)s check ([\d.]+)s rebuild ([\d.]+)s")


def lattice(n):
    if n in LATTICES:
        return LATTICES[n]
    side = round((n / 0.8) ** (1 / 3))
    return side, side, max(1, round(n / side**2))


def build(n, wall_kind, skin_frac):
    import math

    import numpy as np

    import gralon.dem as dem

    nx, ny, nz = lattice(n)
    s = 1.05 * D
    rng = np.random.default_rng(12345)
    ix, iy, iz = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    pos = (np.stack([ix, iy, iz], axis=-1).reshape(-1, 3) + 0.5) * s
    pos += rng.uniform(-0.02 * D, 0.02 * D, pos.shape)
    box = np.array([nx * s, ny * s, nz * s + D])  # 0.2625 x 0.2625 x 0.215 m for 10^5

    R = D / 2
    m = RHO * 4 / 3 * math.pi * R**3
    count = len(pos)
    sim = dem.Simulation(count)
    sim.set_positions(pos.astype(np.float32))
    sim.set_global_scale(R)
    sim.set_inv_mass(np.full(count, 1 / m, np.float32))
    sim.set_inv_inertia(np.full((count, 3), 1 / (0.4 * m * R * R), np.float32))
    sim.set_hertz_material(0, E, NU)
    sim.set_material_params(REST, 0.0, MU)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(DT)
    if wall_kind == "analytic":
        # An inverted solid box: positive inside, where the grains live.
        ints = np.array([3, -1, -1], np.int32)
        reals = np.zeros(16, np.float32)
        reals[0:3] = box / 2
        reals[8:11] = box / 2
        reals[14], reals[15] = 1.0, 1.0
        sim.add_analytic_wall(ints, reals, 0, True, REST, MU)
    else:
        # The same container sampled at half a diameter: the distance to the nearest face.
        h = D / 2
        lo = -2 * h
        axes = [lo + h * np.arange(int(math.ceil((b - 2 * lo) / h)) + 1) for b in box]
        gx, gy, gz = np.meshgrid(*axes, indexing="ij")
        inside = np.minimum.reduce([gx, box[0] - gx, gy, box[1] - gy, gz, box[2] - gz])
        sim.add_sdf_wall(np.ascontiguousarray(inside, np.float32), (lo, lo, lo), (h, h, h), REST, MU)
    return sim, count, skin_frac


def child(args):
    """One measurement in this interpreter; prints a RESULT line of JSON."""
    sim, n, skin = build(args.size, args.wall, args.skin)
    sim.step_hertz(WARMUP, skin)
    print("TIMED", flush=True)
    chunks = max(1, args.chunks)
    per = max(1, args.steps // chunks)
    seconds = []
    for _ in range(chunks):
        t0 = time.perf_counter()
        sim.step_hertz(per, skin)
        seconds.append(time.perf_counter() - t0)
    z = sim.get_positions()[:, 2]
    # The runtime's pool: the thread-count variables, else the CPUs this process may use.
    threads = (int(os.environ.get("KOKKOS_NUM_THREADS") or 0) or int(os.environ.get("OMP_NUM_THREADS") or 0)
               or len(os.sched_getaffinity(0)))
    print("RESULT " + json.dumps({"n": n, "per": per, "seconds": seconds, "zmean": float(z.mean()), "threads": threads}),
          flush=True)


def run_child(size, threads, args, profile):
    env = dict(os.environ)
    env.pop("GRALON_DEM_HERTZ_PROFILE", None)
    if profile:
        env["GRALON_DEM_HERTZ_PROFILE"] = "1"
    env.setdefault("OMP_PROC_BIND", "false")
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    else:
        env.pop("OMP_NUM_THREADS", None)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--sizes", str(size), "--steps", str(args.steps),
           "--chunks", str(args.chunks), "--wall", args.wall, "--skin", str(args.skin)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    return out.split("TIMED", 1)[1]


def measure(size, threads, args):
    result = json.loads(run_child(size, threads, args, False).split("RESULT ", 1)[1])
    timed = run_child(size, threads, args, True)
    profiles = [PROFILE.search(line) for line in timed.splitlines()]
    profiles = [p for p in profiles if p]
    stages = [sum(float(p.group(5 + k)) for p in profiles) for k in range(len(STAGES))]
    result["stages"] = stages
    result["pairs"] = int(profiles[-1].group(2)) if profiles else 0
    result["rebuilds"] = sum(int(p.group(4)) for p in profiles)
    return result


def rates(result):
    n, per, seconds = result["n"], result["per"], result["seconds"]
    whole = n * per * len(seconds) / sum(seconds)
    tail = max(1, len(seconds) // 5)
    settled = n * per * tail / sum(seconds[-tail:])
    return whole, settled


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--steps", type=int, default=10_000, help="timed steps S (default 10000)")
    parser.add_argument("--chunks", type=int, default=20, help="step_hertz calls in the timed window")
    parser.add_argument("--threads", type=int, default=0, help="threads of the parallel run (0: the runtime's choice)")
    parser.add_argument("--wall", choices=("grid", "analytic"), default="grid")
    parser.add_argument("--skin", type=float, default=0.3, help="skin_frac of step_hertz")
    parser.add_argument("--no-serial", action="store_true", help="skip the one-thread run")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark
    if args.child:
        args.size = args.sizes[0]
        child(args)
        return

    print(f"hertz settle: d = {D * 1e3:g} mm, E = {E:g} Pa, dt = {DT:g} s, {args.wall} container wall, "
          f"skin_frac {args.skin:g}, steps {WARMUP} .. {WARMUP + args.steps} timed")
    # Other work on the machine distorts the parallel figures most: spinning
    # OpenMP threads that lose their core stall every launch.
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(unset)')}")
    header = (f"{'N':>8} {'threads':>7} {'Mpart-steps/s':>14} {'per thread':>10} {'settled':>9} {'pairs':>8} "
              f"{'rebuilds':>8}  " + " ".join(f"{s:>9}" for s in STAGES))
    print(header)
    by_threads = {}
    for size in args.sizes:
        runs, pool = {}, {}
        for threads in ([args.threads] if args.no_serial else [args.threads, 1]):
            r = measure(size, threads, args)
            whole, settled = rates(r)
            runs[threads], pool[threads] = whole, r["threads"]
            by_threads.setdefault(threads, []).append(whole)
            total = sum(r["stages"]) or 1.0
            shares = " ".join(f"{100 * t / total:>8.1f}%" for t in r["stages"])
            label = threads or "all"
            print(f"{r['n']:>8} {label:>7} {whole / 1e6:>14.2f} {whole / 1e6 / r['threads']:>10.2f} "
                  f"{settled / 1e6:>9.2f} {r['pairs']:>8} {r['rebuilds']:>8}  {shares}", flush=True)
        if 1 in runs and args.threads != 1:
            speedup = runs[args.threads] / runs[1]
            print(f"{'':>8} speed-up from 1 thread: {speedup:.2f}x, parallel efficiency on "
                  f"{pool[args.threads]} threads {speedup / pool[args.threads]:.2f}", flush=True)
    if len(args.sizes) > 1:
        # The cost of a particle-step is the inverse rate: largest over smallest across the sizes.
        for threads, rs in by_threads.items():
            label = "1 thread" if threads == 1 else f"{threads or 'all'} threads"
            print(f"cost per particle-step, most over least across the sizes ({label}): "
                  f"{max(rs) / min(rs):.2f}x", flush=True)


if __name__ == "__main__":
    main()
